#!/usr/bin/env bash
# Adds one channel field to a copy of the configuration module, touching only the record, the
# tag and one row of the channel's field table, and checks that the writer writes the new field
# and the reader reads it back. Nothing in the tree is changed; the copy lives in a temporary
# directory. Exits 0 when the check holds. See docs/architecture.md ("Adding a field").
set -euo pipefail
cd "$(dirname "$0")/.."
CXX="${CXX:-c++}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/common"
cp config/*.h config/*.cpp "$work/config/"
cp common/*.h common/simplexml.cpp "$work/common/"

# add FILE AFTER_LINE NEW_LINE: inserts NEW_LINE after the one line that reads AFTER_LINE.
add() {
    local file="$work/$1" after="$2" line="$3"
    if [ "$(grep -cxF -- "$after" "$file")" != 1 ]; then
        echo "check-one-field: the line '$after' is not in $1 exactly once" >&2
        exit 1
    fi
    AFTER="$after" LINE="$line" awk '{ print } $0 == ENVIRON["AFTER"] { print ENVIRON["LINE"] }' \
        "$file" >"$file.new"
    mv "$file.new" "$file"
}

# 1. The record member.
add config/bas_xml.h '    char persistent[32];' '    char reg_scale[32];'
# 2. Its tag: the index and the name in the tag table.
add config/bas_xml.h '    TAG_PERSISTENT = 60,' '    TAG_REG_SCALE = 61,'
add config/bas_xml.cpp '    {TAG_PERSISTENT, "persistent"},' '    {TAG_REG_SCALE, "reg_scale"},'
# 3. Its row in the channel's field table.
add config/bas_xml.h '    BAS_FIELD_ROW(chn_cfg, persistent, TAG_PERSISTENT, written),' \
    '    BAS_FIELD_ROW(chn_cfg, reg_scale, TAG_REG_SCALE, written),'

cat >"$work/check.cpp" <<'EOF'
// Writes a configuration whose first channel holds the new field, reads it back.
#include "config/bas_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    bas_cfg* cfg = static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg)));
    if (make_default_bas_cfg(cfg) != 0)
        return 1;
    copy_cut_to_fit(cfg->units->channels->reg_scale, "x7<");
    if (write_xml_cfg(cfg, argv[1]) != 0)
        return 1;
    del_bas_cfg(cfg);

    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string want = "<persistent>0</persistent>\r\n\t\t\t\t<reg_scale>x7&lt;</reg_scale>\r\n";
    if (text.str().find(want) == std::string::npos) {
        std::fprintf(stderr, "the written document lacks the new field:\n%s", text.str().c_str());
        return 1;
    }

    bas_cfg* back = static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg)));
    if (read_xml_cfg(back, argv[1]) != 0)
        return 1;
    const bool same = std::strcmp(back->units->channels->reg_scale, "x7<") == 0;
    if (!same)
        std::fprintf(stderr, "read back: \"%s\"\n", back->units->channels->reg_scale);
    del_bas_cfg(back);
    return same ? 0 : 1;
}
EOF

"$CXX" -std=c++20 -O0 -I"$work" -o "$work/check" "$work/check.cpp" "$work"/config/*.cpp \
    "$work/common/simplexml.cpp"
"$work/check" "$work/cfg.xml"
echo "check-one-field: the new channel field is written and read back"
