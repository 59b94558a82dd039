#!/usr/bin/env bash
# A user's Maven project (this folder's pom.xml and Hello.java) built offline against the
# artifact that scripts/package.sh wrote, then run: it opens dummy_64x48, pushes a frame twice
# and prints what happened and the library's version, which must be the artifact's.
#
#   tests/consumer/run.sh [LAYOUT [INSTALLED]]
#
# LAYOUT is the Maven repository folder package.sh writes (build-package/maven), INSTALLED the
# local repository that package.sh --install put it into (~/.m2/repository; test.sh has it
# install into build-package/m2). Each is a case, the two ways a user reaches the artifact: the
# installed one, and the layout used as a file repository, where Maven checks every file against
# its .sha1 (the checksum policy here fails on a mismatch). Maven runs offline (-o) on the plugins
# of Debian's libmaven-*-plugin-java packages in /usr/share/maven-repo, through this folder's
# settings.xml; its local repository is a fresh temporary one per case, the installed case's a
# copy of INSTALLED.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
layout=$(cd "${1:-build-package/maven}" && pwd)
installed=${2:-$HOME/.m2/repository}
artifact=$layout/org/zarvo/pi/piframebuffer

scripts/install-deps.sh --maven >&2

version=$(sed -n 's:.*<release>\(.*\)</release>.*:\1:p' "$artifact/maven-metadata.xml")
[[ -n $version ]] || { echo "FAILED: no release in $artifact/maven-metadata.xml"; exit 1; }
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The layout itself: each file with its checksums, the pom naming the coordinates.
for file in "$artifact/maven-metadata.xml" "$artifact/$version"/piframebuffer-"$version"{.pom,.jar,-sources.jar,-javadoc.jar}; do
  [[ -f $file ]] || { fail "missing $file"; continue; }
  [[ $(cat "$file.sha1" 2>/dev/null) == "$(sha1sum <"$file" | cut -d' ' -f1)" ]] || fail "$file.sha1 does not match"
  [[ $(cat "$file.md5" 2>/dev/null) == "$(md5sum <"$file" | cut -d' ' -f1)" ]] || fail "$file.md5 does not match"
done
grep -q "<groupId>org.zarvo.pi</groupId>" "$artifact/$version/piframebuffer-$version.pom" ||
  fail "the pom names no groupId org.zarvo.pi"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CASE: builds the project in a copy of its own (nothing lands in the source tree) and runs it.
build_and_run() {
  local case=$1 repository=$work/$1/repository project=$work/$1/project log=$work/$1/maven.log
  local options=(-o -B -s "$here/settings.xml" -Daether.offline.protocols=file -Dstyle.color=never
    -Dpiframebuffer.version="$version")
  mkdir -p "$repository" "$project"
  cp -R "$here/pom.xml" "$here/src" "$project/"
  case $case in
    installed)
      [[ -d $installed/org/zarvo/pi/piframebuffer/$version ]] ||
        { fail "$case: nothing installed in $installed (scripts/package.sh --install)"; return; }
      # Maven would take a jar without its pom with a mere warning.
      diff -r "$artifact/$version" "$installed/org/zarvo/pi/piframebuffer/$version" >/dev/null ||
        { fail "$case: $installed holds another $version than $layout"; return; }
      cp -R "$installed/org" "$repository/"
      ;;
    file-repository)
      options+=(-Pfile-repository)
      ;;
  esac
  if ! (cd "$project" && FB_CONSUMER_REPOSITORY=$repository FB_LAYOUT_URL="file://$layout" mvn "${options[@]}" install) >"$log" 2>&1; then
    # Debian's Maven 3.8 writes colour codes even in batch mode.
    tail -n 30 "$log" | sed 's/\x1b\[[0-9;]*m//g'
    fail "$case: mvn -o install of the consumer failed (the lines above are the end of its log)"
    return
  fi
  local jar=$repository/org/zarvo/pi/piframebuffer/$version/piframebuffer-$version.jar output
  [[ -f $jar ]] || { fail "$case: Maven did not resolve $jar"; return; }
  if ! output=$(java -cp "$project/target/hello-1.0.jar:$jar" org.example.hello.Hello 2>&1); then
    echo "$output"
    fail "$case: the consumer failed"
    return
  fi
  local expected="hello: dummy_64x48 64x48, first frame changed true, the same again changed false, piframebuffer $version"
  if [[ $output != "$expected" ]]; then
    echo "$output"
    fail "$case: the consumer printed the lines above, not: $expected"
    return
  fi
  echo "ok: $case: $output"
}

build_and_run installed
build_and_run file-repository
exit $((failures > 0))
