// The map checker's reports: a finding as a line of text, the findings of several maps as one
// JSON document (whole, or piece by piece as they come), the texts of values as messages show
// them, and the tables of accepted names as Markdown for the map's documentation page.
#include "tabulon/map_report.h"

#include "config/bas_chk.h"
#include "tabulon/csv_rules.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string number_text(long long n) {
    return std::to_string(n);
}

// Valid UTF-8 as it is, every other byte and the control characters as \xNN; with
// `escape_quotes` a quote and a backslash get a backslash too.
std::string printable(std::string_view text, bool escape_quotes) {
    std::string out;
    out.reserve(text.size());
    // The longest output is four characters and the terminating null, so `buf` has room to spare.
    auto hex = [&](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Off for JSON, where `json_string` does this escaping; doing it here too would double
        // every backslash.
        if (escape_quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                hex(c);
            else
                out += static_cast<char>(c);
            ++i;
        } else {
            // A UTF-8 sequence is kept whole when it is well formed (no overlong forms,
            // no surrogates, nothing above U+10FFFF); any other byte is shown as \xNN.
            size_t len = c >= 0xF0 && c <= 0xF4   ? 4
                         : c >= 0xE0              ? 3
                         : c >= 0xC2 && c <= 0xDF ? 2
                                                  : 0;
            // Bytes from 0xF5 up fail the first test above but pass `c >= 0xE0`, so they arrive
            // here with length 3 and have to be reset to 0.
            if (c >= 0xF5)
                len = 0;
            // A sequence cut short by the end of the text fails here, before the loop reads past
            // it.
            bool ok = len > 0 && i + len <= text.size();
            for (size_t k = 1; ok && k < len; ++k)
                ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            // The second byte settles what the lead byte leaves open: E0 80 is overlong, ED A0
            // would start the surrogate U+D800, F0 80 is overlong, and F4 90 would start U+110000.
            // Two-byte forms need no such test, since lead bytes C0 and C1 already got length 0.
            if (ok && len >= 3) {
                const auto c1 = static_cast<unsigned char>(text[i + 1]);
                if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) ||
                    (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
                    ok = false;
            }
            if (ok) {
                out.append(text.substr(i, len));
                i += len;
            } else {
                // Only the lead byte is consumed, so the scan resumes at the very next byte and a
                // good character after a broken sequence survives: E2 82 41 gives `\xE2\x82A`.
                hex(c);
                ++i;
            }
        }
    }
    return out;
}

// Appends `s` to `out` as a quoted JSON string. Bytes from 0x80 up are copied unchanged, so the
// output is valid UTF-8 only if `s` is.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would be
    // negative and fall into the `c < 0x20` branch.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

} // namespace

const char* check_level_name(CheckLevel level) {
    switch (level) {
    case CHECK_ERROR:
        return "error";
    case CHECK_WARNING:
        return "warning";
    default:
        return "note";
    }
}

std::string check_format_text(std::string_view file, const CheckFinding& f) {
    std::string out = check_display(file);
    if (f.line > 0) {
        out += ':' + number_text(f.line);
        if (f.field >= 0)
            out += ':' + number_text(f.field);
    }
    out += ": ";
    out += check_level_name(f.level);
    out += ": ";
    out += f.message;
    return out;
}

std::string CheckJsonStream::finding(std::string_view file, const CheckFinding& f) {
    // The separator goes before each object rather than after it, so a piece can be written out
    // without knowing whether another follows.
    std::string out = first_ ? "[\n  {" : ",\n  {";
    first_ = false;
    out += "\"file\": ";
    // `printable` runs first, so a stray byte FF becomes the four characters `\xFF`, which
    // `json_string` then writes as `\\xFF`. A tab in a name or value likewise ends up as `\\x09`,
    // not as `\t`.
    json_string(out, printable(file, false));
    out += ", \"line\": " + (f.line > 0 ? number_text(f.line) : std::string("null"));
    out += ", \"field\": " + (f.field >= 0 ? number_text(f.field) : std::string("null"));
    out += ", \"level\": ";
    json_string(out, check_level_name(f.level));
    out += ", \"code\": ";
    json_string(out, f.code);
    out += ", \"message\": ";
    // The message skips `printable`, so it has to be UTF-8 already.
    json_string(out, f.message);
    out += ", \"values\": {";
    bool first_value = true;
    for (const auto& [name, value] : f.values) {
        out += first_value ? "" : ", ";
        first_value = false;
        json_string(out, name);
        out += ": ";
        json_string(out, printable(value, false));
    }
    out += "}}";
    return out;
}

std::string CheckJsonStream::close() const {
    // With no finding the opening bracket was never written, so both brackets come from here.
    // `first_` is not reset: a second document needs a new stream.
    return first_ ? "[]\n" : "\n]\n";
}

std::string check_format_json(const std::vector<std::pair<std::string, CheckResult>>& maps) {
    CheckJsonStream json;
    std::string out;
    // Maps without findings leave no trace in the document; the counts and the `unreadable` flag
    // are not written either.
    for (const auto& [file, result] : maps)
        for (const CheckFinding& f : result.findings)
            out += json.finding(file, f);
    return out + json.close();
}

std::string check_display(std::string_view text) {
    return printable(text, true);
}

std::string check_name_tables_markdown() {
    std::string out = "Data types (field 5), matched exactly:\n\n"
                      "| field 5 | `reg_size` | `reg_endian` | `reg_format` |\n"
                      "| --- | --- | --- | --- |\n";
    // The table ends at the entry whose description is null.
    for (const ModbusTypeEntry* t = modbus_type; t->description != nullptr; ++t)
        out += std::string("| `") + t->description + "` | " + t->reg_size + " | " + t->reg_endian +
               " | " + t->reg_format + " |\n";
    // The enumerations in columns of number and name, down and then across.
    auto table = [&out](const char* title, const chk_entry* entries, size_t columns) {
        std::vector<const chk_entry*> members;
        // The first entry is skipped without being looked at, and a null text ends the list, so
        // `entries` must have at least one entry before its terminator.
        for (const chk_entry* e = entries + 1; e->text != nullptr; ++e)
            members.push_back(e);
        // Rounds up, so the last column may be short: 7 members in 3 columns make (7 + 2) / 3 = 3
        // rows.
        const size_t rows = (members.size() + columns - 1) / columns;
        out += std::string("\n") + title + "\n\n|";
        for (size_t c = 0; c < columns; ++c)
            out += " # | name |";
        out += "\n|";
        for (size_t c = 0; c < columns; ++c)
            out += " ---: | --- |";
        out += "\n";
        for (size_t r = 0; r < rows; ++r) {
            out += "|";
            for (size_t c = 0; c < columns; ++c) {
                // Members run down a column first. With 7 members in 3 rows, row 0 shows members
                // 0, 3 and 6; in row 1 the third column asks for 2 * 3 + 1 = 7, which is past the
                // end and becomes an empty pair of cells, keeping the row as wide as the header.
                const size_t i = c * rows + r;
                if (i < members.size())
                    out += " " + number_text(members[i]->value) + " | `" + members[i]->text + "` |";
                else
                    out += " | |";
            }
            out += "\n";
        }
    };
    table("BACnet object types (field 6):", chk_bac_type, 2);
    table("BACnet engineering units (field 8):", chk_bac_units, 3);
    return out;
}
