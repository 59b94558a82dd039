#!/usr/bin/env bash
# The Maven recipe of docs/maven.md, word for word, against the artifact that scripts/package.sh
# wrote: its packages, its project's maven-settings.xml, its pom.xml and Hello.java, and its two commands
# (build, then run), all taken from the page's blocks, so that the page cannot drift from what
# works. The program opens dummy_64x48, pushes a frame twice and prints what happened and the
# library's version, which must be the artifact's.
#
#   tests/consumer/run.sh [LAYOUT [INSTALLED]]
#
# LAYOUT is the Maven repository folder package.sh writes (build-package/maven), INSTALLED the
# local repository that package.sh --install put it into (~/.m2/repository; test.sh has it
# install into build-package/m2). The cases: the installed artifact (the page's step 2); the
# layout named in the pom (its step 6); and a copy of the layout with one .sha1 that does not
# match, which the page's checksum policy must refuse. Each case has a home of its own (the
# JVM's user.home, where Maven looks for ~/.m2), so nothing of the user's ~/.m2 takes part, and
# its Maven output must hold no checksum warning.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
page=$PWD/docs/maven.md
layout=$(cd "${1:-build-package/maven}" && pwd)
installed=${2:-$HOME/.m2/repository}
artifact=$layout/org/zarvo/pi/piframebuffer

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# INFO: the lines of the page's fenced block whose info string is INFO ("xml pom.xml").
block() {
  local text
  text=$(awk -v fence='```'"$1" '$0 == fence { inside = 1; next } inside && /^```/ { exit } inside { print }' "$page")
  [[ -n $text ]] || { echo "FAILED: $page has no block \`\`\`$1" >&2; exit 1; }
  printf '%s\n' "$text"
}

settings=$(block "xml maven-settings.xml")
pom=$(block "xml pom.xml")
hello=$(block "java src/main/java/org/example/hello/Hello.java")
repositories=$(block "xml pom.xml repositories")
commands=$(block "sh build-and-run")
install=$(block "sh install")

# The page's packages, by the install script (which installs as root and names them otherwise).
read -ra packages < <(sed -n 's/^sudo apt-get install --no-install-recommends //p' <<<"$install")
[[ ${#packages[@]} -gt 0 ]] || { echo "FAILED: no apt-get line in $page's install block"; exit 1; }
scripts/install-deps.sh --only "${packages[@]}" >&2

version=$(sed -n 's:.*<release>\(.*\)</release>.*:\1:p' "$artifact/maven-metadata.xml")
[[ -n $version ]] || { echo "FAILED: no release in $artifact/maven-metadata.xml"; exit 1; }
grep -q "<version>$version</version>" <<<"$pom" ||
  { echo "FAILED: $page's pom.xml does not name version $version, the artifact's: bring the page up to date"; exit 1; }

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

# CASE: the page's project in a folder of its own, built and run by the page's commands.
build_and_run() {
  local case=$1 home=$work/$1/home project=$work/$1/project log=$work/$1/maven.log output
  mkdir -p "$home/.m2/repository" "$project/src/main/java/org/example/hello"
  printf '%s\n' "$settings" >"$project/maven-settings.xml"
  # The account's own settings, which the project's -s file must leave unread and unchanged.
  printf '%s\n' "<settings><offline>true</offline><localRepository>$work/$1/not-this-one</localRepository></settings>" \
    >"$home/.m2/settings.xml"
  cp "$home/.m2/settings.xml" "$work/$1/account-settings.xml"
  printf '%s\n' "$pom" >"$project/pom.xml"
  printf '%s\n' "$hello" >"$project/src/main/java/org/example/hello/Hello.java"
  case $case in
    installed)
      [[ -d $installed/org/zarvo/pi/piframebuffer/$version ]] ||
        { fail "$case: nothing installed in $installed (scripts/package.sh --install)"; return; }
      # Maven would take a jar without its pom with a mere warning.
      diff -r "$artifact/$version" "$installed/org/zarvo/pi/piframebuffer/$version" >/dev/null ||
        { fail "$case: $installed holds another $version than $layout"; return; }
      cp -R "$installed/org" "$home/.m2/repository/"
      ;;
    file-repository | tampered)
      local folder=$layout
      if [[ $case == tampered ]]; then
        folder=$work/tampered-layout
        cp -R "$layout" "$folder"
        echo 0000000000000000000000000000000000000000 \
          >"$folder/org/zarvo/pi/piframebuffer/$version/piframebuffer-$version.jar.sha1"
      fi
      # The page's repositories block with the checkout's path, inside <project>.
      local named
      named=$(sed "s|file:///PATH/TO/CHECKOUT/build-package/maven|file://$folder|" <<<"$repositories")
      awk -v add="$named" '/^<\/project>$/ { print add } { print }' "$project/pom.xml" >"$project/pom.xml.new"
      mv "$project/pom.xml.new" "$project/pom.xml"
      ;;
  esac
  # Maven's JVM takes user.home from the password file, not from HOME: both name the case's home.
  local status=0
  output=$(cd "$project" && HOME=$home MAVEN_OPTS="-Duser.home=$home" bash -e -c "$commands" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g') || status=$?  # Debian's Maven 3.8 writes colour codes even in batch mode
  printf '%s\n' "$output" >"$log"
  if [[ $case == tampered ]]; then
    if [[ $status -eq 0 ]] || ! grep -q 'Checksum validation failed' "$log"; then
      tail -n 30 "$log"
      fail "$case: a jar whose .sha1 does not match was not refused (exit $status; the lines above end its log)"
      return
    fi
    echo "ok: $case: Maven refused the jar whose .sha1 does not match"
    return
  fi
  if [[ $status -ne 0 ]]; then
    tail -n 30 "$log"
    fail "$case: the page's build and run failed (exit $status; the lines above end its log)"
    return
  fi
  if [[ -e $work/$1/not-this-one ]] || ! cmp -s "$home/.m2/settings.xml" "$work/$1/account-settings.xml"; then
    fail "$case: the build read or changed the account's ~/.m2/settings.xml: the page's -s file is to be read in its place"
    return
  fi
  if grep -q -i -E 'checksum|could not validate integrity' "$log"; then
    grep -i -E -m 5 'checksum|could not validate integrity' "$log"
    fail "$case: Maven warned of checksums (the lines above), which the page's settings.xml silences"
    return
  fi
  local expected="hello: dummy_64x48 64x48, first frame changed true, the same again changed false, piframebuffer $version"
  if [[ $(tail -n 1 "$log") != "$expected" ]]; then
    tail -n 30 "$log"
    fail "$case: the program's last line above is not: $expected"
    return
  fi
  echo "ok: $case: $expected"
}

build_and_run installed
build_and_run file-repository
build_and_run tampered
exit $((failures > 0))
