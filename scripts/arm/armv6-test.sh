#!/usr/bin/env bash
# The 32-bit ARM library on an ARMv6 core, qemu's ARM1176 (the CPU of the Raspberry Pi 1, Zero
# and Zero W), after scripts/arm/cross-test.sh armhf has built build-armhf/:
#
#   scripts/arm/armv6-test.sh
#
# 1. The library as the jar ships it (strip --strip-debug) passes scripts/arm/check-armv6.sh: ELF
#    attributes, needed libraries, an instruction scan (and the scan's self-test first).
# 2. The C++ tests on arm1176, built with Debian armel's toolchain (the only Debian libc and
#    libstdc++ that an ARMv6 core runs) around the armhf build's own objects of the frame and
#    device units, the ones the library is linked from.
# 3. The JUnit suite (the concurrency tests at a tenth of their frames: the armel JVM is the
#    interpreting Zero VM) and the demo on Debian armel's JVM on arm1176, loading a copy of the
#    shipped file whose ELF header says soft float instead of hard. Nothing floating-point
#    crosses the library's boundary (every import, export and ifunc resolver takes integers and
#    pointers), so the copy runs the shipped machine code in a soft-float process.
# Everything lands in build-armel/. Installs the armel cross compiler and qemu-user first.
set -euo pipefail
cd "$(dirname "$0")/../.."

armhf=build-armhf
build=build-armel
jobs=$(nproc)
scripts/install-deps.sh g++-arm-linux-gnueabi g++-arm-linux-gnueabihf qemu-user
java=$(scripts/arm/arm-jre.sh armel "$build/jre")

# FILE COPY: COPY is FILE with EF_ARM_ABI_FLOAT_HARD (0x400) in e_flags (offset 36, little
# endian) replaced by EF_ARM_ABI_FLOAT_SOFT (0x200).
soft_float_copy() {
  local flags
  cp "$1" "$2"
  flags=$(od -An -t u4 -j 36 -N 4 "$2" | tr -d ' ')
  (( flags & 0x400 )) || { echo "$1 is not marked hard-float" >&2; return 1; }
  flags=$(( (flags & ~0x400) | 0x200 ))
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((flags & 255)) $((flags >> 8 & 255)) \
            $((flags >> 16 & 255)) $((flags >> 24 & 255)))" |
    dd of="$2" bs=1 seek=36 count=4 conv=notrunc status=none
  arm-linux-gnueabi-readelf -h "$2" | grep -q 'soft-float ABI'
}

started=$SECONDS
mkdir -p "$build/shipped" "$build/soft-float"
shipped=$build/shipped/libpiframebuffer.so
arm-linux-gnueabihf-strip --strip-debug -o "$shipped" "$armhf/libpiframebuffer.so"
scripts/arm/check-armv6.sh --self-test
scripts/arm/check-armv6.sh "$shipped"
soft_float_copy "$shipped" "$build/soft-float/libpiframebuffer.so"
library=$(cd "$build/soft-float" && pwd)/libpiframebuffer.so

# The C++ tests. The ARMv6 core has no NEON: the core-register pass must be the one bound.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armel.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFB_BUILD_BENCHMARKS=OFF -DJava_JAVA_EXECUTABLE="$java" \
  -DFB_PREBUILT_CORE="$PWD/$armhf/src/libframebuffer_core.a" >/dev/null
cmake --build "$build" -j "$jobs" --target framebuffer_tests handle_tests
# (exported_symbols checks a library that this build does not make; the armhf build checks it.)
FB_EXPECTED_FRAME_PASS="core registers" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^cpp$' -E '^exported_symbols$'
qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi "$build/framebuffer_tests" \
  --gtest_filter='FramePass.*' | grep 'frame pass bound'

# The JUnit suite and the demo as the armhf build's ctest runs them (java_tests and demo_runs,
# their commands from ctest's JSON listing), with the armel java, the soft-float copy, and the
# frame counts scaled for the interpreter.
# NAME: the arguments of that test's command, one per line.
ctest_command() {
  ctest --test-dir "$armhf" -R "^$1\$" --show-only=json-v1 |
    awk '/"command" *: *$/ { inside = 1; next }
         inside && /^ *\]/ { exit }
         inside && /^ *"/ { sub(/^ *"/, ""); sub(/",? *$/, ""); gsub(/\\"/, "\""); print }'
}
# NAME: the command for the armel java on the soft-float copy, into run[].
armel_command() {
  local command argument
  mapfile -t command < <(ctest_command "$1")
  [[ ${#command[@]} -gt 2 && ${command[0]} == */java ]] || { echo "no $1 test in $armhf" >&2; exit 1; }
  run=("$java" -Dorg.zarvo.pi.framebuffer.test.frameScale=0.1)
  for argument in "${command[@]:1}"; do
    case $argument in
      -Dorg.zarvo.pi.framebuffer.library=*) run+=("-Dorg.zarvo.pi.framebuffer.library=$library") ;;
      -Djava.library.path=*) run+=("-Djava.library.path=$(dirname "$library")") ;;
      *) run+=("$argument") ;;
    esac
  done
}
armel_command java_tests
"${run[@]}"
armel_command demo_runs
output=$("${run[@]}" 2>&1) || { echo "$output" >&2; exit 1; }
if [[ $output != *"20 of 20 updates reported a change"*"last frame written to"* ]]; then
  echo "$output" >&2
  echo "FAILED: unexpected demo output on arm1176" >&2
  exit 1
fi
echo "demo on arm1176: $(grep -m1 'frames in' <<<"$output")"
echo "ARMv6 (arm1176) checks and tests passed in $((SECONDS - started)) s"
