// The map checker's reports: findings as lines of text for editors and CI logs, as one JSON
// document, the texts of values as messages show them, and the tables of accepted names as
// Markdown.
//
// Ownership: every result is a string of the caller's.
// Concurrency: pure functions (a CheckJsonStream belongs to one writer).
#pragma once

#include "tabulon/map_check.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Name of a level as printed: "note", "warning", "error".
const char* check_level_name(CheckLevel level);

// One finding as a line for editors and CI logs, without the line feed:
//   "map.csv:12:4: error: message", "map.csv:12: warning: ..." (the line as a whole),
//   "map.csv: note: ..." (the map as a whole).
std::string check_format_text(std::string_view file, const CheckFinding& finding);

// The findings of several maps as one JSON document: a list of objects with file, line, field,
// level, code, message and values (line and field null where they do not apply).
std::string check_format_json(const std::vector<std::pair<std::string, CheckResult>>& maps);

// The same document written piece by piece as the findings come: the list opens with the first
// piece and `close` ends it (an empty list when no finding came).
class CheckJsonStream {
public:
    // The next piece of the document: the finding as one object of the list.
    std::string finding(std::string_view file, const CheckFinding& finding);
    // The end of the document.
    std::string close() const;

private:
    bool first_ = true;
};

// A text as it is shown inside quotes in a message: printable characters as they are, a quote
// and a backslash escaped, control characters and bytes that are not UTF-8 as \xNN.
std::string check_display(std::string_view text);

// The tables of accepted names as Markdown, for the map's documentation page.
std::string check_name_tables_markdown();
