#!/usr/bin/env bash
# Installs the Debian packages a command needs, when run as root; otherwise names the missing
# ones and the apt-get line that installs them.
#
#   scripts/install-deps.sh --demo [PACKAGE...]    what the demo needs: the library, the jar, the demo
#   scripts/install-deps.sh [--tests] [PACKAGE...] that and what the tests and benchmarks need
#   scripts/install-deps.sh --only PACKAGE...      only the packages named
#
# Extra package names given as arguments are checked as well. The JDK is whichever OpenJDK the
# machine's archive offers (17 on Debian 12 for x86-64, arm64 and armhf; 11 or 17 on Raspberry
# Pi OS bullseye): one already installed is kept.
set -euo pipefail

demo_packages=(cmake make g++ fonts-dejavu-core)
test_packages=(googletest junit5 valgrind libbenchmark-dev)
jdk_candidates=(openjdk-17-jdk-headless openjdk-21-jdk-headless openjdk-11-jdk-headless default-jdk-headless)

list=tests
case ${1:-} in
  --demo) list=demo; shift ;;
  --only) list=none; shift ;;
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
[[ $list == none ]] || packages+=("${demo_packages[@]}" "$(jdk_package)")
[[ $list == tests ]] && packages+=("${test_packages[@]}")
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
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The lists are fresh now: a JDK that apt did not know before may be another one.
for i in "${!missing[@]}"; do
  if [[ ${missing[i]} == "${jdk_candidates[0]}" ]] && ! available "${missing[i]}"; then
    missing[i]=$(jdk_package)
  fi
done
unknown=()
for package in "${missing[@]}"; do
  available "$package" || unknown+=("$package")
done
if [[ ${#unknown[@]} -gt 0 ]]; then
  echo "not in this machine's package archive ($(dpkg --print-architecture)): ${unknown[*]}" >&2
  exit 1
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
