#!/usr/bin/env bash
# Builds the libFuzzer target (fuzz/) with clang and runs it.
#
#   scripts/fuzz.sh --ci              40 s from seed 1 on a copy of fuzz/corpus, then 20 s of the base
#                                     x86-64 frame pass (run by scripts/test.sh)
#   scripts/fuzz.sh --long [SECONDS [JOBS]]
#                                     default 3600 s on half the jobs (libFuzzer fork mode); what it
#                                     learns stays in build-fuzz/corpus, failing inputs land in
#                                     build-fuzz/artifacts/ (replay one: build-fuzz/device_frame_fuzzer FILE)
#
# FB_JOBS=N: N compilers at once, and N/2 fuzzing jobs by default (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:---ci}
scripts/install-deps.sh clang libclang-rt-14-dev
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_jobs=$(scripts/jobs.sh)
cmake --build build-fuzz -j "$build_jobs" >/dev/null

fuzzer=build-fuzz/device_frame_fuzzer
mkdir -p build-fuzz/artifacts
# Allocations above 32 MiB already fail inside the target (its ASan options); 64 MiB here only
# catches one that would slip past that. The library's unsupported-depth lines on stderr are
# dropped (-close_fd_mask=2); the fuzzer's own report still reaches the log.
options=(-dict=fuzz/dummy.dict -max_len=2048 -close_fd_mask=2 -rss_limit_mb=2048 -malloc_limit_mb=64
         -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1)

case "$mode" in
  --ci)
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    runs=("$fuzzer:40")
    [[ -x ${fuzzer}_base ]] && runs+=("${fuzzer}_base:20")
    for run in "${runs[@]}"; do
      binary=${run%:*}
      rm -f "$corpus"/* && cp fuzz/corpus/* "$corpus"/
      log=$binary.log
      if ! "$binary" "${options[@]}" -seed=1 -max_total_time="${run#*:}" "$corpus" >"$log" 2>&1; then
        grep -v 'failed to allocate' "$log" | tail -n 60
        echo "fuzzing failed; the input is in build-fuzz/artifacts/, the whole log in $log" >&2
        exit 1
      fi
      echo "$(basename "$binary"): $(grep -E '^Done' "$log"), corpus of $(ls fuzz/corpus | wc -l) grown to" \
           "$(ls "$corpus" | wc -l), peak RSS $(grep -oP 'peak_rss_mb:\s+\K[0-9]+' "$log") MB, no failure"
    done
    ;;
  --long)
    seconds=${2:-3600}
    jobs=${3:-$(( build_jobs / 2 > 0 ? build_jobs / 2 : 1 ))}
    mkdir -p build-fuzz/corpus
    cp -n fuzz/corpus/* build-fuzz/corpus/
    "$fuzzer" "${options[@]}" -fork="$jobs" -ignore_crashes=1 \
      -max_total_time="$seconds" build-fuzz/corpus 2>&1 | grep -v 'failed to allocate' | tail -n 40
    ls build-fuzz/artifacts
    ;;
  *)
    echo "usage: scripts/fuzz.sh [--ci | --long [SECONDS]]" >&2
    exit 2
    ;;
esac
