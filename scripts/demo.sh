#!/usr/bin/env bash
# Builds the library and the demo if needed, then runs the demo; arguments go to the demo,
# for example: scripts/demo.sh /dev/fb1 --frames 600 --png last.png
#
# Needs only what the demo needs (a compiler, CMake, a JDK, fonts): a build/ that does not exist
# yet is configured without the tests and benchmarks, whose frameworks may not be installed.
# One that scripts/test.sh configured keeps its settings. FB_JOBS=N: N compilers at once
# (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build

"$root/scripts/install-deps.sh" --demo >&2
settings=()
[[ -f $build/CMakeCache.txt ]] || settings=(-DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCHMARKS=OFF)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${settings[@]}" >/dev/null
jobs=$("$root/scripts/jobs.sh")
cmake --build "$build" -j "$jobs" --target piframebuffer framebuffer-cli >/dev/null
exec java -Djava.library.path="$build" \
  -cp "$build/framebuffer.jar:$build/framebuffer-cli.jar" \
  org.zarvo.pi.framebuffer.cli.Demo "$@"
