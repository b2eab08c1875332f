#!/bin/sh
# Checks the interface that a built libkivo.so.1 exports against the list
# kept by hand in lib/kivo.symbols: the same defined dynamic symbols, no more
# and no fewer, each versioned KIVO_1, and the SONAME libkivo.so.1. The list
# is never made from a build: an exported symbol that appears or goes away is
# a change of the interface, and fails here until the list is changed on
# purpose (and debian/libkivo1.symbols with it).
#
# usage: tests/lib/check_symbols.sh LIBRARY [SYMBOLS-LIST]
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: check_symbols.sh LIBRARY [SYMBOLS-LIST]" >&2; exit 2; }
lib=$1
list=${2:-$(dirname "$0")/../../lib/kivo.symbols}
soname=libkivo.so.1
version=KIVO_1

[ -f "$lib" ] || { echo "check_symbols: no such file: $lib" >&2; exit 2; }
[ -r "$list" ] || { echo "check_symbols: no such file: $list" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

found=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
if [ "$found" != "$soname" ]; then
    echo "check_symbols: SONAME is '$found', not $soname"
    fails=$((fails + 1))
fi

# The defined dynamic symbols, without the version that nm appends
# ("kivo_init@@KIVO_1"), and without the version's own absolute symbol.
nm -D --defined-only "$lib" |
    awk -v v="$version" '!($2 == "A" && $3 == v) { sub(/@.*/, "", $3); print $3 }' |
    LC_ALL=C sort >"$work/exported"
LC_ALL=C sort "$list" >"$work/listed"
if ! cmp -s "$work/listed" "$list"; then
    echo "check_symbols: $list is not sorted"
    fails=$((fails + 1))
fi
if ! diff -u "$work/listed" "$work/exported" >"$work/diff"; then
    echo "check_symbols: the exported symbols differ from $list (+ exported only, - listed only):"
    tail -n +3 "$work/diff" | grep '^[-+]'
    fails=$((fails + 1))
fi

# objdump -T shows a symbol's version in the column before its name, and a
# size there when the library has no versions.
objdump -T "$lib" |
    awk -v v="$version" '/^[0-9a-f]+ / && $0 !~ /\*UND\*/ && $(NF-1) != v { print $NF " (" $(NF-1) ")" }' \
    >"$work/unversioned"
if [ -s "$work/unversioned" ]; then
    echo "check_symbols: exported without the version $version:"
    cat "$work/unversioned"
    fails=$((fails + 1))
fi

if [ "$fails" -ne 0 ]; then
    echo "check_symbols: $lib: $fails check(s) failed" >&2
    exit 1
fi
echo "check_symbols: $lib exports the $(wc -l <"$list") symbols of $list, versioned $version"
