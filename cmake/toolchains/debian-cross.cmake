# Shared part of the cross toolchain files: Debian's cross compiler for FB_CROSS_TRIPLE, with
# its libraries as the find root. Test binaries run under FB_CROSS_QEMU; binfmt is not relied
# upon, so ctest starts each one through qemu with the cross libraries as its root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FB_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${FB_CROSS_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${FB_CROSS_QEMU} -L /usr/${FB_CROSS_TRIPLE})

# Tools (javac, jar, nm) come from the host; libraries and headers from the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
