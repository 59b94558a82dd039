#!/usr/bin/env bash
# Builds the library for x86-64 (build/), armhf (build-armhf/) and aarch64 (build-aarch64/) and
# packs one jar that carries all three, the Java API and the demo:
#
#   scripts/package.sh          writes build-package/piframebuffer.jar
#
# The jar alone runs the demo (java -jar piframebuffer.jar [device] ...), and the API loads the
# library for the JVM's os.arch from it. To check that, the demo is run from the jar on the
# host's JVM and on Debian's ARM JVMs under qemu-user, each with a temporary folder of its own
# that must be empty again when the JVM has exited. Installs what is missing first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
out=build-package
jar=$out/piframebuffer.jar
scripts/install-deps.sh g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user

# BUILD_DIR [TOOLCHAIN]: the library and the two jars, without the tests.
build_library() {
  local build=$1 toolchain=${2:-} options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [[ -n $toolchain && ! -f $build/CMakeCache.txt ]]; then
    options+=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain.cmake")
  fi
  cmake -S . -B "$build" "${options[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" --target piframebuffer framebuffer framebuffer-cli >/dev/null
}

# PLATFORM_FOLDER BUILD_DIR STRIP: the jar's copy goes without its debug information.
add_library_for() {
  local folder=$out/stage/native/$1
  mkdir -p "$folder"
  "$3" --strip-debug -o "$folder/libpiframebuffer.so" "$2/libpiframebuffer.so"
}

echo "building the library for x86-64, armhf and aarch64"
build_library build
build_library build-armhf armhf
build_library build-aarch64 aarch64

# The Java classes are the same for every processor: the host build's.
rm -rf "$out/stage"
mkdir -p "$out/stage"
(cd "$out/stage" && jar xf ../../build/framebuffer.jar && jar xf ../../build/framebuffer-cli.jar &&
  rm -rf META-INF)
add_library_for linux-x86_64 build strip
add_library_for linux-arm build-armhf arm-linux-gnueabihf-strip
# One 32-bit ARM library for every Pi, ARMv6 (Pi 1, Zero) included: the shipped file's
# attributes, needed libraries and instructions (scripts/arm/armv6-test.sh runs it on arm1176).
scripts/arm/check-armv6.sh "$out/stage/native/linux-arm/libpiframebuffer.so"
add_library_for linux-aarch64 build-aarch64 aarch64-linux-gnu-strip
rm -f "$jar"
jar --create --file "$jar" --main-class org.zarvo.pi.framebuffer.cli.Main -C "$out/stage" .
echo "wrote $jar ($(du -k "$jar" | cut -f1) KiB)"
# The API's javadoc and sources beside it, as Java libraries ship.
cmake --build build --target framebuffer-javadoc framebuffer-sources >/dev/null
cp build/framebuffer-javadoc.jar "$out/piframebuffer-javadoc.jar"
cp build/framebuffer-sources.jar "$out/piframebuffer-sources.jar"

# NAME JAVA: the demo from the jar alone; its extracted library must be gone after exit.
run_demo_from_jar() {
  local name=$1 java=$2 temp output
  temp=$(mktemp -d "$out/temp-$name.XXXXXX")
  temp=$(cd "$temp" && pwd)
  if ! output=$("$java" -Djava.io.tmpdir="$temp" -jar "$jar" dummy_160x120 --frames 10 2>&1); then
    echo "$output" >&2
    echo "FAILED: the demo did not run from the jar on the $name JVM" >&2
    return 1
  fi
  if [[ $output != *"10 of 10 updates reported a change"* ]]; then
    echo "$output" >&2
    echo "FAILED: unexpected demo output on the $name JVM" >&2
    return 1
  fi
  if [[ -n $(ls -A "$temp") ]]; then
    ls -l "$temp" >&2
    echo "FAILED: the $name JVM left files in its temporary folder" >&2
    return 1
  fi
  rmdir "$temp"
  echo "$name: $(grep -m1 'frames in' <<<"$output")"
}

run_demo_from_jar x86_64 java
run_demo_from_jar armhf "$(scripts/arm/arm-jre.sh armhf build-armhf/jre)"
run_demo_from_jar aarch64 "$(scripts/arm/arm-jre.sh aarch64 build-aarch64/jre)"
