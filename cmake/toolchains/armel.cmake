# Cross build of the C++ tests for an ARMv6 core (qemu's ARM1176, the CPU of the Pi 1 and
# Zero), with Debian's g++-arm-linux-gnueabi: Debian armel's libc and libstdc++ are the only
# ones of Debian's that such a core runs (armhf's are ARMv7). The code under test is compiled
# with the flags of the shipped armhf library except the float ABI: softfp keeps VFPv2 but
# passes floating-point arguments in core registers, as armel's calls do. The frame and device
# units take and return no floating-point value, so their machine code is the same as in the
# armhf build (scripts/arm/armv6-test.sh compares the two).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FB_CROSS_TRIPLE arm-linux-gnueabi)
set(FB_CROSS_QEMU qemu-arm -cpu arm1176)
set(FB_ARM_FLAGS "-marm -march=armv6+fp -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${FB_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FB_ARM_FLAGS}")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
