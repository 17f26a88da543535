// Check tables and their look-ups.
#include "config/bas_chk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// One row of expectations for a check table. The layout, numbering and round-trip tests below all
// loop over these rows, so the shape of a table is stated once and checked from several sides.
struct table_info {
    const char* name;
    const chk_entry* table;
    int32_t kind;
    int entries; // entries between header and terminator
};

// A table gets the layout, numbering and round-trip checks only if it has a row here, and adding
// or removing a table entry means changing its count. The counts follow the kind: an enumeration
// has one entry per member, a bounded range two (lower, then upper), a length or address table
// one. An unbounded range has 0, so its terminator comes straight after the header.
const table_info all_tables[] = {
    {"chk_sys_type", chk_sys_type, CHK_ENUM, 3},
    {"chk_unit_type", chk_unit_type, CHK_ENUM, 4},
    {"chk_boot_protocol", chk_boot_protocol, CHK_ENUM, 2},
    {"chk_hoa_switch", chk_hoa_switch, CHK_ENUM, 3},
    {"chk_baudrate", chk_baudrate, CHK_ENUM, 8},
    {"chk_protocol", chk_protocol, CHK_ENUM, 3},
    {"chk_parity", chk_parity, CHK_ENUM, 3},
    {"chk_temp_units", chk_temp_units, CHK_ENUM, 2},
    {"chk_endian_mode", chk_endian_mode, CHK_ENUM, 2},
    {"chk_reg_format", chk_reg_format, CHK_ENUM, 3},
    {"chk_reg_fcn", chk_reg_fcn, CHK_ENUM, 8},
    {"chk_progmode", chk_progmode, CHK_ENUM, 2},
    {"chk_fcn", chk_fcn, CHK_ENUM, 5},
    {"chk_chn_type", chk_chn_type, CHK_ENUM, 22},
    {"chk_bac_type", chk_bac_type, CHK_ENUM, 18},
    {"chk_bac_units", chk_bac_units, CHK_ENUM, 105},
    {"chk_binary", chk_binary, CHK_SHORT, 2},
    {"chk_norange_short", chk_norange_short, CHK_SHORT, 0},
    {"chk_norange_long", chk_norange_long, CHK_LONG, 0},
    {"chk_norange_float", chk_norange_float, CHK_FLOAT, 0},
    {"chk_bac_ttl", chk_bac_ttl, CHK_LONG, 2},
    {"chk_pulse_period_dev", chk_pulse_period_dev, CHK_LONG, 2},
    {"chk_pulse_period_usr", chk_pulse_period_usr, CHK_FLOAT, 2},
    {"chk_temp_offset_dev", chk_temp_offset_dev, CHK_SHORT, 2},
    {"chk_temp_offset_usr", chk_temp_offset_usr, CHK_FLOAT, 2},
    {"chk_range_pshort", chk_range_pshort, CHK_SHORT, 2},
    {"chk_range_volts", chk_range_volts, CHK_FLOAT, 2},
    {"chk_range_mv", chk_range_mv, CHK_SHORT, 2},
    {"chk_range_ma", chk_range_ma, CHK_FLOAT, 2},
    {"chk_range_ma_100", chk_range_ma_100, CHK_SHORT, 2},
    {"chk_node_address", chk_node_address, CHK_SHORT, 2},
    {"chk_inp_filter", chk_inp_filter, CHK_SHORT, 2},
    {"chk_reg_num", chk_reg_num, CHK_SHORT, 2},
    {"chk_bac_instance", chk_bac_instance, CHK_LONG, 2},
    {"chk_bac_cov_inc", chk_bac_cov_inc, CHK_FLOAT, 2},
    {"chk_name_len", chk_name_len, CHK_STRLEN, 1},
    {"chk_param_len", chk_param_len, CHK_STRLEN, 1},
    {"chk_ip_address", chk_ip_address, CHK_IPADDR, 1},
};

