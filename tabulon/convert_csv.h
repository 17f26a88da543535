// Reader of the CSV Modbus mapping file: one row per register or bit, read into the converter's
// list of units `modUnits` (one unit_cfg per distinct Modbus unit, each holding its chn_cfg
// records in ascending order of reference and bit mask).
//
// Ownership: the units and channels that read_csv_file creates (zero-filled) belong to this
// module; release_csv_units frees them all at once and empties `modUnits` (the converter does so
// in terminate_app), also after a failed reading. They are not to be freed one by one. Records
// that the caller linked into the list itself stay the caller's.
// Concurrency: one thread; `modUnits` is module-wide state and read_csv_file must not run
// concurrently with itself or with anything else that touches the list. modbus_reg_type and the
// modbus_type table may be used anywhere.
#pragma once

#include "config/bas_xml.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

// First unit of the converter's list; null while empty. read_csv_file appends to it.
extern unit_cfg* modUnits;

// Results of read_csv_file.
constexpr int CSV_OK = 0;          // end of the file reached (a read error counts as the end)
constexpr int CSV_NO_FILE = 1;     // the file's status cannot be read (it does not exist)
constexpr int CSV_OPEN_FAILED = 2; // the file cannot be opened for reading
constexpr int CSV_ILLEGAL_REF = 5; // a reference whose first character is not 0, 1, 3 or 4
constexpr int CSV_NO_MEMORY = -1;  // a record or the reader's index could not be allocated

// Limits of the reader. A longer line keeps its first CSV_LINE_MAX characters and the rest up to
// its line feed is dropped; a longer field keeps its first CSV_FIELD_MAX characters, and a field
// bound for a 32-byte record field its first 31. The name field is shortened (serial number or
// meter suffix removed) from its whole text before it is cut.
constexpr int CSV_LINE_MAX = 1023;
constexpr int CSV_FIELD_MAX = 63;
constexpr int CSV_FIELD_COUNT = 17; // fields after the seventeenth are ignored

// Reads the mapping file `path` into `modUnits`. Returns CSV_OK, or one of the codes above after
// writing its message ("Unable to open csv file, exiting." or "Illegal Modbus reference,
// exiting.") to standard error and the system log; what was built up to then stays in modUnits.
int read_csv_file(const char* path);

// Frees every unit and channel that read_csv_file created and sets `modUnits` to null. Records
// that the caller linked into the list are not touched (the caller frees them).
void release_csv_units();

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

// Writes `text` and a newline to standard error in one write, and `text` to the system log at
// `priority` (LOG_NOTICE, LOG_ERR) with the default identity and facility; `text` is never used
// as a format.
void report_line(int priority, const char* text);

// ---- Rows as the reader sees them -------------------------------------------------------------
// The line reader, the field splitter and the filling of a channel from a row are the reader's
// own rules. They are published so that a map checker sees exactly the lines, fields and values
// that the converter makes of a map.

// Fields of a row, numbered from 0 in the order in which they stand.
enum CsvField : int {
    CSV_F_UNUSED = 0, // not used; it only has to be there
    CSV_F_COV_INC,    // change-of-value increment
    CSV_F_NAME,       // channel name, shortened (csv_shorten_name)
    CSV_F_UNIT,       // unit address, or IP address, '/' and unit address (csv_parse_unit)
    CSV_F_REFERENCE,  // Modbus reference, normalised
    CSV_F_DATA_TYPE,  // a description of modbus_type; "Bit16" or "Bit32" make a bit channel
    CSV_F_BAC_TYPE,   // BACnet object type
    CSV_F_INSTANCE,   // BACnet instance
    CSV_F_BAC_UNITS,  // BACnet engineering units
    CSV_F_DESC,       // description; "0" keeps the default
    CSV_F_BIT,        // bit number of a bit channel; the channel joins its unit here
    CSV_F_DEV_LO,     // scaling: device range low, high, user range low, high
    CSV_F_DEV_HI,
    CSV_F_USR_LO,
    CSV_F_USR_HI,
    CSV_F_GROUP_EN, // register group enable (bit channels always get "1")
    CSV_F_RESTART,  // register restart
};
constexpr int CSV_UNIT_FIELDS = CSV_F_UNIT + 1;   // a row of fewer fields touches no unit
constexpr int CSV_CHANNEL_FIELDS = CSV_F_BIT + 1; // a row of fewer fields adds no channel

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

