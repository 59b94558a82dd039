# Cross build for 32-bit ARM Linux with Debian's g++-arm-linux-gnueabihf, for every 32-bit
# Raspberry Pi: ARMv6 with VFPv2, hard float, ARM mode (Raspberry Pi OS's own baseline, the
# ARM1176 of the Pi 1 and Zero), which Debian armhf's ARMv7 systems run as well. The toolchain's
# default (ARMv7, Thumb-2) would die on an ARMv6 core while the library is being loaded. The
# NEON build of the frame pass is added per function and bound only where the kernel reports
# NEON; the library links nothing from the toolchain (src/CMakeLists.txt), whose start files and
# libgcc are ARMv7 code. Tests run under qemu-arm (its CPU model from QEMU_CPU, if set).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FB_CROSS_TRIPLE arm-linux-gnueabihf)
set(FB_CROSS_QEMU qemu-arm)
set(FB_ARM_FLAGS "-marm -march=armv6+fp -mfpu=vfp -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${FB_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FB_ARM_FLAGS}")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
