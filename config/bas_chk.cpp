// Enumerations and value check tables of the gateway configuration.
#include "config/bas_chk.h"

#include <cstring>

// Each table reads: header {kind, null}, entries, terminator {-1, null}.

const chk_entry chk_sys_type[] = {
    {CHK_ENUM, nullptr},     {0, "BAS_REMOTE"},  {1, "BAS_GATEWAY"},
    {2, "BAS_SINGLE_BOARD"}, {CHK_END, nullptr},
};

// The members take their numbers from named constants, so their order here carries no meaning: the
// look-ups search by value or by name and never index into the table.
const chk_entry chk_unit_type[] = {
    {CHK_ENUM, nullptr},       {UNIT_MODBUS, "MODBUS"},         {UNIT_BAS_TYPE1, "BAS_TYPE1"},
    {UNIT_VIRTUAL, "VIRTUAL"}, {UNIT_MODBUS_TCP, "MODBUS_TCP"}, {CHK_END, nullptr},
};

const chk_entry chk_boot_protocol[] = {
    {CHK_ENUM, nullptr},
    {0, "NONE"},
    {1, "DHCP"},
    {CHK_END, nullptr},
};

// Zero stands for AUTO, not OFF: a zero-filled setting reads as "AUTO", and switching off takes
// the value 1.
const chk_entry chk_hoa_switch[] = {
    {CHK_ENUM, nullptr}, {0, "AUTO"}, {1, "OFF"}, {2, "HAND"}, {CHK_END, nullptr},
};

// The number is the position in this list, not the rate itself. "9600" converts to 2 and 2 back to
// "9600", while looking up the value 9600 finds nothing and gives null. Renumbering the entries
// would change the meaning of numbers already held elsewhere.
const chk_entry chk_baudrate[] = {
    {CHK_ENUM, nullptr}, {0, "2400"},  {1, "4800"},   {2, "9600"},   {3, "19200"},
    {4, "38400"},        {5, "57600"}, {6, "115200"}, {7, "230400"}, {CHK_END, nullptr},
};

// ASCII is 0 and RTU is 1, so a zeroed setting means ASCII.
const chk_entry chk_protocol[] = {
    {CHK_ENUM, nullptr}, {0, "ASCII"}, {1, "RTU"}, {2, "DF1"}, {CHK_END, nullptr},
};

// EVEN is 1 and ODD is 2; the numbers follow this table and are not a count of stop or parity
// bits.
const chk_entry chk_parity[] = {
    {CHK_ENUM, nullptr}, {0, "NONE"}, {1, "EVEN"}, {2, "ODD"}, {CHK_END, nullptr},
};

// str_to_enum compares whole spellings, so "CELCIUS" gives 0 while "CELSIUS" gives -1. The text
// here must stay identical to the one that callers pass in.
const chk_entry chk_temp_units[] = {
    {CHK_ENUM, nullptr},
    {0, "CELCIUS"},
    {1, "FAHRENHEIT"},
    {CHK_END, nullptr},
};

const chk_entry chk_endian_mode[] = {
    {CHK_ENUM, nullptr},
    {0, "LITTLE"},
    {1, "BIG"},
    {CHK_END, nullptr},
};

const chk_entry chk_reg_format[] = {
    {CHK_ENUM, nullptr}, {0, "UNSIGNED"}, {1, "SIGNED"}, {2, "FLOAT"}, {CHK_END, nullptr},
};

// Modbus function codes: the member number is the code itself.
const chk_entry chk_reg_fcn[] = {
    {CHK_ENUM, nullptr},
    {1, "1"},
    {2, "2"},
    {3, "3"},
    {4, "4"},
    {REG_FCN_WRITE_COIL, "5"},
    {REG_FCN_WRITE_REGISTER, "6"},
    {15, "15"},
    {REG_FCN_WRITE_REGISTERS, "16"},
    {CHK_END, nullptr},
};

