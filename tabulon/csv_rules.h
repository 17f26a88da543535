// The CSV map's columns and the reader's rules for them: which field of a row fills which
// channel field and how (the columns come from the channel's field list, config/chn_fields.def),
// the data types of field 5, the unit of field 3, and the filling of a channel from a row. The
// converter and the map checker use the same rules, so that the checker sees exactly the values
// that the converter makes of a map.
//
// Ownership: nothing here allocates; the tables are constant.
// Concurrency: pure functions over the caller's records; any thread may call them.
#pragma once

#include "config/bas_xml.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct CsvRow;

// Table of a reference by its first character: 0 coil, 1 discrete input, 2 input register,
// 3 holding register, -1 anything else (a null or empty text included).
int modbus_reg_type(const char* reference);

// Data types that field 5 of a row can name, with the register layout each one gives.
struct ModbusTypeEntry {
    char reg_size[32];
    char reg_endian[32];
    char reg_format[32];
    const char* description; // the text of field 5; null ends the table
};
extern const ModbusTypeEntry modbus_type[];

// How the reader takes the text of a field. The rules are the reader's own; the checker reads
// them to tell which fields are copied into the record as text.
enum class CsvRule : uint8_t {
    none,         // not read (field 0), or read by the caller (the unit, field 3)
    copy,         // copied into its record field
    keep_if_zero, // copied unless it is exactly "0" (the default stays then)
    name,         // shortened (csv_shorten_name), then copied
    reference,    // normalised: "X" and the rest taken literally, 0 to 9999 as five digits
    data_type,    // a row of modbus_type gives the register layout; Bit16/Bit32 a bit channel
    bit,          // a bit channel's bit number becomes its mask; any other channel gets "0"
    scaling,      // counted when not "0"; all four are copied when one of them counts
    group_enable, // copied, but a bit channel always gets "1"
};

// The fields of a row that fill no channel field of their own; every other field of a row is
// the CSV column of a channel field (config/chn_fields.def).
#define CSV_READ_COLUMNS                                                                           \
    CSV(CSV_F_UNUSED, 0, none, "unused field")      /* only has to be there */                     \
    CSV(CSV_F_UNIT, 3, none, "unit")                /* the unit (csv_parse_unit) */                \
    CSV(CSV_F_DATA_TYPE, 5, data_type, "data type") /* a description of modbus_type */

// Fields of a row, numbered from 0 in the order in which they stand.
enum CsvField : int {
#define CSV(enumerator, column, rule, label) enumerator = column,
#define NO_CSV
#define CHN_ATTR(member, width, tag, default_, csv) csv
#define CHN_FIELD(member, width, tag, default_, csv) csv
#define CHN_ALIAS(name, member, tag)
#include "config/chn_fields.def"
    CSV_READ_COLUMNS
#undef CSV
};

// Fields after the last column are ignored.
inline constexpr int CSV_FIELD_COUNT = [] {
    int count = 0;
#define CSV(enumerator, column, rule, label) count = column >= count ? column + 1 : count;
#include "config/chn_fields.def"
    CSV_READ_COLUMNS
#undef CSV
    return count;
}();
constexpr int CSV_UNIT_FIELDS = CSV_F_UNIT + 1;   // a row of fewer fields touches no unit
constexpr int CSV_CHANNEL_FIELDS = CSV_F_BIT + 1; // a row of fewer fields adds no channel

// What each field holds, how it is read, and the channel record field that its text goes to
// (size 0: none). A text keeps at most size - 1 characters of its record field and at most
// CSV_FIELD_MAX of the line.
struct CsvFieldInfo {
    const char* label = nullptr;
    CsvRule rule = CsvRule::none;
    size_t offset = 0; // of the record field in chn_cfg
    size_t size = 0;   // of the record field, its terminator included

    // Stores `text` into the record field of `chn`, cut to its width; nothing without one.
    void store(chn_cfg& chn, std::string_view text) const {
        copy_cut_to_fit(reinterpret_cast<char*>(&chn) + offset, size, text);
    }
};

// The table of the fields by number, made from the channel's list and CSV_READ_COLUMNS. `twice`
// is set when two entries name one column.
struct CsvFieldTable {
    std::array<CsvFieldInfo, CSV_FIELD_COUNT> rows{};
    bool twice = false;
    constexpr void place(int column, CsvFieldInfo info) {
        CsvFieldInfo& row = rows[static_cast<size_t>(column)];
        twice = twice || row.label != nullptr;
        row = info;
    }
};
inline constexpr CsvFieldTable csv_field_table = [] {
    CsvFieldTable t;
#define CSV(enumerator, column, rule, label) t.place(column, {label, CsvRule::rule, offset, size});
#undef CHN_ATTR
#undef CHN_FIELD
#define CHN_ATTR(member, width, tag, default_, csv)                                                \
    {                                                                                              \
        [[maybe_unused]] constexpr size_t offset = offsetof(chn_cfg, member);                      \
        [[maybe_unused]] constexpr size_t size = sizeof(chn_cfg::member);                          \
        csv                                                                                        \
    }
#define CHN_FIELD(member, width, tag, default_, csv) CHN_ATTR(member, width, tag, default_, csv)
#include "config/chn_fields.def"
    {
        constexpr size_t offset = 0;
        constexpr size_t size = 0;
        CSV_READ_COLUMNS
    }
#undef CSV
#undef NO_CSV
#undef CHN_ATTR
#undef CHN_FIELD
#undef CHN_ALIAS
    return t;
}();
inline constexpr const std::array<CsvFieldInfo, CSV_FIELD_COUNT>& csv_fields = csv_field_table.rows;

// Every field of a row has one row here, and a rule that copies text a record field to hold
// it.
constexpr bool csv_fields_complete() {
    if (csv_field_table.twice)
        return false;
    for (const CsvFieldInfo& f : csv_fields) {
        const bool stores = f.rule != CsvRule::none && f.rule != CsvRule::data_type;
        if (f.label == nullptr || stores != (f.size > 0))
            return false;
    }
    return true;
}
static_assert(csv_fields_complete(), "every CSV field needs its row, and a copied one its member");

// Fills `chn` from a row with at least one field as the converter does, all but the unit and the
// channel's place in its unit: the defaults of a holding-register channel, then fields 1 to 16,
// the scaling, the function code and the channel type. `bit_channel` (may be null) tells whether
// field 5 made it a bit channel. Returns false when the reference is illegal (its first character
// is not 0, 1, 3 or 4): the converter stops at such a row.
bool csv_fill_channel(const CsvRow& row, chn_cfg* chn, bool* bit_channel);

// The unit that field 3 names: with a '/', the text before the first one is the IP address and
// the rest the unit address of a Modbus/TCP unit; without, the whole text is the address of an
// RTU unit. Rows name one unit when their IP texts are equal (an empty one counts as none) and
// their addresses are equal as numbers.
struct CsvUnitRef {
    bool tcp = false;
    char ip_address[sizeof(unit_cfg::ip_address)] = "";
    char address[sizeof(unit_cfg::address)] = "";
};
void csv_parse_unit(std::string_view field, CsvUnitRef& unit);

// The channel name that field 2 gives before it is cut to its record field: a name longer than
// 57 characters loses a trailing five-digit serial number or else an 'm' with up to three
// digits, and then the spaces before it.
std::string_view csv_shorten_name(std::string_view name);
