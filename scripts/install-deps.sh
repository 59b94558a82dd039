#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when run as root; otherwise
# names the missing ones. Extra package names given as arguments are checked as well.
set -euo pipefail

packages=(cmake make g++ openjdk-17-jdk-headless googletest junit5 fonts-dejavu-core valgrind libbenchmark-dev "$@")

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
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
apt-get install -y -qq --no-install-recommends "${missing[@]}"