const chk_entry chk_progmode[] = {
    {CHK_ENUM, nullptr},
    {0, "ONLINE"},
    {1, "OFFLINE"},
    {CHK_END, nullptr},
};

// Editing commands of the gateway's configuration editors.
const chk_entry chk_fcn[] = {
    {CHK_ENUM, nullptr}, {0, "ADD"},    {1, "DELETE"},      {2, "MOVE_UP"},
    {3, "MOVE_DN"},      {4, "COMMIT"}, {CHK_END, nullptr},
};

// The _MCD_ kinds are channels on Modbus units; the others are the board's own I/O.
const chk_entry chk_chn_type[] = {
    {CHK_ENUM, nullptr},
    {CHN_INPUT_RAW, "INPUT_RAW"},
    {CHN_INPUT_5A, "INPUT_5A"},
    {CHN_INPUT_5D, "INPUT_5D"},
    {CHN_INPUT_10A, "INPUT_10A"},
    {CHN_INPUT_10D, "INPUT_10D"},
    {CHN_INPUT_20MA, "INPUT_20MA"},
    {CHN_INPUT_THM_10KT2, "INPUT_THM_10KT2"},
    {CHN_INPUT_THM_10KT3, "INPUT_THM_10KT3"},
    {CHN_INPUT_RES, "INPUT_RES"},
    {CHN_INPUT_PULSE, "INPUT_PULSE"},
    {CHN_INPUT_MCD_BIN, "INPUT_MCD_BIN"},
    {CHN_INPUT_MCD_IREG, "INPUT_MCD_IREG"},
    {CHN_INPUT_MCD_HREG, "INPUT_MCD_HREG"},
    {CHN_OUTPUT_RAW, "OUTPUT_RAW"},
    {CHN_OUTPUT_5A, "OUTPUT_5A"},
    {CHN_OUTPUT_5D, "OUTPUT_5D"},
    {CHN_OUTPUT_10A, "OUTPUT_10A"},
    {CHN_OUTPUT_10D, "OUTPUT_10D"},
    {CHN_OUTPUT_20MA, "OUTPUT_20MA"},
    {CHN_OUTPUT_RLY, "OUTPUT_RLY"},
    {CHN_OUTPUT_MCD_BIN, "OUTPUT_MCD_BIN"},
    {CHN_OUTPUT_MCD_HREG, "OUTPUT_MCD_HREG"},
    {CHK_END, nullptr},
};

// BACnet object types, numbered as in the BACnet standard.
const chk_entry chk_bac_type[] = {
    {CHK_ENUM, nullptr},
    {BAC_ANALOG_INPUT, "ANALOG_INPUT"},
    {1, "ANALOG_OUTPUT"},
    {2, "ANALOG_VALUE"},
    {3, "BINARY_INPUT"},
    {4, "BINARY_OUTPUT"},
    {5, "BINARY_VALUE"},
    {6, "CALENDAR"},
    {7, "COMMAND"},
    {8, "DEVICE"},
    {9, "EVENT_ENROLLMENT"},
    {10, "FILE_0"},
    {11, "GROUP"},
    {12, "LOOP"},
    {13, "MULTI_STATE_INPUT"},
    {14, "MULTI_STATE_OUTPUT"},
    {15, "NOTIFICATIONCLASS"},
    {16, "PROGRAM"},
    {17, "SCHEDULE"},
    {CHK_END, nullptr},
};

