#!/usr/bin/env bash
# Builds the library and the demo if needed, then runs the demo; arguments go to the demo,
# for example: scripts/demo.sh /dev/fb1 --frames 600 --png last.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target piframebuffer framebuffer-demo >/dev/null
exec java -Djava.library.path="$root/build" \
  -cp "$root/build/framebuffer.jar:$root/build/framebuffer-demo.jar" \
  org.zarvo.pi.framebuffer.demo.Demo "$@"
