// The map checker's checks: each line of a map through the converter's own line reader, splitter
// and rules, the findings of a line handed on as soon as the line is checked, the map-wide ones
// (duplicates, the summary) at its end.
#include "tabulon/map_check.h"

#include "common/resource.h"
#include "common/text_field.h"
#include "config/bas_chk.h"
#include "tabulon/convert_csv.h"
#include "tabulon/map_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// ---- Accepted names ----------------------------------------------------------------------

struct NameSet {
    std::vector<const char*> list;
    std::unordered_set<std::string_view> set;
    void add(const char* name) {
        list.push_back(name);
        set.insert(name);
    }
    bool has(std::string_view name) const { return set.count(name) != 0; }
};

NameSet from_check_table(const chk_entry* table) {
    NameSet s;
    for (const chk_entry* e = table + 1; e->text != nullptr; ++e)
        s.add(e->text);
    return s;
}

const NameSet& data_types() {
    static const NameSet s = [] {
        NameSet n;
        for (const ModbusTypeEntry* t = modbus_type; t->description != nullptr; ++t)
            n.add(t->description);
        return n;
    }();
    return s;
}

const NameSet& object_types() {
    static const NameSet s = from_check_table(chk_bac_type);
    return s;
}

const NameSet& unit_names() {
    static const NameSet s = from_check_table(chk_bac_units);
    return s;
}

// ---- Small text helpers ------------------------------------------------------------------

bool has_digit(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f;
}

std::string quoted(std::string_view s) {
    return '"' + check_display(s) + '"';
}

std::string number_text(long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// A field of the line as a standard CSV reader (RFC 4180) sees it: comma separated, a field in
// double quotes may hold commas and doubled quotes.
struct StdField {
    size_t begin; // offset of the field's text in the line (after an opening quote)
    size_t end;   // offset after its text (before a closing quote)
    bool quoted;
    bool separators;  // the quoted text holds a comma or a doubled quote
    std::string text; // the value, quotes resolved
};

std::vector<StdField> standard_split(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::vector<StdField> fields;
    size_t i = 0;
    for (;;) {
        StdField f{i, i, false, false, {}};
        if (i < line.size() && line[i] == '"') {
            f.quoted = true;
            f.begin = ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        f.text += '"';
                        f.separators = true;
                        i += 2;
                        continue;
                    }
                    break;
                }
                if (line[i] == ',')
                    f.separators = true;
                f.text += line[i++];
            }
            f.end = i;
            if (i < line.size())
                ++i; // the closing quote; what follows up to the comma is kept as it stands
            while (i < line.size() && line[i] != ',')
                f.text += line[i++];
        } else {
            while (i < line.size() && line[i] != ',')
                ++i;
            f.end = i;
            f.text.assign(line.substr(f.begin, i - f.begin));
        }
        fields.push_back(std::move(f));
        if (i >= line.size())
            break;
        ++i; // the comma
    }
    return fields;
}

// Edit distance from a text to a name, by the two-row method. Authors shorten names ("Float HI/LO"
// for "Floating Point HI/LO"), so a character of the name that the text leaves out costs least; a
// wrong letter is a typing slip ("CELSIUS" for "CELCIUS"), while a wrong digit names another
// thing ("Bit32" is not "Bit16").
constexpr size_t COST_LEFT_OUT = 1;
constexpr size_t COST_EXTRA = 3;
constexpr size_t COST_LETTER = 2;
constexpr size_t COST_DIGIT = 4;

size_t substitution(char a, char b) {
    if (a == b)
        return 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return digit(a) || digit(b) ? COST_DIGIT : COST_LETTER;
}

// The distance, or any number not below `limit` as soon as it is clear that the distance cannot
// be below it (no row of the table gets smaller than the one before). `prev` and `cur` are the
// two rows, reused from call to call.
size_t edit_distance(const std::string& text, const std::string& name, size_t limit,
                     std::vector<size_t>& prev, std::vector<size_t>& cur) {
    prev.resize(name.size() + 1);
    cur.resize(name.size() + 1);
    for (size_t j = 0; j <= name.size(); ++j)
        prev[j] = j * COST_LEFT_OUT;
    for (size_t i = 1; i <= text.size(); ++i) {
        cur[0] = i * COST_EXTRA;
        size_t row_min = cur[0];
        for (size_t j = 1; j <= name.size(); ++j) {
            cur[j] = std::min({prev[j] + COST_EXTRA, cur[j - 1] + COST_LEFT_OUT,
                               prev[j - 1] + substitution(text[i - 1], name[j - 1])});
            row_min = std::min(row_min, cur[j]);
        }
        if (row_min >= limit)
            return limit;
        std::swap(prev, cur);
    }
    return prev[name.size()];
}

