#!/usr/bin/env bash
# Builds the library with each ARM cross toolchain as a board's own build sees its processor:
# CMake takes CMAKE_SYSTEM_PROCESSOR from `uname -m` there, which says armv6l, armv7l or armv8l
# on 32-bit ARM (aarch64 too, under Raspberry Pi OS 32-bit on a 64-bit kernel), aarch64 on
# 64-bit ARM, and never the toolchain files' "arm". Each name must give the same library as the
# toolchain's own build, which must hold its architecture's frame-pass units and pass the checks
# the cross builds make: the ARMv6 check (scripts/arm/check-armv6.sh) for 32-bit ARM, the
# C library as its only need, the exported entry points. The library target only, in
# build-processors/ (FB_BUILD_DIR=DIR: DIR-processors/), FB_JOBS builds at once.
#
#   scripts/arm/board-processor-test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# TOOLCHAIN: the names boards of its kind report (its own build is the reference).
names_of() {
  case $1 in
    armhf | armel) echo "armv6l armv7l armv8l aarch64 ARMv7l" ;;
    aarch64) echo "arm64 ARM64 AArch64" ;;
  esac
}
# TOOLCHAIN: the frame-pass units' entry points its library must define.
units_of() {
  case $1 in
    armhf | armel)
      echo "keepChangesNeon keepAndWriteChangesNeon keepAndWriteDamageNeon" \
           "keepChangesArmCore keepAndWriteChangesArmCore keepAndWriteDamageArmCore" ;;
    aarch64) echo "keepChangesAarch64 keepAndWriteChangesAarch64 keepAndWriteDamageAarch64" ;;
  esac
}
triple_of() {
  case $1 in
    armhf) echo arm-linux-gnueabihf ;;
    armel) echo arm-linux-gnueabi ;;
    aarch64) echo aarch64-linux-gnu ;;
  esac
}

toolchains="armhf armel aarch64"
work=${FB_BUILD_DIR:-build}
work=${work%/}-processors
jobs=$(scripts/jobs.sh)
scripts/install-deps.sh --only g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-aarch64-linux-gnu
rm -rf "$work"
mkdir -p "$work"

# TOOLCHAIN NAME: configures and builds the library in $work/TOOLCHAIN-NAME, the processor set
# to NAME after the toolchain file (NAME "own": the toolchain's own); its output in build.log.
build_as() {
  local toolchain=$1 name=$2 dir=$work/$1-$2 file=$root/cmake/toolchains/$1.cmake
  mkdir -p "$dir"
  if [[ $name != own ]]; then
    printf 'include(%s)\nset(CMAKE_SYSTEM_PROCESSOR %s)\n' "$file" "$name" > "$dir/toolchain.cmake"
    file=$dir/toolchain.cmake
  fi
  { cmake -S "$root" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$file" -DCMAKE_BUILD_TYPE=Release \
      -DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCHMARKS=OFF &&
    cmake --build "$dir/build" --target piframebuffer -j 1; } > "$dir/build.log" 2>&1
}

# TOOLCHAIN NAME: the checks of one build; prints one line, or what failed and the log's tail.
check_build() {
  local toolchain=$1 name=$2 dir=$work/$1-$2 triple library problems=() unit defined
  triple=$(triple_of "$toolchain")
  library=$dir/build/libpiframebuffer.so
  if [[ ! -f $library ]]; then
    echo "FAILED: $toolchain as $name: the library did not build, $dir/build.log says:"
    grep -E 'error|undefined reference' "$dir/build.log" | sed 's/^.*\(error\|undefined reference\)/  \1/' |
      awk '!seen[$0]++' | head -n 4
    return 1
  fi
  defined=$("$triple-nm" -C --defined-only "$library")
  for unit in $(units_of "$toolchain"); do
    grep -q " fb::$unit(" <<<"$defined" || problems+=("no fb::$unit")
  done
  if [[ $name != own ]] && ! cmp -s "$library" "$work/$toolchain-own/build/libpiframebuffer.so"; then
    problems+=("not the same library as the toolchain's own build")
  fi
  case $toolchain in
    armhf) scripts/arm/check-armv6.sh "$library" > "$dir/check.log" 2>&1 || problems+=("the ARMv6 check") ;;
    armel) scripts/arm/check-armv6.sh --soft-float "$library" > "$dir/check.log" 2>&1 || problems+=("the ARMv6 check") ;;
    aarch64)
      cmake -DREADELF="$triple-readelf" -DLIBRARY="$library" -P tests/check_needed.cmake \
        > "$dir/check.log" 2>&1 || problems+=("needs more than the C library") ;;
  esac
  cmake -DNM="$triple-nm" -DLIBRARY="$library" -DHEADERS="$dir/build/java/native-headers" -P tests/check_exports.cmake \
    >> "$dir/check.log" 2>&1 || problems+=("the exported symbols")
  if [[ ${#problems[@]} -gt 0 ]]; then
    echo "FAILED: $toolchain as $name: $(printf '%s; ' "${problems[@]}")see $dir/"
    sed 's/^/  /' "$dir/check.log"
    return 1
  fi
  if [[ $name == own ]]; then
    echo "$toolchain: its own build has the units ($(units_of "$toolchain" | sed 's/keepChanges\([A-Za-z0-9]*\)/\1/g; s/ keepAndWrite[A-Za-z0-9]*//g; s/ /, /g')) and passes the checks"
  else
    echo "$toolchain as $name: the same library"
  fi
}

# Each toolchain's own build first (the reference), then every name, FB_JOBS at a time.
run_all() {
  local running=0 build
  for build in "$@"; do
    build_as ${build/:/ } &
    running=$((running + 1))
    if [[ $running -ge $jobs ]]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
}
own=() named=()
for toolchain in $toolchains; do
  own+=("$toolchain:own")
  for name in $(names_of "$toolchain"); do
    named+=("$toolchain:$name")
  done
done
run_all "${own[@]}"
run_all "${named[@]}"

failures=0 count=0
for build in "${own[@]}" "${named[@]}"; do
  count=$((count + 1))
  check_build ${build/:/ } || failures=$((failures + 1))
done
if [[ $failures -gt 0 ]]; then
  echo "FAILED: $failures of $count builds"
  exit 1
fi
echo "all $count builds give their toolchain's library, with its units, and pass its checks"
