#!/usr/bin/env bash
# Packs one jar that carries the Java API, the command line and the native library for each
# processor, its javadoc and sources jars, and all three as a Maven repository:
#
#   scripts/package.sh             the libraries for x86-64, armhf, armel and aarch64, cross-compiled
#                                  with Debian's cross compilers (an x86-64 host; installs them as root)
#   scripts/package.sh --host      only this machine's library: a quick jar, no cross compilers
#   scripts/package.sh --install   either form (--host --install), then installs it into
#                                  ~/.m2/repository, where Maven and Gradle (mavenLocal()) find
#                                  org.zarvo.pi:piframebuffer:VERSION (FB_MAVEN_REPOSITORY=DIR: into
#                                  that local repository instead)
#
# Writes FB_PACKAGE_DIR (default build-package/): piframebuffer.jar, piframebuffer-javadoc.jar,
# piframebuffer-sources.jar, maven/ and package.log, which holds the builds' output. The host's
# library comes from FB_BUILD_DIR (default build/), the ARM ones from the folders beside it,
# DIR-armhf/, DIR-armel/ and DIR-aarch64/ (build-armhf/ ... by default, the ones
# scripts/arm/cross-test.sh tests), compiling FB_JOBS files at once (default: every core). The
# version is the CMake project's (CMakeLists.txt), read from the build's jar manifest; the classes
# carry it too, as the constant the loader matches each library's version mark against.
#
# Nothing here runs the jar: scripts/test.sh runs the demo from it on the host's JVM and on
# Debian's ARM JVMs (scripts/arm/jar-test.sh), and builds a Maven project against it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/package.sh [--host] [--install]"
install=false host_only=false
for argument in "$@"; do
  case $argument in
    --install) install=true ;;
    --host) host_only=true ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

jobs=$(scripts/jobs.sh)
build=${FB_BUILD_DIR:-build}
build=${build%/}
out=${FB_PACKAGE_DIR:-build-package}
jar=$out/piframebuffer.jar
log=$out/package.log
mkdir -p "$out"
: >"$log"

# COMMAND...: its output into the log; on failure, the log's end and where the rest is.
quietly() {
  if ! { echo "== $*"; "$@"; } >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "FAILED: $* (its whole output: $log)" >&2
    exit 1
  fi
}

# The jar's folder for this machine's library, as the loader names it.
host_platform() {
  case $(uname -m) in
    x86_64) echo linux-x86_64 ;;
    aarch64) echo linux-aarch64 ;;
    armv6l | armv7l | armv8l)
      # Debian armel and armhf run on the same cores: the build's float ABI tells them apart.
      if [[ $(dpkg --print-architecture 2>/dev/null) == armel ]]; then echo linux-armel; else echo linux-arm; fi ;;
    *) echo "no library folder for a $(uname -m) machine: the jar carries x86-64, 32-bit ARM and aarch64 ones" >&2
       exit 1 ;;
  esac
}

# BUILD_DIR [TOOLCHAIN]: the library and the two jars, without the tests. A host build that does
# not exist yet is configured without the tests and benchmarks, whose frameworks may not be
# installed; one that scripts/test.sh configured keeps its settings. A cross build keeps what
# scripts/arm/cross-test.sh, which shares it, needs.
build_library() {
  local build=$1 toolchain=${2:-} options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [[ ! -f $build/CMakeCache.txt ]]; then
    if [[ -n $toolchain ]]; then
      options+=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain.cmake")
    else
      options+=(-DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCHMARKS=OFF)
    fi
  fi
  quietly cmake -S . -B "$build" "${options[@]}"
  quietly cmake --build "$build" -j "$jobs" --target piframebuffer framebuffer framebuffer-cli
}

# PLATFORM_FOLDER BUILD_DIR STRIP: the jar's copy goes without its debug information. Its version
# mark must be the classes' version (the loader refuses any other): a build folder configured
# from another checkout is named here rather than by the loader on a user's machine.
add_library_for() {
  local folder=$out/stage/native/$1
  mkdir -p "$folder"
  "$3" --strip-debug -o "$folder/libpiframebuffer.so" "$2/libpiframebuffer.so"
  if ! tr '\0' '\n' <"$folder/libpiframebuffer.so" | grep -xF "piframebuffer-version=$version" >/dev/null; then
    echo "$2/libpiframebuffer.so is not version $version, as the classes of $build/ are: build both from one checkout" >&2
    exit 1
  fi
}

