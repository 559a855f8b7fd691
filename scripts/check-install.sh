#!/usr/bin/env bash
# Checks what a user or a distribution gets:
#  1. a source install: configure, build and install into a temporary prefix
#     from a temporary build folder, delete the folder, then run the installed
#     programs, which must find their modules in the prefix and answer as the
#     build tree's programs do;
#  2. the Debian package: built from build-package/ (configured for /usr), it
#     must hold exactly the installed programs, modules and documents, declare
#     its libraries and data packages but no sound server, its programs must
#     answer as the build tree's do when its files are laid over /usr in a
#     private mount namespace, lintian --pedantic must find no error or
#     warning, and apt must be able to install it without removing anything,
#     also beside PipeWire's audio stack (simulated).
#     Nothing is installed into the machine.
#
#   scripts/check-install.sh [normal build tree, default build]
# The normal build tree gives the reference answers of the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
reference=${1:-build}
jobs=${BRISVALE_JOBS:-$(nproc)}
sample=context/samples/quarterly-report.pdf  # two text pages and one scanned page
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}
# configure_and_build PRESET DIR [cmake arguments]: a preset of CMakePresets.json
# (install-check or package), whose tree is DIR.
configure_and_build() {
  local preset=$1 dir=$2
  shift 2
  cmake --preset "$preset" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build --preset "$preset" -j"$jobs"
}
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# The files an install may hold, relative to its prefix: the two programs,
# every module the tree builds and the audio helper that bin/brisvale-audio
# starts (brisvale-modules.txt) in the module folder, the documents and the
# manual pages. Prints them sorted.
expected_files() {
  {
    echo bin/brisvale-audio
    echo bin/brisvale-context
    sed "/^$/d" "$1/brisvale-modules.txt"
    printf "share/doc/brisvale/%s\n" copyright LICENSE README.md
    printf "share/man/man1/%s.1.gz\n" brisvale-audio brisvale-context
  } | sort
}
# Paths of an install manifest (which leaves DESTDIR out) relative to a prefix.
manifest_files() { sed "s|^$2/||" "$1/install_manifest.txt" | sort; }
same_files() {
  diff -u <(echo "$2") <(echo "$3") >"$work/files.diff" ||
    { cat "$work/files.diff"; fail "$1 does not hold exactly the programs, modules and documents (- expected, + found)"; }
}

# What the programs in folder $1 answer (run through the command in $2...): the
# sample PDF, a PNG of its scanned page (each module of brisvale-context once)
# and the probe (which loads the recogniser where that is a module).
answers() {
  local bin=$1
  shift
  "$@" "$bin/brisvale-context" "$sample" && echo &&
    "$@" "$bin/brisvale-context" "$work/scan.png" && echo &&
    "$@" "$bin/brisvale-audio" --probe
}
# The programs in $2 answer as the build tree's do.
same_answers() {
  answers "${@:2}" >"$work/answers" || fail "the $1 programs fail on $sample, its scanned page or --probe"
  cmp -s "$work/answers" "$work/answers.reference" ||
    { diff <(cut -c1-300 "$work/answers.reference") <(cut -c1-300 "$work/answers") || true
      fail "the $1 programs answer otherwise than those of $reference"; }
  echo "the $1 programs read the sample PDF and PNG and answer the probe as $reference's do"
}

[[ -x $reference/brisvale-context && -x $reference/brisvale-audio ]] || fail "no programs in $reference: build it first"
pdftoppm -png -r 50 -f 3 -l 3 -singlefile "$sample" "$work/scan"
answers "$reference" >"$work/answers.reference" || fail "the programs of $reference fail on the samples"
grep -q '\[Page 3\]\\nSection 3: operations report' "$work/answers.reference" ||
  fail "$reference/brisvale-context did not recognise the scanned page of $sample"

echo "== install into a temporary prefix"
prefix=$work/prefix
# Beside the other trees, so that it compiles from the same cache as they do.
tree=$PWD/build-install-check
configure_and_build install-check "$tree" -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --install "$tree" >/dev/null
same_files "the install into $prefix" "$(expected_files "$tree")" "$(manifest_files "$tree" "$prefix")"
rm -rf "$tree" "$tree.configure.log"

