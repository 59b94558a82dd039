#!/usr/bin/env bash
# Builds everything and runs every test that applies to this machine, then prints one line that
# says what ran, passed and was skipped. Installs what is missing first (as root).
#
# On x86-64: the C++ and JVM tests, the demo and the VM test; the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz target; the armhf and aarch64 cross
# builds with their tests under qemu-user; the jar for the three architectures.
# On an ARM host (Debian or Raspberry Pi OS, arm64 or armhf) the same native steps, on the
# board's own compiler and JVM; the VM test, the cross builds and the jar need an x86-64 host
# and are skipped, each with a line that says so.
#
# FB_SKIP_STEPS="cross-armhf package ..." skips steps by name as well (names as in the summary),
# for a machine that cannot run them; the summary lists them as skipped.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
host=$(dpkg --print-architecture 2>/dev/null || uname -m)
passed=() skipped=()

# One line: the steps that passed, the one that failed (the argument), those skipped.
summary() {
  local line="test.sh on $host: ${#passed[@]} steps passed ($(list "${passed[@]}")), $1"
  [[ ${#skipped[@]} -gt 0 ]] && line+=", ${#skipped[@]} skipped ($(list "${skipped[@]}"))"
  echo "$line"
}
list() {
  local IFS=,
  [[ $# -gt 0 ]] && echo "$*" | sed 's/,/, /g' || echo none
}

skip() {
  echo "== skipped: $1: $2"
  skipped+=("$1")
}

# Runs one step; a failing one ends the run with its name, its exit code and the summary.
step() {
  local name=$1 status=0
  shift
  if [[ " ${FB_SKIP_STEPS:-} " == *" $name "* ]]; then
    skip "$name" "named in FB_SKIP_STEPS"
    return
  fi
  echo "== $name: $*"
  "$@" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "== FAILED: step '$name' ($*) exited with $status; its output is above" >&2
    summary "1 failed ($name)" >&2
    exit 1
  fi
  passed+=("$name")
}

# Whatever ends the script outside a step still says where.
trap 'status=$?; echo "== FAILED: test.sh line $LINENO exited with $status: $BASH_COMMAND" >&2; exit $status' ERR

configure_and_build() {
  cmake -S . -B "$1" "${@:2}" && cmake --build "$1" -j "$jobs"
}

case $host in
  amd64 | x86_64) x86_host=true ;;
  *) x86_host=false ;;
esac

step deps scripts/install-deps.sh --tests
# Tests and benchmarks named explicitly: the demo command may have configured build/ without them.
step build configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFB_BUILD_TESTS=ON \
  -DFB_BUILD_BENCHMARKS=ON

# One ctest run for the C++ and JVM tests, the demo and (on x86-64) the VM test, so that they
# share the cores.
vm_reason=
if ! $x86_host; then
  vm_reason="boots Debian's x86-64 kernel under qemu-system-x86, which this $host host would emulate in software"
elif [[ " ${FB_SKIP_STEPS:-} " == *" vm "* ]]; then
  vm_reason="named in FB_SKIP_STEPS"
fi
if [[ -n $vm_reason ]]; then
  step tests ctest --test-dir build --output-on-failure -j "$jobs" -LE '^vm$'
  skip vm "$vm_reason"
else
  step tests+vm ctest --test-dir build --output-on-failure -j "$jobs"
fi

step sanitize configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DFB_SANITIZE=ON
step sanitize-tests ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L cpp
step fuzz scripts/fuzz.sh --ci

if $x86_host; then
  step cross-armhf scripts/arm/cross-test.sh armhf
  step cross-aarch64 scripts/arm/cross-test.sh aarch64
  step package scripts/package.sh
else
  reason="cross-builds with Debian's x86-64 cross compilers and runs the result under qemu-user; on this $host host the native build above is the real one"
  skip cross-armhf "$reason"
  skip cross-aarch64 "$reason"
  skip package "builds the jar with the x86-64, armhf and aarch64 libraries through the x86-64 cross compilers; build/framebuffer.jar holds this host's library"
fi

summary "0 failed"