if $host_only; then
  platforms=$(host_platform)
  carried="The native library for $platforms alone (a host-only build) is inside the jar."
  quietly scripts/install-deps.sh --demo
  echo "building the library for this machine ($platforms) in $build/, $jobs jobs at once"
  build_library "$build"
else
  if [[ $(uname -m) != x86_64 ]]; then
    echo "the jar for every processor is cross-compiled on an x86-64 host; here, scripts/package.sh --host packs this machine's library alone" >&2
    exit 1
  fi
  platforms="linux-x86_64 linux-arm linux-armel linux-aarch64"
  carried="The native library for x86-64, 32-bit ARM and aarch64 Linux is inside the jar."
  quietly scripts/install-deps.sh g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-aarch64-linux-gnu
  echo "building the library for x86-64 ($build/), armhf, armel and aarch64 ($build-ARCH/), $jobs jobs at once"
  build_library "$build"
  build_library "$build-armhf" armhf
  build_library "$build-armel" armel
  build_library "$build-aarch64" aarch64
fi

# The Java classes are the same for every processor: the host build's.
rm -rf "$out/stage"
mkdir -p "$out/stage"
# The API jar's manifest is the shipped one's: its version and module name, not the command line's.
classes=$(cd "$build" && pwd)
(cd "$out/stage" && jar xf "$classes/framebuffer.jar" && cp META-INF/MANIFEST.MF ../MANIFEST.MF &&
  jar xf "$classes/framebuffer-cli.jar" && rm -rf META-INF)
version=$(sed -n 's/^Implementation-Version: *//p' "$out/MANIFEST.MF" | tr -d '\r')
[[ $version =~ ^[0-9A-Za-z.+-]+$ ]] || { echo "no version in $build/framebuffer.jar's manifest" >&2; exit 1; }
if $host_only; then
  add_library_for "$platforms" "$build" strip
else
  add_library_for linux-x86_64 "$build" strip
  add_library_for linux-arm "$build-armhf" arm-linux-gnueabihf-strip
  add_library_for linux-armel "$build-armel" arm-linux-gnueabi-strip
  add_library_for linux-aarch64 "$build-aarch64" aarch64-linux-gnu-strip
  # Two 32-bit ARM libraries for every Pi, ARMv6 (Pi 1, Zero) included, hard float for Raspberry
  # Pi OS and Debian armhf, soft float for Debian armel: the shipped files' attributes, needed
  # libraries and instructions (scripts/arm/armv6-test.sh runs them on arm1176).
  quietly scripts/arm/check-armv6.sh "$out/stage/native/linux-arm/libpiframebuffer.so"
  quietly scripts/arm/check-armv6.sh --soft-float "$out/stage/native/linux-armel/libpiframebuffer.so"
  echo "both 32-bit ARM libraries pass the ARMv6 checks (scripts/arm/check-armv6.sh)"
fi
rm -f "$jar"
jar --create --file "$jar" --manifest "$out/MANIFEST.MF" --main-class org.zarvo.pi.framebuffer.cli.Main \
  -C "$out/stage" .
echo "wrote $jar ($(du -k "$jar" | cut -f1) KiB, version $version): the library for ${platforms// /, }"
# The API's javadoc and sources beside it, as Java libraries ship.
quietly cmake --build "$build" --target framebuffer-javadoc framebuffer-sources
cp "$build/framebuffer-javadoc.jar" "$out/piframebuffer-javadoc.jar"
cp "$build/framebuffer-sources.jar" "$out/piframebuffer-sources.jar"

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
  <description>Draws on Linux framebuffers (Raspberry Pi panels, HDMI) from Java at 16 bits per pixel, writing only the pixels that changed. $carried Java 11 or later.</description>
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
echo "wrote $out/piframebuffer-javadoc.jar, $out/piframebuffer-sources.jar and $maven/ (org.zarvo.pi:piframebuffer:$version as a Maven repository)"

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
