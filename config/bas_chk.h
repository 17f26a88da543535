// Enumerations and value check tables of the gateway configuration, and the helpers that move
// configuration values between text and numbers.
//
// Every enumerated configuration value (a unit type, a channel type, a baud rate ...) is stored
// as text, by its member name. The constant tables `chk_*` give each member's number and name;
// `enum_to_str` and `str_to_enum` look one up from the other. Tables of kinds 1 to 5 publish the
// limits of numeric and text values; no operation of this module applies them.
//
// Ownership: the tables and the texts returned by `enum_to_str` are constant and live for the
// whole program; callers never free them.
// Concurrency: everything here is constant or pure; any thread may call any function at any time.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// One entry of a check table. A table is a constant array laid out as
//   header      { kind, nullptr }
//   entries     { member number or bound kind, name or bound text } ...
//   terminator  { -1, nullptr }
struct chk_entry {
    int32_t value;    // member number, bound kind or table kind
    const char* text; // member name or bound as text; null in the header and the terminator
};

// Table kinds (the header entry's `value`).
constexpr int32_t CHK_ENUM = 0;   // one entry per member: number and name
constexpr int32_t CHK_FLOAT = 1;  // none or two entries: lower, upper bound as decimal text
constexpr int32_t CHK_SHORT = 2;  // the same for signed 16-bit integers
constexpr int32_t CHK_LONG = 3;   // the same for signed 32-bit integers
constexpr int32_t CHK_STRLEN = 4; // one entry whose value is a text's length limit
constexpr int32_t CHK_IPADDR = 5; // one entry: the value is a dotted-quad IP address
constexpr int32_t CHK_END = -1;   // `value` of the terminator entry

// Enumerations (kind CHK_ENUM).
extern const chk_entry chk_sys_type[];      // 0 BAS_REMOTE .. 2 BAS_SINGLE_BOARD
extern const chk_entry chk_unit_type[];     // 0 MODBUS, 1 BAS_TYPE1, 2 VIRTUAL, 3 MODBUS_TCP
extern const chk_entry chk_boot_protocol[]; // 0 NONE, 1 DHCP
extern const chk_entry chk_hoa_switch[];    // 0 AUTO, 1 OFF, 2 HAND
extern const chk_entry chk_baudrate[];      // 0 "2400" .. 7 "230400"
extern const chk_entry chk_protocol[];      // 0 ASCII, 1 RTU, 2 DF1
extern const chk_entry chk_parity[];        // 0 NONE, 1 EVEN, 2 ODD
extern const chk_entry chk_temp_units[];    // 0 CELCIUS, 1 FAHRENHEIT
extern const chk_entry chk_endian_mode[];   // 0 LITTLE, 1 BIG
extern const chk_entry chk_reg_format[];    // 0 UNSIGNED, 1 SIGNED, 2 FLOAT
extern const chk_entry chk_reg_fcn[];       // Modbus function codes, number = code
extern const chk_entry chk_progmode[];      // 0 ONLINE, 1 OFFLINE
extern const chk_entry chk_fcn[];           // editing commands: 0 ADD .. 4 COMMIT
extern const chk_entry chk_chn_type[];      // 22 channel kinds, 0 INPUT_RAW .. 21 OUTPUT_MCD_HREG
extern const chk_entry chk_bac_type[];      // BACnet object types 0 .. 17
extern const chk_entry chk_bac_units[];     // BACnet engineering units 0 .. 104

// Limits (kinds CHK_FLOAT to CHK_IPADDR).
extern const chk_entry chk_binary[];
extern const chk_entry chk_norange_short[];
extern const chk_entry chk_norange_long[];
extern const chk_entry chk_norange_float[];
extern const chk_entry chk_bac_ttl[];
extern const chk_entry chk_pulse_period_dev[];
extern const chk_entry chk_pulse_period_usr[];
extern const chk_entry chk_temp_offset_dev[];
extern const chk_entry chk_temp_offset_usr[];
extern const chk_entry chk_range_pshort[];
extern const chk_entry chk_range_volts[];
extern const chk_entry chk_range_mv[];
extern const chk_entry chk_range_ma[];
extern const chk_entry chk_range_ma_100[];
extern const chk_entry chk_node_address[];
extern const chk_entry chk_inp_filter[];
extern const chk_entry chk_reg_num[];
extern const chk_entry chk_bac_instance[];
extern const chk_entry chk_bac_cov_inc[];
extern const chk_entry chk_name_len[];
extern const chk_entry chk_param_len[];
extern const chk_entry chk_ip_address[];

// Names of the board's reset counters, in counter order (a plain array, not a check table).
constexpr int CHN_NAME_COUNT = 6;
extern const char* const chn_name[CHN_NAME_COUNT];

// Text of the first member after the header whose number is `value`; null when there is none
// (or when `table` is null).
const char* enum_to_str(const chk_entry* table, int32_t value);

// Number of the first member after the header whose name equals `name` byte for byte; -1 when
// there is none, or when `table` or `name` is null. Meant for enumeration tables.
int32_t str_to_enum(const chk_entry* table, const char* name);

// ---- Value text helpers -------------------------------------------------------------------

// The one conversion of a configuration text to a number: leading white space, an optional
// sign and the decimal digits that follow; it stops at the first other character. A text
// without leading digits (or a null pointer) counts as 0. Unlike atol it is defined for every
// input: a value beyond the range of long long is held at the nearest bound.
long long cfg_atol(const char* text);

// Copies `src` into the fixed text field `dst`, cut to the field's width (N - 1 characters) and
// always terminated. A null `src` stores the empty text. Never writes past the field.
template <std::size_t N> inline void copy_field(char (&dst)[N], std::string_view src) {
    static_assert(N > 0);
    const std::size_t len = src.size() < N - 1 ? src.size() : N - 1;
    if (len > 0) {
        std::memmove(dst, src.data(), len);
    }
    dst[len] = '\0';
}
template <std::size_t N> inline void copy_field(char (&dst)[N], const char* src) {
    copy_field(dst, src != nullptr ? std::string_view(src) : std::string_view());
}

// Stores `number` in the field as plain decimal text (no leading zeros), cut to the field.
template <std::size_t N> inline void copy_field_num(char (&dst)[N], long long number) {
    char text[24]; // room for any long long; to_chars writes what "%lld" would, without a locale
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, number);
    copy_field(dst, std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

// The text held in a field, bounded by the field's width even when a caller left it without a
// terminator.
template <std::size_t N> inline std::string_view field_view(const char (&src)[N]) {
    return std::string_view(src, strnlen(src, N));
}