std::string folded(std::string_view s) {
    std::string f(s);
    for (char& c : f) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c == ' ' || c == '-')
            c = '_';
    }
    return f;
}

// ---- The check of one map ----------------------------------------------------------------

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// A row of fewer fields than this that holds so many semicolons or tabs was written with
// another separator.
constexpr int OTHER_SEPARATOR_MIN = 4;

struct UnitInfo {
    size_t index;        // in the order in which the map first names the units
    bool tcp;            // created by a row with a '/': a Modbus/TCP unit
    std::string address; // as the row that created the unit wrote it
};

class MapChecker {
public:
    MapChecker(CheckResult& result, bool want_channels, const CheckSink& sink)
        : result_(result), want_channels_(want_channels), sink_(sink), chn_(new chn_cfg) {}

    void line(const CsvRow& row);
    void finish();
    // Sizes the duplicate tables for a map of `bytes` bytes (a row is some 40 bytes at the
    // least), so that they do not grow step by step while it is read.
    void expect_bytes(long long bytes) {
        const auto rows = static_cast<std::size_t>(std::min(bytes / 40, 1LL << 20));
        channel_keys_.reserve(rows);
        instances_.reserve(rows);
    }

private:
    void add(long line, int field, CheckLevel level, const char* code, std::string message,
             std::vector<std::pair<const char*, std::string>> values = {}) {
        pending_.push_back({line, field, level, code, std::move(message), std::move(values)});
    }
    void flush_line();
    template <class Before> void publish(Before before);

    void check_quoting(const CsvRow& row);
    void check_separator(const CsvRow& row);
    void check_fields(const CsvRow& row, bool bit);
    void check_cuts(const CsvRow& row, bool bit);
    void check_name(const CsvRow& row, const NameSet& names, int field, const char* what,
                    const char* code);
    const char* closest(const NameSet& names, std::string_view value);
    void track(const CsvRow& row, bool adds_channel);

    CheckResult& result_;
    bool want_channels_;
    const CheckSink& sink_;
    std::unique_ptr<chn_cfg> chn_;
    std::vector<CheckFinding> pending_;

    // Units, channel keys and instances only grow while a map is read and go all at once with
    // the checker: their nodes come from one arena, a bump of a pointer each, freed together.
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::unordered_map<std::string, UnitInfo> units_{&arena_};
    std::pmr::unordered_map<std::string, long> channel_keys_{&arena_};
    std::pmr::unordered_map<long, long> instances_{&arena_};
    // The closest entry of each unknown name met so far: a map that misspells a name usually
    // does so on many rows.
    std::unordered_map<const NameSet*, std::unordered_map<std::string, const char*>> closest_;
    long lines_ = 0;
    long rows_ = 0;
    long empty_lines_ = 0;
    long short_rows_ = 0;
    long channels_ = 0;
    long stop_line_ = 0;
    bool separator_reported_ = false;
};

// Counts a finding and hands it to the sink, or keeps it in the result when there is none.
void deliver(CheckResult& result, const CheckSink& sink, CheckFinding&& f) {
    if (f.level == CHECK_ERROR)
        ++result.errors;
    else if (f.level == CHECK_WARNING)
        ++result.warnings;
    if (sink)
        sink(f);
    else
        result.findings.push_back(std::move(f));
}

// Delivers the pending findings in the order `before` gives (stable).
template <class Before> void MapChecker::publish(Before before) {
    std::stable_sort(pending_.begin(), pending_.end(), before);
    for (CheckFinding& f : pending_)
        deliver(result_, sink_, std::move(f));
    pending_.clear();
}

void MapChecker::flush_line() {
    if (pending_.empty())
        return;
    publish([](const CheckFinding& a, const CheckFinding& b) { return a.field < b.field; });
}