// What each field holds, how it is read, and the channel record field that its text goes to
// (size 0: none; the unit, the data type and the bit number are interpreted, not stored). A
// text keeps at most size - 1 characters of its record field and at most CSV_FIELD_MAX of the
// line.
struct CsvFieldInfo {
    const char* label;
    CsvRule rule;
    size_t offset; // of the record field in chn_cfg
    size_t size;   // of the record field, its terminator included

    // Stores `text` into the record field of `chn`, cut to its width; nothing without one.
    void store(chn_cfg& chn, std::string_view text) const {
        copy_cut_to_fit(reinterpret_cast<char*>(&chn) + offset, size, text);
    }
};
#define CSV_TEXT_FIELD(label, rule, member)                                                        \
    { label, CsvRule::rule, offsetof(chn_cfg, member), sizeof(chn_cfg::member) }
#define CSV_READ_FIELD(label, rule)                                                                \
    { label, CsvRule::rule, 0, 0 }
// One row per field, in field order.
inline constexpr CsvFieldInfo csv_fields[] = {
    CSV_READ_FIELD("unused field", none),
    CSV_TEXT_FIELD("change-of-value increment", copy, bac_cov_inc),
    CSV_TEXT_FIELD("name", name, name),
    CSV_READ_FIELD("unit", none),
    CSV_TEXT_FIELD("reference", reference, reg_num),
    CSV_READ_FIELD("data type", data_type),
    CSV_TEXT_FIELD("object type", copy, bac_type),
    CSV_TEXT_FIELD("instance", copy, instance),
    CSV_TEXT_FIELD("units", copy, bac_units),
    CSV_TEXT_FIELD("description", keep_if_zero, bac_desc),
    CSV_READ_FIELD("bit number", bit),
    CSV_TEXT_FIELD("device range low", scaling, scl_dev_lo),
    CSV_TEXT_FIELD("device range high", scaling, scl_dev_hi),
    CSV_TEXT_FIELD("user range low", scaling, scl_usr_lo),
    CSV_TEXT_FIELD("user range high", scaling, scl_usr_hi),
    CSV_TEXT_FIELD("register group enable", group_enable, reg_group_en),
    CSV_TEXT_FIELD("register restart", copy, reg_restart),
};
#undef CSV_TEXT_FIELD
#undef CSV_READ_FIELD

// A field without its row, or a rule that copies text without a record field to hold it, does
// not compile.
constexpr bool csv_fields_complete() {
    if (std::size(csv_fields) != CSV_FIELD_COUNT)
        return false;
    for (const CsvFieldInfo& f : csv_fields) {
        const bool stores =
            f.rule != CsvRule::none && f.rule != CsvRule::data_type && f.rule != CsvRule::bit;
        if (f.label == nullptr || stores != (f.size > 0))
            return false;
    }
    return true;
}
static_assert(csv_fields_complete(), "every CSV field needs its row, and a copied one its member");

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

// The reader's conversion of a text to a number: leading white space, a sign, the digits that
// follow; a text without digits is 0; values beyond 32 bits are held at the 32-bit limits.
long csv_number(const char* text);

// The channel name that field 2 gives before it is cut to its record field: a name longer than
// 57 characters loses a trailing five-digit serial number or else an 'm' with up to three
// digits, and then the spaces before it.
std::string_view csv_shorten_name(std::string_view name);
