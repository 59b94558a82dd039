# The native units' sources, for every build that compiles them: the library (src/), the fuzz
# target (fuzz/) and the bare-metal AVX-512 image (tests/avx512).
set(FB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src)

# The builds of the frame pass this architecture has, added to target: one unit per build, each
# compiled for its own vector unit, and the resolvers that bind one at load time
# (frame_resolve.cpp). The baseline build and everything else stay at the architecture's base
# ISA; never -march=native: the library is shipped. The NEON unit gets its target from its two
# entry points instead (frame_neon.cpp says why).
function(fb_add_frame_pass target)
  set(here ${FB_SOURCES}/frame)
  target_sources(${target} PRIVATE ${here}/frame.cpp ${here}/frame.h ${here}/frame_builds.h
                                   ${here}/frame_damage.h ${here}/frame_pass.h ${here}/pixel_format.h
                                   ${here}/frame_resolve.cpp)
  if(FB_ARCH STREQUAL "x86_64")
    target_sources(${target} PRIVATE ${here}/frame_sse2.cpp ${here}/frame_avx2.cpp
                                     ${here}/frame_avx512.cpp)
    set_source_files_properties(${here}/frame_avx2.cpp TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS "-mavx2")
    set_source_files_properties(${here}/frame_avx512.cpp TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl")
  elseif(FB_ARCH STREQUAL "arm32")
    target_sources(${target} PRIVATE ${here}/frame_arm_core.cpp ${here}/frame_neon.cpp)
  elseif(FB_ARCH STREQUAL "aarch64")
    target_sources(${target} PRIVATE ${here}/frame_aarch64.cpp)
  else()
    target_sources(${target} PRIVATE ${here}/frame_portable.cpp)
  endif()
endfunction()

# The device units, added to target: framebuffer nodes and dummies, and DRM cards. The kernel's
# DRM UAPI headers, headers only: libdrm-dev has them for the host
# (/usr/include/libdrm; scripts/install-deps.sh installs it), Debian's linux-libc-dev-*-cross
# for the cross targets (/usr/TRIPLET/include/drm). They hold no code of their own and are the
# same for every architecture (types from linux/types.h), so any copy serves any build.
function(fb_add_device_units target)
  set(here ${FB_SOURCES}/device)
  target_sources(${target} PRIVATE ${here}/device.cpp ${here}/device.h ${here}/device_kind.h
                                   ${here}/device_record.h ${here}/drm_card.cpp
                                   ${here}/drm_device.cpp ${here}/drm_device.h
                                   ${here}/drm_names.cpp ${here}/drm_output.cpp ${here}/drm_shared.h
                                   ${here}/frame_cost.cpp ${here}/frame_cost.h
                                   ${here}/sender.cpp ${here}/sender.h)
  find_path(FB_DRM_UAPI_DIR drm_mode.h
    PATHS ${CMAKE_SYSROOT}/usr/include/drm /usr/include/drm /usr/include/libdrm
          /usr/${CMAKE_LIBRARY_ARCHITECTURE}/include/drm /usr/arm-linux-gnueabihf/include/drm
          /usr/aarch64-linux-gnu/include/drm /usr/arm-linux-gnueabi/include/drm
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  target_include_directories(${target} PRIVATE ${FB_DRM_UAPI_DIR})
endfunction()
