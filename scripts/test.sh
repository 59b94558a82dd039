#!/usr/bin/env bash
# Builds everything and runs every test that applies to this machine: one line per step (its
# name, time and result), each step's whole output in build/logs/STEP.log, and last the line
# `tests: N passed, M failed[, K skipped][, R retried]`. Installs what is missing first (as root).
#
#   scripts/test.sh            every step, as CI runs it
#   scripts/test.sh --quick    build, then the C++ and Java unit tests only (a change in progress)
#
# FB_JOBS=N: at most N compilers or tests at once (default: every core for each step, the steps
# side by side included); the steps side by side share the N, and run one after another when N
# is less than their number. FB_BUILD_DIR=DIR: the host's build in DIR (default build/), with
# its logs in DIR/logs/, the sanitizer build in DIR-sanitize/, the cross builds in DIR-armhf/,
# DIR-armel/ and DIR-aarch64/ and the jar in DIR-package/; the fuzz build stays in build-fuzz/.
#
# On x86-64: this command's own counting (planted failures and retries); the C++ and JVM tests,
# the demo and the VM test; the C++ tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the fuzz targets; the library from each ARM cross toolchain under
# each processor name a board reports (board-names); the armhf and aarch64 cross builds with their
# tests under qemu-user; the jar for the three architectures, the demo from it on the x86-64,
# armhf, armel and arm64 JVMs (jar), and docs/maven.md's Maven recipe built and run against it
# (consumer). On an ARM host (Debian or Raspberry Pi OS, arm64 or armhf)
# the same native steps, on the board's own compiler and JVM; the VM test, the cross builds and
# the jar need an x86-64 host and are skipped, each with a line that says so.
#
# FB_SKIP_STEPS="cross-armhf package ..." skips steps by name as well (names as printed), for a
# machine that cannot run them.
#
# Tests are counted from each ctest run's own summary (a skipped ctest test counts as skipped); a
# step that runs no ctest (fuzz, package, jar, consumer) counts as one test, and a failed step
# none of whose tests failed counts as one failed test, so the last line never says 0 failed
# after a failure. A test or boot that a step runs a second time (a test under qemu-user, a VM
# boot that hung before its check) counts by its last run, and is counted and named as retried:
# the step's line says how many, the line before the last names each with the reason, and the
# last line ends with `, R retried`. Each test or step skipped has a line `skipped: STEP: WHY`
# (`skipped: STEP: TEST: WHY` for a ctest test, the last line of its output) before those. The retrying scripts write one line per retry to the file
# FB_RETRY_RECORD names, which each step sets to build/logs/STEP.retried. The first failed step
# ends the run with the tail of its log. On x86-64 the two cross steps and the sanitizer and
# fuzzing steps run at the same time (most of the cross steps' time is one emulated JVM after
# another): their lines come as they end, and a failure among them ends the run once the others
# have ended too.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tail_lines=40
passed=0 failed=0 skipped=0
skipped_steps=()

# LOG: "P F S" from every ctest summary in it, or nothing when it holds none.
ctest_counts() {
  awk '
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
      runs++; failed += $4; total += $NF
    }
    /^The following tests did not run:/ { notrun = 1; next }
    notrun && /^[ \t]+[0-9]+ - .*\((Skipped|Disabled|Not Run)\)/ { skipped++; next }
    { notrun = 0 }
    END { if (runs) print total - failed - skipped, failed + 0, skipped + 0 }' "$1"
}

# Compiler warnings in a step's log (GCC's and Clang's file:line:column form), which no build
# stops on: the step's line counts them.
warnings_note() {
  local count
  count=$(grep -c -E '^[^ :]+:[0-9]+:[0-9]+: warning: ' "$1")
  [[ $count -gt 0 ]] && echo ", $count compiler warnings (grep -n 'warning:' $1)"
}

# The lines of a failed step's log that name what failed, wherever they are in it: ctest's list,
# GoogleTest's and JUnit's failed tests with JUnit's reason, the scripts' own FAILED lines.
failure_lines() {
  grep -E '^[[:space:]]+[0-9]+ - .+ \([A-Za-z ]+\)$|^\[  FAILED  \] [A-Za-z]|^  JUnit [A-Za-z]+:.+\)$|^    => |^FAILED' "$1" |
    grep -v -E '\((Skipped|Disabled)\)$' | awk '!seen[$0]++' | head -n 20 | cut -c1-300
}

skip() {
  printf '%-15s %7s  skipped: %s\n' "$1" "" "$2"
  skipped_steps+=("$1")
  echo "$2" >"$logs/$1.skipped"
}

