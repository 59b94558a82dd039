#!/usr/bin/env bash
# scripts/install-deps.sh while another package manager holds one of apt's locks: it waits with a
# line that says so, goes on once the lock is free, and after its time limit names the holder and
# fails. The lock is held the way apt and dpkg hold it (a POSIX fcntl lock; flock(1) takes a BSD
# lock, which apt never sees) by a process that lets go by itself after a few seconds, so a
# stopped test leaves nothing held on the machine. Needs root; exits 77 (skipped) otherwise.
set -uo pipefail
cd "$(dirname "$0")/../.."

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: holding apt's locks needs root"
  exit 77
fi
if ! command -v python3 >/dev/null; then
  echo "skipped: no python3 to hold a POSIX lock with"
  exit 77
fi

# A name no archive has: the script reaches apt only for a missing package, and this one is never
# installed, whichever way a case goes.
package=fb-lock-wait-test-no-such-package
work=$(mktemp -d)
holder=
cleanup() {
  [[ -n $holder ]] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# LOCK SECONDS: starts the holder and returns once it holds the lock, which a package manager at
# work (unattended upgrades on a fresh machine) may hold for a few minutes first.
hold() {
  rm -f "$work/ready"
  python3 -c '
import fcntl, sys, time
with open(sys.argv[1], "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    open(sys.argv[3], "w").close()
    time.sleep(float(sys.argv[2]))
' "$1" "$2" "$work/ready" &
  holder=$!
  for _ in $(seq 3000); do
    [[ -e $work/ready ]] && return 0
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAILED: the holder could not take $1 in 5 minutes (another package manager at work?)"
  exit 1
}

failures=0
# lock held | held for (s) | FB_APT_LOCK_TIMEOUT | exit | what the output must hold (regex; PID
# stands for the holder's process id)
cases=(
  "/var/lib/dpkg/lock-frontend|8|2|1|waiting up to 2 s for the package manager: /var/lib/dpkg/lock-frontend is held by process PID \(.*python3 |still busy after 2 s: /var/lib/dpkg/lock-frontend is held by process PID \(.*python3 .*run this again"
  "/var/lib/apt/lists/lock|2|60|1|waiting up to 60 s for the package manager: /var/lib/apt/lists/lock is held by process PID|not in this machine's package archive .*: $package"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r lock seconds timeout expected_status patterns <<<"$entry"
  hold "$lock" "$seconds"
  status=0
  output=$(FB_APT_LOCK_TIMEOUT=$timeout scripts/install-deps.sh --only "$package" 2>&1) || status=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  problems=()
  [[ $status -eq $expected_status ]] || problems+=("exit $status, not $expected_status")
  IFS='|' read -ra wanted <<<"${patterns//PID/$holder}"
  for pattern in "${wanted[@]}"; do
    grep -qE -- "$pattern" <<<"$output" || problems+=("no line matching: $pattern")
  done
  holder=
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok: $lock held ${seconds} s, limit $timeout s"
  else
    failures=$((failures + 1))
    echo "FAILED: $lock held ${seconds} s, limit $timeout s:"
    printf '  %s\n' "${problems[@]}"
    echo "  its output:"
    sed 's/^/    /' <<<"$output"
  fi
done
exit $((failures > 0))
