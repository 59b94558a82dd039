#!/usr/bin/env bash
# Builds everything and runs every test: the C++ and JVM tests, then the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what is missing first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DFB_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L cpp
scripts/fuzz.sh --ci
scripts/cross-test.sh armhf
scripts/cross-test.sh aarch64
scripts/package.sh
