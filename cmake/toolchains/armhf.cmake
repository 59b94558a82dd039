# Cross build for 32-bit ARM Linux (Debian armhf: ARMv7, hard float), with Debian's
# g++-arm-linux-gnueabihf. Test binaries run under qemu-user; binfmt is not relied upon, so
# ctest starts each one through qemu with the cross libraries as its root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(FB_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FB_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${FB_CROSS_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${FB_CROSS_TRIPLE})

# Tools (javac, jar, nm) come from the host; libraries and headers from the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
