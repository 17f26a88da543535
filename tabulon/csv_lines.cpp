// The map's line reader and field splitter.
#include "tabulon/csv_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool is_separator(char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
}

} // namespace

void csv_split_row(std::string_view line, CsvRow& row) {
    row.count = 0;
    row.more = false;
    size_t i = 0;
    while (i < line.size() && row.count < CSV_FIELD_COUNT) {
        while (i < line.size() && is_separator(line[i]))
            ++i;
        if (i == line.size())
            break;
        size_t start = i;
        while (i < line.size() && !is_separator(line[i]))
            ++i;
        // Cut to the field buffer first, then drop the trailing spaces of what is kept (all
        // fields but the first); a field of spaces only stays as an empty field in its place.
        auto trimmed = [&](size_t len) {
            if (row.count > 0)
                while (len > 0 && line[start + len - 1] == ' ')
                    --len;
            return len;
        };
        row.whole[static_cast<size_t>(row.count)] = line.substr(start, trimmed(i - start));
        size_t len = trimmed(std::min(i - start, static_cast<size_t>(CSV_FIELD_MAX)));
        auto& dst = row.field[static_cast<size_t>(row.count)];
        std::memcpy(dst.data(), line.data() + start, len);
        dst[len] = '\0';
        ++row.count;
    }
    while (i < line.size() && is_separator(line[i]))
        ++i;
    row.more = i < line.size();
}

// At most CSV_LINE_MAX characters are kept; the rest of a longer line up to its line feed is
// dropped. A NUL byte ends the line's text as it would end a C string.
bool CsvLineReader::next(CsvRow& row) {
    size_t len = 0;
    size_t length = 0;
    bool nul = false;
    bool cut = false;
    int c = getc_unlocked(f_);
    if (c == EOF)
        return false;
    for (; c != EOF; c = getc_unlocked(f_)) {
        if (c == '\n')
            break;
        ++length;
        if (c == '\0')
            nul = true;
        if (nul)
            continue;
        if (len < CSV_LINE_MAX)
            buf_[len++] = static_cast<char>(c);
        else if (!is_separator(static_cast<char>(c)))
            cut = true;
    }
    buf_[len] = '\0';
    row.line = ++line_;
    row.text = std::string_view(buf_.data(), len);
    row.length = length;
    row.cut = cut;
    row.nul = nul;
    csv_split_row(row.text, row);
    return true;
}
