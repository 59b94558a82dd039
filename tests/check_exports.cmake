# Fails unless the library's dynamic symbol table defines exactly the six JNI entry points of
# FrameBuffer and the five of TouchDevice:
# everything else stays hidden, and no JNI_OnLoad or registration hook sneaks in.
# Usage: cmake -DNM=<nm> -DLIBRARY=<file> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t][TtWDdBbRrVviu][ \t][^\n]+" entries "${table}")
set(names)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[ \t][A-Za-z][ \t]+" "" name "${entry}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected
  Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice
  Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceBitsPerPixel
  Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceFrameCost
  Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceHeight
  Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth
  Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice
  Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer
  Java_org_zarvo_pi_framebuffer_TouchDevice_closeTouchDevice
  Java_org_zarvo_pi_framebuffer_TouchDevice_describeTouchDevice
  Java_org_zarvo_pi_framebuffer_TouchDevice_openTouchDevice
  Java_org_zarvo_pi_framebuffer_TouchDevice_pollTouchDevice
  Java_org_zarvo_pi_framebuffer_TouchDevice_wakeTouchDevice)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  got:      ${names}\n  expected: ${expected}")
endif()
message(STATUS "exactly the entry points of FrameBuffer and TouchDevice are exported")