void MapChecker::line(const CsvRow& row) {
    ++lines_;
    const long n = row.line;
    if (n == 1 && row.text.substr(0, UTF8_BOM.size()) == UTF8_BOM)
        add(n, 0, CHECK_NOTE, "byte-order-mark",
            "the map starts with a UTF-8 byte-order mark; tabulon keeps it in field 0, which "
            "is not used");

    // A line of binary data: one finding for the line, and the finer checks of its content are
    // left out. A stray control character in a text line is one finding of its own; the line's
    // fields are checked all the same.
    const bool garbage = row.nul;
    if (row.nul)
        add(n, -1, CHECK_ERROR, "nul-byte",
            "the line holds a NUL byte; tabulon ignores the rest of the line (is this a text "
            "file?)");
    for (unsigned char c : row.nul ? std::string_view() : row.text) {
        if (is_control(c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            add(n, -1, CHECK_ERROR, "control-character",
                std::string("the line holds the control character ") + hex +
                    "; tabulon copies it into the unit file (is this a text file?)",
                {{"character", hex}});
            break;
        }
    }
    if (row.cut)
        add(n, -1, CHECK_ERROR, "long-line",
            "the line is " + number_text(static_cast<long long>(row.length)) +
                " characters long; tabulon reads the first " + number_text(CSV_LINE_MAX) +
                " and drops the rest",
            {{"length", number_text(static_cast<long long>(row.length))}});
    {
        size_t cr = row.text.find('\r');
        if (cr != std::string_view::npos &&
            row.text.find_first_not_of(",\"\r ", cr) != std::string_view::npos)
            add(n, -1, CHECK_ERROR, "carriage-return",
                "the line holds a carriage return between fields (a map saved with old Mac line "
                "ends?); tabulon ends lines at line feeds only and reads these as one row");
    }

    if (row.count == 0) {
        ++empty_lines_;
        flush_line();
        return;
    }
    ++rows_;

    bool bit = false;
    const bool legal = csv_fill_channel(row, chn_.get(), &bit);
    const bool adds_channel = row.has(CSV_F_BIT);
    if (!legal) {
        if (stop_line_ == 0)
            stop_line_ = n;
        add(n, CSV_F_REFERENCE, CHECK_ERROR, "illegal-reference",
            "illegal Modbus reference " + quoted(row.whole[CSV_F_REFERENCE]) +
                "; tabulon stops here",
            {{"reference", std::string(row.whole[CSV_F_REFERENCE])}, {"reg_num", chn_->reg_num}});
    }
    track(row, adds_channel);

    if (!garbage) {
        if (row.more)
            add(n, -1, CHECK_WARNING, "extra-fields",
                "the row has more than " + number_text(CSV_FIELD_COUNT) +
                    " fields; tabulon ignores those after field " +
                    number_text(CSV_FIELD_COUNT - 1));
        check_quoting(row);
        check_separator(row);
        if (!adds_channel) {
            ++short_rows_;
            add(n, row.count, CHECK_ERROR, "short-row",
                "the row has " + number_text(row.count) + (row.count == 1 ? " field" : " fields") +
                    "; tabulon adds a channel only for rows of " + number_text(CSV_CHANNEL_FIELDS) +
                    " fields or more" +
                    (row.has(CSV_F_UNIT) ? "" : " and this row touches no unit"),
                {{"fields", number_text(row.count)}});
        }
        check_fields(row, bit);
    } else if (!adds_channel) {
        ++short_rows_;
    }
    flush_line();
}

// Where tabulon's split and a standard CSV reading of the line disagree: a quoted field that
// holds a comma (tabulon splits it), and an empty field (tabulon has none, so every later field
// moves one place to the left).
void MapChecker::check_quoting(const CsvRow& row) {
    const std::string_view text = row.text;
    if (text.find('"') == std::string_view::npos && text.find(",,") == std::string_view::npos &&
        (text.empty() || text[0] != ','))
        return;
    const std::vector<StdField> std_fields = standard_split(text);
    // Index of the tabulon field that starts at or after `offset`.
    auto tabulon_field_at = [&](size_t offset) {
        int i = 0;
        while (i < row.count &&
               static_cast<size_t>(row.whole[static_cast<size_t>(i)].data() - text.data()) < offset)
            ++i;
        return i;
    };
    bool empty_reported = false;
    int empties = 0;
    for (size_t j = 0; j < std_fields.size(); ++j) {
        const StdField& f = std_fields[j];
        const int at = tabulon_field_at(f.begin);
        if (at >= CSV_FIELD_COUNT)
            break;
        if (f.quoted && f.separators) {
            std::string pieces;
            int count = 0;
            for (int i = at; i < row.count; ++i) {
                const std::string_view w = row.whole[static_cast<size_t>(i)];
                if (static_cast<size_t>(w.data() - text.data()) >= f.end)
                    break;
                pieces += (count++ ? ", " : "") + quoted(w);
            }
            add(row.line, at, CHECK_WARNING, "quoted-comma",
                "the quoted field " + quoted(f.text) +
                    " holds a separator: a standard CSV reader takes it as one field, tabulon as " +
                    number_text(count) + (count == 1 ? " field " : " fields ") + pieces +
                    ", and the fields after it move",
                {{"standard", f.text}, {"tabulon", pieces}});
        }
        if (f.text.empty() && f.end == f.begin)
            ++empties;
        else if (empties > 0 && !empty_reported) {
            empty_reported = true;
            add(row.line, at, CHECK_WARNING, "empty-field",
                "column " + number_text(static_cast<long long>(j)) + " of a standard CSV reading " +
                    "is field " + number_text(at) + " for tabulon: it skips the empty field" +
                    (empties == 1 ? "" : "s") +
                    " before it, so this field and every later one "
                    "move to the left",
                {{"column", number_text(static_cast<long long>(j))}, {"field", number_text(at)}});
        }
    }
}

// A map written with semicolons or tabs between its fields: tabulon sees one field, or a few.
void MapChecker::check_separator(const CsvRow& row) {
    if (separator_reported_ || row.has(CSV_F_BIT))
        return;
    for (char sep : {';', '\t'}) {
        const auto count = std::count(row.text.begin(), row.text.end(), sep);
        if (count >= OTHER_SEPARATOR_MIN &&
            count > std::count(row.text.begin(), row.text.end(), ',')) {
            separator_reported_ = true;
            const std::string name = sep == ';' ? "';'" : "a tab";
            add(row.line, -1, CHECK_WARNING, "separator",
                "the fields seem separated by " + name +
                    "; tabulon separates fields by commas only (save the map as comma-separated "
                    "CSV)",
                {{"separator", std::string(1, sep)}});
            return;
        }
    }
}

void MapChecker::check_name(const CsvRow& row, const NameSet& names, int field, const char* what,
                            const char* code) {
    if (!row.has(field))
        return;
    const std::string_view value = row[field];
    if (names.has(value))
        return;
    const char* closest = this->closest(names, value);
    add(row.line, field, CHECK_WARNING, code,
        std::string(what) + " " + quoted(value) + " is not in the table; the closest entry is " +
            quoted(closest),
        {{"value", std::string(value)}, {"closest", closest}});
}

const char* MapChecker::closest(const NameSet& names, std::string_view value) {
    auto& memo = closest_[&names];
    auto it = memo.find(std::string(value));
    if (it == memo.end())
        it = memo.emplace(value, check_closest(value, names.list)).first;
    return it->second;
}

void MapChecker::check_fields(const CsvRow& row, bool bit) {
    const long n = row.line;
    // A header row: neither the unit nor the reference holds a digit. tabulon converts it like
    // any other row.
    if (row.has(CSV_F_REFERENCE)) {
        const std::string_view ref = row.whole[CSV_F_REFERENCE];
        if (!has_digit(ref) && (ref.empty() || ref[0] != 'X')) {
            if (!has_digit(row.whole[CSV_F_UNIT])) {
                add(n, -1, CHECK_WARNING, "header-row",
                    "the row looks like a header row; tabulon converts it like any other: unit " +
                        quoted(row[CSV_F_UNIT]) + ", reference " + quoted(ref) + " as " +
                        quoted(chn_->reg_num) +
                        (row.has(CSV_F_BIT) ? " (a channel)" : " (a unit without channel)"),
                    {{"unit", row[CSV_F_UNIT]}, {"reference", std::string(ref)}});
                return; // its titles are no values to check
            }
            add(n, CSV_F_REFERENCE, CHECK_WARNING, "reference-digits",
                "the reference " + quoted(ref) + " holds no digits; tabulon makes it " +
                    quoted(chn_->reg_num) + " (a coil)",
                {{"reference", std::string(ref)}, {"reg_num", chn_->reg_num}});
        } else if (!ref.empty() && ref[0] != 'X' &&
                   ref.find_first_not_of("0123456789") != std::string_view::npos &&
                   modbus_reg_type(chn_->reg_num) >= 0) {
            // "3O001" or "40001a": tabulon reads the leading digits only.
            add(n, CSV_F_REFERENCE, CHECK_WARNING, "reference-digits",
                "the reference " + quoted(ref) + " is not a plain number; tabulon reads its " +
                    "leading digits and makes it " + quoted(chn_->reg_num),
                {{"reference", std::string(ref)}, {"reg_num", chn_->reg_num}});
        }
    }

    if (row.has(CSV_F_UNIT)) {
        const std::string_view unit = row.whole[CSV_F_UNIT];
        const size_t slash = unit.find('/');
        if (!has_digit(slash == std::string_view::npos ? unit : unit.substr(slash + 1)))
            add(n, CSV_F_UNIT, CHECK_WARNING, "unit-address",
                "the unit " + quoted(unit) +
                    " holds no unit address; tabulon takes it as address " + "0",
                {{"unit", std::string(unit)}});
    }

    if (row.has(CSV_F_NAME)) {
        const std::string_view whole = row.whole[CSV_F_NAME];
        const std::string_view name = csv_shorten_name(whole);
        if (name.size() < whole.size())
            add(n, CSV_F_NAME, CHECK_WARNING, "name-shortened",
                "the name " + quoted(whole) +
                    " is longer than 57 characters; tabulon shortens it to " + quoted(chn_->name),
                {{"name", std::string(whole)}, {"shortened", chn_->name}});
    }
    check_cuts(row, bit);

    if (row.has(CSV_F_DATA_TYPE) && !data_types().has(row[CSV_F_DATA_TYPE])) {
        const std::string_view value = row[CSV_F_DATA_TYPE];
        const char* closest = this->closest(data_types(), value);
        add(n, CSV_F_DATA_TYPE, CHECK_WARNING, "unknown-data-type",
            "the data type " + quoted(value) + " is not in the table; tabulon reads " +
                (bit ? "a bit channel of " : "") + chn_->reg_size +
                (std::strcmp(chn_->reg_size, "1") == 0 ? " register, " : " registers, ") +
                chn_->reg_endian + ", " + chn_->reg_format + "; the closest entry is " +
                quoted(closest),
            {{"value", std::string(value)}, {"closest", closest}});
    }
    check_name(row, object_types(), CSV_F_BAC_TYPE, "the object type", "unknown-object-type");
    check_name(row, unit_names(), CSV_F_BAC_UNITS, "the units name", "unknown-units");

    if (bit && row.has(CSV_F_BIT)) {
        const std::string_view text = row.whole[CSV_F_BIT];
        const long number = text_to_int32(row[CSV_F_BIT]);
        const std::string_view digits =
            text.substr(std::min(text.find_first_not_of(' '), text.size()));
        const bool digits_only =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits_only || number > 31)
            add(n, CSV_F_BIT, CHECK_WARNING, "bit-number",
                "the bit number " + quoted(text) +
                    (digits_only || number < 0 || number > 31 ? " is outside 0 to 31"
                                                              : " is not a plain number") +
                    "; tabulon writes the mask " + chn_->reg_mask,
                {{"bit", std::string(text)}, {"reg_mask", chn_->reg_mask}});
    }
}

