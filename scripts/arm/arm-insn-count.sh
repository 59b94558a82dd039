#!/usr/bin/env bash
# Executed instructions per 320x240 update of the ARM frame pass, counted by qemu (not cycles:
# qemu models no pipeline or cache), for each kind of frame:
#
#   scripts/arm/arm-insn-count.sh [REFERENCE_COMMIT]
#   scripts/arm/arm-insn-count.sh --aarch64
#
# Prints, per case and per pixel, the counts of the shipped 32-bit build (ARMv6 + VFPv2, ARM
# mode) for its NEON pass (bound on qemu's Cortex-A7) and its core-register pass, beside the same
# two of a reference build (by default the last commit built with Debian armhf's defaults, ARMv7
# Thumb-2) and of a plain scalar loop; then a DRM card's update through each pass (the pass
# noting the changed box) against the pass alone. --aarch64 prints that last table for the
# aarch64 build. qemu runs one instruction per translation block (-singlestep) and logs each
# block executed inside the benchmark program's .text (-d exec -dfilter), where the pass is
# linked in; the difference between 3 and 1 updates is one update. Not part of CI: about 3.5
# minutes (--aarch64: half a minute). Builds land in build-arm-insn/.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build-arm-insn
if [[ ${1:-} == --aarch64 ]]; then
  triple=aarch64-linux-gnu
  scripts/install-deps.sh g++-aarch64-linux-gnu linux-libc-dev-arm64-cross qemu-user >&2
  qemu=(qemu-aarch64)
  flags=(-fno-exceptions -fno-rtti)
  units=(frame/frame frame/frame_resolve frame/frame_aarch64 device/device device/frame_cost
         device/drm_card device/drm_device device/drm_names device/drm_output device/sender)
  out=$out/aarch64
else
  triple=arm-linux-gnueabihf
  reference=${1:-bd7cfcb}
  scripts/install-deps.sh g++-arm-linux-gnueabihf linux-libc-dev-armhf-cross qemu-user >&2
  qemu=(env QEMU_CPU=cortex-a7 qemu-arm)
  flags=(-marm -march=armv6+fp -mfpu=vfp -mfloat-abi=hard -fno-exceptions -fno-rtti)
  units=(frame/frame frame/frame_resolve frame/frame_arm_core frame/frame_neon device/device
         device/frame_cost device/drm_card device/drm_device device/drm_names device/drm_output
         device/sender)
  # The reference predates the source folders: its two files go where the program's includes
  # look for them.
  mkdir -p "$out/reference/src/frame" "$out/reference/include"
  git show "$reference:src/frame.cpp" > "$out/reference/src/frame/frame.cpp"
  git show "$reference:src/frame.h" > "$out/reference/src/frame/frame.h"
  git show "$reference:include/DeviceRecord.h" > "$out/reference/include/DeviceRecord.h"
fi
mkdir -p "$out"

cxx=$triple-g++
common=(-std=c++17 -O3 -DNDEBUG -Wno-psabi -no-pie)
# The library's objects are position-independent; the program is not, so its addresses are
# those of the file.
# The frame units of the library (src/CMakeLists.txt) and the card's update, which calls them,
# with the device unit it needs (and the cross packages' DRM headers), as one object.
for unit in "${units[@]}"; do
  $cxx "${common[@]}" "${flags[@]}" -Isrc -I/usr/$triple/include/drm -c -fPIC \
    "src/$unit.cpp" -o "$out/${unit#*/}.o"
done
objects=()
for unit in "${units[@]}"; do objects+=("$out/${unit#*/}.o"); done
$triple-ld -r "${objects[@]}" -o "$out/frame_units.o"
mv "$out/frame_units.o" "$out/frame.o"
$cxx "${common[@]}" "${flags[@]}" -Isrc bench/arm_insn_count.cpp "$out/frame.o" \
  -o "$out/program"
if [[ -n ${reference:-} ]]; then
  $cxx "${common[@]}" -I"$out/reference/include" -I"$out/reference/src" -c -fPIC \
    "$out/reference/src/frame/frame.cpp" -o "$out/reference/frame.o"
  $cxx "${common[@]}" -I"$out/reference/include" -I"$out/reference/src" bench/arm_insn_count.cpp \
    "$out/reference/frame.o" -o "$out/reference/armv7"
fi

