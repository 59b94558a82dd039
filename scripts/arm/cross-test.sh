#!/usr/bin/env bash
# Cross-builds the library and its tests for 32-bit or 64-bit ARM Linux and runs them: the C++
# tests under qemu-user, the JUnit suite and the demo on Debian's ARM JVM (also under qemu-user)
# loading the ARM build of the library. The 32-bit library runs on qemu's Cortex-A7 (NEON),
# Cortex-R5F (no NEON) and, through scripts/arm/armv6-test.sh, ARM1176 (ARMv6) models, where
# the soft-float build for Debian armel is made and tested too. After the aarch64 suite,
# scripts/arm/private-checkout-test.sh runs its tests as another user from a clone under a
# folder of mode 0700, unless this checkout already is under one.
#
#   scripts/arm/cross-test.sh armhf|aarch64
#
# Everything lands in build-ARCH/ (FB_BUILD_DIR=DIR: in DIR-ARCH/), the ARM runtime in its jre/
# (in /var/cache/piframebuffer/ when root runs this from a checkout closed to other users). Installs the cross compiler and
# qemu-user first when run as root. FB_JOBS=N: N compilers or tests at once (default: every
# core). A test run a second time is named on a line "retried: ..." and, when FB_RETRY_RECORD
# names a file (scripts/test.sh does), added to it.
set -euo pipefail
cd "$(dirname "$0")/../.."

arch=${1:?usage: cross-test.sh armhf|aarch64}
case $arch in
  armhf) compiler=g++-arm-linux-gnueabihf ;;
  aarch64) compiler=g++-aarch64-linux-gnu ;;
  *) echo "unknown architecture: $arch (armhf or aarch64)" >&2; exit 2 ;;
esac
build=${FB_BUILD_DIR:-build}
build=${build%/}-$arch
jobs=$(scripts/jobs.sh)

scripts/install-deps.sh "$compiler" qemu-user
java=$(scripts/arm/arm-jre.sh "$arch" "$build/jre")

# A test that fails under qemu-user is run once more before it counts as failed: a JVM under
# emulation has, rarely, hung a whole JUnit part until ctest's limit on a loaded host, a part
# that passes in half a minute otherwise. A fault of the library fails both runs (and the
# native x86-64 suite, which gets no second run). Each test run twice is named with both
# results (scripts/arm/ctest-once-more.sh), so that a retry never passes unseen.

# The ARM java stands in for the host's wherever a test runs one; javac and jar stay the host's.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJava_JAVA_EXECUTABLE="$java"
cmake --build "$build" -j "$jobs"
case $arch in
  armhf)
    # An ARMv7 CPU with NEON (the Pi 2's Cortex-A7), which binds the NEON build of the frame
    # pass, for the whole suite; then the frame tests on one without NEON (Cortex-R5F: ARMv7,
    # VFPv3-D16), which binds the core-register build. Then the ARMv6 core (arm1176).
    QEMU_CPU=cortex-a7 FB_EXPECTED_FRAME_PASS=NEON \
      scripts/arm/ctest-once-more.sh "$arch under qemu-user" --test-dir "$build" --output-on-failure -j "$jobs" -L '^(cpp|java)$'
    QEMU_CPU=cortex-a7 qemu-arm -L /usr/arm-linux-gnueabihf "$build/framebuffer_tests" \
      --gtest_filter='FramePass.*' | grep 'frame pass bound'
    QEMU_CPU=cortex-r5f FB_EXPECTED_FRAME_PASS="core registers" \
      qemu-arm -L /usr/arm-linux-gnueabihf "$build/framebuffer_tests" \
      --gtest_filter='Rgb565.*:Frame*.*:OddRows.*' --gtest_brief=1
    QEMU_CPU=cortex-r5f qemu-arm -L /usr/arm-linux-gnueabihf "$build/framebuffer_tests" \
      --gtest_filter='FramePass.*' | grep 'frame pass bound'
    scripts/arm/armv6-test.sh
    ;;
  *)
    # The C++ suites (label cpp) and the JVM ones (label java); the others need an x86-64 host.
    scripts/arm/ctest-once-more.sh "$arch under qemu-user" --test-dir "$build" --output-on-failure -j "$jobs" -L '^(cpp|java)$'
    # Where this checkout is not under a folder closed to other users, a clone that is shows
    # whether the tests that run as another user still reach the runtime from there.
    closed= folder=$PWD
    while [[ -z $closed && $folder != / ]]; do
      (( 8#$(stat -c %a "$folder") & 1 )) || closed=$folder
      folder=$(dirname "$folder")
    done
    if [[ -n $closed ]]; then
      echo "private checkout: this one is ($closed is closed to other users), tested above"
    elif [[ -d .git ]]; then
      scripts/arm/private-checkout-test.sh
    else
      echo "private checkout test skipped: not a git checkout, nothing to clone"
    fi
    ;;
esac
