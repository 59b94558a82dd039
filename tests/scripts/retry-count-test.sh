#!/usr/bin/env bash
# The test command's counting, with failures and retries planted where its real steps have them:
# a ctest project whose tests fail once, always, or never under scripts/arm/ctest-once-more.sh
# (the cross suites' retry), a VM boot that hangs once in tests/vm/run-vm-test.sh's retry, and
# scripts/test.sh's own step, lane and summary functions around them (the file sourced, so
# nothing of the real build runs). A retry must be named and counted, never hidden:
#
#   tests: N passed, M failed[, K skipped][, R retried]
#
# and FB_JOBS must reach the steps side by side, shared among them. A few seconds.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# NAME OUTPUT REGEX...: each REGEX must match a line of OUTPUT.
expect() {
  local name=$1 output=$2 pattern problems=()
  shift 2
  for pattern in "$@"; do
    grep -qE -- "$pattern" <<<"$output" || problems+=("no line matching: $pattern")
  done
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok: $name"
    return
  fi
  failures=$((failures + 1))
  echo "FAILED: $name:"
  printf '  %s\n' "${problems[@]}"
  echo "  its output:"
  sed 's/^/    /' <<<"$output"
}
# NAME OUTPUT REGEX: no line of OUTPUT may match REGEX.
expect_none() {
  if grep -qE -- "$3" <<<"$2"; then
    failures=$((failures + 1))
    echo "FAILED: $1: a line matches $3:"
    sed 's/^/    /' <<<"$2"
  else
    echo "ok: $1"
  fi
}

# A ctest project of planted tests: "flaky" fails its first run only (a marker file remembers
# it), "broken" always fails, "hangs" outlives its limit, "fine" passes, "absent" skips (77).
project=$work/project
mkdir -p "$project"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(planted NONE)
enable_testing()
set(marker ${CMAKE_BINARY_DIR}/flaky-ran-once)
add_test(NAME flaky COMMAND sh -c "test -e ${marker} || { touch ${marker}; exit 1; }")
add_test(NAME fine COMMAND true)
# "absent" says why as GoogleTest does: after "FILE:LINE: Skipped", before its own summary.
add_test(NAME absent COMMAND sh -c "echo looking; echo absent.cpp:3: Skipped; echo skipped: nothing absent here >&2; echo '[  SKIPPED ] absent'; echo '[  PASSED  ] 0 tests.'; exit 77")
set_tests_properties(absent PROPERTIES SKIP_RETURN_CODE 77)
if(PLANT_FAILURES)
  add_test(NAME broken COMMAND sh -c "echo broken; exit 1")
  add_test(NAME hangs COMMAND sleep 5)
  set_tests_properties(hangs PROPERTIES TIMEOUT 1)
endif()
EOF
cmake -S "$project" -B "$work/passing" >/dev/null || exit 1
cmake -S "$project" -B "$work/failing" -DPLANT_FAILURES=ON >/dev/null || exit 1
once_more() { "$root/scripts/arm/ctest-once-more.sh" "planted under test" --test-dir "$1" -j 4; }

# 1. The retrying ctest on its own: each test started twice named with both results, in the
# record and in its output; ctest's status kept.
status=0
output=$(FB_RETRY_RECORD=$work/record once_more "$work/failing") || status=$?
record=$(cat "$work/record" 2>/dev/null)
expect "ctest-once-more.sh names each test it ran twice" "$record" \
  '^flaky on planted under test: Failed on its first run, Passed on its second$' \
  '^broken on planted under test: Failed on its first run, Failed on its second$' \
  '^hangs on planted under test: Timeout on its first run, Timeout on its second$'
expect "ctest-once-more.sh prints the retries" "$output" '^retried: flaky on planted under test: Failed'
expect_none "ctest-once-more.sh names no test that ran once" "$record" '^(fine|absent) '
[[ $(wc -l <<<"$record") -eq 3 ]] || expect "three retries recorded" "$record" '^never$'
[[ $status -ne 0 ]] || expect "ctest-once-more.sh fails when a test failed twice (exit $status)" "" '^never$'

# 2. The test command's steps and summary, run in a subshell each (finish exits). Logs go to a
# folder of the test's; FB_RETRY_RECORD comes from the step.
# Both set variables of their own (the VM test's work among them) and shell options.
ours=$work
# shellcheck source=../vm/run-vm-test.sh
source "$root/tests/vm/run-vm-test.sh" "$work/vm" java classpath library tool || exit 1
# shellcheck source=../../scripts/test.sh
source "$root/scripts/test.sh" || exit 1
set +e
work=$ours
cd "$work" || exit 1

# A boot that hangs before its check the first time (run_case's status 2), and passes then.
run_case() {
  if [[ -e $work/boot-hung-once ]]; then return 0; fi
  touch "$work/boot-hung-once"
  return 2
}
vm_boots() { run_case_with_one_more_boot bochs std - bochs - 32 packed - DRM/deferred; }
summary() {
  logs=$work/logs-$1 jobs=${FB_JOBS:-4}
  mkdir -p "$logs"
  rm -f "$work/passing/flaky-ran-once" "$work/failing/flaky-ran-once" "$work/boot-hung-once"
  "$@" 2>&1
}

