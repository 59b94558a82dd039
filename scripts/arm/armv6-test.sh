#!/usr/bin/env bash
# The two 32-bit ARM libraries on an ARMv6 core, qemu's ARM1176 (the CPU of the Raspberry Pi 1,
# Zero and Zero W), after scripts/arm/cross-test.sh armhf has built build-armhf/:
#
#   scripts/arm/armv6-test.sh
#
# The hard-float library (build-armhf/, Raspberry Pi OS) and the soft-float one that this script
# builds (build-armel/, Debian's own armel images):
# 1. Each as the jar ships it (strip --strip-debug) passes scripts/arm/check-armv6.sh for its
#    float ABI: ELF attributes, needed libraries, an instruction scan (the scan's self-test first).
# 2. The C++ tests on arm1176 on Debian armel's libc and libstdc++ (the only Debian ones an ARMv6
#    core runs): the armel build's own, and the same tests around the armhf build's objects of
#    the frame and device units, the ones its library is linked from. The frame pass's ifunc
#    must bind the core-register build there, and the NEON one on a Cortex-A7.
# 3. The JUnit suite (the concurrency tests at a fiftieth of their frames: the armel JVM is the
#    interpreting Zero VM) and the demo on Debian armel's JVM on arm1176, loading the armel
#    library (no hard-float library runs in a soft-float process); then the demo from a jar
#    carrying both libraries, where the loader must pick the armel one.
# Everything lands in build-armel/ (FB_BUILD_DIR=DIR: DIR-armel/, beside DIR-armhf/). Installs the
# armel cross compiler and qemu-user first.
# FB_JOBS=N: N compilers or tests at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix=${FB_BUILD_DIR:-build}
armhf=${prefix%/}-armhf
build=${prefix%/}-armel
jobs=$(scripts/jobs.sh)
scripts/install-deps.sh g++-arm-linux-gnueabi g++-arm-linux-gnueabihf qemu-user
java=$(scripts/arm/arm-jre.sh armel "$build/jre")
started=$SECONDS

# The armhf build's archive of the frame and device units gets test programs of its own here,
# linked from the same test objects (ctest names their tests other_core/...).
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armel.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFB_BUILD_BENCHMARKS=OFF -DJava_JAVA_EXECUTABLE="$java" \
  -DFB_ALSO_TEST_CORE="$(realpath -m "$armhf")/src/libframebuffer_core.a" >/dev/null
cmake --build "$build" -j "$jobs"

# 1. The shipped files.
mkdir -p "$build/shipped/linux-arm" "$build/shipped/linux-armel"
arm-linux-gnueabihf-strip --strip-debug -o "$build/shipped/linux-arm/libpiframebuffer.so" \
  "$armhf/libpiframebuffer.so"
arm-linux-gnueabi-strip --strip-debug -o "$build/shipped/linux-armel/libpiframebuffer.so" \
  "$build/libpiframebuffer.so"
scripts/arm/check-armv6.sh --self-test
scripts/arm/check-armv6.sh "$build/shipped/linux-arm/libpiframebuffer.so"
scripts/arm/check-armv6.sh --soft-float "$build/shipped/linux-armel/libpiframebuffer.so"

# 2. The C++ tests, on both archives. The ARMv6 core has no NEON: the core-register pass must be
# the one bound.
FB_EXPECTED_FRAME_PASS="core registers" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^cpp$'
[[ -n $(ctest --test-dir "$build" -N -R '^other_core/FramePass' | grep 'Test *#') ]] ||
  { echo "FAILED: no tests of the armhf archive in $build" >&2; exit 1; }
for program in framebuffer_tests framebuffer_tests_also_core; do
  qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi "$build/$program" \
    --gtest_filter='FramePass.*' | grep 'frame pass bound'
  FB_EXPECTED_FRAME_PASS=NEON qemu-arm -cpu cortex-a7 -L /usr/arm-linux-gnueabi "$build/$program" \
    --gtest_filter='FramePass.*' | grep 'frame pass bound'
done