// Every table: header {kind, null}, the expected number of entries, terminator {-1, null};
// enumerations have distinct numbers and names, limit entries carry their kind.
TEST(CheckTables, LayoutHeaderEntriesTerminator) {
    for (const table_info& t : all_tables) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.table[0].value, t.kind);
        EXPECT_EQ(t.table[0].text, nullptr);
        int n = 0;
        std::set<int32_t> numbers;
        std::set<std::string> names;
        // The end is recognised by both fields together. A null text alone is not enough, because
        // the single entry of chk_ip_address has a null text too.
        for (const chk_entry* e = t.table + 1; !(e->value == -1 && e->text == nullptr); ++e) {
            // Stops the walk if a terminator has been lost. The limit must stay above the largest
            // expected count, now 105 for chk_bac_units. A failed ASSERT leaves the whole test, so
            // the tables after this one are not checked in that run.
            ASSERT_LT(n, 200) << "no terminator";
            ++n;
            if (t.kind == CHK_ENUM) {
                // Has to come before the insert below, which builds a std::string from the text
                // and must not be given null.
                ASSERT_NE(e->text, nullptr);
                // insert reports false in second when the value was already in the set. Two
                // members sharing a number or a name could not both survive the round trip through
                // the look-ups.
                EXPECT_TRUE(numbers.insert(e->value).second) << "number " << e->value;
                EXPECT_TRUE(names.insert(e->text).second) << "name " << e->text;
            } else if (t.kind != CHK_STRLEN) {
                // A limit entry repeats the header's kind in value and holds its bound as text.
                // Length tables are left out because their value is the length itself, such as 64
                // in chk_name_len.
                EXPECT_EQ(e->value, t.kind);
            }
        }
        EXPECT_EQ(n, t.entries);
    }
}

// Enumeration members are numbered by position in every table but the function codes.
TEST(CheckTables, EnumerationsNumberedByPosition) {
    for (const table_info& t : all_tables) {
        // chk_reg_fcn is told apart by its address. Its numbers are not positions: it has eight
        // members, yet one of them is 16.
        if (t.kind != CHK_ENUM || t.table == chk_reg_fcn) {
            continue;
        }
        SCOPED_TRACE(t.name);
        for (int i = 0; i < t.entries; ++i) {
            // The header takes element 0, so member i is in element i + 1: baud rate number 3,
            // "19200", is in element 4.
            EXPECT_EQ(t.table[i + 1].value, i);
        }
    }
}

// Bounds are compared as text, not as numbers, so rewriting "10" as "10.0" in a table would fail
// here although the value is equal.
TEST(CheckTables, LimitBoundsAndLengths) {
    const struct {
        const chk_entry* table;
        const char* lo;
        const char* hi;
    } cases[] = {
        {chk_binary, "0", "1"},
        {chk_bac_ttl, "0", "65535"},
        {chk_pulse_period_dev, "0", "2147483647"},
        {chk_pulse_period_usr, "0", "2147483"},
        {chk_temp_offset_dev, "-100", "100"},
        {chk_temp_offset_usr, "-10", "10"},
        {chk_range_pshort, "0", "32767"},
        {chk_range_volts, "0", "10"},
        {chk_range_mv, "0", "10000"},
        {chk_range_ma, "0", "20"},
        {chk_range_ma_100, "0", "2000"},
        {chk_node_address, "1", "247"},
        {chk_inp_filter, "0", "12"},
        {chk_reg_num, "1", "2"},
        {chk_bac_instance, "0", "4194302"},
        {chk_bac_cov_inc, "0", "16777215"},
    };
    for (const auto& c : cases) {
        // The std::string in the middle makes both plus signs join text; two plain character
        // pointers cannot be added.
        SCOPED_TRACE(c.lo + std::string("..") + c.hi);
        EXPECT_STREQ(c.table[1].text, c.lo);
        EXPECT_STREQ(c.table[2].text, c.hi);
    }
    EXPECT_EQ(chk_name_len[1].value, 64);
    EXPECT_EQ(chk_param_len[1].value, 32);
    EXPECT_EQ(chk_ip_address[1].value, CHK_IPADDR);
    EXPECT_EQ(chk_ip_address[1].text, nullptr);
}