// A text longer than its record field (or than a field of the line) is cut: the record then
// holds a strict prefix of what the row says.
void MapChecker::check_cuts(const CsvRow& row, bool bit) {
    const long n = row.line;
    for (int i = CSV_F_COV_INC; i < row.count; ++i) {
        const CsvFieldInfo& info = csv_fields[i];
        // The mask is made from the bit number, not cut from it; a bit channel's group enable
        // is always "1".
        if (info.size == 0 || info.rule == CsvRule::bit || (bit && i == CSV_F_GROUP_EN))
            continue;
        std::string_view intended = row.whole[static_cast<size_t>(i)];
        if (i == CSV_F_NAME)
            intended = csv_shorten_name(intended);
        else if (i == CSV_F_REFERENCE && !intended.empty() && intended[0] == 'X')
            intended.remove_prefix(1);
        const char* record = reinterpret_cast<const char*>(chn_.get()) + info.offset;
        const size_t kept = strnlen(record, info.size);
        if (kept < intended.size() && intended.substr(0, kept) == std::string_view(record, kept))
            add(n, i, CHECK_ERROR, "cut",
                "the " + std::string(info.label) + " is " +
                    number_text(static_cast<long long>(intended.size())) +
                    " characters long; tabulon keeps the first " +
                    number_text(static_cast<long long>(kept)) + ": " + quoted(record),
                {{"value", std::string(intended)}, {"kept", record}});
    }
    if (row.has(CSV_F_UNIT)) {
        const std::string_view whole = row.whole[CSV_F_UNIT];
        const size_t slash = whole.find('/');
        CsvUnitRef ref;
        csv_parse_unit(row[CSV_F_UNIT], ref);
        const std::string_view ip = slash == std::string_view::npos ? "" : whole.substr(0, slash);
        const std::string_view address =
            slash == std::string_view::npos ? whole : whole.substr(slash + 1);
        if (ip.size() > std::strlen(ref.ip_address) || address.size() > std::strlen(ref.address))
            add(n, CSV_F_UNIT, CHECK_ERROR, "cut",
                "the unit " + quoted(whole) + " is cut to IP address " + quoted(ref.ip_address) +
                    " and address " + quoted(ref.address),
                {{"value", std::string(whole)},
                 {"ip_address", ref.ip_address},
                 {"address", ref.address}});
    }
}

