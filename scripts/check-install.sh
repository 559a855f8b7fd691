#!/usr/bin/env bash
# Checks what a user or a distribution gets:
#  1. a source install: configure, build and install into a temporary prefix
#     from a temporary build folder, delete the folder, then run the installed
#     programs, which must find their modules in the prefix and answer as the
#     build tree's programs do;
#  2. the Debian package: built from build-package/ (configured for /usr), it
#     must hold exactly the installed programs, modules and documents, declare
#     its libraries and data packages but no sound server, and apt must be able
#     to install it without removing anything (simulated: nothing is installed).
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
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVALE_CONTEXT=ON -DBRISVALE_TESTS=OFF \
    -DBRISVALE_BENCH=OFF "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" "${build_arguments[@]}"
}
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# The files an install may hold, relative to its prefix: the two programs,
# every module the tree builds (brisvale-modules.txt) in the module folder, and
# the documents. Prints them sorted.
expected_files() {
  {
    echo bin/brisvale-audio
    echo bin/brisvale-context
    sed "/^$/d" "$1/brisvale-modules.txt"
    printf "share/doc/brisvale/%s\n" copyright LICENSE README.md
  } | sort
}
# Paths of an install manifest (which leaves DESTDIR out) relative to a prefix.
manifest_files() { sed "s|^$2/||" "$1/install_manifest.txt" | sort; }
same_files() {
  diff -u <(echo "$2") <(echo "$3") >"$work/files.diff" ||
    { cat "$work/files.diff"; fail "$1 does not hold exactly the programs, modules and documents (- expected, + found)"; }
}

[[ -x $reference/brisvale-context && -x $reference/brisvale-audio ]] || fail "no programs in $reference: build it first"
"$reference/brisvale-context" "$sample" >"$work/context.reference.json"
"$reference/brisvale-audio" --probe >"$work/probe.reference.json"

echo "== install into a temporary prefix"
prefix=$work/prefix
tree=$work/build
build_arguments=()
configure_and_build "$tree" -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --install "$tree" >/dev/null
same_files "the install into $prefix" "$(expected_files "$tree")" "$(manifest_files "$tree" "$prefix")"
rm -rf "$tree" "$tree.configure.log"

for program in "$prefix"/bin/*; do
  ! readelf -d "$program" | grep -qE 'RPATH|RUNPATH' || fail "$program keeps a run path into the build tree"
done
# No module lies beside the installed programs: they must come from the prefix.
"$prefix/bin/brisvale-context" "$sample" >"$work/context.json" || fail "installed brisvale-context failed on $sample"
cmp -s "$work/context.json" "$work/context.reference.json" ||
  fail "installed brisvale-context reads $sample otherwise than $reference/brisvale-context"
python3 - "$work/context.json" <<'PYTHON' || fail "installed brisvale-context did not recognise the scanned page"
import json, sys
text = json.load(open(sys.argv[1], encoding="utf-8"))["text"]
assert "operations report" in text.partition("[Page 3]")[2]
PYTHON
# The probe loads the recogniser from the prefix where it is a module; either
# way it must answer as the build tree's program does.
"$prefix/bin/brisvale-audio" --probe >"$work/probe.json" || fail "installed brisvale-audio --probe failed"
cmp -s "$work/probe.json" "$work/probe.reference.json" ||
  fail "installed brisvale-audio --probe answers $(cat "$work/probe.json"), the build tree $(cat "$work/probe.reference.json")"
echo "installed programs read the scanned PDF and answer the probe from $prefix"

echo "== Debian package"
package_tree=build-package
build_arguments=(--target package)
configure_and_build "$package_tree" -DCMAKE_INSTALL_PREFIX=/usr
version=$(cache_value "$package_tree" CMAKE_PROJECT_VERSION)
architecture=$(dpkg --print-architecture)
deb=$package_tree/brisvale_${version}_${architecture}.deb
[[ -f $deb ]] || fail "no $deb"
# The tree's own install, for its manifest; DESTDIR keeps it off the machine's /usr.
DESTDIR=$work/staging cmake --install "$package_tree" >/dev/null
expected=$(expected_files "$package_tree")
same_files "the install of $package_tree" "$expected" "$(manifest_files "$package_tree" /usr)"

dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^[-d]/ { exit 1 }' "$work/contents" || fail "$deb holds something other than files and folders"
packaged=$(awk '$1 ~ /^-/ { sub(/^\.\/usr\//, "", $6); print $6 }' "$work/contents" | sort)
same_files "$deb" "$expected" "$packaged"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == brisvale && $(field Version) == "$version" && $(field Architecture) == "$architecture" ]] ||
  fail "$deb: Package, Version or Architecture is wrong: $(dpkg-deb -f "$deb" Package Version Architecture)"
[[ -n $(field Maintainer) && $(field Description | wc -l) -gt 1 ]] || fail "$deb has no maintainer or no description"
depends=$(field Depends)
declared=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | sort -u)
depends_on() { grep -qxF "$1" <<<"$declared"; }
for data in pocketsphinx-en-us tesseract-ocr-eng libpulse0; do
  depends_on "$data" || fail "$deb does not depend on $data: $depends"
done
for server in pulseaudio pipewire pipewire-pulse; do
  ! depends_on "$server" || fail "$deb depends on the sound server $server: $depends"
done
# Every library a packaged program or module links is declared.
dpkg-deb -x "$deb" "$work/root"
needed=$(find "$work/root" -type f -name '*.so' -o -type f -path '*/bin/*' | xargs -n1 objdump -p |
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

# apt must resolve it on this machine without removing anything.
for attempt in 1 2 3 4 5; do
  if apt-get install -s "./$deb" >"$work/apt.log" 2>&1; then break; fi
  grep -q 'Could not get lock' "$work/apt.log" && ((attempt < 5)) || { cat "$work/apt.log"; fail "apt cannot install $deb"; }
  sleep 5
done
! grep -q '^Remv ' "$work/apt.log" || { grep '^Remv ' "$work/apt.log"; fail "installing $deb would remove packages"; }
grep -q '^Inst brisvale ' "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install brisvale"; }

echo "$deb: $(field Installed-Size) KiB installed"
echo "Depends: $depends"
awk '$1 ~ /^-/ { print "  " $6 }' "$work/contents"
