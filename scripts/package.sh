#!/usr/bin/env bash
# Builds the library for x86-64 (build/), armhf (build-armhf/), armel (build-armel/) and aarch64
# (build-aarch64/) and packs one jar that carries all four, the Java API and the demo:
#
#   scripts/package.sh            writes build-package/piframebuffer.jar, its javadoc and sources
#                                 jars, and all three as a Maven repository in build-package/maven/
#   scripts/package.sh --install  that, then installs it into ~/.m2/repository, where Maven and
#                                 Gradle (mavenLocal()) find org.zarvo.pi:piframebuffer:VERSION
#                                 (FB_MAVEN_REPOSITORY=DIR: into that local repository instead)
#
# The version is the CMake project's (CMakeLists.txt), read from the build's jar manifest.
# The jar alone runs the demo (java -jar piframebuffer.jar [device] ...), and the API loads the
# library for the JVM's os.arch from it. To check that, the demo is run from the jar on the
# host's JVM and on Debian's ARM JVMs under qemu-user, each with a temporary folder of its own
# that must be empty again when the JVM has exited. Installs what is missing first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

install=false
case ${1:-} in
  --install) install=true ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--install]" >&2; exit 2 ;;
esac

jobs=$(nproc)
out=build-package
jar=$out/piframebuffer.jar
scripts/install-deps.sh g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-aarch64-linux-gnu qemu-user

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

echo "building the library for x86-64, armhf, armel and aarch64"
build_library build
build_library build-armhf armhf
build_library build-armel armel
build_library build-aarch64 aarch64

# The Java classes are the same for every processor: the host build's.
rm -rf "$out/stage"
mkdir -p "$out/stage"
# The API jar's manifest is the shipped one's: its version and module name, not the command line's.
(cd "$out/stage" && jar xf ../../build/framebuffer.jar && cp META-INF/MANIFEST.MF ../MANIFEST.MF &&
  jar xf ../../build/framebuffer-cli.jar && rm -rf META-INF)
version=$(sed -n 's/^Implementation-Version: *//p' "$out/MANIFEST.MF" | tr -d '\r')
[[ $version =~ ^[0-9A-Za-z.+-]+$ ]] || { echo "no version in build/framebuffer.jar's manifest" >&2; exit 1; }
add_library_for linux-x86_64 build strip
add_library_for linux-arm build-armhf arm-linux-gnueabihf-strip
add_library_for linux-armel build-armel arm-linux-gnueabi-strip
# Two 32-bit ARM libraries for every Pi, ARMv6 (Pi 1, Zero) included, hard float for Raspberry Pi
# OS and Debian armhf, soft float for Debian armel: the shipped files' attributes, needed
# libraries and instructions (scripts/arm/armv6-test.sh runs them on arm1176).
scripts/arm/check-armv6.sh "$out/stage/native/linux-arm/libpiframebuffer.so"
scripts/arm/check-armv6.sh --soft-float "$out/stage/native/linux-armel/libpiframebuffer.so"
add_library_for linux-aarch64 build-aarch64 aarch64-linux-gnu-strip
rm -f "$jar"
jar --create --file "$jar" --manifest "$out/MANIFEST.MF" --main-class org.zarvo.pi.framebuffer.cli.Main \
  -C "$out/stage" .
echo "wrote $jar ($(du -k "$jar" | cut -f1) KiB)"
# The API's javadoc and sources beside it, as Java libraries ship.
cmake --build build --target framebuffer-javadoc framebuffer-sources >/dev/null
cp build/framebuffer-javadoc.jar "$out/piframebuffer-javadoc.jar"
cp build/framebuffer-sources.jar "$out/piframebuffer-sources.jar"

# The three jars as a Maven repository holds them: a pom, the jars named by version and
# classifier, a .sha1 and a .md5 beside each file, and the artifact's maven-metadata.xml.
maven=$out/maven
artifact=$maven/org/zarvo/pi/piframebuffer
release=$artifact/$version
rm -rf "$maven"
mkdir -p "$release"
cp "$jar" "$release/piframebuffer-$version.jar"
cp "$out/piframebuffer-sources.jar" "$release/piframebuffer-$version-sources.jar"
cp "$out/piframebuffer-javadoc.jar" "$release/piframebuffer-$version-javadoc.jar"
cat >"$release/piframebuffer-$version.pom" <<POM
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
         xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
         xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 https://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>org.zarvo.pi</groupId>
  <artifactId>piframebuffer</artifactId>
  <version>$version</version>
  <packaging>jar</packaging>
  <name>piframebuffer</name>
  <description>Draws on Linux framebuffers (Raspberry Pi panels, HDMI) from Java at 16 bits per pixel, writing only the pixels that changed. The native library for x86-64, 32-bit ARM and aarch64 Linux is inside the jar. Java 11 or later.</description>
</project>
POM
cat >"$artifact/maven-metadata.xml" <<METADATA
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>org.zarvo.pi</groupId>
  <artifactId>piframebuffer</artifactId>
  <versioning>
    <latest>$version</latest>
    <release>$version</release>
    <versions>
      <version>$version</version>
    </versions>
    <lastUpdated>$(date -u +%Y%m%d%H%M%S)</lastUpdated>
  </versioning>
</metadata>
METADATA
for file in "$artifact/maven-metadata.xml" "$release"/*; do
  sha1sum "$file" | cut -d' ' -f1 >"$file.sha1"
  md5sum "$file" | cut -d' ' -f1 >"$file.md5"
done
echo "wrote $maven/ (org.zarvo.pi:piframebuffer:$version: pom, jar, sources, javadoc, checksums)"

# NAME JAVA: the demo from the jar alone; its extracted library must be gone after exit.
run_demo_from_jar() {
  local name=$1 java=$2 temp output
  # Outside the checkout: the loader refuses a folder below one that another user owns, as a
  # clone in a user's home is when root runs this.
  temp=$(mktemp -d "${TMPDIR:-/tmp}/piframebuffer-$name.XXXXXX")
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
run_demo_from_jar armel "$(scripts/arm/arm-jre.sh armel build-armel/jre)"
run_demo_from_jar aarch64 "$(scripts/arm/arm-jre.sh aarch64 build-aarch64/jre)"

# A local repository keeps the metadata of what was installed into it as
# maven-metadata-local.xml (Maven's own install does the same); the version's folder is replaced.
if $install; then
  installed=${FB_MAVEN_REPOSITORY:-$HOME/.m2/repository}/org/zarvo/pi/piframebuffer
  mkdir -p "$installed"
  rm -rf "${installed:?}/${version:?}"
  cp -R "${release:?}" "$installed/"
  cp "$artifact/maven-metadata.xml" "$installed/maven-metadata-local.xml"
  echo "installed org.zarvo.pi:piframebuffer:$version into $installed/$version"
fi
