#!/usr/bin/env bash
# Leaving out a part of a field or column list must not compile. Each case below changes one
# line of a copy of the headers (in a temporary directory; the tree is not touched) and checks
# that a unit including them is refused with the named message; the unchanged copy must
# compile. Exits 0 when every case holds. Run by CTest as FieldLists.LeavingOutAPartDoesNotCompile.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX="${CXX:-c++}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# compiles DIR: a unit that includes the headers of the converter and the configuration.
compiles() {
    printf '#include "tabulon/convert_csv.h"\n#include "config/bas_xml.h"\n' >"$1/unit.cpp"
    "$CXX" -std=c++20 -fsyntax-only -I"$1" "$1/unit.cpp" 2>"$1.err"
}

fresh() {
    rm -rf "$work/src"
    mkdir -p "$work/src"
    cp -r common config tabulon "$work/src/"
}

fresh
if ! compiles "$work/src"; then
    head -20 "$work/src.err" >&2
    echo "check-field-lists: the unchanged headers do not compile" >&2
    exit 1
fi

failed=0
# case NAME FILE LINE REPLACEMENT MESSAGE: the one line of FILE that reads LINE (leading blanks
# aside) becomes REPLACEMENT (nothing: the line goes); the build must fail with MESSAGE.
case_() {
    local name="$1" file="$2" line="$3" replacement="$4" message="$5"
    fresh
    local path="$work/src/$file"
    if [ "$(sed 's/^ *//' "$path" | grep -cxF -- "$line")" != 1 ]; then
        echo "check-field-lists: $name: the line '$line' is not in $file exactly once" >&2
        failed=1
        return
    fi
    LINE="$line" NEW="$replacement" awk '
        { t = $0; sub(/^ */, "", t) }
        t == ENVIRON["LINE"] { if (ENVIRON["NEW"] != "") print ENVIRON["NEW"]; next }
        { print }' "$path" >"$path.new"
    mv "$path.new" "$path"
    if compiles "$work/src"; then
        echo "check-field-lists: $name: compiles, but must not" >&2
        failed=1
    elif ! grep -qF -- "$message" "$work/src.err"; then
        echo "check-field-lists: $name: refused, but not with '$message':" >&2
        head -20 "$work/src.err" >&2
        failed=1
    else
        echo "ok: $name"
    fi
}

case_ "a CSV field without its row" tabulon/convert_csv.h \
    'CSV_TEXT_FIELD("register restart", copy, reg_restart),' '' \
    "every CSV field needs its row"
case_ "a copied CSV field without a record member" tabulon/convert_csv.h \
    'CSV_TEXT_FIELD("register restart", copy, reg_restart),' \
    'CSV_READ_FIELD("register restart", copy),' \
    "every CSV field needs its row"

exit "$failed"
