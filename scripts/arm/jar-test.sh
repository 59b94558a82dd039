#!/usr/bin/env bash
# The demo from the packaged jar alone, on every JVM whose library the jar carries: the host's,
# and Debian's armhf, armel and arm64 runtimes under qemu-user (scripts/arm/arm-jre.sh fetches
# them into build-ARCH/jre/, or DIR-ARCH/jre/ with FB_BUILD_DIR=DIR, where the cross steps have
# already put them in a full test run).
# Each JVM gets a temporary folder of its own, which must be empty again once it has exited:
# the extracted library is deleted as soon as it is loaded.
#
#   scripts/arm/jar-test.sh [--all] [JAR]    (default build-package/piframebuffer.jar)
#
# --all: the jar must carry all four libraries (scripts/package.sh without --host), so that none
# goes missing unnoticed.
set -euo pipefail
cd "$(dirname "$0")/../.."

all=false
if [[ ${1:-} == --all ]]; then
  all=true
  shift
fi
jar=${1:-build-package/piframebuffer.jar}
[[ -f $jar ]] || { echo "FAILED: no $jar: make it first with scripts/package.sh" >&2; exit 1; }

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

# The ARM runtimes need qemu-user; a jar without an ARM library (scripts/package.sh --host) needs
# none of them.
listing=$(jar tf "$jar")
carries() { grep -q "^native/$1/libpiframebuffer.so$" <<<"$listing"; }
if $all; then
  for platform in linux-x86_64 linux-arm linux-armel linux-aarch64; do
    carries "$platform" || { echo "FAILED: $jar carries no native/$platform/libpiframebuffer.so" >&2; exit 1; }
  done
fi
if carries linux-arm || carries linux-armel || carries linux-aarch64; then
  scripts/install-deps.sh --only qemu-user
fi
run_demo_from_jar "$(uname -m)" java
prefix=${FB_BUILD_DIR:-build}
prefix=${prefix%/}
if carries linux-arm; then run_demo_from_jar armhf "$(scripts/arm/arm-jre.sh armhf "$prefix-armhf/jre")"; fi
if carries linux-armel; then run_demo_from_jar armel "$(scripts/arm/arm-jre.sh armel "$prefix-armel/jre")"; fi
if carries linux-aarch64; then run_demo_from_jar aarch64 "$(scripts/arm/arm-jre.sh aarch64 "$prefix-aarch64/jre")"; fi
