// The reader's rules for the fields of a row: one rule function per kind of column (CsvRule),
// chosen by the column's row; the channel type and function code from the reference; the data
// types of field 5; the unit of field 3.
#include "tabulon/csv_rules.h"

#include "common/text_field.h"
#include "config/bas_chk.h"
#include "tabulon/csv_lines.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

const ModbusTypeEntry modbus_type[] = {
    {"2", "BIG", "FLOAT", "Floating Point HI/LO"},
    {"2", "LITTLE", "FLOAT", "Floating Point LO/HI"},
    {"2", "BIG", "UNSIGNED", "32 Bit Unsigned Integer HI/LO"},
    {"2", "LITTLE", "UNSIGNED", "32 Bit Unsigned Integer LO/HI"},
    {"2", "BIG", "SIGNED", "32 Bit Signed Integer HI/LO"},
    {"2", "LITTLE", "SIGNED", "32 Bit Signed Integer LO/HI"},
    {"1", "BIG", "UNSIGNED", "16 Bit Unsigned Integer"},
    {"1", "BIG", "SIGNED", "16 Bit Signed Integer"},
    {"1", "BIG", "UNSIGNED", "Bit16"},
    {"2", "BIG", "UNSIGNED", "Bit32 HI/LO"},
    {"2", "LITTLE", "UNSIGNED", "Bit32 LO/HI"},
    {"", "", "", nullptr},
};

int modbus_reg_type(const char* reference) {
    if (reference == nullptr)
        return -1;
    switch (reference[0]) {
    case '0':
        return 0;
    case '1':
        return 1;
    case '3':
        return 2;
    case '4':
        return 3;
    default:
        return -1;
    }
}

namespace {

// Names longer than this lose a trailing serial number ("... 00012") or meter suffix ("m12").
constexpr size_t NAME_WHOLE_MAX = 57;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Field 2 becomes the channel name. Long names are map exports with a trailing serial number
// (five digits) or a meter suffix ('m' and up to three digits) that the gateway has no room for.
// The rule looks at the whole field, however long; the result is then cut to 63 characters.
std::string_view csv_shorten_name(std::string_view text) {
    if (text.size() > NAME_WHOLE_MAX) {
        size_t n = text.size();
        size_t digits = 0;
        while (digits < n && is_digit(text[n - 1 - digits]))
            ++digits;
        bool removed = false;
        if (digits >= 5) {
            n -= 5;
            removed = true;
        } else if (digits <= 3 && digits < n && text[n - 1 - digits] == 'm') {
            n -= digits + 1;
            removed = true;
        }
        if (removed)
            while (n > 0 && text[n - 1] == ' ')
                --n;
        text = text.substr(0, n);
    }
    return text;
}

namespace {

// Field 4: "X" takes the rest literally; 0 to 9999 get five digits with leading zeros; every
// other number keeps the text as written. A negative number is such a number: its '-' (or
// leading blank) makes it an illegal reference later, as a reference above 9999 with a leading
// blank is. `digits` holds the five digits.
std::string_view reference_text(const char* text, char (&digits)[5]) {
    if (text[0] == 'X')
        return text + 1;
    long n = text_to_int32(text);
    if (n < 0 || n > 9999)
        return text;
    for (int i = 4; i >= 0; --i, n /= 10)
        digits[i] = static_cast<char>('0' + n % 10);
    return std::string_view(digits, sizeof digits);
}

// Field 10 of a bit channel: the mask 2^bit as a signed 32-bit number (bit 31 is the most
// negative number); a bit number outside 0..31 gives no mask.
int32_t bit_mask(const char* text) {
    const long bit = text_to_int32(text);
    return bit >= 0 && bit <= 31 ? static_cast<int32_t>(UINT32_C(1) << bit) : 0;
}

const ModbusTypeEntry* find_modbus_type(const char* text) {
    for (const ModbusTypeEntry* t = modbus_type; t->description != nullptr; ++t)
        if (std::strcmp(t->description, text) == 0)
            return t;
    return nullptr;
}

// What the rules of one row have found so far.
struct FillState {
    chn_cfg& chn;
    bool bit = false;       // field 5 made it a bit channel
    int scaling_fields = 0; // scaling fields that are not "0"
};

// One rule per CsvRule, applied to field `i` of the row.
using FieldRule = void (*)(const CsvRow& row, int i, FillState& s);

void rule_none(const CsvRow&, int, FillState&) {}

void rule_copy(const CsvRow& row, int i, FillState& s) {
    csv_fields[i].store(s.chn, row[i]);
}

void rule_keep_if_zero(const CsvRow& row, int i, FillState& s) {
    if (std::strcmp(row[i], "0") != 0)
        csv_fields[i].store(s.chn, row[i]);
}

void rule_name(const CsvRow& row, int i, FillState& s) {
    csv_fields[i].store(s.chn, csv_shorten_name(row.whole[static_cast<size_t>(i)]));
}

void rule_reference(const CsvRow& row, int i, FillState& s) {
    char digits[5];
    csv_fields[i].store(s.chn, reference_text(row[i], digits));
}

void rule_data_type(const CsvRow& row, int i, FillState& s) {
    const char* f = row[i];
    s.bit = std::strstr(f, "Bit16") != nullptr || std::strstr(f, "Bit32") != nullptr;
    if (const ModbusTypeEntry* t = find_modbus_type(f)) {
        copy_cut_to_fit(s.chn.reg_size, t->reg_size);
        copy_cut_to_fit(s.chn.reg_endian, t->reg_endian);
        copy_cut_to_fit(s.chn.reg_format, t->reg_format);
    }
}

void rule_bit(const CsvRow& row, int i, FillState& s) {
    char text[16];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, s.bit ? bit_mask(row[i]) : 0);
    csv_fields[i].store(s.chn, std::string_view(text, static_cast<size_t>(r.ptr - text)));
}

void rule_scaling(const CsvRow& row, int i, FillState& s) {
    if (std::strcmp(row[i], "0") != 0)
        ++s.scaling_fields;
}

void rule_group_enable(const CsvRow& row, int i, FillState& s) {
    csv_fields[i].store(s.chn, s.bit ? "1" : row[i]);
}

// The function of each rule, in the order of CsvRule.
struct RuleRow {
    CsvRule rule;
    FieldRule apply;
};
constexpr RuleRow field_rules[] = {
    {CsvRule::none, rule_none},
    {CsvRule::copy, rule_copy},
    {CsvRule::keep_if_zero, rule_keep_if_zero},
    {CsvRule::name, rule_name},
    {CsvRule::reference, rule_reference},
    {CsvRule::data_type, rule_data_type},
    {CsvRule::bit, rule_bit},
    {CsvRule::scaling, rule_scaling},
    {CsvRule::group_enable, rule_group_enable},
};
constexpr bool rules_in_order() {
    for (size_t i = 0; i < std::size(field_rules); ++i)
        if (static_cast<size_t>(field_rules[i].rule) != i)
            return false;
    return std::size(field_rules) == static_cast<size_t>(CsvRule::group_enable) + 1;
}
static_assert(rules_in_order(), "one function per rule, in the order of CsvRule");

} // namespace