// BACnet engineering units, numbered as in the BACnet standard. The spellings are the stored
// names ("DEGREES_CELCIUS" included) and must not be corrected.
const chk_entry chk_bac_units[] = {
    {CHK_ENUM, nullptr},
    {0, "SQUARE_METERS"},
    {1, "SQUARE_FEET"},
    {2, "MILLIAMPERES"},
    {3, "AMPERES"},
    {4, "OHMS"},
    {5, "VOLTS"},
    {6, "KILOVOLTS"},
    {7, "MEGAVOLTS"},
    {8, "VOLT_AMPERES"},
    {9, "KILOVOLT_AMPERES"},
    {10, "MEGAVOLT_AMPERES"},
    {11, "VOLT_AMPERES_REACTIVE"},
    {12, "KILOVOLT_AMPERES_REACTIVE"},
    {13, "MEGAVOLT_AMPERES_REACTIVE"},
    {14, "DEGREES_PHASE"},
    {15, "POWER_FACTOR"},
    {16, "JOULES"},
    {17, "KILOJOULES"},
    {18, "WATT_HOURS"},
    {19, "KILOWATT_HOURS"},
    {20, "BTU"},
    {21, "THERM"},
    {22, "TON_HOR"},
    {23, "JOULES_PER_KILOGRAM_DRY_AIR"},
    {24, "BTU_PER_POUND_DRY_AIR"},
    {25, "CYCLES_PER_HOUR"},
    {26, "CYCLES_PER_MINUTE"},
    {27, "HERTZ"},
    {28, "GRAMS_WATER_PER_KG_DRY_AIR"},
    {29, "PERCENT_RELATIVE_HUMIDITY"},
    {30, "MILLIMETER"},
    {31, "METERS"},
    {32, "INCH"},
    {33, "FEET"},
    {34, "WATTS_PER_SQUARE_FOOT"},
    {35, "WATTS_PER_SQUARE_METER"},
    {36, "LUMEN"},
    {37, "LUX"},
    {38, "FOOT_CANDLES"},
    {39, "KILOGRAMS"},
    {40, "POUNDS_MASS"},
    {41, "TONS"},
    {42, "KILOGRAMS_PER_SECOND"},
    {43, "KILOGRAMS_PER_MINUTE"},
    {44, "KILOGRAMS_PER_HOUR"},
    {45, "POUNDS_MASS_PER_MINUTE"},
    {46, "POUNDS_MASS_PER_HOUR"},
    {47, "WATTS"},
    {48, "KILOWATTS"},
    {49, "MEGAWATTS"},
    {50, "BTU_PER_HOUR"},
    {51, "HORSEPOWER"},
    {52, "TONS_REFRIGERATIONS"},
    {53, "PASCALS"},
    {54, "KILOPASCAL"},
    {55, "BAR"},
    {56, "POUNDS_FORCE_PER_SQUARE_INCH"},
    {57, "CENTIMETERS_OF_WATER"},
    {58, "INCHES_OF_WATER"},
    {59, "MILLIMETERS_OF_MERCURY"},
    {60, "CENTIMETERS_OF_MERCURY"},
    {61, "INCHES_OF_MERCURY"},
    {62, "DEGREES_CELCIUS"},
    {63, "DEGREES_KELVIN"},
    {64, "DEGREES_FAHRENHEIT"},
    {65, "DEGREE_DAYS_CELCIUS"},
    {66, "DEGREE_DAYS_FAHRENHEIT"},
    {67, "YEAR"},
    {68, "MONTH"},
    {69, "WEEK"},
    {70, "DAY"},
    {71, "HOUR"},
    {72, "MINUTE"},
    {73, "SECOND"},
    {74, "METERS_PER_SECOND"},
    {75, "KILOMETERS_PER_HOUR"},
    {76, "FEET_PER_SECOND"},
    {77, "FEET_PER_MINUTE"},
    {78, "MILES_PER_HOUR"},
    {79, "CUBIC_FEET"},
    {80, "CUBIC_METERS"},
    {81, "IMPERIAL_GALLONS"},
    {82, "LITERS"},
    {83, "US_GALLONS"},
    {84, "CUBIC_FEET_PER_MINUTE"},
    {85, "CUBIC_METERS_PER_SECOND"},
    {86, "IMPERIAL_GALLONS_PER_MINUTE"},
    {87, "LITERS_PER_SECOND"},
    {88, "LITERS_PER_MINUTE"},
    {89, "US_GALLONS_PER_MINUTE"},
    {90, "DEGREES_ANGULAR"},
    {91, "DEGREES_CELSIUS_PER_HOUR"},
    {92, "DEGREES_CELSIUS_PER_MINUTE"},
    {93, "DEGREES_FAHRENHEIT_PER_HOUR"},
    {94, "DEGREES_FAHRENHEIT_PER_MINUTE"},
    {95, "NO_UNITS"},
    {96, "PARTS_PER_MILLION"},
    {97, "PARTS_PER_BILLION"},
    {98, "PERCENT"},
    {99, "PERCENT_PER_SECOND"},
    {100, "PER_MINUTE"},
    {101, "PER_SECOND"},
    {102, "PSI_PER_DEGREE_FAHRENHEIT"},
    {103, "RADIANS"},
    {104, "REVOLUTIONS_PER_MINUTE"},
    {CHK_END, nullptr},
};