// The units and channels that tabulon makes of the row, for the summary, the duplicates and the
// list of channels.
void MapChecker::track(const CsvRow& row, bool adds_channel) {
    if (!row.has(CSV_F_UNIT))
        return;
    CsvUnitRef ref;
    csv_parse_unit(row[CSV_F_UNIT], ref);
    std::string key = ref.ip_address;
    key += '\x01';
    key += number_text(text_to_int32(ref.address));
    auto [it, created] =
        units_.try_emplace(std::move(key), UnitInfo{units_.size(), ref.tcp, ref.address});
    const UnitInfo& unit = it->second;
    if (!adds_channel)
        return;
    ++channels_;
    if (want_channels_) {
        // The unit file names the unit as the row that created it wrote it.
        CheckChannel c;
        c.line = row.line;
        c.reg_num = chn_->reg_num;
        c.reg_mask = chn_->reg_mask;
        c.bac_units = chn_->bac_units;
        c.ip_address = it->first.substr(0, it->first.find('\x01'));
        c.address = unit.address;
        result_.channels.push_back(std::move(c));
    }
    std::string chn_key = number_text(static_cast<long long>(unit.index));
    chn_key += '\x02';
    chn_key += chn_->reg_num;
    chn_key += '\x02';
    chn_key += chn_->reg_mask;
    auto [dup, fresh] = channel_keys_.try_emplace(std::move(chn_key), row.line);
    if (!fresh)
        add(row.line, CSV_F_REFERENCE, CHECK_WARNING, "duplicate-channel",
            "the unit " + quoted(row.whole[CSV_F_UNIT]) + " already has a channel with reference " +
                chn_->reg_num + " and mask " + chn_->reg_mask + " (line " +
                number_text(dup->second) + ")",
            {{"reg_num", chn_->reg_num},
             {"reg_mask", chn_->reg_mask},
             {"first_line", number_text(dup->second)}});
    if (row.has(CSV_F_INSTANCE) && has_digit(row.whole[CSV_F_INSTANCE])) {
        auto [inst, new_instance] =
            instances_.try_emplace(text_to_int32(row[CSV_F_INSTANCE]), row.line);
        if (!new_instance)
            add(row.line, CSV_F_INSTANCE, CHECK_WARNING, "duplicate-instance",
                "the instance " + quoted(row.whole[CSV_F_INSTANCE]) + " is used on line " +
                    number_text(inst->second) + " already",
                {{"instance", std::string(row.whole[CSV_F_INSTANCE])},
                 {"first_line", number_text(inst->second)}});
    }
}

