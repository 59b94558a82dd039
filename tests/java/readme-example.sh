#!/usr/bin/env bash
# The first Java example of README.md, compiled against the built jar and run on a headless
# dummy device as a reader would run it; its frames are recorded, so that a run which pushed
# nothing fails as well as one that does not compile or exits with an error.
#
#   tests/java/readme-example.sh README JAR LIBRARY JAVAC JAVA
#
# Exits 77 (ctest's skip) when the machine has no font for Java2D's text.
set -euo pipefail
readme=$1 jar=$2 library=$3 javac=$4 java=$5

# fc-list comes with the fontconfig package, which a Java runtime does not need: without it the
# font folders themselves are looked at.
if command -v fc-list >/dev/null; then
  fonts=$(fc-list 2>/dev/null || true)
else
  fonts=$(find /usr/share/fonts /usr/local/share/fonts -type f \( -name '*.ttf' -o -name '*.otf' \) -print -quit 2>/dev/null || true)
fi
if [[ -z $fonts ]]; then
  echo "skipped: this machine has no font, and the example draws text (apt-get install fonts-dejavu-core)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The block between the first line that is exactly ```java and the next ``` line.
awk '/^```java$/ && !seen { inside = 1; seen = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$readme" >"$work/example.java"
[[ -s $work/example.java ]] || { echo "FAILED: $readme has no \`\`\`java block"; exit 1; }

class=$(sed -n 's/^public \(final \)\{0,1\}class \([A-Za-z0-9_]*\).*/\2/p' "$work/example.java" | head -n 1)
[[ -n $class ]] || { echo "FAILED: the first \`\`\`java block of $readme declares no public class"; exit 1; }
mkdir "$work/src" "$work/classes" "$work/frames"
mv "$work/example.java" "$work/src/$class.java"

echo "compiling $class from $readme"
"$javac" --release 11 -Xlint:all,-options -Werror -cp "$jar" -d "$work/classes" "$work/src/$class.java"

echo "running $class on its default device, headless, its frames recorded"
"$java" -Djava.awt.headless=true \
  -Dorg.zarvo.pi.framebuffer.library="$library" \
  -Dorg.zarvo.pi.framebuffer.dummy=png:"$work/frames" \
  -cp "$jar:$work/classes" "$class"

frames=$(find "$work/frames" -name '*.png' | wc -l)
[[ $frames -gt 0 ]] || { echo "FAILED: $class exited 0 but pushed no frame that changed a pixel"; exit 1; }
echo "ok: $class compiled, ran and pushed $frames changed frames"