// ---- Limits ----

const chk_entry chk_binary[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "0"}, {CHK_SHORT, "1"}, {CHK_END, nullptr}};
// With no entries between header and terminator, the table states only the kind of value and sets
// no bounds. A look-up in it ends at once with null or -1.
const chk_entry chk_norange_short[] = {{CHK_SHORT, nullptr}, {CHK_END, nullptr}};
const chk_entry chk_norange_long[] = {{CHK_LONG, nullptr}, {CHK_END, nullptr}};
const chk_entry chk_norange_float[] = {{CHK_FLOAT, nullptr}, {CHK_END, nullptr}};
// Limit tables hold the lower bound first and the upper bound second, both as text, and each entry
// repeats the kind from the header. 65535 is the largest unsigned 16-bit value and lies beyond a
// signed one, hence the long kind.
const chk_entry chk_bac_ttl[] = {
    {CHK_LONG, nullptr}, {CHK_LONG, "0"}, {CHK_LONG, "65535"}, {CHK_END, nullptr}};
// The upper bound is the largest signed 32-bit value.
const chk_entry chk_pulse_period_dev[] = {
    {CHK_LONG, nullptr}, {CHK_LONG, "0"}, {CHK_LONG, "2147483647"}, {CHK_END, nullptr}};
// The upper bound is that of chk_pulse_period_dev divided by 1000 and rounded down: 2147483 * 1000
// = 2147483000 still fits in 32 signed bits, 2147484 * 1000 does not. The two tables have to be
// changed together.
const chk_entry chk_pulse_period_usr[] = {
    {CHK_FLOAT, nullptr}, {CHK_FLOAT, "0"}, {CHK_FLOAT, "2147483"}, {CHK_END, nullptr}};
const chk_entry chk_temp_offset_dev[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "-100"}, {CHK_SHORT, "100"}, {CHK_END, nullptr}};
const chk_entry chk_temp_offset_usr[] = {
    {CHK_FLOAT, nullptr}, {CHK_FLOAT, "-10"}, {CHK_FLOAT, "10"}, {CHK_END, nullptr}};
const chk_entry chk_range_pshort[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "0"}, {CHK_SHORT, "32767"}, {CHK_END, nullptr}};
// This is the same span as chk_range_mv at a thousandth of the scale: 10 here matches 10000 there.
const chk_entry chk_range_volts[] = {
    {CHK_FLOAT, nullptr}, {CHK_FLOAT, "0"}, {CHK_FLOAT, "10"}, {CHK_END, nullptr}};
const chk_entry chk_range_mv[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "0"}, {CHK_SHORT, "10000"}, {CHK_END, nullptr}};
// This is the same span as chk_range_ma_100 at a hundredth of the scale: 20 here matches 2000
// there, so 4.5 corresponds to 450.
const chk_entry chk_range_ma[] = {
    {CHK_FLOAT, nullptr}, {CHK_FLOAT, "0"}, {CHK_FLOAT, "20"}, {CHK_END, nullptr}};
