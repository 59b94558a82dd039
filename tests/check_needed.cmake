# Fails unless the library needs nothing but the C library (and libm or libdl, where used): a
# board or a slim container without the C++ run-time must still load it, so libstdc++ and
# libgcc_s, which only exception unwinding would ask for, must not be among its needs.
# Usage: cmake -DREADELF=<readelf> -DLIBRARY=<file> -P check_needed.cmake
if(NOT READELF)
  message(FATAL_ERROR "no readelf was found for this build's target: install its binutils")
endif()
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${table}")
set(needed)
set(unexpected)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^.*\\[([^]]+)\\]$" "\\1" name "${entry}")
  list(APPEND needed ${name})
  if(NOT name MATCHES "^lib(c|m|dl)\\.so\\.[0-9]+$")
    list(APPEND unexpected ${name})
  endif()
endforeach()
if(NOT needed MATCHES "(^|;)libc\\.so\\.[0-9]+(;|$)")
  message(FATAL_ERROR "${LIBRARY} does not name the C library among its needs: ${needed}")
endif()
if(unexpected)
  message(FATAL_ERROR "${LIBRARY} needs more than the C library: ${unexpected} (all: ${needed}); "
          "build the library without exceptions and RTTI, and call nothing of the C++ run-time")
endif()
message(STATUS "the library needs only: ${needed}")