TEST(CheckTables, ResetCounterNames) {
    const char* expected[] = {"Reset status",         "External reset total",
                              "Brownout reset total", "Watchdog reset total",
                              "JTAG reset total",     "Unknown reset total"};
    // The loop runs to CHN_NAME_COUNT, so the expected list must grow along with that constant.
    for (int i = 0; i < CHN_NAME_COUNT; ++i) {
        EXPECT_STREQ(chn_name[i], expected[i]);
    }
}

TEST(EnumToStr, FindsFirstMemberOrNull) {
    // Several rows test both sides of a table's end: chk_baudrate numbers its eight members 0 to
    // 7, so 7 gives "230400" and 8 gives null. A null table also gives null.
    const struct {
        const chk_entry* table;
        int32_t value;
        const char* expected; // null: no such member
    } cases[] = {
        {chk_baudrate, 3, "19200"},
        {chk_baudrate, 7, "230400"},
        {chk_baudrate, 8, nullptr},
        {chk_reg_fcn, 16, "16"},
        {chk_reg_fcn, 7, nullptr},
        {chk_reg_fcn, 0, nullptr}, // the header's kind is 0 but never matches
        {chk_bac_units, 95, "NO_UNITS"},
        {chk_bac_units, 5, "VOLTS"},
        {chk_bac_units, 104, "REVOLUTIONS_PER_MINUTE"},
        {chk_bac_units, 105, nullptr},
        {chk_chn_type, 12, "INPUT_MCD_HREG"},
        {chk_chn_type, 21, "OUTPUT_MCD_HREG"},
        {chk_chn_type, 22, nullptr},
        {chk_unit_type, -1, nullptr}, // the terminator's value never matches
        {chk_bac_type, 17, "SCHEDULE"},
        {chk_temp_units, 0, "CELCIUS"},
        {nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.expected == nullptr) {
            EXPECT_EQ(enum_to_str(c.table, c.value), nullptr);
        } else {
            EXPECT_STREQ(enum_to_str(c.table, c.value), c.expected);
        }
    }
}

TEST(StrToEnum, ExactNameOrMinusOne) {
    // Names match whole and by case: "MODBUS" gives 0 although it also begins "MODBUS_TCP", while
    // a trailing space or underscore gives -1. Digits are looked up like any other name, not
    // converted: in chk_reg_fcn "16" gives 16, but "7" gives -1.
    const struct {
        const chk_entry* table;
        const char* name;
        int32_t expected;
    } cases[] = {
        {chk_unit_type, "MODBUS_TCP", 3},
        {chk_unit_type, "MODBUS", 0},
        {chk_unit_type, "modbus", -1},
        {chk_unit_type, "MODBUS ", -1},
        {chk_unit_type, "MODBUS_", -1},
        {chk_unit_type, "", -1},
        {chk_unit_type, nullptr, -1},
        {chk_bac_type, "ANALOG_INPUT", 0},
        {chk_bac_type, "BINARY_OUTPUT", 4},
        {chk_reg_fcn, "16", 16},
        {chk_reg_fcn, "7", -1},
        {chk_bac_units, "NO_UNITS", 95},
        {chk_bac_units, "DEGREES_CELCIUS", 62},
        {chk_chn_type, "OUTPUT_RLY", 19},
        {nullptr, "MODBUS", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(str_to_enum(c.table, c.name), c.expected);
    }
}

// Every member's name leads back to its number through both look-ups.
TEST(StrToEnum, RoundTripsEveryMember) {
    for (const table_info& t : all_tables) {
        // Limit and length tables are skipped because their entries hold bounds, not names to look
        // up.
        if (t.kind != CHK_ENUM) {
            continue;
        }
        SCOPED_TRACE(t.name);
        // Starts at 1 to pass the header and includes t.entries, which is the last member's
        // element.
        for (int i = 1; i <= t.entries; ++i) {
            EXPECT_EQ(str_to_enum(t.table, t.table[i].text), t.table[i].value);
            EXPECT_STREQ(enum_to_str(t.table, t.table[i].value), t.table[i].text);
        }
    }
}

} // namespace