const chk_entry chk_range_ma_100[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "0"}, {CHK_SHORT, "2000"}, {CHK_END, nullptr}};
// Modbus gives individual devices the addresses 1 to 247; 0 is its broadcast address and therefore
// lies outside the range.
const chk_entry chk_node_address[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "1"}, {CHK_SHORT, "247"}, {CHK_END, nullptr}};
const chk_entry chk_inp_filter[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "0"}, {CHK_SHORT, "12"}, {CHK_END, nullptr}};
const chk_entry chk_reg_num[] = {
    {CHK_SHORT, nullptr}, {CHK_SHORT, "1"}, {CHK_SHORT, "2"}, {CHK_END, nullptr}};
// A BACnet instance number has 22 bits, which reach 4194303; that last value is reserved as a
// wildcard, so the range ends one below it.
const chk_entry chk_bac_instance[] = {
    {CHK_LONG, nullptr}, {CHK_LONG, "0"}, {CHK_LONG, "4194302"}, {CHK_END, nullptr}};
// 16777215 is 2^24 - 1, within the range where a single-precision float still represents every
// whole number exactly.
const chk_entry chk_bac_cov_inc[] = {
    {CHK_FLOAT, nullptr}, {CHK_FLOAT, "0"}, {CHK_FLOAT, "16777215"}, {CHK_END, nullptr}};
// A length limit sits in the value field and its text is null, unlike the ranges above, whose
// bounds are text.
const chk_entry chk_name_len[] = {{CHK_STRLEN, nullptr}, {64, nullptr}, {CHK_END, nullptr}};
const chk_entry chk_param_len[] = {{CHK_STRLEN, nullptr}, {32, nullptr}, {CHK_END, nullptr}};
// An address has no bounds to list, so the single entry only repeats the kind and has null text.
const chk_entry chk_ip_address[] = {
    {CHK_IPADDR, nullptr}, {CHK_IPADDR, nullptr}, {CHK_END, nullptr}};

// Entries are found by position, so their order is part of the meaning. A text added without
// raising CHN_NAME_COUNT does not compile; a count raised without a text leaves a null pointer at
// the end.
const char* const chn_name[CHN_NAME_COUNT] = {
    "Reset status",         "External reset total", "Brownout reset total",
    "Watchdog reset total", "JTAG reset total",     "Unknown reset total",
};

// ---- Look-ups ----
// Both walk from the entry after the header to the terminator and stop at the first match.
// The terminator is recognised by its null text together with the value -1, so a table's
// header is never matched and the walk never leaves the table.

namespace {

// Null text alone does not end a table: the {64, nullptr} entry of chk_name_len has it too and
// must be walked over.
bool is_terminator(const chk_entry& e) {
    return e.value == CHK_END && e.text == nullptr;
}

} // namespace

// The result points at the table's own text, so the caller must not free or change it. Null means
// a null table or a value without an entry, and has to be tested before the result is used as a
// string.
const char* enum_to_str(const chk_entry* table, int32_t value) {
    if (table == nullptr) {
        return nullptr;
    }
    // Starting at table + 1 assumes a header is present: a table without one would lose its first
    // member. An empty table stops here immediately.
    for (const chk_entry* e = table + 1; !is_terminator(*e); ++e) {
        if (e->value == value) {
            return e->text;
        }
    }
    return nullptr;
}

// The match is exact and case-sensitive: in chk_hoa_switch "HAND" gives 2, but "hand" or "HAND "
// gives -1. The function is meaningful for enumeration tables; in a limit table such as chk_binary
// the text "1" would yield the kind CHK_SHORT, not the number 1.
int32_t str_to_enum(const chk_entry* table, const char* name) {
    if (table == nullptr || name == nullptr) {
        return -1;
    }
    for (const chk_entry* e = table + 1; !is_terminator(*e); ++e) {
        // Length and address tables contain entries with null text, which strcmp must not receive,
        // so the null test has to come first.
        if (e->text != nullptr && std::strcmp(e->text, name) == 0) {
            return e->value;
        }
    }
    // The same -1 reports a null argument and an unknown name. No enumeration member may therefore
    // be numbered -1, or finding it would look like a failure.
    return -1;
}