# 3. The JUnit suite and the demo as the armel build's ctest runs them (java_tests_* and
# demo_runs, their commands from ctest's JSON listing), with the frame counts scaled for the
# interpreter: Debian armel's JVM is Zero, which under qemu-arm took 19 s for the fifteen-thread
# concurrency test at 0.01, 39 s at 0.03 and more than its 120 s limit at 0.1, on an idle 15-core host.
# NAME: the arguments of that test's command, one per line.
ctest_command() {
  ctest --test-dir "$build" -R "^$1\$" --show-only=json-v1 |
    awk '/"command" *: *$/ { inside = 1; next }
         inside && /^ *\]/ { exit }
         inside && /^ *"/ { sub(/^ *"/, ""); sub(/",? *$/, ""); gsub(/\\"/, "\""); print }'
}
# NAME: that command with the scaled frame counts, into run[].
armel_command() {
  local command
  mapfile -t command < <(ctest_command "$1")
  # A test whose exit status and output tests/check_output.cmake checks: its command after the --.
  local i
  for i in "${!command[@]}"; do
    [[ ${command[i]} == -- ]] && { command=("${command[@]:i+1}"); break; }
  done
  [[ ${#command[@]} -gt 2 && ${command[0]} == "$java" ]] || { echo "no $1 test in $build" >&2; exit 1; }
  run=("$java" -Dorg.zarvo.pi.framebuffer.test.frameScale=0.02 "${command[@]:1}")
}
# The suite's three parts at once, as ctest runs them, each into a log of its own, then printed.
groups=(loader threads api)
pids=()
for group in "${groups[@]}"; do
  armel_command "java_tests_$group"
  (cd "$build/tests/java" && "${run[@]}") >"$build/java_tests_$group.log" 2>&1 &
  pids+=($!)
done
failed_groups=()
for i in "${!groups[@]}"; do
  wait "${pids[i]}" || failed_groups+=("java_tests_${groups[i]}")
done
for group in "${groups[@]}"; do
  echo "== java_tests_$group on arm1176"
  cat "$build/java_tests_$group.log"
done
if [[ ${#failed_groups[@]} -gt 0 ]]; then
  echo "FAILED: ${failed_groups[*]} on Debian armel's JVM (arm1176)" >&2
  exit 1
fi
armel_command demo_runs
output=$(cd "$build/tests/java" && "${run[@]}" 2>&1) || { echo "$output" >&2; exit 1; }
if [[ $output != *"20 of 20 updates reported a change"*"last frame written to"* ]]; then
  echo "$output" >&2
  echo "FAILED: unexpected demo output on arm1176" >&2
  exit 1
fi
echo "demo on arm1176: $(grep -m1 'frames in' <<<"$output")"

# The demo from a jar that carries both 32-bit ARM libraries, as the packaged one does: the
# armel JVM must pick the soft-float one (the hard-float one its dynamic loader would refuse).
jar_stage=$build/jar-stage
rm -rf "$jar_stage"
mkdir -p "$jar_stage"
(cd "$jar_stage" && jar xf ../framebuffer.jar && jar xf ../framebuffer-cli.jar && rm -rf META-INF)
cp -R "$build/shipped" "$jar_stage/native"
jar --create --file "$build/both-arm.jar" --main-class org.zarvo.pi.framebuffer.cli.Main -C "$jar_stage" .
temp=$(mktemp -d)
output=$("$java" -Djava.io.tmpdir="$temp" -jar "$build/both-arm.jar" dummy_160x120 --frames 10 2>&1) ||
  { echo "$output" >&2; echo "FAILED: the demo did not run from the jar on arm1176" >&2; exit 1; }
[[ $output == *"10 of 10 updates reported a change"* && -z $(ls -A "$temp") ]] ||
  { echo "$output" >&2; ls -lA "$temp" >&2; echo "FAILED: the demo from the jar on arm1176" >&2; exit 1; }
rmdir "$temp"
echo "demo from the jar (linux-arm and linux-armel) on arm1176: $(grep -m1 'frames in' <<<"$output")"
echo "ARMv6 (arm1176) checks and tests passed in $((SECONDS - started)) s"
