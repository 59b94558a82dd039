#!/usr/bin/env bash
# Runs the frame benchmarks: the Google Benchmark suite (pass against its memory floors), the
# JVM benchmark (native against pure Java) and the web view's, writes their figures to
# bench/results/ and the plot to docs/bench-plot.png. Takes a few minutes; compare figures only within one run. FB_JOBS=N:
# N compilers at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh libbenchmark-dev python3-matplotlib
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCHMARKS=ON
jobs=$(scripts/jobs.sh)
cmake --build build-bench -j "$jobs"

results=bench/results
mkdir -p "$results"
# Repetitions in random order: each case and its floor are sampled over the same stretch of time
# on a shared machine, so the ratios hold even when the machine's load changes during the run.
# The arrays start 16 bytes past a 64-byte boundary, where a JVM's large int[] does (frame_bench
# --offset=N [--last-offset=M] places them elsewhere).
build-bench/frame_bench --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
  --benchmark_color=false --benchmark_out="$results/native.json" --benchmark_out_format=json \
  | tee "$results/native.txt"
java -Dorg.zarvo.pi.framebuffer.library="$PWD/build-bench/libpiframebuffer.so" \
  -Dorg.zarvo.pi.framebuffer.bench.library="$PWD/build-bench/libpiframebuffer_bench.so" \
  -cp build-bench/framebuffer.jar:build-bench/framebuffer-bench.jar \
  org.zarvo.pi.framebuffer.bench.FrameBench --out "$results/jvm.tsv" | tee "$results/jvm.txt"
# The web view's: on loopback, with headless Chromium where one is on PATH.
java -Dorg.zarvo.pi.framebuffer.library="$PWD/build-bench/libpiframebuffer.so" \
  -cp build-bench/framebuffer.jar:build-bench/framebuffer-web-bench.jar \
  org.zarvo.pi.framebuffer.WebViewBench 2>/dev/null | tee "$results/web.txt"
/usr/bin/python3 bench/plot.py "$results" docs/bench-plot.png  # Debian's python3, which has python3-matplotlib
