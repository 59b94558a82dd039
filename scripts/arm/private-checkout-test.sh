#!/usr/bin/env bash
# The aarch64 cross build from a checkout under a folder of mode 0700, as a clone in /root is:
#
#   scripts/arm/private-checkout-test.sh
#
# Clones this checkout's HEAD into a new folder of mode 0700 and runs there what depends on the
# checkout's place: the aarch64 build's JUnit classes whose tests start a JVM as the user nobody
# (the open failures of a user without rights, the swap attempt on the loader's copy), on Debian's
# arm64 JVM under qemu-user. That JVM must be one that nobody can start (scripts/arm/arm-jre.sh
# puts it outside the closed folder). Needs root, as those tests do; installs what is missing.
# FB_JOBS=N: N compilers at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/../.."

classes=(org.zarvo.pi.framebuffer.OpenFailureTest org.zarvo.pi.framebuffer.NativeLoaderTest)
if [[ $(id -u) -ne 0 ]]; then
  echo "private checkout test skipped: the tests that run as another user need root"
  exit 0
fi
scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user git
started=$SECONDS
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
[[ $(stat -c %a "$private") == 700 ]] || { echo "mktemp -d made $private with another mode" >&2; exit 1; }
git clone -q "$PWD" "$private/checkout"
cd "$private/checkout"

build=build-aarch64
java=$(scripts/arm/arm-jre.sh aarch64 "$build/jre")
[[ $java != "$private"/* ]] || { echo "FAILED: the arm64 runtime is inside the closed folder: $java" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFB_BUILD_BENCHMARKS=OFF -DJava_JAVA_EXECUTABLE="$java" >/dev/null
cmake --build "$build" -j "$(scripts/jobs.sh)" --target piframebuffer framebuffer framebuffer-cli framebuffer-tests \
  >/dev/null

# A part of the JUnit suite as ctest would run it (its command from ctest's JSON listing), for
# those classes instead of its own.
mapfile -t command < <(ctest --test-dir "$build" -R '^java_tests_api$' --show-only=json-v1 |
  awk '/"command" *: *$/ { inside = 1; next }
       inside && /^ *\]/ { exit }
       inside && /^ *"/ { sub(/^ *"/, ""); sub(/",? *$/, ""); gsub(/\\"/, "\""); print }')
[[ ${#command[@]} -gt 2 && ${command[0]} == "$java" ]] || { echo "no java_tests_api test in $build" >&2; exit 1; }
run=()
for argument in "${command[@]}"; do
  [[ $argument == --select-class=* ]] || run+=("$argument")
done
run+=("${classes[@]/#/--select-class=}")
output=$(cd "$build/tests/java" && "${run[@]}" 2>&1) || { echo "$output" >&2; exit 1; }
# Skipped because a folder was closed to nobody is the fault itself, not a pass.
if grep -q 'closed to other users' <<<"$output"; then
  echo "$output" >&2
  echo "FAILED: a test as another user was skipped in the private checkout" >&2
  exit 1
fi
echo "private checkout ($private, mode 700): $(grep -oE '[0-9]+ tests successful' <<<"$output")" \
     "of ${classes[*]##*.} on the arm64 JVM, in $((SECONDS - started)) s"
