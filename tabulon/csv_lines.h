// The CSV map's line reader and field splitter: a map read line by line into rows of at most
// CSV_FIELD_COUNT fields, each kept as the reader copies it and as its whole text.
//
// Ownership: a CsvRow's views point into its reader's buffer and live until the next line.
// Concurrency: one reader per thread; csv_split_row is a pure function.
#pragma once

#include "tabulon/csv_rules.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

// Limits of the reader. A longer line keeps its first CSV_LINE_MAX characters and the rest up to
// its line feed is dropped; a longer field keeps its first CSV_FIELD_MAX characters, and a field
// bound for a 32-byte record field its first 31. The name field is shortened (serial number or
// meter suffix removed) from its whole text before it is cut.
constexpr int CSV_LINE_MAX = 1023;
constexpr int CSV_FIELD_MAX = 63;

// One line of a map, split into its fields.
struct CsvRow {
    long line = 0;         // line number in the file, from 1
    std::string_view text; // the line as kept: at most CSV_LINE_MAX characters, up to a NUL byte
    size_t length = 0;     // characters of the whole line before its line feed
    bool cut = false;      // the line was longer than CSV_LINE_MAX and more than separators went
    bool nul = false;      // a NUL byte ended the line's text; what followed it is not read
    int count = 0;         // fields; 0 for a line that the reader skips
    bool more = false;     // fields after the seventeenth were there and are ignored
    // Each field cut to CSV_FIELD_MAX characters and terminated, as the reader copies it.
    std::array<std::array<char, CSV_FIELD_MAX + 1>, CSV_FIELD_COUNT> field{};
    // The whole text of each field (trailing spaces dropped but for field 0), within `text`.
    std::array<std::string_view, CSV_FIELD_COUNT> whole{};

    const char* operator[](int i) const { return field[static_cast<size_t>(i)].data(); }
    bool has(int i) const { return i < count; }
};

// Splits `line` into `row`'s fields: the runs of characters that are none of comma, double
// quote, carriage return and line feed; runs of separators make no empty fields; trailing spaces
// are cut from every field but the first. Sets count, more, field and whole.
void csv_split_row(std::string_view line, CsvRow& row);

// Reads a map from an open file line by line. A line ends at a line feed; a longer one than
// CSV_LINE_MAX keeps its first CSV_LINE_MAX characters and a NUL byte ends its text.
class CsvLineReader {
public:
    explicit CsvLineReader(FILE* f) : f_(f) {}
    CsvLineReader(const CsvLineReader&) = delete;
    CsvLineReader& operator=(const CsvLineReader&) = delete;

    // Reads the next line into `row` and splits it; `row.text` lives until the next call. False
    // at the end of the file (a read error counts as the end).
    bool next(CsvRow& row);

private:
    FILE* f_;
    long line_ = 0;
    std::array<char, CSV_LINE_MAX + 1> buf_{};
};
