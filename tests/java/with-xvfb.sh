#!/usr/bin/env bash
# Runs a command against an X server of its own: Xvfb on a display number it picks itself
# (-displayfd, so parallel runs never race for one), 1280x1024 at 24 bits, stopped afterwards.
#
#   tests/java/with-xvfb.sh COMMAND [ARGUMENTS...]
#
# Exits 77 (ctest's SKIP_RETURN_CODE) with the reason when there is no Xvfb to start.
set -euo pipefail

if ! command -v Xvfb >/dev/null; then
  echo "skipped: Xvfb is not installed (Debian package xvfb; scripts/install-deps.sh installs it)" >&2
  exit 77
fi

state=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

# -nolisten tcp: local clients only; -noreset: the server outlives its last client's disconnect.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$state/display" 2>"$state/log" &
server=$!
for _ in $(seq 100); do
  [[ -s $state/display ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $state/display ]]; then
  echo "Xvfb did not start:" >&2
  cat "$state/log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$state/display")"
echo "Xvfb on $DISPLAY"
status=0
"$@" || status=$?
exit "$status"
