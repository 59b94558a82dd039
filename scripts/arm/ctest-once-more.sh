#!/usr/bin/env bash
# ctest, where a test that fails runs once more before it counts as failed (--repeat
# until-pass:2), for the suites under emulation, whose JVMs have, rarely, hung on a loaded host.
# Every test run a second time is named afterwards, with its two results, on a line
#
#   retried: NAME on WHERE: FIRST on its first run, LAST on its second
#
# and that line without "retried: " is added to the file FB_RETRY_RECORD names, if set
# (scripts/test.sh sets it and counts the lines), so that a retry never passes unseen.
#
#   scripts/arm/ctest-once-more.sh WHERE CTEST_ARGUMENT...
#
# The exit status is ctest's.
set -euo pipefail

where=${1:?usage: ctest-once-more.sh WHERE CTEST_ARGUMENT...}
shift

# CTEST_OUTPUT: each test that ctest started twice ("Start N: NAME" once more after its first
# result), with both results, in the order of the second starts.
retried_tests() {
  awk -v where="$where" '
    /^Test project / { delete starts; delete first; delete last; delete order; count = 0 }
    /^ +Start +[0-9]+: / {
      name = $0; sub(/^ +Start +[0-9]+: /, "", name)
      if (starts[name]++ == 1) order[++count] = name
    }
    / Test +#[0-9]+: / {
      result = $0; sub(/^.* Test +#[0-9]+: /, "", result)
      name = result; sub(/ \.\.+.*$/, "", name)
      sub(/^[^ ]+ \.\.+ */, "", result); sub(/ +[0-9.]+ sec.*$/, "", result); sub(/^\*\*\*/, "", result)
      if (!(name in first)) first[name] = result; else last[name] = result
    }
    END {
      for (i = 1; i <= count; i++)
        printf "%s on %s: %s on its first run, %s on its second\n", order[i], where,
               first[order[i]], (order[i] in last) ? last[order[i]] : "no result"
    }' "$1"
}

output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
ctest "$@" --repeat until-pass:2 2>&1 | tee "$output" || status=$?
while IFS= read -r retried; do
  echo "retried: $retried"
  [[ -z ${FB_RETRY_RECORD:-} ]] || echo "$retried" >>"$FB_RETRY_RECORD"
done < <(retried_tests "$output")
exit "$status"
