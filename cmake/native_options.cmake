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

# Library code that needs no C++ run-time support, on every architecture: no exceptions or RTTI
# (the library calls nothing that throws and casts nothing dynamically), so no personality
# routine or unwinder is referenced and the linker's --as-needed drops libstdc++ and libgcc_s:
# the shipped library then loads on a system with nothing but the C library. On 32-bit ARM also
# no unwind tables, whose EHABI index entries would still pull in libgcc's personality routines;
# elsewhere they stay, for debuggers and profilers, and cost no library. The shipped library on
# 32-bit ARM goes further and links nothing of the toolchain at all (src/CMakeLists.txt).
function(fb_self_contained_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  if(FB_ARCH STREQUAL "arm32")
    target_compile_options(${target} PRIVATE -fno-unwind-tables -fno-asynchronous-unwind-tables)
  endif()
endfunction()