# PROGRAM OBJECT: the address range (qemu's START+SIZE) of OBJECT's functions in PROGRAM.
range_of_object() {
  local names
  names=$($triple-nm --defined-only "$2" | awk '$2 ~ /^[tTW]$/ { print $3 }')
  $triple-nm -S --defined-only "$1" | awk -v names="$names" '
    function hex(text,   value, k) {  # (mawk has no strtonum)
      value = 0
      for (k = 1; k <= length(text); ++k) value = value * 16 + index("0123456789abcdef", substr(text, k, 1)) - 1
      return value
    }
    BEGIN { n = split(names, list, "\n"); for (k = 1; k <= n; ++k) wanted[list[k]] = 1 }
    NF == 4 && ($4 in wanted) {
      start = hex($1); end = start + hex($2)
      if (low == "" || start < low) low = start
      if (end > high) high = end
    }
    END { printf "0x%x+0x%x", low, high - low }'
}

# PROGRAM SYMBOL: the range of one function.
range_of_function() {
  $triple-nm -S --defined-only "$1" |
    awk -v name="$2" '$4 == name { printf "0x%s+0x%s", $1, $2 }'
}

# PROGRAM FRAME_OBJECT CASE PASS UPDATES: instructions executed in the pass: the frame unit's
# functions, or the scalar loop.
count() {
  local range
  if [[ $4 == scalar ]]; then
    range=$(range_of_function "$1" _ZN12_GLOBAL__N_112scalarUpdateER12DeviceRecordPKjj)
  else
    range=$(range_of_object "$1" "$2")
  fi
  "${qemu[@]}" -L /usr/$triple -singlestep -d exec,nochain \
    -dfilter "$range" -D /dev/stderr "$1" "$3" "$4" "$5" 2>&1 >/dev/null | grep -c '^Trace'
}

# PROGRAM FRAME_OBJECT CASE PASS: instructions of one update.
per_update() {
  local one three
  one=$(count "$1" "$2" "$3" "$4" 1)
  three=$(count "$1" "$2" "$3" "$4" 3)
  echo $(( (three - one) / 2 ))
}

# CASE PASS: a DRM card's update through PASS (bound or core) against PASS alone.
card_against_whole() {
  local whole card
  whole=$(per_update "$out/program" "$out/frame.o" "$1" "$2")
  card=$(per_update "$out/program" "$out/frame.o" "$1" "$2-card")
  awk -v w="$whole" -v c="$card" 'BEGIN { printf " %9d / %-9d %5.3f", c, w, c / w }'
}

kinds=(unchanged sprite scattered every-other all-changed)
if [[ $triple == aarch64-linux-gnu ]]; then
  printf '%-12s %26s\n' "" "aarch64: card / whole pass"
  for kind in "${kinds[@]}"; do
    printf '%-12s' "$kind"
    card_against_whole "$kind" bound
    printf '\n'
  done
  exit 0
fi

pixels=$((320 * 240))
printf '%-12s %28s %28s %22s %24s\n' "" "NEON pass: ARMv6 / ARMv7" "core pass: ARMv6 / ARMv7" \
  "ratios v6/v7" "per pixel: NEON core scalar"
for kind in "${kinds[@]}"; do
  neon6=$(per_update "$out/program" "$out/frame.o" "$kind" bound)
  core6=$(per_update "$out/program" "$out/frame.o" "$kind" core)
  neon7=$(per_update "$out/reference/armv7" "$out/reference/frame.o" "$kind" bound)
  core7=$(per_update "$out/reference/armv7" "$out/reference/frame.o" "$kind" core)
  scalar=$(per_update "$out/program" "$out/frame.o" "$kind" scalar)
  awk -v k="$kind" -v n6="$neon6" -v c6="$core6" -v n7="$neon7" -v c7="$core7" -v s="$scalar" \
      -v p="$pixels" 'BEGIN {
    printf "%-12s %13d / %-12d %13d / %-12d %9.3f %9.3f %10.3f %6.3f %6.3f\n", k, n6, n7, c6, c7,
           n6 / n7, c6 / c7, n6 / p, c6 / p, s / p
  }'
done

printf '\n%-12s %26s %26s\n' "" "NEON: card / whole pass" "core: card / whole pass"
for kind in "${kinds[@]}"; do
  printf '%-12s' "$kind"
  card_against_whole "$kind" bound
  card_against_whole "$kind" core
  printf '\n'
done