bool csv_fill_channel(const CsvRow& row, chn_cfg* chn, bool* bit_channel) {
    init_chn_cfg(chn, 0, CHN_INPUT_MCD_HREG, 1);
    FillState state{*chn};
    for (int i = CSV_F_COV_INC; i < row.count; ++i)
        field_rules[static_cast<size_t>(csv_fields[i].rule)].apply(row, i, state);

    // One scaling field that is not "0" brings all four (a missing one as an empty text).
    if (state.scaling_fields > 0)
        for (int i = 0; i < CSV_FIELD_COUNT; ++i)
            if (csv_fields[i].rule == CsvRule::scaling)
                csv_fields[i].store(*chn, row.has(i) ? row[i] : "");
    const bool bit = state.bit;

    copy_cut_to_fit(chn->reg_fcn, enum_to_str(chk_reg_fcn, std::strcmp(chn->reg_size, "2") == 0
                                                               ? REG_FCN_WRITE_REGISTERS
                                                               : REG_FCN_WRITE_REGISTER));

    if (bit_channel != nullptr)
        *bit_channel = bit;
    switch (modbus_reg_type(chn->reg_num)) {
    case 0: // coils
        copy_cut_to_fit(chn->chn_type,
                        enum_to_str(chk_chn_type, std::strcmp(chn->bac_type, "BINARY_INPUT") == 0
                                                      ? CHN_INPUT_MCD_BIN
                                                      : CHN_OUTPUT_MCD_BIN));
        copy_cut_to_fit(chn->reg_fcn, enum_to_str(chk_reg_fcn, REG_FCN_WRITE_COIL));
        return true;
    case 1: // discrete inputs
        copy_cut_to_fit(chn->chn_type, enum_to_str(chk_chn_type, CHN_INPUT_MCD_BIN));
        return true;
    case 2: // input registers
        copy_cut_to_fit(chn->chn_type, enum_to_str(chk_chn_type, CHN_INPUT_MCD_IREG));
        return true;
    case 3: // holding registers
        copy_cut_to_fit(
            chn->chn_type,
            enum_to_str(chk_chn_type, str_to_enum(chk_bac_type, chn->bac_type) == BAC_ANALOG_INPUT
                                          ? CHN_INPUT_MCD_HREG
                                          : CHN_OUTPUT_MCD_HREG));
        return true;
    default:
        return false;
    }
}

void csv_parse_unit(std::string_view field, CsvUnitRef& unit) {
    size_t slash = field.find('/');
    unit.tcp = slash != std::string_view::npos;
    if (unit.tcp) {
        copy_cut_to_fit(unit.ip_address, field.substr(0, slash));
        copy_cut_to_fit(unit.address, field.substr(slash + 1));
    } else {
        unit.ip_address[0] = '\0';
        copy_cut_to_fit(unit.address, field);
    }
}
