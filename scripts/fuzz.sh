#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs them: the device and frame units
# (device_frame_fuzzer, and on x86-64 device_frame_fuzzer_base with the baseline frame pass) and
# the touch decoder (touch_decoder_fuzzer). Each has its corpus in fuzz/corpus/NAME.
#
#   scripts/fuzz.sh --ci              from seed 1 on a copy of each committed corpus: the device
#                                     target 30 s, its base x86-64 frame pass 15 s, the touch
#                                     decoder 15 s (run by scripts/test.sh)
#   scripts/fuzz.sh --long [SECONDS [JOBS [TARGET...]]]
#                                     each target (default: device_frame_fuzzer and
#                                     touch_decoder_fuzzer) for SECONDS (default 3600) on JOBS
#                                     (default half the jobs; libFuzzer fork mode), one after the
#                                     other; what it learns stays in build-fuzz/corpus/NAME,
#                                     failing inputs land in build-fuzz/artifacts/ (replay one:
#                                     build-fuzz/TARGET FILE)
#
# FB_JOBS=N: N compilers at once, and N/2 fuzzing jobs by default (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:---ci}
scripts/install-deps.sh clang libclang-rt-14-dev
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_jobs=$(scripts/jobs.sh)
cmake --build build-fuzz -j "$build_jobs" >/dev/null
mkdir -p build-fuzz/artifacts

# The corpus and the options of a target, in corpus and options. Allocations above 32 MiB already
# fail inside the device target (its ASan options); 64 MiB here only catches one that would slip
# past that. The library's unsupported-depth lines on stderr are dropped (-close_fd_mask=2); the
# device fuzzer's own report still reaches the log. The touch decoder prints nothing but its
# report, on stderr.
target_settings() {
  options=(-max_len=2048 -rss_limit_mb=2048 -malloc_limit_mb=64 -artifact_prefix=build-fuzz/artifacts/
           -print_final_stats=1)
  case $1 in
    device_frame_fuzzer*)
      corpus=fuzz/corpus/device_frame
      options+=(-dict=fuzz/dummy.dict -close_fd_mask=2)
      ;;
    touch_decoder_fuzzer)
      corpus=fuzz/corpus/touch_decoder
      options+=(-dict=fuzz/touch_events.dict)
      ;;
    *)
      echo "no fuzz target $1: device_frame_fuzzer, device_frame_fuzzer_base or touch_decoder_fuzzer" >&2
      exit 2
      ;;
  esac
}

case "$mode" in
  --ci)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    runs=(device_frame_fuzzer:30)
    [[ -x build-fuzz/device_frame_fuzzer_base ]] && runs+=(device_frame_fuzzer_base:15)
    runs+=(touch_decoder_fuzzer:15)
    for run in "${runs[@]}"; do
      name=${run%:*}
      target_settings "$name"
      rm -f "$work"/* && cp "$corpus"/* "$work"/
      log=build-fuzz/$name.log
      if ! "build-fuzz/$name" "${options[@]}" -seed=1 -max_total_time="${run#*:}" "$work" >"$log" 2>&1; then
        grep -v 'failed to allocate' "$log" | tail -n 60
        echo "fuzzing failed; the input is in build-fuzz/artifacts/, the whole log in $log" >&2
        exit 1
      fi
      echo "$name: $(grep -E '^Done' "$log"), corpus of $(ls "$corpus" | wc -l) grown to" \
           "$(ls "$work" | wc -l), peak RSS $(grep -oP 'peak_rss_mb:\s+\K[0-9]+' "$log") MB, no failure"
    done
    ;;
  --long)
    seconds=${2:-3600}
    jobs=${3:-$(( build_jobs / 2 > 0 ? build_jobs / 2 : 1 ))}
    names=("${@:4}")
    [[ ${#names[@]} -gt 0 ]] || names=(device_frame_fuzzer touch_decoder_fuzzer)
    for name in "${names[@]}"; do
      target_settings "$name"
      grown=build-fuzz/corpus/$(basename "$corpus")
      mkdir -p "$grown"
      cp -n "$corpus"/* "$grown"/
      echo "== $name, $seconds s on $jobs jobs, corpus in $grown"
      "build-fuzz/$name" "${options[@]}" -fork="$jobs" -ignore_crashes=1 \
        -max_total_time="$seconds" "$grown" 2>&1 | grep -v 'failed to allocate' | tail -n 40
    done
    ls build-fuzz/artifacts
    ;;
  *)
    echo "usage: scripts/fuzz.sh [--ci | --long [SECONDS [JOBS [TARGET...]]]]" >&2
    exit 2
    ;;
esac
