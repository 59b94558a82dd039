#!/usr/bin/env bash
# Installs the Debian packages a command needs, when run as root; otherwise names the missing
# ones and the apt-get line that installs them.
#
#   scripts/install-deps.sh --demo [PACKAGE...]    what the demo needs: the library, the jar, the demo
#   scripts/install-deps.sh [--tests] [PACKAGE...] that and what the tests and benchmarks need
#   scripts/install-deps.sh --maven [PACKAGE...]   Maven offline with Debian's plugins (the jar's consumer test)
#   scripts/install-deps.sh --only PACKAGE...      only the packages named
#
# Extra package names given as arguments are checked as well. The JDK is whichever OpenJDK the
# machine's archive offers (17 on Debian 12 for x86-64, arm64 and armhf; 11 or 17 on Raspberry
# Pi OS bullseye): one already installed is kept.
set -euo pipefail

# libdrm-dev for the kernel's DRM headers (drm.h, drm_mode.h) only: the library links no libdrm.
demo_packages=(cmake make g++ libdrm-dev fonts-dejavu-core)
# xvfb for the window tests, xdotool for their mouse; acl for the loader's test of a folder
# shared by an access list.
test_packages=(googletest junit5 valgrind libbenchmark-dev xvfb xdotool acl)
# Installed where the archive has them, else left out with a line (the test that needs one is
# skipped): chromium for the web view's test in a real browser, headless; Debian has none for armel.
optional_test_packages=(chromium)
# Maven and the plugins of a plain jar project's build up to install, from /usr/share/maven-repo.
maven_packages=(maven libmaven-compiler-plugin-java libmaven-resources-plugin-java
  libmaven-jar-plugin-java libsurefire-java libmaven-install-plugin-java)
jdk_candidates=(openjdk-17-jdk-headless openjdk-21-jdk-headless openjdk-11-jdk-headless default-jdk-headless)

list=tests
case ${1:-} in
  --demo) list=demo; shift ;;
  --only) list=none; shift ;;
  --maven) list=maven; shift ;;
  --tests) shift ;;
esac

installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

# Whether the archive as apt knows it has a version of PACKAGE to install.
available() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
  [[ -n $candidate && $candidate != "(none)" ]]
}

# The installed JDK package, or the first one the archive has; the 17 one when neither is known
# (apt's lists may not be there yet: the install below updates them and looks again).
jdk_package() {
  local package
  for package in "${jdk_candidates[@]}"; do
    installed "$package" && { echo "$package"; return; }
  done
  for package in "${jdk_candidates[@]}"; do
    available "$package" && { echo "$package"; return; }
  done
  echo "${jdk_candidates[0]}"
}

packages=()
[[ $list == none || $list == maven ]] || packages+=("${demo_packages[@]}")
[[ $list == none ]] || packages+=("$(jdk_package)")
[[ $list == maven ]] && packages+=("${maven_packages[@]}")
# The JDK's full runtime holds AWT's X11 part: the window tests need it, and so does the demo's
# window on a desktop.
full_runtime=$(jdk_package | sed 's/-jdk-headless$/-jre/')
[[ $list == tests ]] && packages+=("${test_packages[@]}" "$full_runtime" "${optional_test_packages[@]}")
[[ $list == demo && -n ${DISPLAY:-} ]] && packages+=("$full_runtime")
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

# Another package manager may hold the locks for a while: unattended upgrades on a board's first
# boot, apt's daily update. apt-get update does not wait for its lock at all (apt 2.6), so the
# wait is ours, bounded, and ends with the one process to ask about.
lock_timeout=${FB_APT_LOCK_TIMEOUT:-300}
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# FILE: "process PID (COMMAND LINE)" of the lock's holder, from /proc/locks (apt and dpkg take
# fcntl locks, which fuser does not tell from an open file); nothing when it is free.
lock_holder() {
  local device inode pid command
  [[ -e $1 ]] || return 0
  read -r device inode < <(stat -c '%d %i' "$1")
  pid=$(awk -v id="$(printf '%02x:%02x:%s' $((device >> 8 & 0xfff)) $((device & 0xff | device >> 12 & 0xfff00)) "$inode")" \
    '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)
  [[ -n $pid ]] || return 0
  # Its command line on one line and short: an argument may hold newlines or a whole script.
  command=$(tr '\0\n\t' '   ' <"/proc/$pid/cmdline" 2>/dev/null | tr -s ' ' | cut -c1-100) || true
  echo "process $pid (${command% })"
}

# SECONDS: returns when no apt lock is held; after SECONDS, says who holds one and exits.
wait_for_apt_locks() {
  local limit=$1 waited=0 file holder said=false
  while :; do
    holder=
    for file in "${apt_locks[@]}"; do
      holder=$(lock_holder "$file")
      [[ -n $holder ]] && break
    done
    [[ -z $holder ]] && return 0
    if ((waited >= limit)); then
      echo "the package manager is still busy after $lock_timeout s: $file is held by $holder;" \
        "run this again when it has finished" >&2
      exit 1
    fi
    $said || echo "waiting up to $limit s for the package manager: $file is held by $holder"
    said=true
    sleep 1
    waited=$((waited + 1))
  done
}

# apt-get ARGUMENTS within one time limit for all its tries: a try that lost a lock to another
# apt starting in between waits again. The install waits for dpkg's lock itself as well.
deadline=$((SECONDS + lock_timeout))
apt_get() {
  local status errors
  errors=$(mktemp)
  while :; do
    wait_for_apt_locks $((deadline > SECONDS ? deadline - SECONDS : 0))
    status=0
    apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" \
      2>"$errors" || status=$?
    cat "$errors" >&2
    if [[ $status -ne 0 ]] && grep -q 'Could not get lock' "$errors"; then
      # Time left: wait again; none: the holder's line, if it still holds the lock.
      ((SECONDS < deadline)) && continue
      wait_for_apt_locks 0
    fi
    rm -f "$errors"
    return "$status"
  done
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
# The lists are fresh now: a JDK that apt did not know before may be another one.
for i in "${!missing[@]}"; do
  if [[ ${missing[i]} == "${jdk_candidates[0]}" ]] && ! available "${missing[i]}"; then
    missing[i]=$(jdk_package)
  fi
done
unknown=()
wanted=()
for package in "${missing[@]}"; do
  if available "$package"; then
    wanted+=("$package")
  elif [[ $list == tests && " ${optional_test_packages[*]} " == *" $package "* ]]; then
    echo "not in this machine's package archive ($(dpkg --print-architecture)): $package; the tests that need it are skipped"
  else
    unknown+=("$package")
  fi
done
missing=("${wanted[@]}")
if [[ ${#unknown[@]} -gt 0 ]]; then
  echo "not in this machine's package archive ($(dpkg --print-architecture)): ${unknown[*]}" >&2
  exit 1
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0
apt_get install -y -qq --no-install-recommends "${missing[@]}"