void MapChecker::finish() {
    long rtu = 0, tcp = 0;
    for (const auto& [key, unit] : units_)
        (unit.tcp ? tcp : rtu) += 1;
    std::string summary =
        number_text(lines_) + (lines_ == 1 ? " line, " : " lines, ") + number_text(rows_) +
        (rows_ == 1 ? " row: " : " rows: ") + number_text(channels_) +
        (channels_ == 1 ? " channel" : " channels") + " on " +
        number_text(static_cast<long long>(units_.size())) +
        (units_.size() == 1 ? " unit" : " units") + " (" + number_text(rtu) + " RTU, " +
        number_text(tcp) + " Modbus/TCP); skipped: " + number_text(empty_lines_) +
        (empty_lines_ == 1 ? " empty line, " : " empty lines, ") + number_text(short_rows_) +
        (short_rows_ == 1 ? " row without channel" : " rows without channel");
    if (stop_line_ != 0)
        summary +=
            "; tabulon stops at line " + number_text(stop_line_) + " and writes no unit file";
    if (channels_ == 0 && stop_line_ == 0)
        add(0, -1, CHECK_WARNING, "no-channels",
            "the map adds no channel; tabulon writes an empty unit file");
    add(0, -1, CHECK_NOTE, "summary", std::move(summary),
        {{"lines", number_text(lines_)},
         {"rows", number_text(rows_)},
         {"channels", number_text(channels_)},
         {"rtu_units", number_text(rtu)},
         {"tcp_units", number_text(tcp)},
         {"empty_lines", number_text(empty_lines_)},
         {"rows_without_channel", number_text(short_rows_)},
         {"stop_line", number_text(stop_line_)}});
    // The map-wide findings keep their order: the warning before the summary.
    publish([](const CheckFinding& a, const CheckFinding& b) { return a.level > b.level; });
}

