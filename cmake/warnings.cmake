# Compile options shared by the native targets, applied per target.
function(fb_native_options target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON
                                             CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(FB_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# 32-bit ARM code that needs no C++ run-time support: no exceptions or RTTI (the library calls
# nothing that throws), and no unwind tables, which would pull in the EHABI personality routines
# of libgcc. The shipped library links neither libstdc++ nor libgcc (src/CMakeLists.txt).
function(fb_self_contained_arm_code target)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-unwind-tables
                                             -fno-asynchronous-unwind-tables)
  endif()
endfunction()
