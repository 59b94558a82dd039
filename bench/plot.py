#!/usr/bin/env python3
"""Turns the figures of scripts/bench.sh into the plot and the tables of README.md.

Usage: plot.py RESULTS_DIR PLOT_PNG
Reads RESULTS_DIR/native.json (Google Benchmark) and RESULTS_DIR/jvm.tsv (FrameBench), writes
the plot and RESULTS_DIR/summary.md.
"""
import csv
import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SIZES = ["320x240", "800x480", "1920x1080"]
CASES = ["unchanged", "sprite64", "scattered1pct", "all", "everyOther", "halfAtRandom"]
MEMCMP_CASES = {"unchanged", "sprite64", "scattered1pct"}
# The ratios the pass is held to (bench/frame_bench.cpp, goalFor): the same at every size, or
# wider at 1920x1080, where the frames do not fit in the cache; halfAtRandom has none.
GOALS = {"unchanged": 1.1, "all": 1.5, "everyOther": 2.5}
SMALL_GOALS = {"sprite64": 1.25, "scattered1pct": 1.5}
LARGE_GOALS = {"sprite64": 1.5, "scattered1pct": 2.0}


def native_times(path, aggregate="median"):
    """Real time in microseconds of each benchmark by name: the median of its repetitions, or
    another of their aggregates ("min": the fastest)."""
    runs = json.loads(path.read_text())["benchmarks"]
    times = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != aggregate:
            continue
        times[run["run_name"]] = run["real_time"]  # every benchmark reports in microseconds
    return times


def jvm_times(path):
    """Nanoseconds per frame, by (case, size, implementation)."""
    with path.open() as f:
        rows = csv.DictReader(f, delimiter="\t")
        return {(r["case"], r["width"] + "x" + r["height"], r["implementation"]): float(r["ns_per_frame"])
                for r in rows}


def native_table(times, fastest):
    lines = ["| size | case | update µs | floor | ratio to floor | fastest runs | goal "
             "| baseline build to floor | plain loop to floor |",
             "|---|---|---:|---|---:|---:|---:|---:|---:|"]
    for size in SIZES:
        for case in CASES:
            floor = ("floor_memcmp/" if case in MEMCMP_CASES else "floor_copy/") + size
            update = times.get(f"update/{size}/{case}")
            if update is None or floor not in times:
                continue
            plain = times.get(f"plain/{size}/{case}")
            # The baseline build: SSE2 on x86-64, core registers on 32-bit ARM.
            baseline = times.get(f"build_SSE2/{size}/{case}", times.get(f"build_coreregisters/{size}/{case}"))
            base = times[floor]
            ratio = update / base
            fastest_ratio = fastest[f"update/{size}/{case}"] / fastest[floor]
            goals = LARGE_GOALS if size == "1920x1080" else SMALL_GOALS
            goal = GOALS.get(case, goals.get(case))
            verdict = "-" if goal is None else f"{goal:.2f}x {'met' if ratio <= goal else '**not met**'}"
            lines.append(f"| {size} | {case} | {update:.1f} | {'memcmp' if case in MEMCMP_CASES else 'copy+store'} "
                         f"| {ratio:.2f}x | {fastest_ratio:.2f}x | {verdict} "
                         f"| {baseline / base:.2f}x | {plain / base:.2f}x |")
    return lines


def jvm_table(times):
    lines = ["| size | case | native µs | plain Java µs | best Java µs | plain Java / native | best Java / native |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for size in SIZES:
        for case in CASES:
            native = times.get((case, size, "native"))
            if native is None:
                continue
            plain = times[(case, size, "plainJava")]
            best = times[(case, size, "bestJava")]
            lines.append(f"| {size} | {case} | {native / 1000:.1f} | {plain / 1000:.1f} | {best / 1000:.1f} "
                         f"| {plain / native:.2f}x | {best / native:.2f}x |")
    return lines


def plot(native, jvm, out):
    sweep = sorted({case for case, _, _ in jvm if case.startswith("fraction")}, key=lambda c: float(c[8:]))
    fractions = [float(c[8:]) for c in sweep]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=110)
    for implementation, label, style in [("native", "native (JNI, 16 bpp)", "o-"),
                                         ("plainJava", "plain Java loop", "s--"),
                                         ("bestJava", "best Java loop (Arrays.mismatch)", "^--"),
                                         ("arraysEquals", "Arrays.equals against a copy", "x:")]:
        ax.plot(fractions, [jvm[(c, "800x480", implementation)] / 1000 for c in sweep], style, label=label)
    for name, label, color in [("floor_memcmp/800x480", "floor: memcmp (C++)", "grey"),
                               ("floor_copy/800x480", "floor: copy + store (C++)", "black")]:
        if name in native:
            ax.axhline(native[name], color=color, linestyle="-.", linewidth=1, label=label)
    ax.set_xscale("symlog", linthresh=0.001)
    ax.set_xlim(0, 1.1)
    ax.set_yscale("log")
    ax.set_xlabel("fraction of pixels changed, at random places")
    ax.set_ylabel("time per frame (µs)")
    ax.set_title("800x480 frame update, one JVM, medians")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out)


def main():
    results = Path(sys.argv[1])
    out = Path(sys.argv[2])
    native = native_times(results / "native.json")
    jvm = jvm_times(results / "jvm.tsv")
    out.parent.mkdir(parents=True, exist_ok=True)
    plot(native, jvm, out)
    call = jvm.get(("onePixel", "1x1", "native"))
    fastest = native_times(results / "native.json", "min")
    summary = ["### Native pass against its floor (Google Benchmark: medians, and the fastest runs)", ""]
    summary += native_table(native, fastest)
    summary += ["", "### Native against pure Java (one JVM, medians)", ""] + jvm_table(jvm)
    if call is not None:
        summary += ["", f"Whole JNI call on a 1-pixel frame: {call:.0f} ns."]
    (results / "summary.md").write_text("\n".join(summary) + "\n")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
