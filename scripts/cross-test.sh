#!/usr/bin/env bash
# Cross-builds the library and its tests for 32-bit or 64-bit ARM Linux and runs them: the C++
# tests under qemu-user, the JUnit suite and the demo on Debian's ARM JVM (also under qemu-user)
# loading the ARM build of the library.
#
#   scripts/cross-test.sh armhf|aarch64
#
# Everything lands in build-ARCH/, the ARM runtime in build-ARCH/jre/. Installs the cross
# compiler and qemu-user first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: cross-test.sh armhf|aarch64}
case $arch in
  armhf) compiler=g++-arm-linux-gnueabihf ;;
  aarch64) compiler=g++-aarch64-linux-gnu ;;
  *) echo "unknown architecture: $arch (armhf or aarch64)" >&2; exit 2 ;;
esac
build=build-$arch
jobs=$(nproc)

scripts/install-deps.sh "$compiler" qemu-user
java=$(scripts/arm-jre.sh "$arch" "$build/jre")

# The ARM java stands in for the host's wherever a test runs one; javac and jar stay the host's.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJava_JAVA_EXECUTABLE="$java"
cmake --build "$build" -j "$jobs"
# The C++ suites (label cpp) and the JVM ones (label java); the others need an x86-64 host.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^(cpp|java)$'
