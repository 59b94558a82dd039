#!/bin/sh
# Runs the command given where a Chromium is on PATH (the browser tests start it headless);
# elsewhere says why and exits 77, which ctest counts as skipped.
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "no chromium on PATH (scripts/install-deps.sh installs Debian's): the browser test cannot run"
  exit 77
fi
exec "$@"
