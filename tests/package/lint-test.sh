#!/usr/bin/env bash
# lint-test.sh SOURCE_DIR BUILD_DIR KAVRO_FLOW
# The Debian package as lintian and a reader of its files see it, without installing
# it: cpack builds the .deb from BUILD_DIR; lintian must report no error and no
# warning; the program, CHANGELOG.md and the package name one version; the packaged
# documents name only files the package holds. Exit 77: skipped (a failure under
# CI=true).
set -euo pipefail

source_dir=$1
build=$2
kavro_flow=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  [[ ${CI:-} != true ]] || fail "$* (CI=true: a failure, not a skip)"
  echo "SKIP: $*"
  exit 77
}
for prog in cpack dpkg-deb lintian; do
  command -v "$prog" >/dev/null || skip "$prog not found (scripts/packages.txt, section test)"
done

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# newest_version FILE: the version of the first "## X.Y.Z ..." heading of a changelog.
newest_version() {
  sed -n 's/^## \([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\)\( .*\)\{0,1\}$/\1/p' "$1" | head -n 1
}

echo "== versions"
program=$("$kavro_flow" --version) || fail "kavro_flow --version failed"
[[ $program =~ ^kavro_flow\ ([0-9]+\.[0-9]+\.[0-9]+)$ ]] || fail "kavro_flow --version says '$program'"
version=${BASH_REMATCH[1]}
echo "kavro_flow --version: $version"
[[ -f "$source_dir/CHANGELOG.md" ]] || fail "there is no CHANGELOG.md"
changelog=$(newest_version "$source_dir/CHANGELOG.md")
[[ -n $changelog ]] || fail "CHANGELOG.md has no '## X.Y.Z' heading"
[[ $changelog == "$version" ]] || fail "CHANGELOG.md's newest heading is $changelog, kavro_flow --version says $version"
# Every heading names a version older than the one above it: a new version goes on top.
headings=$(sed -n 's/^## \([0-9][0-9.]*\).*/\1/p' "$source_dir/CHANGELOG.md")
[[ $headings == "$(sort -r -V -u <<<"$headings")" ]] ||
  fail "CHANGELOG.md's versions are not newest first, each once: $(tr '\n' ' ' <<<"$headings")"

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/pkg/kavro-flow_*.deb)
[[ -f "${debs[0]}" ]] || fail "cpack made no kavro-flow_*.deb"
deb=${debs[0]}
echo "package: $(basename "$deb")"
package=$(dpkg-deb -f "$deb" Version)
[[ ${package%-*} == "$version" && $package == *-* ]] ||
  fail "the package's version is $package, not $version-REVISION"
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/kavro-flow
for path in usr/bin/kavro_flow usr/bin/kavro_text2flow usr/share/man/man1/kavro_flow.1.gz \
  usr/share/man/man1/kavro_text2flow.1.gz usr/share/doc/kavro-flow/README.md \
  usr/share/doc/kavro-flow/copyright usr/share/doc/kavro-flow/changelog.gz \
  usr/share/doc/kavro-flow/changelog.Debian.gz usr/share/doc/kavro-flow/examples/subscribers.txt \
  usr/share/doc/kavro-flow/examples/flows.txt; do
  [[ -f "$work/root/$path" ]] || fail "the package lacks /$path"
done
zcat "$doc/changelog.gz" >"$work/changelog"
[[ $(newest_version "$work/changelog") == "$version" ]] ||
  fail "the packaged changelog.gz's newest heading is not $version"
first=$(zcat "$doc/changelog.Debian.gz" | head -n 1)
[[ $first == "kavro-flow ($package) "* ]] || fail "changelog.Debian.gz begins '$first', not with version $package"
suggests=$(dpkg-deb -f "$deb" Suggests)
for client in mariadb-client postgresql-client sqlite3; do
  [[ ", $suggests," == *[\ \|]"$client"[\ ,]* ]] || fail "Suggests does not name $client: '$suggests'"
done

echo "== lintian"
# lintian says once that it runs as root; every other line is a finding.
lintian "$deb" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" >"$work/findings" || true
cat "$work/findings"
if grep -q '^[EW]: ' "$work/findings"; then
  fail "lintian reports $(grep -c '^E: ' "$work/findings") errors and $(grep -c '^W: ' "$work/findings") warnings"
fi

echo "== what the packaged documents tell the reader to run"
# The README and the manual pages as a reader has them; the pages without their
# roff escapes for '-'.
cp "$doc/README.md" "$work/README.md"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  zcat "$page" | sed 's/\\-/-/g' >"$work/$(basename "$page" .gz)"
done
documents=("$work/README.md" "$work"/*.1)
problems=()
for document in "${documents[@]}"; do
  name=$(basename "$document")
  # A script of the source tree (scripts/demo.sh, ...) is not in the package.
  while IFS= read -r line; do
    problems+=("$name: '$line' names the source tree's scripts/")
  done < <(grep -o '[^ `]*scripts/[^ `]*' "$document" || true)
  # Whatever it says to run with a shell must be an installed file.
  while IFS= read -r target; do
    [[ $target == /* && -f "$work/root$target" ]] || problems+=("$name: 'bash|sh $target': not a file the package installs")
  done < <(grep -oE '(^|[^[:alnum:]_/.-])(bash|sh) +[^ `|;&)]+' "$document" | sed -E 's/^.*(bash|sh) +//' || true)
  # A path of the package's own places must be one the package holds.
  while IFS= read -r path; do
    path=${path%/}
    [[ -e "$work/root$path" ]] || problems+=("$name: $path is not in the package")
  done < <(grep -oE '/usr/(bin/kavro[^ `|;&)"]*|share/(doc/kavro-flow|man)[^ `|;&)"]*)' "$document" | sed 's/[.,:]$//' | sort -u || true)
done
if [[ ${#problems[@]} -gt 0 ]]; then
  printf '%s\n' "${problems[@]}" >&2
  fail "the packaged documents name ${#problems[@]} things the package lacks"
fi
echo "package lint test passed"
