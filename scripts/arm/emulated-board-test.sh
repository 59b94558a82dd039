#!/usr/bin/env bash
# Runs the README's two commands as a user on an ARM board would, inside an emulated Debian 12
# (bookworm) userland for arm64 or armhf, and prints what passed and what was skipped. A
# maintainer's check, not part of CI: 20 to 30 minutes per architecture, both in parallel on 15
# shared cores (the first bootstrap 2.5 to 3.5 minutes, the demo command with its packages 5-12,
# the test command 11-20; with FB_JOBS=4 on a loaded host: arm64 6m17s and 19m52s, armhf 4m40s
# and 17m, of which Valgrind's run of the C++ tests, both 32-bit passes, takes about 10).
#
#   scripts/arm/emulated-board-test.sh [arm64] [armhf]     (both when none is named, in parallel)
#
# Run as root on an x86-64 Debian host; needs no kernel-wide set-up (no binfmt registration).
# For each architecture, in build-emu/ARCH/ (FB_EMU_DIR sets another folder):
#   1. a minimal Debian userland: debootstrap --foreign on the host, its second stage inside
#      the guest; kept as bootstrap.tar.gz and reused by the next run (FB_EMU_FRESH=1: anew);
#   2. a clone of this repository's HEAD commit into the guest (uncommitted changes stay out);
#   3. in the guest, as root as on a fresh board: scripts/demo.sh (which installs what the demo
#      needs), the library-only build (cmake -DFB_BUILD_TESTS=OFF) before any test framework is
#      there, then scripts/test.sh.
# Logs: build-emu/ARCH/*.log, and the test command's step logs in build-emu/ARCH/guest-logs/.
# The mirror is FB_EMU_MIRROR (default http://deb.debian.org/debian).
# FB_JOBS=N reaches the guest's commands (default: every core).
#
# The guest runs under proot, which follows every process with ptrace and rewrites the paths of
# its system calls into the guest's root, and qemu-user, which runs the ARM code. Debian's proot
# 5.1 does not know some newer calls; scripts/arm/enosys-exec.c makes them fail with ENOSYS so that
# glibc and qemu use older ones that proot translates. Limits of this emulation, which this
# script states instead of failing on them:
#   - LeakSanitizer cannot run under ptrace: the sanitizer build runs with detect_leaks=0;
#   - qemu-user cannot start another qemu-user or a system emulator under proot, and the
#     x86-64-only steps (VM test, cross builds, jar) skip themselves on an ARM host anyway;
#   - the guest cannot make a mount namespace of its own (its / is a folder, not a mount), so
#     the loader test that mounts a noexec tmpfs skips itself; it could not show the refusal
#     anyway, since qemu-user maps the guest's code without asking for an executable mapping;
#   - armhf: qemu-arm gives the guest the whole 4 GiB of addresses and puts its stack just
#     below 0xFFFF0000, above 0xC0000000 where a real ARM kernel's user space ends and where
#     AddressSanitizer's 32-bit layout expects no memory: in the sanitizer build the soak test
#     trips ASan's "AddrIsInMem" check on a stack address (0xff73f324) and the report then hangs
#     (qemu's -R cannot narrow the space: its ARM commpage must stay at 0xffff0000), and the
#     fuzz target, also built with ASan, stops at once the same way: on armhf the sanitizer
#     build is compiled, but its tests and the fuzz run are skipped;
#   - no framebuffer device: the dummy device only, as in CI;
#   - times say nothing of a real board's speed (qemu-user on the host's cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${FB_EMU_DIR:-$root/build-emu}
mirror=${FB_EMU_MIRROR:-http://deb.debian.org/debian}
suite=bookworm

if [[ $# -eq 0 ]]; then
  set -- arm64 armhf
fi
for arch in "$@"; do
  case $arch in
    arm64 | armhf) ;;
    *) echo "usage: scripts/arm/emulated-board-test.sh [arm64] [armhf]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "emulated-board-test.sh: run as root (debootstrap writes a root file system; armhf needs a tmpfs)" >&2
  exit 1
fi
if [[ $(uname -m) != x86_64 ]]; then
  echo "emulated-board-test.sh: needs an x86-64 host (the system call filter is written for it)" >&2
  exit 1
fi

# Several architectures: one run of this script each, in parallel, then their reports.
if [[ $# -gt 1 ]]; then
  mkdir -p "$work"
  pids=()
  for arch in "$@"; do
    echo "$arch: running, log in $work/$arch.log"
    "$0" "$arch" > "$work/$arch.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for i in "${!pids[@]}"; do
    wait "${pids[i]}" || status=1
  done
  for arch in "$@"; do
    echo
    sed -n '/^=== report/,$p' "$work/$arch.log"
  done
  exit $status
fi

arch=$1
case $arch in
  arm64) qemu=qemu-aarch64-static ;;
  armhf) qemu=qemu-arm-static ;;
esac
dir=$work/$arch
guest=$dir/root
project=/root/piframebuffer
mkdir -p "$dir"

results=()
started=$SECONDS
# Records one phase: its name, PASSED / FAILED / SKIPPED, and how long it took.
record() { results+=("$(printf '%-16s %-8s %s' "$1" "$2" "$3")"); }
elapsed() { local s=$(( SECONDS - $1 )); printf '%dm%02ds' $(( s / 60 )) $(( s % 60 )); }

report() {
  echo
  echo "=== report for $arch (Debian $suite under proot and $qemu), $(elapsed "$started") in all"
  printf '%s\n' "${results[@]}"
  grep -h '^test.sh on \|^== skipped' "$dir/test.log" 2>/dev/null | sed 's/^/  /' || true
  # What the board's own build made of the processor name uname -m gave it.
  grep -h -m 1 'Frame pass units for' "$dir/library-only.log" 2>/dev/null | sed 's/^-- /  /' || true
  echo "limits of the emulation: LeakSanitizer off (detect_leaks=0; it cannot run under ptrace);"
  echo "  no nested emulation (the VM test and the cross builds need an x86-64 host and skip);"
  echo "  no mount namespace in the guest (the noexec-folder loader test skips itself);"
  echo "  the dummy device only; times are qemu-user's, not a board's."
  if [[ $arch == armhf ]]; then
    echo "  armhf: the sanitizer tests and the fuzz run skipped (AddressSanitizer's 32-bit layout"
    echo "  expects no memory above 0xC0000000, where qemu-arm puts the guest's stack)."
  fi
}

fail() {
  record "$1" FAILED "$2"
  echo "emulated-board-test.sh: $1 failed: ${3:-see above}" >&2
  report
  exit 1
}

"$root/scripts/install-deps.sh" --only debootstrap proot qemu-user-static gcc libc6-dev
enosys_exec=$dir/enosys-exec
gcc -O2 -Wall -Wextra -o "$enosys_exec" "$root/scripts/arm/enosys-exec.c"

# A 32-bit guest's glibc gets 64-bit directory offsets from ext4 (its hashed ones) and stops
# reading the directory with EOVERFLOW; tmpfs counts its entries from 2 up. The root is a folder
# in the tmpfs, not the mount itself, as on ext4 for arm64: the guest's / is never a mount point.
tmpfs=$dir/tmpfs
unmount_guest() { mountpoint -q "$tmpfs" && umount "$tmpfs" || true; }
# The test command's step logs (build/logs/STEP.log), kept where armhf's tmpfs does not take them.
keep_guest_logs() {
  if [[ -d $guest$project/build/logs ]]; then
    rm -rf "$dir/guest-logs"
    cp -r "$guest$project/build/logs" "$dir/guest-logs"
  fi
}
trap 'keep_guest_logs; unmount_guest' EXIT
# WAS_MOUNTED: mounts the host's devpts again where it was mounted before and is not now.
restore_host_pts() {
  if [[ $1 == true ]] && ! mountpoint -q /dev/pts; then
    echo "emulated-board-test.sh: debootstrap's second stage unmounted the host's /dev/pts; mounting it again" >&2
    mount -t devpts devpts /dev/pts -o gid=5,mode=620,ptmxmode=666
  fi
}
prepare_root() {
  unmount_guest
  rm -rf "$guest"
  if [[ $arch == armhf ]]; then
    mkdir -p "$tmpfs"
    mount -t tmpfs -o size=12g,mode=0755 "emu-$arch" "$tmpfs"
    guest=$tmpfs/root
  fi
  mkdir -p "$guest"
}

# Everything the guest runs goes through this: the filter, proot with the guest's tree as its
# root, qemu for the ARM code, the host's /dev, /proc, /sys and resolver, and a clean
# environment like a login shell's. The guest's root is the real one (this script runs as root),
# not proot -0's imitation, whose set*id calls refuse to become another user (setpriv fails
# with EPERM), as the tests that check another user's rights do.
in_guest() {
  "$enosys_exec" proot -r "$guest" -q "$qemu" -b /dev -b /proc -b /sys -b /etc/resolv.conf \
    -w "${workdir:-/root}" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ASAN_OPTIONS=detect_leaks=0 ${FB_JOBS:+FB_JOBS="$FB_JOBS"} "$@"
}

bootstrap() {
  local t=$SECONDS
  prepare_root
  if [[ -f $dir/bootstrap.tar.gz && -z ${FB_EMU_FRESH:-} ]]; then
    tar -xzf "$dir/bootstrap.tar.gz" -C "$guest"
    record bootstrap PASSED "$(elapsed $t) (reused $dir/bootstrap.tar.gz)"
    return
  fi
  debootstrap --foreign --variant=minbase --arch="$arch" "$suite" "$guest" "$mirror" \
    > "$dir/bootstrap.log" 2>&1 || fail bootstrap "$(elapsed $t)" "first stage, see $dir/bootstrap.log"
  # --foreign leaves proc as a link to the host's /proc, which binding /proc would follow.
  rm -f "$guest/proc" && mkdir "$guest/proc"
  # The second stage runs as real root with the host's /dev bound in: its unmount of the
  # guest's /dev/pts unmounts the host's, and every pseudo-terminal (script(1), ssh, tmux)
  # fails after it. Mounted again here when it went.
  local pts_before=false
  mountpoint -q /dev/pts && pts_before=true
  in_guest /debootstrap/debootstrap --second-stage >> "$dir/bootstrap.log" 2>&1 ||
    { restore_host_pts "$pts_before"; fail bootstrap "$(elapsed $t)" "second stage, see $dir/bootstrap.log"; }
  restore_host_pts "$pts_before"
  # apt downloads as root, not as its _apt user, which proot -0's fake root cannot become; the
  # same setting a hand-made chroot often has.
  echo 'APT::Sandbox::User "root";' > "$guest/etc/apt/apt.conf.d/90emulated-board"
  cat > "$guest/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
EOF
  tar -czf "$dir/bootstrap.tar.gz.part" -C "$guest" . && mv "$dir/bootstrap.tar.gz.part" "$dir/bootstrap.tar.gz"
  record bootstrap PASSED "$(elapsed $t)"
}

clone_project() {
  rm -rf "$guest$project"
  git clone -q --no-hardlinks "$root" "$guest$project"
  echo "guest project at commit $(git -C "$guest$project" log -1 --format='%h %s')"
}

# One of the README's commands (or the library-only build) in the guest, with its time.
run_phase() {
  local name=$1 t=$SECONDS
  shift
  echo "=== $name: $*"
  if workdir=$project in_guest bash -c "$*" 2>&1 | tee "$dir/$name.log"; then
    record "$name" PASSED "$(elapsed $t)"
  else
    fail "$name" "$(elapsed $t)" "see $dir/$name.log"
  fi
}

bootstrap
clone_project
run_phase demo "scripts/demo.sh dummy_320x240 --frames 100 --png /tmp/demo.png"
run_phase library-only "cmake -S . -B build-library -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFB_BUILD_TESTS=OFF && cmake --build build-library -j \$(scripts/jobs.sh)"
skip_steps=
if [[ $arch == armhf ]]; then
  skip_steps="sanitize-tests fuzz"
fi
run_phase test "FB_SKIP_STEPS='$skip_steps' scripts/test.sh"
report
