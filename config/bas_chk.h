// Enumerations and value check tables of the gateway configuration.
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

#include <cstdint>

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

// Enumerations (kind CHK_ENUM). Members that code picks or recognises by number have a named
// constant next to their table; the table's rows are written with those constants.
extern const chk_entry chk_sys_type[]; // 0 BAS_REMOTE .. 2 BAS_SINGLE_BOARD

extern const chk_entry chk_unit_type[];
constexpr int32_t UNIT_MODBUS = 0;     // a Modbus RTU unit on the serial field bus
constexpr int32_t UNIT_BAS_TYPE1 = 1;  // the board's own I/O unit
constexpr int32_t UNIT_VIRTUAL = 2;    // a unit of virtual points
constexpr int32_t UNIT_MODBUS_TCP = 3; // a Modbus/TCP unit

extern const chk_entry chk_boot_protocol[];     // 0 NONE, 1 DHCP
extern const chk_entry chk_hoa_switch[];        // 0 AUTO, 1 OFF, 2 HAND
extern const chk_entry chk_baudrate[];          // 0 "2400" .. 7 "230400"
extern const chk_entry chk_protocol[];          // 0 ASCII, 1 RTU, 2 DF1
extern const chk_entry chk_parity[];            // 0 NONE, 1 EVEN, 2 ODD
extern const chk_entry chk_temp_units[];        // 0 CELCIUS, 1 FAHRENHEIT
extern const chk_entry chk_endian_mode[];       // 0 LITTLE, 1 BIG
extern const chk_entry chk_reg_format[];        // 0 UNSIGNED, 1 SIGNED, 2 FLOAT
extern const chk_entry chk_reg_fcn[];           // Modbus function codes, number = code
constexpr int32_t REG_FCN_WRITE_COIL = 5;       // a coil channel
constexpr int32_t REG_FCN_WRITE_REGISTER = 6;   // a one-register channel
constexpr int32_t REG_FCN_WRITE_REGISTERS = 16; // a two-register channel
extern const chk_entry chk_progmode[];          // 0 ONLINE, 1 OFFLINE
extern const chk_entry chk_fcn[];               // editing commands: 0 ADD .. 4 COMMIT

// The kinds of channel. The _MCD_ kinds are channels on Modbus units; the others are the
// board's own inputs and outputs.
extern const chk_entry chk_chn_type[];
constexpr int32_t CHN_INPUT_RAW = 0;
constexpr int32_t CHN_INPUT_5A = 1;
constexpr int32_t CHN_INPUT_5D = 2;
constexpr int32_t CHN_INPUT_10A = 3; // a 0-10 V analogue input of the board
constexpr int32_t CHN_INPUT_10D = 4;
constexpr int32_t CHN_INPUT_20MA = 5;
constexpr int32_t CHN_INPUT_THM_10KT2 = 6;
constexpr int32_t CHN_INPUT_THM_10KT3 = 7;
constexpr int32_t CHN_INPUT_RES = 8;
constexpr int32_t CHN_INPUT_PULSE = 9;
constexpr int32_t CHN_INPUT_MCD_BIN = 10;  // a coil or discrete input read as a binary input
constexpr int32_t CHN_INPUT_MCD_IREG = 11; // an input register
constexpr int32_t CHN_INPUT_MCD_HREG = 12; // a holding register read as an analogue input
constexpr int32_t CHN_OUTPUT_RAW = 13;
constexpr int32_t CHN_OUTPUT_5A = 14;
constexpr int32_t CHN_OUTPUT_5D = 15;
constexpr int32_t CHN_OUTPUT_10A = 16;
constexpr int32_t CHN_OUTPUT_10D = 17;
constexpr int32_t CHN_OUTPUT_20MA = 18;
constexpr int32_t CHN_OUTPUT_RLY = 19;      // a relay output of the board
constexpr int32_t CHN_OUTPUT_MCD_BIN = 20;  // a coil written as a binary output
constexpr int32_t CHN_OUTPUT_MCD_HREG = 21; // a holding register written as an analogue output

extern const chk_entry chk_bac_type[];  // BACnet object types 0 .. 17
constexpr int32_t BAC_ANALOG_INPUT = 0; // callers tell an analogue input from the others
extern const chk_entry chk_bac_units[]; // BACnet engineering units 0 .. 104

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
