#!/usr/bin/env bash
# Fetches Debian's OpenJDK 17 runtime for 32-bit or 64-bit ARM and unpacks it into DIR, then
# prints the path of its java launcher, which runs the ARM JVM under qemu-user:
#
#   scripts/arm/arm-jre.sh armhf|armel|aarch64 DIR
#
# armel (ARMv5TE, soft-float calls; its JVM is the interpreting Zero VM) is the one Debian
# runtime that an ARMv6 core runs: its launcher runs on qemu's ARM1176 (Pi 1, Pi Zero). The
# others run on qemu's default CPU, or on the model QEMU_CPU names.
#
# Nothing is installed into the host: apt works on a private state in DIR/apt (its own
# architecture, package lists and cache; the host's sources), and the packages are only
# unpacked. A finished DIR is reused.
#
# Run as root with DIR below a folder that other users may not search (a checkout in /root, whose
# mode is 0700), the runtime goes to /var/cache/piframebuffer/ instead, so that the tests that
# start it as another user (nobody) can: the checkout's modes stay as they are.
set -euo pipefail

arch=${1:?usage: arm-jre.sh armhf|armel|aarch64 DIR}
dir=${2:?usage: arm-jre.sh armhf|armel|aarch64 DIR}
case $arch in
  armhf) debian_arch=armhf triple=arm-linux-gnueabihf qemu=qemu-arm ;;
  armel) debian_arch=armel triple=arm-linux-gnueabi qemu="qemu-arm -cpu arm1176" ;;
  aarch64) debian_arch=arm64 triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  *) echo "unknown architecture: $arch (armhf, armel or aarch64)" >&2; exit 2 ;;
esac

# The runtime and the libraries its own native parts link (fonts and images for Java2D).
# libc, libstdc++ and libgcc come from the cross toolchain's folder, which qemu is given as root.
packages=(openjdk-17-jre-headless zlib1g libfreetype6 libpng16-16 libbrotli1 libharfbuzz0b
          libglib2.0-0 libgraphite2-3 libpcre2-8-0 libffi8 libmount1 libblkid1 libselinux1
          libfontconfig1 libexpat1 liblcms2-2 libjpeg62-turbo)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The first folder above FOLDER that others may not search (no x for others), or nothing.
closed_to_others() {
  local folder=$1 mode
  while [[ $folder != / ]]; do
    folder=$(dirname "$folder")
    mode=$(stat -c %a "$folder")
    (( 8#$mode & 1 )) || { echo "$folder"; return; }
  done
}
closed=$(closed_to_others "$dir")
if [[ -n $closed && $(id -u) -eq 0 ]]; then
  shared=/var/cache/piframebuffer/jre-$debian_arch
  echo "$closed is closed to other users: the runtime goes to $shared instead of $dir" >&2
  mkdir -p -m 755 /var/cache/piframebuffer "$shared"
  dir=$shared
fi
# Two scripts asking for the same runtime at once (package.sh beside cross-test.sh) take turns:
# the second finds the first one's tree complete.
exec 9> "$dir/lock"
flock 9
root=$dir/root
java_home=$root/usr/lib/jvm/java-17-openjdk-$debian_arch
stamp=$dir/complete
if [[ -f $stamp && $(cat "$stamp") == "${packages[*]}" ]]; then
  echo "$java_home/bin/java"
  exit 0
fi

apt_options=(-q -o "APT::Architecture=$debian_arch" -o "APT::Architectures::=$debian_arch"
             -o "Dir::State=$dir/apt/state" -o "Dir::State::status=/dev/null"
             -o "Dir::Cache=$dir/apt/cache" -o "APT::Sandbox::User=$(id -un)")
fetch_packages() {
  rm -rf "$dir/apt" "$dir/debs"
  mkdir -p "$dir/apt/state/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs"
  apt-get "${apt_options[@]}" update >&2
  (cd "$dir/debs" && apt-get "${apt_options[@]}" download "${packages[@]}" >&2)
}

unpack_packages() {
  rm -rf "$root"
  mkdir -p "$root"
  local deb link
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # The JRE's configuration lives in /etc/java-17-openjdk behind absolute links: point them
  # at the unpacked copy.
  while IFS= read -r -d '' link; do
    ln -sfn "$root$(readlink "$link")" "$link"
  done < <(find "$root" -type l -lname '/*' -print0)
}

# binfmt is not relied upon, so every ARM program the JVM starts must go through qemu as well:
# the launcher itself (which a test may start again from java.home) and jspawnhelper, through
# which the JVM starts child processes.
wrap_in_qemu() {
  local program=$1 temp=${2:-} prepare="" option=""
  if [[ -n $temp ]]; then
    prepare="mkdir -p -m 700 $temp"
    option="-Djava.io.tmpdir=$temp "
  fi
  mv "$program" "$program.$debian_arch"
  cat > "$program" <<EOF
#!/bin/sh
# Debian's $debian_arch $(basename "$program") under qemu-user; written by scripts/arm/arm-jre.sh.
$prepare
exec $qemu -L /usr/$triple -E LD_LIBRARY_PATH=$root/usr/lib/$triple:$root/lib/$triple \\
  "\$0.$debian_arch" $option"\$@"
EOF
  chmod +x "$program"
}

# On a 64-bit kernel ext4 hands out 64-bit directory offsets, which a 32-bit guest's readdir
# refuses (EOVERFLOW): every directory would list as empty. tmpfs uses small offsets, so the
# 32-bit JVM keeps its temporary files there.
temp_dir() {
  [[ $arch == arm* ]] || return 0
  if [[ $(stat -f -c %T /dev/shm 2>/dev/null) != tmpfs ]]; then
    echo "warning: /dev/shm is not tmpfs; the armhf JVM cannot list directories on ext4" >&2
    return 0
  fi
  echo "/dev/shm/piframebuffer-jre-$debian_arch-$(id -u)"
}

echo "fetching Debian's OpenJDK 17 runtime for $debian_arch into $dir" >&2
fetch_packages
unpack_packages
wrap_in_qemu "$java_home/bin/java" "$(temp_dir)"
wrap_in_qemu "$java_home/lib/jspawnhelper"
"$java_home/bin/java" -version >&2
rm -rf "$dir/apt" "$dir/debs"  # only the unpacked tree is used from here on
echo "${packages[*]}" > "$stamp"
echo "$java_home/bin/java"