for program in "$prefix"/bin/*; do
  ! readelf -d "$program" | grep -qE 'RPATH|RUNPATH' || fail "$program keeps a run path into the build tree"
done
# No module lies beside the installed programs: they must come from the prefix.
same_answers installed "$prefix/bin"

echo "== Debian package"
package_tree=build-package
configure_and_build package "$package_tree"
version=$(cache_value "$package_tree" CMAKE_PROJECT_VERSION)
architecture=$(dpkg --print-architecture)
deb=$package_tree/brisvale_${version}_${architecture}.deb
[[ -f $deb ]] || fail "no $deb"
# The tree's own install, for its manifest; DESTDIR keeps it off the machine's /usr.
DESTDIR=$work/staging cmake --install "$package_tree" >/dev/null
expected=$(expected_files "$package_tree")
same_files "the install of $package_tree" "$expected" "$(manifest_files "$package_tree" /usr)"

dpkg-deb -c "$deb" >"$work/contents"
awk '!($1 ~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/ && $2 == "root/root") { print; bad = 1 } END { exit bad }' \
  "$work/contents" || fail "$deb holds the entries above: only root's files and folders readable by all belong in it"
packaged=$(awk '$1 ~ /^-/ { sub(/^\.\/usr\//, "", $6); print $6 }' "$work/contents" | sort)
# The package adds its Debian changelog to the install.
same_files "$deb" "$(sort <<<"$expected"$'\n'share/doc/brisvale/changelog.gz)" "$packaged"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == brisvale && $(field Version) == "$version" && $(field Architecture) == "$architecture" ]] ||
  fail "$deb: Package, Version or Architecture is wrong: $(dpkg-deb -f "$deb" Package Version Architecture)"
[[ -n $(field Maintainer) && $(field Description | wc -l) -gt 1 ]] || fail "$deb has no maintainer or no description"
depends=$(field Depends)
declared=$(tr ',|' '\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | sort -u)
depends_on() { grep -qxF "$1" <<<"$declared"; }
for data in pocketsphinx-en-us tesseract-ocr-eng libpulse0; do
  depends_on "$data" || fail "$deb does not depend on $data: $depends"
done
for server in pulseaudio pipewire pipewire-pulse; do
  ! depends_on "$server" || fail "$deb depends on the sound server $server: $depends"
done
# Every library a packaged program or module links is declared.
dpkg-deb -x "$deb" "$work/root"
needed=$(find "$work/root" -type f \( -name '*.so' -o -path '*/bin/*' \) -exec objdump -p {} + |
  awk '$1 == "NEEDED" { print $2 }' | sort -u)
owner_of() {  # the package of a library file, under either name of a merged /usr
  local path
  for path in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr${1#/usr}"; do
    dpkg -S "$path" 2>/dev/null | sed -n '1s/:.*//p' && return
  done
}
for soname in $needed; do
  path=$(ldconfig -p | awk -v name="$soname" '$1 == name && /x86-64/ && !found { print $NF; found = 1 }')
  [[ -n $path ]] || fail "no library $soname on this machine"
  owner=$(owner_of "$path")
  [[ -n $owner ]] || fail "no package owns $path"
  depends_on "$owner" || fail "$deb links $soname of $owner but does not depend on it: $depends"
done

# The packaged programs, run as if the package were installed: in a private
# mount namespace whose /usr has the package's files laid over the machine's
# (read-only; the machine's /usr is not touched).
packaged() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private sh -c \
    'mount -t overlay overlay -o ro,lowerdir="$1/usr":/usr /usr && shift && exec "$@"' sh "$work/root" "$@"
}
if packaged true 2>/dev/null; then
  same_answers packaged /usr/bin packaged
else
  echo "SKIPPED: running the packaged programs needs a private mount namespace (unshare, overlay)"
fi
copyright=$work/root/usr/share/doc/brisvale/copyright
for phrase in "License: MIT" "The brisvale authors" "links Poppler" "GNU GPL"; do
  grep -qF "$phrase" "$copyright" || fail "the copyright file does not say \"$phrase\""
done

# Debian's own checks. Kept info tags, which --pedantic shows but which fail
# nothing: see the README (Installing).
lintian --pedantic --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian finds errors or warnings in $deb"; }
grep -v 'running with root privileges' "$work/lintian.log" | sed 's/^/lintian: /' || true

# What apt would do to install $@ (simulated), into $work/apt.log.
simulate_install() {
  local attempt
  for attempt in 1 2 3 4 5; do
    if apt-get install -s "$@" >"$work/apt.log" 2>&1; then return; fi
    if ! grep -q 'Could not get lock' "$work/apt.log" || ((attempt == 5)); then
      cat "$work/apt.log"
      fail "apt cannot install $*"
    fi
    sleep 5  # another apt or dpkg holds the lock
  done
}
# apt must resolve it on this machine without removing anything.
simulate_install "./$deb"
! grep -q '^Remv ' "$work/apt.log" || { grep '^Remv ' "$work/apt.log"; fail "installing $deb would remove packages"; }
grep -q '^Inst brisvale ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install brisvale"; }
# And beside PipeWire's audio stack (a GNOME desktop), which replaces the
# PulseAudio server: nothing but that server may go.
if apt-cache show pipewire-audio >/dev/null 2>&1; then
  simulate_install "./$deb" pipewire-audio
  grep -q '^Inst brisvale ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install brisvale with PipeWire"; }
  ! grep '^Remv ' "$work/apt.log" | grep -vqE '^Remv pulseaudio(-module-[a-z0-9-]+)? ' ||
    { grep '^Remv ' "$work/apt.log"; fail "installing $deb with pipewire-audio would remove more than PulseAudio"; }
else
  echo "SKIPPED: apt knows no pipewire-audio to install the package beside"
fi

echo "$deb: $(field Installed-Size) KiB installed"
echo "Depends: $depends"
awk '$1 ~ /^-/ { print "  " $6 }' "$work/contents"