retried_run() {
  step cross ctest once_more "$work/passing"
  step vm check vm_boots
  step plain check true
  finish 0
}
output=$(summary retried_run)
expect "retries are named and counted by the summary" "$output" \
  '^cross +[0-9.]+s  ok: 2 tests passed, 1 skipped, 1 retried$' \
  '^vm +[0-9.]+s  ok, 1 retried$' \
  '^retried \(counted by their last run\): cross: flaky on planted under test: Failed on its first run, Passed on its second; vm: VM boot bochs: stopped after [0-9]+ s before its check began \(a stalled emulated boot\), passed on its second boot$'
expect "each skipped test is named with the reason its output gave, before the last line" \
  "$(head -n -1 <<<"$output")" '^skipped: cross: absent: skipped: nothing absent here$'
[[ $(tail -n 1 <<<"$output") == "tests: 4 passed, 0 failed, 1 skipped, 2 retried" ]] ||
  expect "the last line counts 2 retried" "$(tail -n 1 <<<"$output")" '^tests: 4 passed, 0 failed, 1 skipped, 2 retried$'

plain_run() {
  step plain check true
  finish 0
}
skipping_run() {
  step plain check true
  step unsure check sh -c 'echo trying; echo "no widget here"; exit 77'
  skip remote "needs a remote host"
  finish 0
}
output=$(summary skipping_run)
expect "skipped steps are named with their reasons before the last line" "$(head -n -1 <<<"$output")" \
  '^skipped: unsure: no widget here$' '^skipped: remote: needs a remote host$'
[[ $(tail -n 1 <<<"$output") == "tests: 1 passed, 0 failed, 1 skipped" ]] ||
  expect "the last line is unchanged by the reasons" "$(tail -n 1 <<<"$output")" '^tests: 1 passed, 0 failed, 1 skipped$'

output=$(summary plain_run)
[[ $output == *$'\n'"tests: 1 passed, 0 failed" ]] ||
  expect "without retries the last line is as before" "$output" '^tests: 1 passed, 0 failed$'
expect_none "without retries no line names any" "$output" 'retried'

failing_run() {
  step cross ctest once_more "$work/failing"
  finish 0
}
status=0
output=$(summary failing_run) || status=$?
expect "a test failed twice fails its step and is counted as retried too" "$output" \
  '^cross +[0-9.]+s  FAILED \(exit 8\): 2 tests passed, 2 failed, 1 skipped, 3 retried$' \
  '^retried \(counted by their last run\): .*cross: broken on planted under test: Failed on its first run, Failed on its second' \
  '^retried \(counted by their last run\): .*cross: flaky on planted under test: Failed on its first run, Passed on its second' \
  '^retried \(counted by their last run\): .*cross: hangs on planted under test: Timeout on its first run, Timeout on its second' \
  '^tests: 2 passed, 2 failed, 1 skipped, 3 retried$'
[[ $status -eq 1 ]] || expect "the failing run exits 1, not $status" "" '^never$'

# 3. FB_JOBS among the steps side by side: shared (4 jobs, two lanes: 2 each), or one lane after
# the other when there are fewer jobs than lanes. Each lane's step leaves what it was given.
jobs_seen() { echo "FB_JOBS=${FB_JOBS:-unset} jobs=$jobs" >"$work/$1.jobs"; sleep 0.5; date +%s.%N >"$work/$1.end"; }
first_lane() { step first check jobs_seen first; }
second_lane() {
  [[ -e $work/first.end ]] && touch "$work/second.after-first"
  step second check jobs_seen second
}
lanes_run() {
  rm -f "$work"/*.jobs "$work"/*.end "$work"/*.after-first
  run_lanes first_lane second_lane
  finish 0
}
output=$(FB_JOBS=4 summary lanes_run)
expect "FB_JOBS=4 gives two lanes 2 jobs each, side by side" \
  "$(paste -d ' ' "$work"/first.jobs "$work"/second.jobs)" '^FB_JOBS=2 jobs=2 FB_JOBS=2 jobs=2$'
expect_none "FB_JOBS=4: the lanes at once" "$(ls "$work")" 'after-first'
expect "both lanes counted" "$output" '^tests: 2 passed, 0 failed$'
output=$(FB_JOBS=1 summary lanes_run)
expect "FB_JOBS=1: the lanes one after another, each with the one job" \
  "$(paste -d ' ' "$work"/first.jobs "$work"/second.jobs; ls "$work")" \
  '^FB_JOBS=1 jobs=1 FB_JOBS=1 jobs=1$' '^second.after-first$'

# 4. A job count that is not one is refused before anything runs.
for command in scripts/test.sh scripts/package.sh "scripts/arm/cross-test.sh armhf"; do
  status=0
  output=$(cd "$root" && FB_JOBS=all $command 2>&1) || status=$?
  [[ $status -eq 2 ]] || output+=$'\n'"exit $status"
  expect "$command refuses FB_JOBS=all" "$output" '^FB_JOBS=all is not a count of jobs: give a whole number from 1 up'
  expect_none "$command exits 2 at once" "$output" '^exit '
done
exit $((failures > 0))
