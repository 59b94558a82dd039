# Cross build for Debian armel (Raspberry Pi 1, Zero and Zero W on Debian's own images), with
# Debian's g++-arm-linux-gnueabi. The library is built as the armhf one for the same ARMv6 +
# VFPv2 core, ARM mode, but with the soft-float calling convention that armel programs use:
# softfp keeps the VFP instructions (and lets frame.cpp add its NEON build per function, which
# GCC refuses under -mfloat-abi=soft) and passes floating-point values in core registers, which
# changes none of the library's calls: no floating-point value crosses its interface.
# Debian armel's own baseline is ARMv5TE without VFP: the loader refuses an older core than ARMv6
# with a message instead of running this code on it. As for armhf, the library links nothing
# from the toolchain (src/CMakeLists.txt). Tests run under qemu's ARM1176, the C++ tests on
# Debian armel's libc and libstdc++, the only Debian ones an ARMv6 core runs (armhf's are ARMv7).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FB_CROSS_TRIPLE arm-linux-gnueabi)
set(FB_CROSS_QEMU qemu-arm -cpu arm1176)
set(FB_ARM_FLAGS "-marm -march=armv6+fp -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${FB_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FB_ARM_FLAGS}")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
