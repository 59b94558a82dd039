#!/usr/bin/env bash
# Checks that a 32-bit ARM library runs on an ARMv6 core with VFPv2 (the ARM1176 of the
# Raspberry Pi 1 and Zero) and on every later one:
#
#   scripts/arm/check-armv6.sh [--soft-float] LIBRARY
#                                     the ELF attributes, the needed libraries and every
#                                     instruction of LIBRARY (built with symbols and mapping
#                                     symbols, as the jar ships it: strip --strip-debug); hard
#                                     float (armhf), or with --soft-float the soft-float calls
#                                     of armel
#   scripts/arm/check-armv6.sh --self-test
#                                     the same checks on known ARMv7, Thumb-2 and ARMv6 samples:
#                                     each ARMv7 or Thumb-2 one must be flagged, no ARMv6 one
#
# The instruction scan disassembles every ARM-mode instruction and assembles it again for
# ARMv6 + VFPv2 (GNU as -march=armv6 -mfpu=vfp): whatever the assembler refuses is not ARMv6.
# Thumb code is refused as such (the library is ARM mode throughout). Only the NEON build of the
# frame pass, which its ifunc binds where the kernel reports NEON, may hold NEON instructions.
# A run on qemu's arm1176 alone proves less: it executes some Thumb-2 instructions without a
# fault, and only the code that a test happens to reach.
set -euo pipefail
cd "$(dirname "$0")/../.."

triple=arm-linux-gnueabihf
objdump=$triple-objdump
readelf=$triple-readelf
assembler=$triple-as
# The functions of the NEON build of the frame pass on 32-bit ARM (src/frame/frame_neon.cpp).
neon_functions='^fb::(keepChangesNeon|keepAndWriteChangesNeon|keepAndWriteDamageNeon)\('

# hard: floating-point arguments in VFP registers (armhf); soft: in core registers (armel).
float_abi=hard
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# FILE: the attributes a build for ARMv6 + VFPv2, ARM mode, of the float ABI carries (a
# soft-float file has no Tag_ABI_VFP_args: the base standard's core registers).
check_attributes() {
  local file=$1 attributes vfp_args=
  attributes=$($readelf -A "$file")
  [[ $float_abi == hard ]] && vfp_args="VFP registers"
  local -A expected=(
    [Tag_CPU_arch]=v6 [Tag_ARM_ISA_use]=Yes [Tag_THUMB_ISA_use]=Thumb-1 [Tag_FP_arch]=VFPv2
    [Tag_ABI_VFP_args]=$vfp_args)
  local tag value
  for tag in "${!expected[@]}"; do
    value=$(sed -n "s/^ *$tag: //p" <<<"$attributes")
    [[ $value == "${expected[$tag]}" ]] || fail "$file: $tag is '${value}', not '${expected[$tag]}'"
  done
  if grep -q 'Tag_Advanced_SIMD_arch' <<<"$attributes"; then
    fail "$file: the whole file is marked as using Advanced SIMD (NEON)"
  fi
  # The listing is read whole before grep -q looks at it: grep leaving a pipe at its first match
  # would end readelf with SIGPIPE, which pipefail reports as a failed check.
  grep -q "$float_abi-float ABI" <<<"$($readelf -h "$file")" ||
    fail "$file: its ELF header does not say $float_abi-float ABI"
  echo "$file: $(grep -E 'Tag_(CPU_arch|ARM_ISA_use|THUMB_ISA_use|FP_arch|ABI_VFP_args):' <<<"$attributes" |
    sed 's/^ *//' | paste -sd ';' | sed 's/;/; /g'), $($readelf -h "$file" | sed -n 's/.*Flags: *//p')"
}

