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

restart='CHN_FIELD(reg_restart, 32, TAG_REG_RESTART,  DEFAULT_TEXT("0"),                           CSV(CSV_F_RESTART, 16, copy, "register restart"))'
case_ "a CSV column without its field" config/chn_fields.def \
    'CHN_FIELD(reg_group_en, 32, TAG_REG_GROUP_EN, DEFAULT_TEXT("0"),                          CSV(CSV_F_GROUP_EN, 15, group_enable, "register group enable"))' \
    'CHN_FIELD(reg_group_en, 32, TAG_REG_GROUP_EN, DEFAULT_TEXT("0"), NO_CSV)' \
    "every CSV field needs its row"
case_ "a CSV column without a rule" config/chn_fields.def "$restart" \
    'CHN_FIELD(reg_restart, 32, TAG_REG_RESTART, DEFAULT_TEXT("0"), CSV(CSV_F_RESTART, 16, "register restart"))' \
    "requires 4 arguments"
case_ "a CSV column given twice" config/chn_fields.def "$restart" \
    'CHN_FIELD(reg_restart, 32, TAG_REG_RESTART, DEFAULT_TEXT("0"), CSV(CSV_F_RESTART, 15, copy, "register restart"))' \
    "every CSV field needs its row"
case_ "a field without a default" config/chn_fields.def "$restart" \
    'CHN_FIELD(reg_restart, 32, TAG_REG_RESTART, CSV(CSV_F_RESTART, 16, copy, "register restart"))' \
    "requires 5 arguments"
case_ "a tag without a field" config/bas_fields.def \
    'BAS_FIELD(bac_ttl,        32, TAG_BAC_TTL,        written,   "100")' '' \
    "every tag needs a field"
case_ "a field not named after its tag" config/bas_fields.def \
    'BAS_FIELD(bac_ttl,        32, TAG_BAC_TTL,        written,   "100")' \
    'BAS_FIELD(bac_time,       32, TAG_BAC_TTL,        written,   "100")' \
    "a field is named after its tag"

exit "$failed"
