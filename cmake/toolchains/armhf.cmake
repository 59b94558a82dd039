# Cross build for 32-bit ARM Linux (Debian armhf: ARMv7, hard float), with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FB_CROSS_TRIPLE arm-linux-gnueabihf)
set(FB_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