# FILE: libc only; libstdc++, libgcc_s (and the ARMv7 code of Debian armhf's) stay out.
check_needed() {
  local file=$1 needed
  needed=$($readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  [[ $needed == libc.so.6 ]] || fail "$file needs '$needed', not only libc.so.6"
  echo "$file: needs $needed"
}

# FILE OUT: writes OUT.flagged (one line per instruction refused outside the NEON build) and
# prints "SCANNED NEON_BUILD FLAGGED".
scan_instructions() {
  local file=$1 out=$2
  if ! grep -qE ' \$a(\.[0-9]+)?$' <<<"$($readelf -s "$file")"; then
    fail "$file has no ARM mapping symbols: code and data cannot be told apart"
  fi
  # Every line of code, with its function and whether it is Thumb (16-bit halfword groups).
  $objdump -d -z -C "$file" | awk -F '\t' -v neon="$neon_functions" '
    /^[0-9a-f]+ <.*>:$/ {
      function_name = $0; sub(/^[0-9a-f]+ </, "", function_name); sub(/>:$/, "", function_name)
      allowed = (function_name ~ neon) ? 1 : 0
      next
    }
    /^ *[0-9a-f]+:\t/ && NF >= 3 {
      address = $1; sub(/^ */, "", address); sub(/:$/, "", address)
      raw = $2; sub(/ *$/, "", raw)
      text = $3; for (k = 4; k <= NF; ++k) text = text " " $k
      if (text ~ /^\.(word|short|byte|inst)/) next        # literal pools ($d)
      hex4 = "[0-9a-f][0-9a-f][0-9a-f][0-9a-f]"  # (no interval expressions in mawk)
      thumb = (raw ~ ("^" hex4 "( " hex4 ")?$")) ? 1 : 0
      print allowed "\t" thumb "\t" address "\t" function_name "\t" raw "\t" text
    }' > "$out.code"
  # The ARM-mode ones once more through the assembler, one per line: comments and branch
  # targets dropped (an address is no label), everything else as objdump printed it.
  awk -F '\t' 'BEGIN { print "\t.syntax unified" } $2 == 0 {
      text = $6
      if (text ~ /^(b|bl|blx)(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?[ \t]+[0-9a-f]+( <.*>)?$/) {
        sub(/[ \t].*$/, " .", text)
      }
      sub(/[ \t]*[@;].*$/, "", text)
      print text
    }' "$out.code" > "$out.s"
  $assembler -march=armv6 -mfpu=vfp -mfloat-abi=hard -o /dev/null "$out.s" 2> "$out.errors" || true
  # "FILE:LINE: Error: ..." to the refused lines of the ARM-mode list.
  awk -F '\t' -v errors="$out.errors" '
    BEGIN {
      while ((getline line < errors) > 0) {
        if (match(line, /:[0-9]+: Error: /)) {
          number = substr(line, 1, RSTART + RLENGTH - 1)
          sub(/: Error: $/, "", number); sub(/^.*:/, "", number)
          refused[number - 1] = substr(line, RSTART + RLENGTH)
        }
      }
    }
    {
      if ($2 == 1) reason = "Thumb code"
      else if (++arm in refused) reason = refused[arm]
      else reason = ""
      ++scanned
      if ($1 == 1) { ++neon_build; if (reason != "") ++neon_build_beyond; next }
      if (reason != "") { ++flagged; print $3 " <" $4 "> " $5 "  " $6 "  (" reason ")" > "/dev/stderr" }
    }
    END { print scanned + 0, neon_build + 0, neon_build_beyond + 0, flagged + 0 }
  ' "$out.code" 2> "$out.flagged"
}

# FILE: all three checks of a shipped library.
check_library() {
  local file=$1 work counts
  check_attributes "$file"
  check_needed "$file"
  work=$(mktemp -d)
  counts=$(scan_instructions "$file" "$work/scan")
  read -r scanned neon_build neon_beyond flagged <<<"$counts"
  if [[ $flagged -ne 0 ]]; then
    head -n 40 "$work/scan.flagged" | sed 's/^/  /' >&2
    fail "$file: $flagged instructions outside the NEON build are not ARMv6 + VFPv2 ARM code"
  fi
  if [[ $neon_beyond -eq 0 ]]; then
    fail "$file: no NEON instruction in the NEON build of the frame pass (not built, or not found)"
  fi
  echo "$file: $scanned instructions scanned, $neon_build of them in the NEON build" \
       "($neon_beyond beyond ARMv6 + VFPv2 there), $flagged flagged elsewhere"
  rm -rf "$work"
}

# Known samples, each a function of its own: armv7_* and thumb2_* must be flagged, armv6_* and
# the NEON build's name must not be (the latter holds NEON, which only that build may).
self_test() {
  local work counts
  work=$(mktemp -d)
  cat > "$work/samples.s" <<'EOF'
        .syntax unified
        .arm
        .text
        .macro sample name
        .type \name, %function
\name:
        .endm
        sample armv7_movw
        movw r0, #0x1234
        sample armv7_movt
        movt r0, #0x1234
        sample armv7_ubfx
        ubfx r0, r1, #5, #6
        sample armv7_bfi
        bfi r0, r1, #8, #8
        sample armv7_rbit
        rbit r0, r1
        sample armv7_mls
        mls r0, r1, r2, r3
        sample armv7_udiv
        udiv r0, r1, r2
        sample armv7_dmb
        dmb ish
        sample armv7_neon
        vadd.i32 q0, q1, q2
        sample armv7_neon_load
        vld1.32 {d0-d1}, [r0]
        sample armv7_vfpv3_immediate
        vmov.f32 s0, #1.0
        sample armv7_vfpv3_d16
        vldr d16, [r0]
        sample armv6_core
        add r0, r1, r2, lsl #2
        ldr r3, [r0, #4]
        strh r3, [r1], #2
        ldrd r4, r5, [r0]
        uxth r0, r1
        rev r0, r1
        clz r0, r1
        smulbb r0, r1, r2
        push {r4, lr}
        pop {r4, pc}
        sample armv6_vfpv2
        vadd.f64 d0, d1, d2
        vldr d15, [r0]
        vmov r0, r1, d3
        .type _ZN2fb15keepChangesNeonEPjPKjj, %function
_ZN2fb15keepChangesNeonEPjPKjj:
        vld1.32 {d0-d1}, [r0]
        vceq.i32 q0, q0, q1
        movw r0, #1
        bx lr
        .thumb
        .type thumb2_cbz, %function
thumb2_cbz:
        cbz r0, 1f
1:      nop
        .type thumb2_it, %function
thumb2_it:
        it eq
        moveq r0, #1
        .type thumb2_ldr_w, %function
thumb2_ldr_w:
        ldr.w r0, [r1, #4092]
        .type thumb2_thumb1_encoding, %function
thumb2_thumb1_encoding:
        adds r0, r1, #1
EOF
  $assembler -march=armv7ve -mfpu=neon-vfpv4 -mfloat-abi=hard -o "$work/samples.o" "$work/samples.s"
  counts=$(scan_instructions "$work/samples.o" "$work/scan")
  read -r scanned neon_build neon_beyond flagged <<<"$counts"
  local name samples=0 caught=0
  for name in $(grep -oE '^ *(sample [a-z0-9_]+|thumb2_[a-z0-9_]+:)' "$work/samples.s" |
                sed 's/^ *sample //; s/:$//'); do
    samples=$((samples + 1))
    if grep -q " <$name[+>]" "$work/scan.flagged"; then
      [[ $name == armv6_* ]] && fail "self-test: ARMv6 sample $name was flagged"
      [[ $name == armv6_* ]] || caught=$((caught + 1))
    else
      [[ $name == armv6_* ]] || fail "self-test: sample $name was not flagged"
    fi
  done
  local expected_caught=$(($(grep -cE '^ *sample armv7_' "$work/samples.s") + $(grep -c '^thumb2_' "$work/samples.s")))
  [[ $caught -eq $expected_caught ]] || fail "self-test: $caught of $expected_caught ARMv7 / Thumb-2 samples flagged"
  [[ $neon_beyond -ge 3 ]] || fail "self-test: the NEON build's sample instructions were not recognised as beyond ARMv6"
  # The attribute check must refuse the ARMv7 object as well.
  if (failures=0; check_attributes "$work/samples.o"; [[ $failures -eq 0 ]]) >/dev/null 2>&1; then
    fail "self-test: the attribute check passed an ARMv7 object"
  fi
  # An ARMv6 library of each float ABI (the linker marks the header from Tag_ABI_VFP_args) must
  # pass the check of its own ABI and fail the other's.
  local abi checked
  printf '\t.syntax unified\n\t.arm\n\t.text\nf:\n\tvadd.f64 d0, d1, d2\n\tbx lr\n' > "$work/v6-soft.s"
  { cat "$work/v6-soft.s"; printf '\t.eabi_attribute Tag_ABI_VFP_args, 1\n'; } > "$work/v6-hard.s"
  for abi in hard soft; do
    $assembler -march=armv6 -mfpu=vfp -o "$work/v6-$abi.o" "$work/v6-$abi.s"
    $triple-ld -shared -o "$work/v6-$abi.so" "$work/v6-$abi.o"
    for checked in hard soft; do
      if (failures=0 float_abi=$checked; check_attributes "$work/v6-$abi.so"; [[ $failures -eq 0 ]]) >/dev/null 2>&1; then
        [[ $abi == "$checked" ]] || fail "self-test: the $checked-float check passed a $abi-float library"
      else
        [[ $abi != "$checked" ]] || fail "self-test: the $checked-float check refused a $abi-float library"
      fi
    done
  done
  echo "self-test: $scanned sample instructions scanned, $flagged flagged; $caught of" \
       "$expected_caught ARMv7 / Thumb-2 samples flagged, no ARMv6 one; the NEON build's" \
       "$neon_beyond left alone; the ARMv7 object's attributes refused; hard- and soft-float" \
       "libraries told apart"
  rm -rf "$work"
}

if [[ ${1:-} == --soft-float ]]; then
  float_abi=soft
  shift
fi
case ${1:?usage: check-armv6.sh [--soft-float] LIBRARY | --self-test} in
  --self-test) self_test ;;
  *) check_library "$1" ;;
esac
if [[ $failures -ne 0 ]]; then
  exit 1
fi
