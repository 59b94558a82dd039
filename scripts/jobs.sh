#!/usr/bin/env bash
# Prints how many jobs at once a script may start (compilers, ctest's tests): FB_JOBS, or every
# core when it is unset. Every script takes its count from here:
#
#   FB_JOBS=4 scripts/test.sh
set -euo pipefail

if [[ -z ${FB_JOBS:-} ]]; then
  nproc
elif [[ $FB_JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "$FB_JOBS"
else
  echo "FB_JOBS=$FB_JOBS is not a count of jobs: give a whole number from 1 up (FB_JOBS=4), or unset it for every core" >&2
  exit 2
fi