void add_unreadable(CheckResult& result, const CheckSink& sink, const std::string& why) {
    result.unreadable = true;
    deliver(result, sink, {0, -1, CHECK_ERROR, "unreadable", "cannot read the map: " + why, {}});
}

} // namespace

void check_map_file(FILE* f, CheckResult& result, bool want_channels, const CheckSink& sink) {
    result = CheckResult{};
    try {
        MapChecker checker(result, want_channels, sink);
        struct stat st {};
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
            checker.expect_bytes(st.st_size);
        CsvLineReader lines(f);
        CsvRow row;
        while (lines.next(row))
            checker.line(row);
        if (std::ferror(f)) {
            add_unreadable(result, sink, std::strerror(errno));
            return;
        }
        checker.finish();
    } catch (const std::bad_alloc&) {
        // What a sink was given stays given; a kept list is dropped in favour of the cause.
        result.findings.clear();
        add_unreadable(result, sink, "out of memory");
    }
}

namespace {

// Why a file of this kind is not read as a map; null for a regular file. A named pipe would
// block the open (or the reads) for ever, a device such as /dev/zero never ends.
const char* refusal(const struct stat& st) {
    if (S_ISREG(st.st_mode))
        return nullptr;
    return S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
}

// Opens `path` for reading when it is a regular file, without blocking on anything else; the
// stream, or null with `why` set.
FILE* open_map(const char* path, std::string& why) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (const char* refused = refusal(st)) {
        why = refused;
        return nullptr;
    }
    // The path may have changed since: the descriptor's own kind decides.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (const char* refused = refusal(st)) {
        why = refused;
        return nullptr;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    FILE* f = flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0
                  ? nullptr
                  : ::fdopen(fd.get(), "r");
    if (f == nullptr) {
        why = std::strerror(errno);
        return nullptr;
    }
    fd.release();
    return f;
}

} // namespace

void check_map(const char* path, CheckResult& result, bool want_channels, const CheckSink& sink) {
    result = CheckResult{};
    std::string why = std::strerror(EINVAL);
    UniqueFile f(path == nullptr ? nullptr : open_map(path, why));
    if (!f) {
        add_unreadable(result, sink, why);
        return;
    }
    check_map_file(f.get(), result, want_channels, sink);
}

const char* check_closest(std::string_view text, const std::vector<const char*>& names) {
    const char* best = nullptr;
    size_t best_distance = 0;
    const std::string key = folded(text);
    std::vector<size_t> prev, cur;
    for (const char* name : names) {
        const size_t limit = best == nullptr ? SIZE_MAX : best_distance;
        const size_t d = edit_distance(key, folded(name), limit, prev, cur);
        if (d < limit) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

const std::vector<const char*>& check_data_types() {
    return data_types().list;
}

const std::vector<const char*>& check_object_types() {
    return object_types().list;
}

const std::vector<const char*>& check_unit_names() {
    return unit_names().list;
}