# The names of the tests a ctest log lists as not run, one a line.
skipped_tests() {
  awk '/^The following tests did not run:/ { notrun = 1; next }
    notrun && match($0, /^[ \t]+[0-9]+ - .* \((Skipped|Disabled|Not Run)\)$/) {
      sub(/^[ \t]+[0-9]+ - /, ""); sub(/ \((Skipped|Disabled|Not Run)\)$/, ""); print; next }
    { notrun = 0 }' "$1"
}

# STEP-LOG MARKER DIR...: "TEST: REASON" for each test the step's ctest did not run, the reason
# GoogleTest gave after "Skipped", or else the last line of its output that is no test framework's
# banner (a skipping test says why last), as ctest's LastTest.log of the
# build folders written since MARKER keeps it.
skip_reasons() {
  local log=$1 marker=$2 name reason dir logs_found=()
  shift 2
  for dir in "$@"; do
    [[ -f $dir/Testing/Temporary/LastTest.log && $dir/Testing/Temporary/LastTest.log -nt $marker ]] &&
      logs_found+=("$dir/Testing/Temporary/LastTest.log")
  done
  while IFS= read -r name; do
    reason=
    [[ ${#logs_found[@]} -gt 0 ]] && reason=$(awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / {
        sub(/^[0-9]+\/[0-9]+ Test: /, ""); mine = ($0 == name); if (mine) { last = ""; said = "" }; next
      }
      mine && /^Output:$/ { getline; out = 1; next }
      # A run of the same test in another build, which passed, says no reason and changes none.
      mine && out && /^<end of output>$/ {
        if (said != "") reason = said; else if (reason == "") reason = last
        out = 0; mine = 0; next
      }
      # GoogleTest says why on the line after "FILE:LINE: Skipped", then its own summary.
      mine && out && /: Skipped$/ { if ((getline) > 0 && $0 != "<end of output>") said = $0; next }
      mine && out && NF && !/^\[ *[A-Z=-]+ *\]/ { last = $0 }
      END { print reason }' "${logs_found[@]}" | cut -c1-300)
    echo "$name: ${reason:-its output gives no reason}"
  done < <(skipped_tests "$log")
}

# What the steps ran a second time: "STEP: WHAT" per line, from each step's record.
retried_lines() {
  local record
  for record in "$logs"/*.retried; do
    [[ -s $record ]] && sed "s|^|$(basename "$record" .retried): |" "$record"
  done
  return 0
}

# What was skipped and why: "skipped: STEP: REASON" or "skipped: STEP: TEST: REASON" a line.
skipped_lines() {
  local record
  for record in "$logs"/*.skipped; do
    [[ -s $record ]] && sed "s|^|skipped: $(basename "$record" .skipped): |" "$record"
  done
  return 0
}

finish() {
  [[ ${#skipped_steps[@]} -gt 0 ]] && echo "steps skipped: ${skipped_steps[*]}"
  skipped_lines
  local line="tests: $passed passed, $failed failed" retried
  [[ $skipped -gt 0 ]] && line+=", $skipped skipped"
  retried=$(retried_lines)
  if [[ -n $retried ]]; then
    echo "retried (counted by their last run): $(paste -s -d ';' <<<"$retried" | sed 's/;/; /g')"
    line+=", $(wc -l <<<"$retried") retried"
  fi
  echo "$line"
  exit "$1"
}

# NAME KIND COMMAND...: KIND is "setup" or "build" (no test), "ctest" (ctest's tests) or "check"
# (one test). Output goes to the log only; the console gets one line.
step() {
  local name=$1 kind=$2 log=$logs/$1.log retried=$logs/$1.retried status=0 start counts note=
  shift 2
  if [[ " ${FB_SKIP_STEPS:-} " == *" $name "* ]]; then
    skip "$name" "named in FB_SKIP_STEPS"
    return
  fi
  start=$EPOCHREALTIME
  rm -f "$retried" "$logs/$name.skipped"
  touch "$logs/$name.started"
  # The record's path for scripts that run in other folders (ctest's tests).
  (echo "== $name: $*"; FB_RETRY_RECORD=$(realpath -m "$retried"); export FB_RETRY_RECORD; "$@") \
    >"$log" 2>&1 </dev/null || status=$?
  local seconds
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1fs", b - a }')
  local p=0 f=0 s=0
  # A check that exits 77 (ctest's convention) could not run here, and says why last.
  if [[ $kind == check && $status -eq 77 ]]; then
    printf '%-15s %7s  skipped: %s\n' "$name" "$seconds" "$(tail -n 1 "$log")"
    tail -n 1 "$log" >"$logs/$name.skipped"
    skipped=$((skipped + 1))
    return
  fi
  counts=$(ctest_counts "$log")
  if [[ -n $counts ]]; then
    read -r p f s <<<"$counts"
    # Where its tests ran: a folder among its arguments, or one of the build's.
    if [[ $s -gt 0 ]]; then
      local dirs=("$@")
      [[ -n ${build:-} ]] && dirs+=("$build"*)
      skip_reasons "$log" "$logs/$name.started" "${dirs[@]}" >"$logs/$name.skipped"
    fi
    note=": $p tests passed"
    [[ $f -gt 0 ]] && note+=", $f failed"
    [[ $s -gt 0 ]] && note+=", $s skipped"
  elif [[ $kind == check ]]; then
    [[ $status -eq 0 ]] && p=1
  fi
  note+=$(warnings_note "$log")
  [[ -s $retried ]] && note+=", $(wc -l <"$retried") retried"
  if [[ $status -ne 0 && $f -eq 0 ]]; then
    f=1
  fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [[ $status -eq 0 ]]; then
    printf '%-15s %7s  ok%s\n' "$name" "$seconds" "$note"
    return
  fi
  printf '%-15s %7s  FAILED (exit %d)%s\n' "$name" "$seconds" "$status" "$note"
  if [[ -n $lane ]]; then
    failure_report "$log" >"$logs/lane-$lane.failure"
    end_lane 1
  fi
  failure_report "$log"
  finish 1
}

# LOG: what failed, as the log says, and its last lines.
failure_report() {
  if [[ -n $(failure_lines "$1") ]]; then
    echo "---- what failed, as its log says:"
    failure_lines "$1" | iconv -f UTF-8 -t UTF-8 -c
  fi
  echo "---- last $tail_lines lines of $1:"
  # A test may print bytes that are not UTF-8 (a name through JNI's modified UTF-8): dropped here.
  tail -n "$tail_lines" "$1" | iconv -f UTF-8 -t UTF-8 -c
  echo "---- the whole output: $1"
}

# Lanes: steps that need nothing of each other's run at the same time, each lane its steps in
# turn. Most of the cross steps' time is one emulated process after another (a JVM under
# qemu-user), so they leave the other cores idle. Each step's line is printed when it ends;
# the first failure of a lane ends that lane, and once all have ended, the run with it.
lane=
end_lane() {
  echo "$passed $failed $skipped ${skipped_steps[*]}" >"$logs/lane-$lane.counts"
  exit "$1"
}

# FUNCTION...: each function a lane, all at once. Under FB_JOBS the lanes share its jobs, and
# take turns when there are fewer jobs than lanes.
run_lanes() {
  local lanes=("$@") pids=() statuses=() failures=() i status p f s names lane_jobs=$jobs one_at_a_time=false
  if [[ -n ${FB_JOBS:-} ]]; then
    lane_jobs=$((jobs / ${#lanes[@]}))
    ((lane_jobs > 0)) || { lane_jobs=$jobs; one_at_a_time=true; }
  fi
  for i in "${!lanes[@]}"; do
    (lane=${lanes[i]} passed=0 failed=0 skipped=0 skipped_steps=() jobs=$lane_jobs
     [[ -n ${FB_JOBS:-} ]] && export FB_JOBS=$lane_jobs
     "${lanes[i]}"; end_lane 0) &
    pids[i]=$!
    statuses[i]=0
    if $one_at_a_time; then
      wait "${pids[i]}" || statuses[i]=$?
    fi
  done
  for i in "${!lanes[@]}"; do
    $one_at_a_time || wait "${pids[i]}" || statuses[i]=$?
    status=${statuses[i]}
    p=0 f=0 s=0 names=
    if [[ -f $logs/lane-${lanes[i]}.counts ]]; then
      read -r p f s names <"$logs/lane-${lanes[i]}.counts"
    elif [[ $status -ne 0 ]]; then
      f=1  # the lane died before it could count
    fi
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    [[ -n $names ]] && skipped_steps+=($names)
    [[ $status -ne 0 ]] && failures+=("${lanes[i]}")
  done
  rm -f "$logs"/lane-*.counts
  [[ ${#failures[@]} -eq 0 ]] && return
  for i in "${failures[@]}"; do
    [[ -f $logs/lane-$i.failure ]] && cat "$logs/lane-$i.failure"
  done
  finish 1
}

configure_and_build() {
  cmake -S . -B "$1" "${@:2}" && cmake --build "$1" -j "$jobs"
}

# Sourced (tests/scripts/retry-count-test.sh), this file gives its functions and runs nothing.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

quick=false
case ${1:-} in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

jobs=$(scripts/jobs.sh) || exit 2
host=$(dpkg --print-architecture 2>/dev/null || uname -m)
build=${FB_BUILD_DIR:-build}
build=${build%/}
logs=$build/logs
package=$build-package

mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.retried "$logs"/*.skipped "$logs"/*.started "$logs"/lane-*

case $host in
  amd64 | x86_64) x86_host=true ;;
  *) x86_host=false ;;
esac

if [[ -n ${FB_JOBS:-} ]]; then cores="FB_JOBS=$jobs of $(nproc) cores"; else cores="$jobs cores"; fi
echo "test.sh$($quick && echo " --quick") on $host ($cores); each step's output in $logs/STEP.log"
step deps setup scripts/install-deps.sh --tests
# Tests and benchmarks named explicitly: the demo command may have configured build/ without them.
step build build configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFB_BUILD_TESTS=ON \
  -DFB_BUILD_BENCHMARKS=ON

if $quick; then
  step unit-tests ctest ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" -L '^(cpp|java)$'
  finish 0
fi

# The package manager's lock, as a board's first boot has it held (root only).
step deps-lock check tests/install-deps/lock-wait-test.sh
# This command's own counting of retries and its job count, on planted tests.
step scripts check tests/scripts/retry-count-test.sh

# One ctest run for the C++ and JVM tests, the demo and (on x86-64) the VM test, so that they
# share the cores.
vm_reason=
if ! $x86_host; then
  vm_reason="boots Debian's x86-64 kernel under qemu-system-x86, which this $host host would emulate in software"
elif [[ " ${FB_SKIP_STEPS:-} " == *" vm "* ]]; then
  vm_reason="named in FB_SKIP_STEPS"
fi
if [[ -n $vm_reason ]]; then
  step tests ctest ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" -LE '^vm$'
  skip vm "$vm_reason"
else
  step tests+vm ctest ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs"
fi

sanitizers_and_fuzzing() {
  step sanitize build configure_and_build "$build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DFB_SANITIZE=ON
  step sanitize-tests ctest ctest --test-dir "$build-sanitize" --no-tests=error --output-on-failure -j "$jobs" -L cpp
  step fuzz check scripts/fuzz.sh --ci
}
cross_armhf() { step cross-armhf ctest env FB_BUILD_DIR="$build" scripts/arm/cross-test.sh armhf; }
cross_aarch64() { step cross-aarch64 ctest env FB_BUILD_DIR="$build" scripts/arm/cross-test.sh aarch64; }

if $x86_host; then
  # The cross steps first install their compilers and qemu-user: done here, before the lanes,
  # so that two package managers never wait for each other's lock.
  step deps-cross setup scripts/install-deps.sh --only g++-arm-linux-gnueabihf g++-arm-linux-gnueabi \
    g++-aarch64-linux-gnu qemu-user git
  # The library from each ARM cross toolchain as a board's own build names its processor
  # (armv7l, armv8l, arm64...): the same library as the cross build's, with its units.
  step board-names check env FB_BUILD_DIR="$build" scripts/arm/board-processor-test.sh
  run_lanes cross_armhf cross_aarch64 sanitizers_and_fuzzing
  # The jar installed into a local repository of the build's, not the user's ~/.m2.
  step package check env FB_BUILD_DIR="$build" FB_PACKAGE_DIR="$package" FB_MAVEN_REPOSITORY="$package/m2" \
    scripts/package.sh --install
  # The demo from the jar on the four JVMs, the ARM ones those the cross steps fetched.
  step jar check env FB_BUILD_DIR="$build" scripts/arm/jar-test.sh --all "$package/piframebuffer.jar"
  step consumer check tests/consumer/run.sh "$package/maven" "$package/m2"
else
  sanitizers_and_fuzzing
  reason="cross-builds with Debian's x86-64 cross compilers and runs the result under qemu-user; on this $host host the native build above is the real one"
  skip board-names "builds the library with the x86-64 cross compilers as each ARM board names its processor; on this $host host the native build above is a board's own"
  skip cross-armhf "$reason"
  skip cross-aarch64 "$reason"
  skip package "builds the jar with the x86-64, armhf and aarch64 libraries through the x86-64 cross compilers; $build/framebuffer.jar holds this host's library (scripts/package.sh --host packs it alone)"
  skip jar "runs the demo from the jar that the package step writes"
  skip consumer "builds a Maven project against the jar that the package step writes"
fi

finish 0
