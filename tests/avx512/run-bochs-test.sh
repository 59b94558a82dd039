#!/usr/bin/env bash
# Runs the bare-metal frame test image on an emulated processor with AVX-512, for machines
# without it: Bochs (a software model of the CPU, AVX-512F/BW/VL included in its Skylake-X and
# later models) boots a CD whose isolinux hands the image to syslinux's multiboot loader; the
# image reports on the first serial port and powers the machine off. Timings there mean
# nothing; the outcome does.
#
#   run-bochs-test.sh WORK_DIR IMAGE [--require TEXT]... [--forbid TEXT]...
#
# WORK_DIR keeps the last run's files: the serial console's log, Bochs's own log and screen,
# the CD image. Exits 0 when the image reported "program exit status: 0", every --require'd
# text and no --forbid'den one (fixed strings); 1 otherwise; 77 (skipped) when Bochs and the
# boot loader are missing and cannot be installed without root. FB_BOCHS_CPU picks another
# Bochs CPU model with AVX-512 (corei7_icelake_u, tigerlake).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
run=$(mkdir -p "$1" && cd "$1" && pwd) image=$2
shift 2
required=() forbidden=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --require) required+=("$2"); shift 2 ;;
    --forbid) forbidden+=("$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
cpu_model=${FB_BOCHS_CPU:-corei7_skylake_x}
syslinux=/usr/lib/syslinux/modules/bios

skip_unless_root() {
  if [[ $(id -u) -eq 0 ]]; then
    echo "FAILED: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

if ! "$here/../../scripts/install-deps.sh" --only bochs bochs-term bochsbios vgabios isolinux \
    syslinux-common xorriso; then
  skip_unless_root "the AVX-512 test needs bochs, bochs-term, bochsbios, vgabios, isolinux, syslinux-common and xorriso"
fi

build_cd() {
  local cd=$run/cd
  rm -rf "$cd"
  mkdir -p "$cd/isolinux"
  cp /usr/lib/ISOLINUX/isolinux.bin "$syslinux"/{ldlinux.c32,mboot.c32,libcom32.c32} "$cd/isolinux/"
  cp "$image" "$cd/image.elf"
  cat > "$cd/isolinux/isolinux.cfg" << 'CFG'
default test
prompt 0
label test
  kernel mboot.c32
  append /image.elf
CFG
  xorriso -as mkisofs -quiet -o "$run/test.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
    -no-emul-boot -boot-load-size 4 -boot-info-table "$cd" 2> "$run/xorriso.log"
}

write_bochsrc() {
  cat > "$run/bochsrc" << RC
display_library: term
megs: 64
cpu: model=$cpu_model, count=1, reset_on_triple_fault=0
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest
ata0-master: type=cdrom, path=$run/test.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=$run/serial.log
clock: sync=none
# Debian's Bochs aborts in its sound mixer's thread on a machine without a sound card.
sound: driver=dummy
log: $run/bochs.log
panic: action=fatal
error: action=report
info: action=ignore
debug: action=ignore
RC
}

rm -f "$run/serial.log" "$run/bochs.log"
build_cd
write_bochsrc
start=$SECONDS
# Debian builds Bochs without its display-less library; the text one draws the guest's screen
# on a terminal, here the pseudo-terminal script(1) gives it. The build also has Bochs's
# debugger, which stops before the first instruction: its commands come from a file that lets
# the machine run, then quits. A triple fault (the image crashed) ends Bochs as a panic.
printf 'continue\nquit\n' > "$run/debugger-commands"
timeout 240 script -qfec "bochs-bin -q -f '$run/bochsrc' -rc '$run/debugger-commands'" \
  "$run/bochs.out" < /dev/null > /dev/null 2>&1 || true
echo "Bochs ran $((SECONDS - start)) s (CPU model $cpu_model)"
touch "$run/serial.log"
tr -d '\r' < "$run/serial.log"

for text in ${required[@]+"${required[@]}"}; do
  grep -qF -- "$text" "$run/serial.log" || { echo "FAILED: the image did not print \"$text\"" >&2; exit 1; }
done
for text in ${forbidden[@]+"${forbidden[@]}"}; do
  if grep -qF -- "$text" "$run/serial.log"; then
    echo "FAILED: the image printed \"$text\"" >&2
    exit 1
  fi
done
if ! grep -qx 'program exit status: 0' <(tr -d '\r' < "$run/serial.log"); then
  echo "FAILED: the image did not report success (see $run/serial.log, $run/bochs.log)" >&2
  exit 1
fi
