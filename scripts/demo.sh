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

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [DEVICE] [--frames N] [--png FILE]

Builds the library and the jar's classes in build/ where needed (installing, as root, what the
build needs from Debian), then runs the demo: an animation on DEVICE (default dummy_320x240,
in a window where a display answers), then its frame rate. FB_JOBS=N: N compilers at once.

  DEVICE        /dev/fbN, /dev/dri/cardN[:CONNECTOR], driver:NAME or dummy_WIDTHxHEIGHT
  --frames N    how many frames (default 300)
  --png FILE    writes the last frame sent
EOF
  # The jar's commands, where a build has the classes: the text is the program's own.
  if [[ -f $build/framebuffer.jar && -f $build/framebuffer-cli.jar ]] && command -v java >/dev/null; then
    echo
    echo "The jar's commands (java -Djava.library.path=build -cp build/framebuffer.jar:build/framebuffer-cli.jar org.zarvo.pi.framebuffer.cli.Main ...):"
    echo
    java -Djava.awt.headless=true -cp "$build/framebuffer.jar:$build/framebuffer-cli.jar" org.zarvo.pi.framebuffer.cli.Main --help
  else
    echo
    echo "The jar's other commands (list, doctor, show, capture, calibrate, paint): java -jar piframebuffer.jar --help"
  fi
}
for arg in "$@"; do
  case $arg in
    --help | -h) usage; exit 0 ;;
  esac
done

"$root/scripts/install-deps.sh" --demo >&2
settings=()
[[ -f $build/CMakeCache.txt ]] || settings=(-DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCHMARKS=OFF)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${settings[@]}" >/dev/null
jobs=$("$root/scripts/jobs.sh")
cmake --build "$build" -j "$jobs" --target piframebuffer framebuffer-cli >/dev/null
exec java -Djava.library.path="$build" \
  -cp "$build/framebuffer.jar:$build/framebuffer-cli.jar" \
  org.zarvo.pi.framebuffer.cli.Demo "$@"
