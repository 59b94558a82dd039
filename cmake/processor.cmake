# FB_ARCH: the processor family the library is built for, which picks its frame-pass units and
# the options of 32-bit ARM code: arm32, aarch64, x86_64, or other (the portable pass only).
# Every build file asks FB_ARCH, never CMAKE_SYSTEM_PROCESSOR itself.
#
# CMAKE_SYSTEM_PROCESSOR is what the toolchain file sets or, built on the board itself,
# `uname -m`: armv6l (Pi 1, Zero), armv7l (Pi 2, 3 and 4 on a 32-bit kernel), armv8l (a 32-bit
# system on a 64-bit kernel, under the linux32 personality), aarch64 (a 64-bit kernel; also under
# Raspberry Pi OS 32-bit on a Pi 4 or 5, whose kernel is 64-bit by default), arm64 or ARM64 (other
# systems' spelling), arm (our toolchain files). The name gives the family; the compiler's pointer
# size tells a 32-bit ARM system from a 64-bit one, whatever its kernel says.
# frame_resolve.cpp names the units by the compiler's own macros (__arm__, __aarch64__,
# __x86_64__): a family they disagree with would build units that it does not name, and the
# link would fail on a missing one, so the configuration stops first, saying why.
function(fb_arch_of processor pointer_size out)
  string(TOLOWER "${processor}" name)
  if(name MATCHES "^(arm|armv[0-9]+[a-z]*|armhf|armel|aarch64|arm64)$")
    if(pointer_size EQUAL 8)
      set(arch aarch64)
    else()
      set(arch arm32)
    endif()
  elseif(name MATCHES "^(x86_64|amd64|x64)$" AND pointer_size EQUAL 8)
    set(arch x86_64)
  else()
    # i686, or an x86-64 kernel under a 32-bit system, and every other processor.
    set(arch other)
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

# Stops the configuration unless the compiler's macros say the same family as arch.
function(fb_check_compiler_makes arch)
  set(condition_arm32 "defined(__arm__)")
  set(condition_aarch64 "defined(__aarch64__)")
  set(condition_x86_64 "defined(__x86_64__)")
  set(condition_other "!defined(__arm__) && !defined(__aarch64__) && !defined(__x86_64__)")
  include(CheckCXXSourceCompiles)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#if !(${condition_${arch}})\n#error other family\n#endif\nint main() { return 0; }"
                            FB_COMPILER_MAKES_${arch})
  if(NOT FB_COMPILER_MAKES_${arch})
    message(FATAL_ERROR "CMAKE_SYSTEM_PROCESSOR '${CMAKE_SYSTEM_PROCESSOR}' (${CMAKE_SIZEOF_VOID_P}-byte "
      "pointers) gives the frame-pass units for '${arch}', but ${CMAKE_CXX_COMPILER} does not build "
      "for that family (${condition_${arch}} is false), so frame_resolve.cpp would name units that "
      "are not built. Set CMAKE_SYSTEM_PROCESSOR to what the compiler builds for (arm, armv7l, "
      "aarch64, x86_64...: cmake/processor.cmake).")
  endif()
endfunction()

fb_arch_of("${CMAKE_SYSTEM_PROCESSOR}" "${CMAKE_SIZEOF_VOID_P}" FB_ARCH)
fb_check_compiler_makes(${FB_ARCH})
message(STATUS "Frame pass units for ${FB_ARCH} (processor ${CMAKE_SYSTEM_PROCESSOR}, "
               "${CMAKE_SIZEOF_VOID_P}-byte pointers)")
