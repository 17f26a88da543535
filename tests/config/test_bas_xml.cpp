// Configuration records: defaults, editing operations and the XML document writers.
#include "config/bas_xml.h"

#include <gtest/gtest.h>

#include "common/simplexml.h"
#include "tests/support/config_records.h"
#include "tests/support/process_harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- Helpers ----

using harness::CfgPtr;
using harness::default_cfg;
using harness::new_cfg;
using harness::read_file;

// A free-standing unit list (no bas_cfg), as the converter holds one.
struct UnitList {
    // Head of the list and its owning pointer: append links records behind it and the destructor
    // releases them. Tests pass it straight to write_xml_unit_cfg, which takes a first unit and
    // follows the next links.
    unit_cfg* first = nullptr;
    UnitList() = default;
    // Copying is ruled out because two lists holding the same head would each delete the same
    // records.
    UnitList(const UnitList&) = delete;
    UnitList& operator=(const UnitList&) = delete;
    ~UnitList() {
        while (first != nullptr) {
            // The successor is read before the delete, because the record that holds the link is
            // gone afterwards.
            unit_cfg* next = first->next;
            del_unit_cfg(first);
            first = next;
        }
    }
    unit_cfg* append(const char* name, const char* type, const char* address,
                     const char* ip_address = "") {
        // Zeroed memory gives the new unit a null channel list, a channel count of 0, null links
        // and empty texts, so what is not set below is already in its empty state.
        unit_cfg* u = static_cast<unit_cfg*>(std::calloc(1, sizeof(unit_cfg)));
        copy_cut_to_fit(u->name, name);
        copy_cut_to_fit(u->type, type);
        copy_cut_to_fit(u->address, address);
        copy_cut_to_fit(u->ip_address, ip_address);
        copy_cut_to_fit(u->poll_delay, "0");
        // The walk stops at the last record, not behind it, because the new unit has to be linked
        // to that record in both directions. On an empty list it leaves `last` null and the unit
        // becomes the head.
        unit_cfg* last = first;
        while (last != nullptr && last->next != nullptr) {
            last = last->next;
        }
        if (last == nullptr) {
            first = u;
        } else {
            last->next = u;
            u->prev = last;
        }
        // The list keeps ownership; the pointer is handed back so that a caller can add channels
        // or change fields.
        return u;
    }
};

// Position of the last channel, or 0 for an empty list (where a channel can only go at 0).
int last_position(const unit_cfg* unit) {
    // With three channels this gives 2, so that add_chn_cfg, which inserts after the given
    // position, appends. With one channel and with none it gives 0, and both are accepted.
    return unit->chn_count > 0 ? unit->chn_count - 1 : 0;
}

// Adds `n` holding-register channels to the end of a unit, instances from `instance`.
void add_channels(unit_cfg* unit, int n, int instance = 1) {
    // The loop counter is also the register index, so the new holding registers run from 40001
    // upwards: three channels get 40001, 40002 and 40003. It restarts at 0 on each call, whatever
    // the unit already holds.
    for (int i = 0; i < n; ++i) {
        // A fatal assertion leaves only this helper; the calling test goes on with the channels
        // added so far.
        ASSERT_NE(add_chn_cfg(unit, last_position(unit), i, 12, instance + i), nullptr);
    }
}

// A path for this test's output under the build tree. The name depends only on the test, so a
// fresh process of the same test finds the same file.
std::string out_path(const char* suffix = "xml") {
    // The running test's suite and name make up the file name, so this works only while a test is
    // running. A test that needs several files at once tells them apart by the suffix.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = fs::path(BAS_BUILD_DIR) / "tests" / "tmp";
    // Succeeds without effect when the directory is already there, so every call may make it.
    fs::create_directories(dir);
    return (dir /
            (std::string("bas_xml.") + info->test_suite_name() + "." + info->name() + "." + suffix))
        .string();
}

// Splits a document into lines, each of which must end with CR LF and hold no other line end.
std::vector<std::string> crlf_lines(const std::string& doc) {
    std::vector<std::string> lines;
    // `start` is the offset of the next line. An empty document skips the loop and gives no lines,
    // while an empty line inside a document is kept as an empty string.
    std::size_t start = 0;
    while (start < doc.size()) {
        const std::size_t end = doc.find("\r\n", start);
        // Non-fatal checks are used because googletest's fatal ones need a function that returns
        // void. An unterminated last line is therefore reported and left out of the result.
        EXPECT_NE(end, std::string::npos) << "last line without CR LF";
        if (end == std::string::npos) {
            break;
        }
        std::string line = doc.substr(start, end - start);
        // The search above looks for the pair, so a lone CR or a lone LF would remain inside the
        // line; this check finds it.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray line end: " << line;
        lines.push_back(line);
        // Skips both characters of the line end.
        start = end + 2;
    }
    return lines;
}

// Counts the tabs in front of the first other character. A line that is empty or holds nothing but
// tabs gives npos, not a count; the document lines examined here have markup after the tabs.
std::size_t leading_tabs(const std::string& line) {
    return line.find_first_not_of('\t');
}

// The inverse of crlf_lines: the last line gets its CR LF too, and an empty list gives an empty
// document. Tests compare the result byte for byte with a file, so indentation and line ends are
// checked along with the text.
std::string join_crlf(const std::vector<std::string>& lines) {
    std::string doc;
    for (const std::string& l : lines) {
        doc += l + "\r\n";
    }
    return doc;
}

// Runs `body` in a new process of this test program, in which the module state (cur_tab, the
// tag table order) is as at program start. `body` returns the exit code; 0 means success.
template <typename F> void in_fresh_process(F body) {
    // In this style googletest starts the test program again and runs the same test up to this
    // statement, instead of only forking. A fork would inherit a table already sorted and a
    // cur_tab already raised by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit: the child skips the leak check of objects that the test body still holds.
    EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(0), "");
}

// The channel fields in document order with the values of an INPUT_MCD_HREG channel at
// index 0 (the worked example of a unit file).
// Lines of a written channel: its element's two and one per written field of the list; lines
// of a whole-configuration document without units: the declaration, the root's two and one per
// written system field.
const size_t CHANNEL_LINES =
    2 + static_cast<size_t>(std::count_if(std::begin(chn_field_rows), std::end(chn_field_rows),
                                          harness::written<chn_cfg>));
// The 19 system fields shown in default_system_doc make this 3 + 19 = 22. Counting the rows keeps
// the size checks in step with the field table when a written field is added.
const size_t SYSTEM_LINES =
    3 + static_cast<size_t>(std::count_if(std::begin(sys_field_rows), std::end(sys_field_rows),
                                          harness::written<bas_cfg>));

// Kept without indentation because the depth differs by document: four tabs in the whole
// configuration, three in the first unit file of a process. The 31 entries are in the order in
// which the writer must put them out, and tests index the output by that order.
const std::vector<std::string> hreg_fields = {
    "<chn_type>INPUT_MCD_HREG</chn_type>",
    "<bac_type>ANALOG_INPUT</bac_type>",
    "<bac_units>NO_UNITS</bac_units>",
    "<bac_cov_inc>0</bac_cov_inc>",
    "<bac_desc>Default channel description</bac_desc>",
    "<scl_dev_lo>0</scl_dev_lo>",
    "<scl_dev_hi>1</scl_dev_hi>",
    "<scl_usr_lo>0</scl_usr_lo>",
    "<scl_usr_hi>1</scl_usr_hi>",
    "<inp_filter>0</inp_filter>",
    "<inp_level_lo>0</inp_level_lo>",
    "<inp_level_hi>1</inp_level_hi>",
    "<pulse_period>1</pulse_period>",
    "<temp_offset>0</temp_offset>",
    "<temp_units>FAHRENHEIT</temp_units>",
    "<reg_group_en>0</reg_group_en>",
    "<reg_mask>0</reg_mask>",
    "<reg_restart>0</reg_restart>",
    "<reg_num>40001</reg_num>",
    "<reg_size>1</reg_size>",
    "<reg_endian>BIG</reg_endian>",
    "<reg_format>UNSIGNED</reg_format>",
    "<reg_fcn>6</reg_fcn>",
    "<initial_val>OFF</initial_val>",
    "<alarm_lo>OFF</alarm_lo>",
    "<alarm_hi>OFF</alarm_hi>",
    "<hoa_switch>AUTO</hoa_switch>",
    "<override_val>0</override_val>",
    "<limit_lo>0</limit_lo>",
    "<limit_hi>65535</limit_hi>",
    "<persistent>0</persistent>",
};

// The whole-configuration document of a bas_cfg at its defaults without units.
const std::vector<std::string> default_system_doc = {
    "<?xml version=\"1.0\"?>",
    "\t<bas_cfg name=\"Default Configuration Name\" instance=\"2749\">",
    "\t\t<boot_protocol>NONE</boot_protocol>",
    "\t\t<ip_addr>192.168.92.68</ip_addr>",
    "\t\t<netmask>255.255.255.0</netmask>",
    "\t\t<gateway>192.168.92.1</gateway>",
    "\t\t<dns1>0.0.0.0</dns1>",
    "\t\t<dns2>0.0.0.0</dns2>",
    "\t\t<ofl_poll_delay>15000</ofl_poll_delay>",
    "\t\t<bas_poll_delay>500</bas_poll_delay>",
    "\t\t<mcd_poll_delay>2000</mcd_poll_delay>",
    "\t\t<sys_read_delay>0</sys_read_delay>",
    "\t\t<sys_read_max>32</sys_read_max>",
    "\t\t<baudrate>19200</baudrate>",
    "\t\t<protocol>RTU</protocol>",
    "\t\t<parity>EVEN</parity>",
    "\t\t<timeout>1000</timeout>",
    "\t\t<ifgap>0</ifgap>",
    "\t\t<bac_udp_port>47808</bac_udp_port>",
    "\t\t<bac_bbmd_ip>0.0.0.0</bac_bbmd_ip>",
    "\t\t<bac_ttl>100</bac_ttl>",
    "</bas_cfg>",
};

// Checks the links and counts of a unit's channel list.
void expect_chn_list_sound(const unit_cfg* unit) {
    // Walks the next links and checks each back link against the record just visited. Starting
    // from null also demands that the first channel has no predecessor.
    int n = 0;
    const chn_cfg* prev = nullptr;
    for (const chn_cfg* c = unit->channels; c != nullptr; c = c->next) {
        EXPECT_EQ(c->prev, prev);
        prev = c;
        // The bound ends the walk if a broken link has made the list circular; without it a faulty
        // list would hang the test instead of failing it.
        ASSERT_LT(++n, 10000);
    }
    // A count out of step with the links matters because get_chn_ptr and last_position work from
    // the count, while the writers' output is compared with the linked channels.
    EXPECT_EQ(n, unit->chn_count);
}

// Checks the unit list in the same way as the channel list, and each unit's channels on the way.
// Tests call it after an edit, once they have done the updates that the edit leaves to its caller.
void expect_cfg_sound(const bas_cfg* cfg) {
    int n = 0;
    const unit_cfg* prev = nullptr;
    for (const unit_cfg* u = cfg->units; u != nullptr; u = u->next) {
        EXPECT_EQ(u->prev, prev);
        expect_chn_list_sound(u);
        prev = u;
        // Limits the walk for a circular unit list, as in the channel check.
        ASSERT_LT(++n, 1000);
    }
    EXPECT_EQ(n, cfg->unit_count);
}

// Follows the next links alone, so it shows the order but not whether the back links agree; the
// editing tests therefore call expect_chn_list_sound next to it.
std::vector<std::string> chn_names(const unit_cfg* unit) {
    std::vector<std::string> names;
    for (const chn_cfg* c = unit->channels; c != nullptr; c = c->next) {
        names.emplace_back(c->name);
    }
    return names;
}

// ---- Records ----

TEST(Records, NewRecordsAreEmptyAndFieldsKeepTheirTerminator) {
    CfgPtr cfg = new_cfg();
    EXPECT_EQ(cfg->units, nullptr);
    EXPECT_EQ(cfg->unit_count, 0);
    UnitList list;
    // Empty texts are enough here: the point is that a fresh unit starts with no channels and a
    // count that agrees.
    unit_cfg* u = list.append("", "", "");
    EXPECT_EQ(u->channels, nullptr);
    EXPECT_EQ(u->chn_count, 0);

    // A value longer than its field is cut to the field's width less the terminator.
    const std::string long_text(200, 'v');
    // Value initialisation zeroes the whole record, so an overrun from reg_num into its neighbour
    // would show as a non-empty reg_size below.
    chn_cfg chn{};
    copy_cut_to_fit(chn.reg_num, long_text);
    copy_cut_to_fit(chn.bac_desc, long_text);
    copy_cut_to_fit(cfg->name, long_text);
    // The expected lengths are one less than the field widths: 32 bytes hold 31 characters, 64
    // hold 63 and 96 hold 95.
    EXPECT_EQ(std::string(chn.reg_num), std::string(31, 'v'));
    EXPECT_EQ(std::string(chn.bac_desc), std::string(63, 'v'));
    EXPECT_EQ(std::string(cfg->name), std::string(95, 'v'));
    EXPECT_EQ(chn.reg_size[0], '\0'); // the next field is untouched
}

// ---- Defaults ----

TEST(InitBasCfg, WritesSystemDefaultsAndKeepsUnits) {
    CfgPtr cfg = new_cfg();
    // A record on the stack serves as the unit, which makes it possible to tell that init_bas_cfg
    // left this very pointer and the count alone. The checks that follow are non-fatal, so the
    // line that detaches the marker is reached even when one fails.
    unit_cfg marker{};
    cfg->units = &marker;
    cfg->unit_count = 1;
    init_bas_cfg(cfg.get());
    EXPECT_STREQ(cfg->name, "Default Configuration Name");
    EXPECT_STREQ(cfg->instance, "2749");
    EXPECT_STREQ(cfg->cfg_version, "3.0");
    EXPECT_STREQ(cfg->ip_addr, "192.168.92.68");
    EXPECT_STREQ(cfg->bac_ttl, "100");
    EXPECT_EQ(cfg->units, &marker);
    EXPECT_EQ(cfg->unit_count, 1);
    cfg->units = nullptr; // not ours to free
}

// Each row gives a type number, a channel index and the texts that depend on them; what is the
// same for every row is compared with literals in the loop. The register number is derived from
// the index: 30001 + 4 gives 30005 for an input register, while the two-register board channels
// advance by two, so index 5 gives 40101 + 2 * 5 = 40111.
TEST(InitChnCfg, DefaultsByType) {
    const struct {
        int type;
        int index;
        const char* chn_type;
        const char* bac_type;
        const char* bac_units;
        // Expected for both the device and the user upper scale, which start out equal, so that
        // the default scaling changes nothing.
        const char* scl_hi;
        const char* inp_level_lo;
        const char* inp_level_hi;
        const char* reg_num;
        const char* reg_size;
        const char* reg_endian;
        const char* reg_fcn;
        // Follows the kind of value: 1 for the on/off types, 65535 for the single-register types
        // and 10 for the voltage input.
        const char* limit_hi;
    } cases[] = {
        {10, 0, "INPUT_MCD_BIN", "BINARY_INPUT", "NO_UNITS", "1", "0", "1", "10001", "1", "BIG",
         "6", "1"},
        {11, 4, "INPUT_MCD_IREG", "ANALOG_INPUT", "NO_UNITS", "1", "0", "1", "30005", "1", "BIG",
         "6", "65535"},
        {12, 0, "INPUT_MCD_HREG", "ANALOG_INPUT", "NO_UNITS", "1", "0", "1", "40001", "1", "BIG",
         "6", "65535"},
        {20, 4, "OUTPUT_MCD_BIN", "BINARY_OUTPUT", "NO_UNITS", "1", "0", "1", "5", "1", "BIG", "5",
         "1"},
        {21, 9, "OUTPUT_MCD_HREG", "ANALOG_OUTPUT", "NO_UNITS", "1", "0", "1", "40010", "1", "BIG",
         "6", "65535"},
        {3, 0, "INPUT_10A", "ANALOG_INPUT", "VOLTS", "10", "2.5", "7.5", "40101", "2", "LITTLE",
         "16", "10"},
        {3, 5, "INPUT_10A", "ANALOG_INPUT", "VOLTS", "10", "2.5", "7.5", "40111", "2", "LITTLE",
         "16", "10"},
        {19, 7, "OUTPUT_RLY", "BINARY_OUTPUT", "NO_UNITS", "1", "0", "1", "40115", "2", "LITTLE",
         "16", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chn_type + std::string(" index ") + std::to_string(c.index));
        // A zeroed record, so a field that init_chn_cfg skipped would read as an empty text and
        // fail its comparison.
        chn_cfg chn{};
        // The index comes before the type in the argument list; both are ints, so swapping them
        // compiles without complaint. The last argument is the instance number, stored as text.
        init_chn_cfg(&chn, c.index, c.type, 77);
        EXPECT_STREQ(chn.name, "Default Channel Name");
        EXPECT_STREQ(chn.instance, "77");
        EXPECT_STREQ(chn.chn_type, c.chn_type);
        EXPECT_STREQ(chn.bac_type, c.bac_type);
        EXPECT_STREQ(chn.bac_units, c.bac_units);
        EXPECT_STREQ(chn.bac_cov_inc, "0");
        EXPECT_STREQ(chn.bac_desc, "Default channel description");
        EXPECT_STREQ(chn.scl_dev_lo, "0");
        EXPECT_STREQ(chn.scl_dev_hi, c.scl_hi);
        EXPECT_STREQ(chn.scl_usr_lo, "0");
        EXPECT_STREQ(chn.scl_usr_hi, c.scl_hi);
        EXPECT_STREQ(chn.inp_filter, "0");
        EXPECT_STREQ(chn.inp_level_lo, c.inp_level_lo);
        EXPECT_STREQ(chn.inp_level_hi, c.inp_level_hi);
        EXPECT_STREQ(chn.pulse_period, "1");
        EXPECT_STREQ(chn.temp_offset, "0");
        EXPECT_STREQ(chn.temp_units, "FAHRENHEIT");
        EXPECT_STREQ(chn.reg_group_en, "0");
        EXPECT_STREQ(chn.reg_mask, "0");
        EXPECT_STREQ(chn.reg_restart, "0");
        EXPECT_STREQ(chn.reg_num, c.reg_num);
        EXPECT_STREQ(chn.reg_size, c.reg_size);
        EXPECT_STREQ(chn.reg_endian, c.reg_endian);
        EXPECT_STREQ(chn.reg_format, "UNSIGNED");
        EXPECT_STREQ(chn.reg_fcn, c.reg_fcn);
        EXPECT_STREQ(chn.initial_val, "OFF");
        EXPECT_STREQ(chn.alarm_lo, "OFF");
        EXPECT_STREQ(chn.alarm_hi, "OFF");
        EXPECT_STREQ(chn.hoa_switch, "AUTO");
        EXPECT_STREQ(chn.override_val, "0");
        EXPECT_STREQ(chn.limit_lo, "0");
        EXPECT_STREQ(chn.limit_hi, c.limit_hi);
        EXPECT_STREQ(chn.persistent, "0");
    }
}

// Every field of the channel's list gets its default: a record filled with a mark first holds
// no mark after init_chn_cfg, for every type with defaults of its own; a type without them
// changes only the name and the instance.
TEST(InitChnCfg, EveryFieldOfTheListGetsItsDefault) {
    // The mark has to differ from every default and be short enough for every field. A field that
    // cut it would look changed before init_chn_cfg had run.
    const std::string mark = "not a default";
    const std::vector<int> with_defaults = {
        CHN_INPUT_MCD_BIN,   CHN_INPUT_MCD_IREG, CHN_INPUT_MCD_HREG, CHN_OUTPUT_MCD_BIN,
        CHN_OUTPUT_MCD_HREG, CHN_INPUT_10A,      CHN_OUTPUT_RLY};
    // The range covers the numbers between and around the known types as well, so a type that
    // gains defaults without being added to the list above makes the test fail.
    for (int type = -1; type <= 22; ++type) {
        SCOPED_TRACE(type);
        const bool own =
            std::find(with_defaults.begin(), with_defaults.end(), type) != with_defaults.end();
        chn_cfg chn{};
        // Marks through the defaults table, while the check reads through the attribute and field
        // tables. A field missing from the defaults table stays empty here, and the types without
        // defaults reveal it, because an empty text is not the mark.
        for (const ChnDefaultRow& row : chn_default_rows)
            row.store(chn, mark);
        init_chn_cfg(&chn, 2, type, 7);
        // Generic because the two tables differ in type; one body then applies the same rule to
        // both.
        auto check = [&](const auto& rows) {
            for (const FieldRow<chn_cfg>& row : rows) {
                const bool every_type = row.tag == TAG_NAME || row.tag == TAG_INSTANCE;
                // Both directions are tested at once: a field must have changed if the type has
                // defaults or if it is the name or the instance, and must still hold the mark
                // otherwise.
                EXPECT_EQ(row.view(chn) != mark, own || every_type)
                    << "field " << tag_names[row.tag];
            }
        };
        check(chn_attr_rows);
        check(chn_field_rows);
    }
}

// Types without defaults of their own set the name and the instance and leave the rest alone.
TEST(InitChnCfg, OtherTypesSetOnlyNameAndInstance) {
    // Gaps in the numbering, a number far above it and a negative one all take the same path.
    for (int type : {0, 1, 2, 4, 9, 13, 18, 22, 100, -1}) {
        SCOPED_TRACE(type);
        chn_cfg chn{};
        // Three fields from the start, middle and end of the record are given a text to lose. The
        // rest stay empty, which the check of bac_type uses to show that nothing was written there
        // either.
        copy_cut_to_fit(chn.chn_type, "kept");
        copy_cut_to_fit(chn.reg_num, "kept");
        copy_cut_to_fit(chn.persistent, "kept");
        // A negative instance is stored as it is, sign included; it is neither refused nor
        // clamped.
        init_chn_cfg(&chn, 3, type, -5);
        EXPECT_STREQ(chn.name, "Default Channel Name");
        EXPECT_STREQ(chn.instance, "-5");
        EXPECT_STREQ(chn.chn_type, "kept");
        EXPECT_STREQ(chn.reg_num, "kept");
        EXPECT_STREQ(chn.persistent, "kept");
        EXPECT_STREQ(chn.bac_type, "");
    }
}

TEST(MakeDefaultBasCfg, ThreeUnitsWithTheirChannels) {
    CfgPtr cfg = default_cfg();
    // The links are checked first, since everything below reaches the records through them.
    expect_cfg_sound(cfg.get());
    EXPECT_STREQ(cfg->name, "Default Configuration Name");
    // Fatal, because the loop below and the direct next links further down rely on there being
    // three units.
    ASSERT_EQ(cfg->unit_count, 3);

    const struct {
        const char* name;
        const char* type;
        const char* address;
        int channels;
    } units[] = {
        {"Default BAS Unit", "BAS_TYPE1", "1", 8},
        {"User Virtual Points", "VIRTUAL", "8", 1},
        {"System Virtual Points", "VIRTUAL", "9", 1},
    };
    for (int i = 0; i < 3; ++i) {
        // The name of the unit is put into any failure message, as the same checks run for all
        // three.
        SCOPED_TRACE(units[i].name);
        const unit_cfg* u = get_unit_ptr(cfg.get(), i);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->name, units[i].name);
        EXPECT_STREQ(u->type, units[i].type);
        EXPECT_STREQ(u->address, units[i].address);
        EXPECT_STREQ(u->poll_delay, "0");
        EXPECT_STREQ(u->ip_address, "");
        EXPECT_STREQ(u->instance, "");
        EXPECT_EQ(u->chn_count, units[i].channels);
    }

    // Board unit: six 0-10 V inputs and two relays, instances 1..8, references 40101..40115.
    unit_cfg* board = cfg->units;
    // References advance by two because each board channel takes two registers: channel 5, the
    // last input, is at 40111 and channel 6, the first relay, at 40113.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const chn_cfg* c = get_chn_ptr(board, i);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->instance, std::to_string(1 + i).c_str());
        EXPECT_STREQ(c->reg_num, std::to_string(40101 + 2 * i).c_str());
        EXPECT_STREQ(c->chn_type, i < 6 ? "INPUT_10A" : "OUTPUT_RLY");
        EXPECT_STREQ(c->bac_type, i < 6 ? "ANALOG_INPUT" : "BINARY_OUTPUT");
    }

    // This point has the channel type of a plain holding register but a size of 2 and function 16,
    // where init_chn_cfg alone would give 1 and 6. make_default_bas_cfg's result is thus more than
    // the plain type defaults.
    const chn_cfg* point = cfg->units->next->channels;
    EXPECT_STREQ(point->name, "Default Virtual Point");
    EXPECT_STREQ(point->instance, "840001");
    EXPECT_STREQ(point->chn_type, "INPUT_MCD_HREG");
    EXPECT_STREQ(point->reg_size, "2");
    EXPECT_STREQ(point->reg_num, "40001");
    EXPECT_STREQ(point->reg_fcn, "16");

    const chn_cfg* time_set = cfg->units->next->next->channels;
    EXPECT_STREQ(time_set->name, "Time Set");
    EXPECT_STREQ(time_set->bac_desc, "Time Set");
    // The largest instance in the default configuration. The tests that add units count on from it
    // and expect 910002 next.
    EXPECT_STREQ(time_set->instance, "910001");
    EXPECT_STREQ(time_set->chn_type, "INPUT_MCD_BIN");
    EXPECT_STREQ(time_set->reg_num, "10001");
    EXPECT_STREQ(time_set->reg_fcn, "6");
}

// ---- Adding units and channels ----

TEST(AddUnitCfg, NumbersAfterTheLargestAddressAndInstance) {
    // The default configuration's largest address is 9 and its largest instance 910001, so a unit
    // added to it gets address 10, and its channels, if its type brings any, start at 910002.
    const struct {
        int type;
        const char* name;
        const char* type_name;
        int channels;
    } cases[] = {
        {0, "Default Modbus Unit", "MODBUS", 0},
        {1, "Default BAS Unit", "BAS_TYPE1", 8},
        {2, "Default Virtual Unit", "VIRTUAL", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_name);
        // A new configuration for each row, because an added unit would raise the largest address
        // and instance for the next one.
        CfgPtr cfg = default_cfg();
        // Position 2 is the last of the three units and insertion is behind the given position, so
        // the new unit is found at 3.
        unit_cfg* u = add_unit_cfg(cfg.get(), 2, c.type);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(get_unit_ptr(cfg.get(), 3), u);
        EXPECT_EQ(cfg->unit_count, 4);
        EXPECT_STREQ(u->name, c.name);
        EXPECT_STREQ(u->type, c.type_name);
        EXPECT_STREQ(u->address, "10");
        EXPECT_STREQ(u->poll_delay, "0");
        EXPECT_EQ(u->chn_count, c.channels);
        for (int i = 0; i < c.channels; ++i) {
            const chn_cfg* chn = get_chn_ptr(u, i);
            // Instances go on across the whole configuration, while register references start
            // again at 40101 within each unit.
            EXPECT_STREQ(chn->instance, std::to_string(910002 + i).c_str());
            EXPECT_STREQ(chn->reg_num, std::to_string(40101 + 2 * i).c_str());
        }
        expect_cfg_sound(cfg.get());
    }
}

TEST(AddUnitCfg, FirstUnitOfAnEmptyConfiguration) {
    CfgPtr cfg = new_cfg();
    // Position 0 is accepted although no unit is there yet; it is the one position at which an
    // empty configuration can take a unit.
    unit_cfg* u = add_unit_cfg(cfg.get(), 0, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(cfg->units, u);
    EXPECT_EQ(cfg->unit_count, 1);
    EXPECT_STREQ(u->address, "1");
    EXPECT_STREQ(get_chn_ptr(u, 0)->instance, "1");
    EXPECT_STREQ(get_chn_ptr(u, 7)->instance, "8");

    // Addresses and instances compare as numbers, not as text.
    copy_cut_to_fit(u->address, "9");
    // The digits at the start count and the rest is ignored, so this reads as 100 and the next
    // instance is 101. Compared as text, "8" would have been the largest and the next instance 9.
    copy_cut_to_fit(get_chn_ptr(u, 3)->instance, "100x");
    // Inserted behind the first unit, with numbers taken from the largest values found and not
    // from the position.
    unit_cfg* v = add_unit_cfg(cfg.get(), 0, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->address, "10");
    EXPECT_STREQ(get_chn_ptr(v, 0)->instance, "101");
    expect_cfg_sound(cfg.get());
}

// Refusals leave the configuration exactly as it was.
TEST(AddUnitCfg, RefusalsChangeNothing) {
    // Each row breaks one condition and keeps the others valid, so a refusal can be put down to
    // that condition: the type, the address limit of 247 or the position.
    const struct {
        const char* what;
        const char* last_address; // address given to the last default unit first
        int position;
        int type;
    } cases[] = {
        {"type 3 (MODBUS_TCP)", "9", 0, 3},
        {"type 4", "9", 0, 4},
        {"negative type", "9", 0, -1},
        {"address 247 taken", "247", 0, 0},
        {"address beyond 247", "300", 0, 2},
        {"position at the count", "9", 3, 0},
        {"position beyond the count", "9", 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CfgPtr cfg = default_cfg();
        // The last unit's address decides what the new one would be: 247 would lead to 248, which
        // is above the limit.
        copy_cut_to_fit(get_unit_ptr(cfg.get(), 2)->address, c.last_address);
        EXPECT_EQ(add_unit_cfg(cfg.get(), c.position, c.type), nullptr);
        EXPECT_EQ(cfg->unit_count, 3);
        // A refused unit must not have been linked either; comparing the count alone would miss
        // that.
        EXPECT_EQ(get_unit_ptr(cfg.get(), 2)->next, nullptr);
        expect_cfg_sound(cfg.get());
    }
    CfgPtr cfg = new_cfg();
    // An empty configuration refuses position 1, and also -1: a negative position stands for the
    // first unit, and there is none to insert behind.
    EXPECT_EQ(add_unit_cfg(cfg.get(), 1, 0), nullptr);
    EXPECT_EQ(add_unit_cfg(cfg.get(), -1, 0), nullptr);
    EXPECT_EQ(cfg->units, nullptr);
    EXPECT_EQ(cfg->unit_count, 0);
}

TEST(AddUnitCfg, LastAllowedAddressIs247) {
    CfgPtr cfg = default_cfg();
    // One below the limit, so the first addition gets 247 and the second would need 248.
    copy_cut_to_fit(get_unit_ptr(cfg.get(), 2)->address, "246");
    unit_cfg* u = add_unit_cfg(cfg.get(), 2, 0);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->address, "247");
    // Position 3 exists by now, as there are four units, so the refusal comes from the address and
    // not from the position.
    EXPECT_EQ(add_unit_cfg(cfg.get(), 3, 0), nullptr);
    EXPECT_EQ(cfg->unit_count, 4);
}

TEST(AddChnCfg, InsertsAfterThePosition) {
    // Starting from a, b, c, position 1 puts the new channel behind b. No position puts a channel
    // in front of the first one; a caller who wants that has to add it and then swap it forward.
    const struct {
        int position;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"a", "new", "b", "c"}},  {1, {"a", "b", "new", "c"}}, {2, {"a", "b", "c", "new"}},
        {-1, {"a", "new", "b", "c"}}, // a negative position means the first channel
        {-7, {"a", "new", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        UnitList list;
        unit_cfg* u = list.append("u", "MODBUS", "1");
        for (const char* name : {"a", "b", "c"}) {
            // Appends through last_position: the first channel goes into the empty list at 0, the
            // second behind 0, the third behind 1.
            chn_cfg* chn = add_chn_cfg(u, last_position(u), 0, 12, 1);
            ASSERT_NE(chn, nullptr);
            copy_cut_to_fit(chn->name, name);
        }
        // The index passed for the register number is independent of the list position: index 2 of
        // type 11 gives 30003 wherever the channel is inserted.
        chn_cfg* added = add_chn_cfg(u, c.position, 2, 11, 42);
        ASSERT_NE(added, nullptr);
        copy_cut_to_fit(added->name, "new");
        EXPECT_STREQ(added->reg_num, "30003");
        EXPECT_EQ(chn_names(u), c.expected);
        // The names prove the forward order; this adds the back links and the count, which an
        // insertion must keep up as well.
        expect_chn_list_sound(u);
    }
}

TEST(AddChnCfg, NoChannelAtThePositionAddsNothing) {
    UnitList list;
    unit_cfg* u = list.append("u", "MODBUS", "1");
    EXPECT_EQ(add_chn_cfg(u, 1, 0, 12, 1), nullptr);  // empty list: only position 0
    EXPECT_EQ(add_chn_cfg(u, -1, 0, 12, 1), nullptr); // empty list has no first channel
    EXPECT_EQ(u->channels, nullptr);
    EXPECT_EQ(u->chn_count, 0);
    // The same position 1 that was refused on the empty list is tried again with one channel
    // present, to show that the limit moves with the count.
    ASSERT_NE(add_chn_cfg(u, 0, 0, 12, 1), nullptr);
    EXPECT_EQ(add_chn_cfg(u, 1, 0, 12, 1), nullptr); // at the count
    EXPECT_EQ(u->chn_count, 1);
    // A null unit is answered with null like any other refusal, so callers need to test just the
    // one result.
    EXPECT_EQ(add_chn_cfg(nullptr, 0, 0, 12, 1), nullptr);
}

// ---- Reordering, look-up, deletion ----

TEST(SwapChnCfg, MovesOneTowardsTheHead) {
    // swap_chn_cfg exchanges a channel with the one in front of it. It returns 0 when it did and
    // -1 when the channel is already first, in which case the list stays as it was.
    const struct {
        int moved;
        int result;
        std::vector<std::string> expected; // list order from the old first channel W
    } cases[] = {
        {0, -1, {"W", "X", "Y", "Z"}},
        {1, 0, {"X", "W", "Y", "Z"}}, // read from the new head X
        {2, 0, {"W", "Y", "X", "Z"}},
        {3, 0, {"W", "X", "Z", "Y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved);
        UnitList list;
        unit_cfg* u = list.append("u", "MODBUS", "1");
        for (const char* name : {"W", "X", "Y", "Z"}) {
            copy_cut_to_fit(add_chn_cfg(u, last_position(u), 0, 12, 1)->name, name);
        }
        // The old head is kept for comparison: the function is given a channel and not its unit,
        // so it cannot move the unit's first pointer.
        chn_cfg* w = u->channels;
        chn_cfg* moved = get_chn_ptr(u, c.moved);
        EXPECT_EQ(swap_chn_cfg(moved), c.result);
        EXPECT_EQ(u->channels, w); // the owner's first pointer is the caller's to update
        // Moving the second channel gives the list a new head. Until `channels` points at it, a
        // walk would begin at W and miss X.
        if (c.moved == 1) {
            EXPECT_EQ(moved->prev, nullptr);
            u->channels = moved;
        }
        EXPECT_EQ(chn_names(u), c.expected);
        expect_chn_list_sound(u);
    }
}

TEST(SwapUnitCfg, MovesOneTowardsTheHead) {
    // Three units in the order board, user, system. The system unit is moved forward twice, first
    // into the middle and then to the head, so both kinds of swap are covered.
    CfgPtr cfg = default_cfg();
    unit_cfg* board = get_unit_ptr(cfg.get(), 0);
    unit_cfg* user = get_unit_ptr(cfg.get(), 1);
    unit_cfg* sys = get_unit_ptr(cfg.get(), 2);
    EXPECT_EQ(swap_unit_cfg(board), -1);
    EXPECT_EQ(swap_unit_cfg(sys), 0); // board, sys, user
    EXPECT_EQ(board->next, sys);
    EXPECT_EQ(sys->next, user);
    EXPECT_EQ(user->next, nullptr);
    EXPECT_EQ(swap_unit_cfg(sys), 0); // sys, board, user
    EXPECT_EQ(cfg->units, board);
    // The caller's part of the job after a swap at the head. Without it the soundness check would
    // start at the board unit, whose back link now leads to the system unit, and fail.
    cfg->units = sys;
    expect_cfg_sound(cfg.get());
    EXPECT_EQ(get_unit_ptr(cfg.get(), 1), board);
    // Null gets the same answer as a unit that is already first.
    EXPECT_EQ(swap_unit_cfg(nullptr), -1);
}

TEST(GetPtr, PositionsBelowTheCount) {
    CfgPtr cfg = default_cfg();
    unit_cfg* board = cfg->units;
    // The board unit has eight channels, so 7 is the last valid position and 8 the first one
    // beyond. A negative position means the first record, as it does when adding.
    const struct {
        int position;
        bool found;
        int expected;
    } cases[] = {
        {-1, true, 0}, {0, true, 0}, {7, true, 7}, {8, false, 0}, {100, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        chn_cfg* chn = get_chn_ptr(board, c.position);
        if (!c.found) {
            EXPECT_EQ(chn, nullptr);
            continue;
        }
        ASSERT_NE(chn, nullptr);
        // Board instances start at 1, so the channel at position 7 has instance 8.
        EXPECT_STREQ(chn->instance, std::to_string(c.expected + 1).c_str());
    }
    EXPECT_EQ(get_unit_ptr(cfg.get(), 3), nullptr);
    EXPECT_EQ(get_unit_ptr(cfg.get(), -3), board);
    EXPECT_STREQ(get_unit_ptr(cfg.get(), 2)->name, "System Virtual Points");
    // The count is the limit, even when more records are linked.
    cfg->unit_count = 2;
    EXPECT_EQ(get_unit_ptr(cfg.get(), 2), nullptr);
    // Puts the count back in agreement with the three linked units.
    cfg->unit_count = 3;
}

TEST(DelChnCfg, UnlinksFirstMiddleLastAndOnly) {
    const struct {
        int position;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"b", "c"}},
        {1, {"a", "c"}},
        {2, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        UnitList list;
        unit_cfg* u = list.append("u", "MODBUS", "1");
        for (const char* name : {"a", "b", "c"}) {
            copy_cut_to_fit(add_chn_cfg(u, last_position(u), 0, 12, 1)->name, name);
        }
        // The function is given the unit as well as the channel, so it can move the first pointer
        // and lower the count by itself. Position 0 tests the former; a caller has nothing to
        // update afterwards.
        del_chn_cfg(u, get_chn_ptr(u, c.position));
        EXPECT_EQ(chn_names(u), c.expected);
        EXPECT_EQ(u->chn_count, 2);
        expect_chn_list_sound(u);
    }
    UnitList list;
    unit_cfg* u = list.append("u", "MODBUS", "1");
    add_channels(u, 1);
    // Deleting the only channel must leave a null head, not a pointer to the freed record.
    del_chn_cfg(u, u->channels);
    EXPECT_EQ(u->channels, nullptr);
    EXPECT_EQ(u->chn_count, 0);
}

TEST(DelUnitCfg, UnlinksFromNeighboursOnly) {
    CfgPtr cfg = default_cfg();
    unit_cfg* board = get_unit_ptr(cfg.get(), 0);
    unit_cfg* sys = get_unit_ptr(cfg.get(), 2);
    // Only the unit is passed, so the configuration that holds it cannot be brought up to date.
    // Taking a middle unit keeps cfg->units valid; a caller who deletes the first unit has to save
    // its successor and move the head pointer, as UnitList does.
    del_unit_cfg(get_unit_ptr(cfg.get(), 1)); // its channel goes with it
    EXPECT_EQ(board->next, sys);
    EXPECT_EQ(sys->prev, board);
    EXPECT_EQ(cfg->unit_count, 3); // the caller's to update
    // Done by hand before the soundness check, which compares the count with the linked units.
    cfg->unit_count = 2;
    expect_cfg_sound(cfg.get());
}

// ---- Copies ----

TEST(CopyBasCfg, DeepCopySharesNothing) {
    CfgPtr source = default_cfg();
    // Every field of every record a text of its own, so that a field left out of a copy shows.
    harness::fill_distinct(*source, cfg_attr_rows, "cfg");
    harness::fill_distinct(*source, sys_field_rows, "cfg");
    // One counter runs through units and channels alike, so no two of these records are filled
    // from the same number, and a copy that took a text from the wrong record would be found out.
    int n = 0;
    for (unit_cfg* u = source->units; u != nullptr; u = u->next) {
        harness::fill_distinct(*u, unit_attr_rows, std::to_string(++n));
        for (chn_cfg* c = u->channels; c != nullptr; c = c->next) {
            harness::fill_distinct(*c, chn_attr_rows, std::to_string(++n));
            // Uses the number just taken for the attributes, so that both groups of one channel
            // belong together; incrementing twice would also work but would skip numbers.
            harness::fill_distinct(*c, chn_field_rows, std::to_string(n));
        }
    }
    // The copy gets an owner of its own at once, so it is released even if an assertion below ends
    // the test.
    CfgPtr copy(copy_bas_cfg(source.get()));
    ASSERT_NE(copy, nullptr);
    expect_cfg_sound(copy.get());
    EXPECT_EQ(copy->unit_count, 3);
    EXPECT_STREQ(copy->name, source->name);
    EXPECT_STREQ(copy->bac_ttl, source->bac_ttl);

    harness::expect_same_fields(*copy, *source, cfg_attr_rows);
    harness::expect_same_fields(*copy, *source, sys_field_rows);
    const unit_cfg* su = source->units;
    const unit_cfg* cu = copy->units;
    // Both lists are walked in step. The loop ends with the shorter one, so the checks for null
    // behind it are what proves that the lengths agree.
    for (; su != nullptr && cu != nullptr; su = su->next, cu = cu->next) {
        // Equal texts could also come from a shared record; different addresses rule that out.
        EXPECT_NE(su, cu);
        harness::expect_same_fields(*cu, *su, unit_attr_rows);
        EXPECT_EQ(cu->chn_count, su->chn_count);
        const chn_cfg* sc = su->channels;
        const chn_cfg* cc = cu->channels;
        for (; sc != nullptr && cc != nullptr; sc = sc->next, cc = cc->next) {
            EXPECT_NE(sc, cc);
            harness::expect_same_fields(*cc, *sc, chn_attr_rows);
            harness::expect_same_fields(*cc, *sc, chn_field_rows);
        }
        EXPECT_EQ(sc, nullptr);
        EXPECT_EQ(cc, nullptr);
    }
    EXPECT_EQ(su, nullptr);
    EXPECT_EQ(cu, nullptr);

    // Editing and then freeing the source leaves the copy whole (a shared record would show up
    // as a use after free under the address sanitizer).
    const std::string name = source->units->channels->name;
    copy_cut_to_fit(source->units->channels->name, "changed");
    // Takes the source down to seven board channels, so the count of 8 expected of the copy shows
    // that the counts are separate too.
    del_chn_cfg(source->units, source->units->channels);
    source.reset();
    EXPECT_EQ(copy->units->channels->name, name);
    EXPECT_EQ(copy->units->chn_count, 8);
    expect_cfg_sound(copy.get());
}

TEST(CopyUnitCfg, CopyComesBackUnlinked) {
    CfgPtr cfg = default_cfg();
    const unit_cfg* user = get_unit_ptr(cfg.get(), 1);
    // The middle unit is copied because it has neighbours on both sides: links carried over from
    // it would be non-null and noticed.
    unit_cfg* copy = copy_unit_cfg(user);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->prev, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_STREQ(copy->name, "User Virtual Points");
    ASSERT_NE(copy->channels, nullptr);
    EXPECT_NE(copy->channels, user->channels);
    EXPECT_STREQ(copy->channels->name, "Default Virtual Point");
    expect_chn_list_sound(copy);
    // Deleting the copy must not touch the source's list.
    del_unit_cfg(copy);
    expect_cfg_sound(cfg.get());
    // Null in gives null out for both copying functions.
    EXPECT_EQ(copy_unit_cfg(nullptr), nullptr);
    EXPECT_EQ(copy_bas_cfg(nullptr), nullptr);
}

// ---- Tag table and line writer ----

TEST(TagTable, WritersSortByIndex) {
    // The document's tags keep these indices; a field added to the channel's list takes the next
    // one after them.
    const std::vector<std::string> names = {
        "bas_cfg",        "cfg_version",    "name",          "instance",       "bac_udp_port",
        "bac_bbmd_ip",    "bac_ttl",        "boot_protocol", "ip_addr",        "netmask",
        "gateway",        "dns1",           "dns2",          "ofl_poll_delay", "bas_poll_delay",
        "mcd_poll_delay", "sys_read_delay", "sys_read_max",  "type",           "baudrate",
        "protocol",       "parity",         "timeout",       "ifgap",          "unit_cfg",
        "poll_delay",     "ip_address",     "address",       "chn_cfg",        "chn_type",
        "bac_type",       "bac_units",      "bac_cov_pct",   "bac_cov_inc",    "bac_desc",
        "scl_dev_lo",     "scl_dev_hi",     "scl_usr_lo",    "scl_usr_hi",     "inp_filter",
        "inp_level_lo",   "inp_level_hi",   "pulse_period",  "temp_offset",    "temp_units",
        "reg_group_en",   "reg_mask",       "reg_restart",   "reg_num",        "reg_size",
        "reg_endian",     "reg_format",     "reg_fcn",       "initial_val",    "alarm_lo",
        "alarm_hi",       "hoa_switch",     "override_val",  "limit_lo",       "limit_hi",
        "persistent",
    };
    // Scramble the table, then let a writer sort it.
    std::qsort(tag_str, TAG_COUNT, sizeof(TagEntry), [](const void* a, const void* b) {
        // Sorting by name gives an order that differs from the index order, so the writer has real
        // work to do. The element count passed is TAG_COUNT, which leaves the closing entry behind
        // the table in its place.
        return std::strcmp(static_cast<const TagEntry*>(a)->name,
                           static_cast<const TagEntry*>(b)->name);
    });
    // With no units the call writes an empty file, but it still sorts the table, which makes it a
    // cheap way to do so. The print_tag tests use it for that purpose.
    ASSERT_EQ(write_xml_unit_cfg(nullptr, out_path().c_str()), 0);
    // At least, not exactly: tags added later stand behind the listed ones and are checked against
    // tag_names alone.
    ASSERT_GE(static_cast<size_t>(TAG_COUNT), names.size());
    for (int i = 0; i < TAG_COUNT; ++i) {
        EXPECT_EQ(tag_str[i].index, i);
        EXPECT_STREQ(tag_str[i].name, tag_names[static_cast<size_t>(i)]);
        if (static_cast<size_t>(i) < names.size()) {
            EXPECT_EQ(tag_str[i].name, names[static_cast<size_t>(i)]);
        }
    }
    // The closing entry has index -1, so a sort that included it would bring it to the front.
    EXPECT_EQ(tag_str[TAG_COUNT].index, -1);
    EXPECT_EQ(tag_str[TAG_COUNT].name, nullptr);
}

TEST(TagTable, StoredOrderIsNeitherByIndexNorByName) {
    // Needs a new process because any successful write in this one, by whichever test ran earlier,
    // has already sorted the table for good.
    in_fresh_process([] {
        bool by_index = true;
        bool by_name = true;
        for (int i = 1; i < TAG_COUNT; ++i) {
            // Each flag stays true only while every neighbouring pair is strictly ascending; a
            // single pair out of order clears it.
            by_index = by_index && tag_str[i - 1].index < tag_str[i].index;
            by_name = by_name && std::strcmp(tag_str[i - 1].name, tag_str[i].name) < 0;
        }
        // The result travels as the exit code, since variables of the child are not seen by the
        // parent.
        return (!by_index && !by_name && tag_str[TAG_COUNT].index == -1) ? 0 : 1;
    });
}

TEST(TagTable, IndexComparator) {
    // The names are in the same order as the indices here; it is the three-way result that
    // matters, as qsort relies on its sign and the reverse sort further down negates it.
    const TagEntry a{3, "instance"};
    const TagEntry b{18, "type"};
    EXPECT_EQ(tag_idx_sort(&a, &b), -1);
    EXPECT_EQ(tag_idx_sort(&b, &a), 1);
    EXPECT_EQ(tag_idx_sort(&a, &a), 0);
}

TEST(PrintTag, KindsOfLine) {
    ASSERT_EQ(write_xml_unit_cfg(nullptr, out_path("sort").c_str()), 0); // table by index
    // Apart from the three regular kinds, the rows hold the input for which print_tag must write
    // nothing: a leaf without a value, an unknown kind, and a tag below or at the end of the
    // table. An empty value is different from a null one and still gives an element.
    const struct {
        int tag;
        int kind;
        const char* value;
        const char* expected;
    } cases[] = {
        {TAG_DNS1, TAG_KIND_OPEN, nullptr, "\t\t<dns1>\r\n"},
        {TAG_DNS1, TAG_KIND_CLOSE, nullptr, "\t\t</dns1>\r\n"},
        {TAG_DNS1, TAG_KIND_LEAF, "1.2.3.4", "\t\t<dns1>1.2.3.4</dns1>\r\n"},
        {TAG_DNS1, TAG_KIND_LEAF, "", "\t\t<dns1></dns1>\r\n"},
        {TAG_BAC_DESC, TAG_KIND_LEAF, "a&b", "\t\t<bac_desc>a&amp;b</bac_desc>\r\n"},
        {TAG_DNS1, TAG_KIND_LEAF, nullptr, ""},
        {TAG_DNS1, 4, "x", ""},
        {TAG_DNS1, -1, "x", ""},
        {TAG_COUNT, TAG_KIND_OPEN, nullptr, ""},
        {-1, TAG_KIND_OPEN, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string path = out_path("line");
        // Binary mode keeps the C library from translating line ends, so the CR LF in the file is
        // the one that print_tag wrote.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Set for each row, because the sorting call above also moves the level. Two gives the two
        // tabs in the expected lines.
        cur_tab = 2;
        print_tag(f, c.tag, c.kind, c.value);
        // Closing flushes the stream; reading the file before that could miss the buffered text.
        std::fclose(f);
        EXPECT_EQ(read_file(path), c.expected);
        // Opening and closing lines leave the level alone, so it is for the callers of print_tag
        // to raise and lower it.
        EXPECT_EQ(cur_tab, 2);
    }
    cur_tab = 5;
    // The reset kind writes nothing and works without a file; its whole effect is to set the level
    // to 0.
    print_tag(nullptr, TAG_DNS1, TAG_KIND_RESET, nullptr);
    EXPECT_EQ(cur_tab, 0);
}

// A value longer than a line's own buffer, with markup characters at its ends and across the
// middle, comes out whole and escaped.
TEST(PrintTag, LongValueIsWrittenWhole) {
    ASSERT_EQ(write_xml_unit_cfg(nullptr, out_path("sort").c_str()), 0); // table by index
    const std::string middle(700, 'x');
    // 1405 characters before escaping: two runs of 700 and five markup characters. The markup sits
    // at both ends and in between, where a value written in pieces could lose or split an escape.
    const std::string value = "\"<" + middle + "&" + middle + ">\"";
    const std::string path = out_path("line");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    cur_tab = 40; // deeper than the tab buffer holds
    print_tag(f, TAG_BAC_DESC, TAG_KIND_LEAF, value.c_str());
    std::fclose(f);
    EXPECT_EQ(read_file(path), std::string(TAB_STR_SIZE - 1, '\t') + "<bac_desc>&quot;&lt;" +
                                   middle + "&amp;" + middle + "&gt;&quot;</bac_desc>\r\n");
    // The level is shared by the whole program, so it is put back for the tests that follow.
    cur_tab = 0;
}

TEST(TabStr, TabsOfTheCurrentLevelWithinTheBuffer) {
    // The level is limited at both ends: below zero counts as zero, and the upper limit leaves one
    // byte of the buffer for the terminator.
    const struct {
        int level;
        std::size_t tabs;
    } cases[] = {
        {0, 0},  {1, 1}, {4, 4}, {TAB_STR_SIZE - 1, TAB_STR_SIZE - 1}, {1000, TAB_STR_SIZE - 1},
        {-3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        char buffer[TAB_STR_SIZE];
        cur_tab = c.level;
        // The function returns the buffer it was given, so a call can be used directly as an
        // argument.
        EXPECT_EQ(tab_str(buffer), buffer);
        EXPECT_EQ(std::string(buffer), std::string(c.tabs, '\t'));
    }
    // Back to the state at program start, as other tests in the process share the variable.
    cur_tab = 0;
}

// ---- Whole-configuration document ----

TEST(WriteXmlCfg, NoUnitsGivesTheTwentyTwoLines) {
    CfgPtr cfg = new_cfg();
    init_bas_cfg(cfg.get());
    const std::string path = out_path();
    ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
    const std::string doc = read_file(path);
    EXPECT_EQ(doc, join_crlf(default_system_doc));
    EXPECT_EQ(crlf_lines(doc).size(), 22u);
    // The writer leaves the level at 2 and not at 0. A unit file written next in the same process
    // starts from there, which is why unit file tests set the level, use a new process or ignore
    // the indentation. The whole-configuration document itself has fixed indentation.
    EXPECT_EQ(cur_tab, 2);
}

// Modbus units live in unit files: a configuration of only those writes as if it had none.
TEST(WriteXmlCfg, ModbusUnitsAreLeftOut) {
    for (const char* type : {"MODBUS", "MODBUS_TCP"}) {
        SCOPED_TRACE(type);
        CfgPtr cfg = new_cfg();
        init_bas_cfg(cfg.get());
        for (int i = 0; i < 2; ++i) {
            // Added as type 0 and then renamed, because add_unit_cfg refuses the number for
            // MODBUS_TCP. The writer goes by the text in the record, so the renamed unit counts as
            // the new type.
            unit_cfg* u = add_unit_cfg(cfg.get(), 0, 0);
            ASSERT_NE(u, nullptr);
            copy_cut_to_fit(u->type, type);
            add_channels(u, 2);
        }
        const std::string path = out_path();
        ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
        // The comparison covers the whole file, so neither the unit's own lines nor those of its
        // channels may appear.
        EXPECT_EQ(read_file(path), join_crlf(default_system_doc));
    }
}

TEST(WriteXmlCfg, DeviceUnitsWithTheirChannels) {
    CfgPtr cfg = new_cfg();
    init_bas_cfg(cfg.get());
    // Left out of the document, but still part of the configuration: it holds address 1, so the
    // unit added next is written with address 2.
    unit_cfg* modbus = add_unit_cfg(cfg.get(), 0, 0);
    add_channels(modbus, 1);
    unit_cfg* odd = add_unit_cfg(cfg.get(), 0, 2);
    // The name is compared exactly, including case. A text that matches none of the known types is
    // treated like a device unit and not dropped.
    copy_cut_to_fit(odd->type, "virtual"); // no enumeration name: written
    add_channels(odd, 1, 500);
    const std::string path = out_path();
    ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);

    // Everything but the closing root line, which is added again once the unit's lines are in.
    std::vector<std::string> expected(default_system_doc.begin(), default_system_doc.end() - 1);
    expected.push_back("\t\t<unit_cfg name=\"Default Virtual Unit\" type=\"virtual\" address=\"2\" "
                       "poll_delay=\"0\">");
    expected.push_back("\t\t\t<chn_cfg name=\"Default Channel Name\" instance=\"500\">");
    for (const std::string& f : hreg_fields) {
        // Four tabs: one each for the root, the unit, the channel and the field.
        expected.push_back("\t\t\t\t" + f);
    }
    expected.push_back("\t\t\t</chn_cfg>");
    expected.push_back("\t\t</unit_cfg>");
    expected.push_back("</bas_cfg>");
    EXPECT_EQ(read_file(path), join_crlf(expected));
}

// The system virtual unit (VIRTUAL with address exactly "9") keeps only its first channel in
// the whole-configuration document; unit files keep all.
TEST(WriteXmlCfg, SystemVirtualUnitKeepsItsFirstChannel) {
    // The rows near the match differ in one detail each. "09" and "9 " would equal 9 as numbers
    // but not as text, so those units keep all their channels.
    const struct {
        const char* type;
        const char* address;
        int channels;
        int written;
    } cases[] = {
        {"VIRTUAL", "9", 3, 1},  {"VIRTUAL", "19", 3, 3},  {"VIRTUAL", "09", 3, 3},
        {"VIRTUAL", "9 ", 3, 3}, {"BAS_TYPE1", "9", 3, 3}, {"other", "9", 3, 3},
        {"VIRTUAL", "9", 0, 0},  {"VIRTUAL", "9", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " address '" + c.address + "' channels " +
                     std::to_string(c.channels));
        CfgPtr cfg = new_cfg();
        init_bas_cfg(cfg.get());
        // Type 2 brings no channels of its own, so the number of channels is exactly what the row
        // asks for.
        unit_cfg* u = add_unit_cfg(cfg.get(), 0, 2);
        copy_cut_to_fit(u->type, c.type);
        copy_cut_to_fit(u->address, c.address);
        add_channels(u, c.channels);
        const std::string path = out_path();
        ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
        const std::vector<std::string> lines = crlf_lines(read_file(path));
        // The system lines, the unit's two lines, the lines of each written channel.
        EXPECT_EQ(lines.size(), SYSTEM_LINES + 2u + CHANNEL_LINES * c.written);

        const std::string unit_path = out_path("units");
        // The same unit goes through the other writer, which has no such rule: three channels give
        // 2 + 99 = 101 lines in each row.
        ASSERT_EQ(write_xml_unit_cfg(u, unit_path.c_str()), 0);
        EXPECT_EQ(crlf_lines(read_file(unit_path)).size(), 2u + CHANNEL_LINES * c.channels);
    }
}

// Empty fields are written as empty elements; nothing is left out.
TEST(WriteXmlCfg, EmptyFieldsAsEmptyElements) {
    CfgPtr cfg = new_cfg(); // every text empty
    unit_cfg* u = add_unit_cfg(cfg.get(), 0, 2);
    // Such a channel has empty texts in all its fields, since the type has no defaults. Its
    // instance is still set, so the expected channel line shows "1" and not an empty attribute.
    chn_cfg* chn = add_chn_cfg(u, 0, 0, 0, 1); // type 0: name and instance only
    copy_cut_to_fit(chn->name, "");
    const std::string path = out_path();
    ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
    const std::vector<std::string> lines = crlf_lines(read_file(path));
    ASSERT_EQ(lines.size(), SYSTEM_LINES + 2u + CHANNEL_LINES);
    EXPECT_EQ(lines[1], "\t<bas_cfg name=\"\" instance=\"\">");
    EXPECT_EQ(lines[6], "\t\t<dns1></dns1>");
    EXPECT_EQ(lines[22], "\t\t\t<chn_cfg name=\"\" instance=\"1\">");
    for (std::size_t i = 0; i < hreg_fields.size(); ++i) {
        const std::string& f = hreg_fields[i];
        // Cuts the tag name out of the sample line: in "<chn_type>..." the bracket is at 9, so 8
        // characters from position 1 give "chn_type".
        const std::string tag = f.substr(1, f.find('>') - 1);
        EXPECT_EQ(lines[23 + i], "\t\t\t\t<" + tag + "></" + tag + ">");
    }
}

TEST(WriteXmlCfg, MarkupCharactersAreEscaped) {
    CfgPtr cfg = new_cfg();
    init_bas_cfg(cfg.get());
    // Attributes and element texts are both tried, as each has to be escaped. Quotes become &quot;
    // in element text too, where XML would not require it, and the apostrophe stays as it is.
    copy_cut_to_fit(cfg->name, "R&D <lab> \"A\"");
    copy_cut_to_fit(cfg->dns1, "a<b");
    unit_cfg* u = add_unit_cfg(cfg.get(), 0, 2);
    copy_cut_to_fit(u->name, "Q&A");
    chn_cfg* chn = add_chn_cfg(u, 0, 0, 12, 1);
    copy_cut_to_fit(chn->bac_desc, "5 > 3 & \"x\" < y's");
    const std::string path = out_path();
    ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
    const std::vector<std::string> lines = crlf_lines(read_file(path));
    // Makes sure that index 27, the highest used below, exists.
    ASSERT_GT(lines.size(), 27u);
    EXPECT_EQ(lines[1], "\t<bas_cfg name=\"R&amp;D &lt;lab&gt; &quot;A&quot;\" instance=\"2749\">");
    EXPECT_EQ(lines[6], "\t\t<dns1>a&lt;b</dns1>");
    EXPECT_EQ(lines[21],
              "\t\t<unit_cfg name=\"Q&amp;A\" type=\"VIRTUAL\" address=\"1\" poll_delay=\"0\">");
    // The description is the fifth field, so it stands at 23 + 4 = 27.
    EXPECT_EQ(lines[27], "\t\t\t\t<bac_desc>5 &gt; 3 &amp; &quot;x&quot; &lt; y's</bac_desc>");
}

// What a parser reports of a document: each element's text ("tag") and each attribute
// ("tag@attribute"), the last one of each name.
std::map<std::string, std::string> parsed;

// Returns itself so that it stays the handler for what follows, nested elements included; one
// function then sees the whole document. Other kinds of event are passed over. A repeated tag
// overwrites the earlier entry.
XmlTagHandler collect(XmlParser*, int32_t event, const char* tag, const char* attribute,
                      const char* value) {
    if (event == XML_EVT_ATTRIBUTE) {
        parsed[std::string(tag) + "@" + attribute] = value;
    } else if (event == XML_EVT_CONTENT) {
        parsed[tag] = value;
    }
    return collect;
}

// Writes cfg to this test's output file and parses the document back into `parsed`.
void write_and_parse(bas_cfg* cfg) {
    const std::string path = out_path();
    // A fatal failure leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on to compare results that were not read.
    ASSERT_EQ(write_xml_cfg(cfg, path.c_str()), 0);
    const std::string doc = read_file(path);
    // The parser gets a pointer and a length, and `doc` outlives it, so the text stays valid until
    // the parser is destroyed.
    XmlParser* parser = simpleXmlCreateParser(doc.data(), static_cast<int32_t>(doc.size()));
    ASSERT_NE(parser, nullptr);
    // Results of an earlier document are dropped, since a leftover entry could satisfy a check
    // that this document does not.
    parsed.clear();
    EXPECT_EQ(simpleXmlParse(parser, collect), 0);
    simpleXmlDestroyParser(parser);
}

// Whatever a stored value holds, the parser gives back the stored text.
TEST(WriteXmlCfg, ParserGivesTheStoredTextBack) {
    // Several values look like escapes or markup themselves. If "&amp;" were written unchanged,
    // the parser would return "&", and "</bac_desc>" would close the element early.
    const char* values[] = {
        "R&D <lab> \"A\"", "&amp;", "<![CDATA[x]]>", "a'b", "&#65;", "</bac_desc>", "\"\"", ">",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        CfgPtr cfg = default_cfg();
        copy_cut_to_fit(cfg->name, value);
        copy_cut_to_fit(cfg->gateway, value);
        // These texts are not read back here, because the system unit follows and its entries
        // replace them. They put markup into the middle of the document, and the entries of the
        // last unit show that parsing got past it.
        unit_cfg* user = get_unit_ptr(cfg.get(), 1);
        copy_cut_to_fit(user->name, value);
        copy_cut_to_fit(user->channels->name, value);
        copy_cut_to_fit(user->channels->bac_desc, value);
        ASSERT_NO_FATAL_FAILURE(write_and_parse(cfg.get()));
        EXPECT_EQ(parsed["bas_cfg@name"], value);
        EXPECT_EQ(parsed["gateway"], value);
        EXPECT_EQ(parsed["unit_cfg@name"], "System Virtual Points"); // the last unit
        EXPECT_EQ(parsed["bac_desc"], "Time Set");                   // the last channel
    }
}

// The same for the user unit, written alone in a document of its own.
TEST(WriteXmlCfg, ParserGivesUnitAndChannelTextsBack) {
    const char* value = "5 > 3 & \"x\" < y's";
    CfgPtr cfg = new_cfg();
    init_bas_cfg(cfg.get());
    // With a single unit and a single channel, the last entry of each name is the one under test,
    // so all of their texts can be compared.
    unit_cfg* u = add_unit_cfg(cfg.get(), 0, 2);
    copy_cut_to_fit(u->name, value);
    // The address is plain text in the record and is written as such; it need not be a number.
    copy_cut_to_fit(u->address, value);
    chn_cfg* chn = add_chn_cfg(u, 0, 0, 12, 1);
    copy_cut_to_fit(chn->name, value);
    copy_cut_to_fit(chn->bac_desc, value);
    copy_cut_to_fit(chn->persistent, value);
    ASSERT_NO_FATAL_FAILURE(write_and_parse(cfg.get()));
    for (const char* key :
         {"unit_cfg@name", "unit_cfg@address", "chn_cfg@name", "bac_desc", "persistent"}) {
        EXPECT_EQ(parsed[key], value) << key;
    }
}

// A field filled to its last byte without a terminator is written no further than its width.
TEST(WriteXmlCfg, UnterminatedFieldStaysWithinItsWidth) {
    CfgPtr cfg = new_cfg();
    init_bas_cfg(cfg.get());
    // Fills all 32 bytes, the terminator's place included. A writer that looked for a terminator
    // would run on into the field behind it, so the expected text is exactly 32 sevens.
    std::memset(cfg->dns1, '7', sizeof cfg->dns1);
    const std::string path = out_path();
    ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
    EXPECT_EQ(crlf_lines(read_file(path))[6], "\t\t<dns1>" + std::string(32, '7') + "</dns1>");
}

TEST(WriteXml, UnopenablePathReturnsTwoAndChangesNothing) {
    // The intermediate directories do not exist and the writer does not make them, so opening the
    // file fails.
    const fs::path dir = fs::path(out_path("missing")) / "no" / "such" / "dir";
    const std::string path = (dir / "out.xml").string();
    CfgPtr cfg = default_cfg();

    // Scrambled table: a refused write must not sort it.
    std::qsort(tag_str, TAG_COUNT, sizeof(TagEntry),
               [](const void* a, const void* b) { return -tag_idx_sort(a, b); });
    // A value that neither the start of the program nor a finished write of the configuration
    // leaves behind, so a reset or a step would be noticed.
    cur_tab = 5;
    EXPECT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 2);
    EXPECT_EQ(write_xml_unit_cfg(cfg->units, path.c_str()), 2);
    EXPECT_EQ(cur_tab, 5);
    // The table was sorted in descending order, so the highest index is still in front if no
    // writer touched it. Opening the file therefore has to come before the sort and before any
    // change of the level.
    EXPECT_EQ(tag_str[0].index, TAG_COUNT - 1);
    EXPECT_FALSE(fs::exists(dir));
    cur_tab = 0;
}

// A document that cannot be written out whole is not reported as written.
TEST(WriteXml, WriteErrorIsReported) {
    // This Linux device opens normally and fails each write for lack of space. It reaches the
    // error handling behind a successful open, which the unopenable path does not; where it is
    // missing the test is skipped.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    CfgPtr cfg = default_cfg();
    // The result is 2 as for a file that cannot be opened, so a caller cannot tell the two cases
    // apart by the code. Output is buffered, so an error may not show before the final flush or
    // close, and that has to be checked as well.
    EXPECT_EQ(write_xml_cfg(cfg.get(), "/dev/full"), 2);
    EXPECT_EQ(write_xml_unit_cfg(cfg->units, "/dev/full"), 2);
}

// ---- Unit file ----

TEST(WriteXmlUnitCfg, WorkedExampleInAFreshProcess) {
    std::vector<std::string> expected = {
        "\t<unit_cfg name=\"Default Modbus Unit\" type=\"MODBUS\" address=\"1\" "
        "poll_delay=\"0\">",
        "\t\t<chn_cfg name=\"Default Channel Name\" instance=\"1\">",
    };
    for (const std::string& f : hreg_fields) {
        expected.push_back("\t\t\t" + f);
    }
    expected.push_back("\t\t</chn_cfg>");
    expected.push_back("\t</unit_cfg>");
    // Ties the written-out sample to the field table: a field that is added to the table but not
    // to hreg_fields is reported here, before the files are compared.
    ASSERT_EQ(expected.size(), 2u + CHANNEL_LINES);

    const std::string path = out_path();
    // Clears away a file from an earlier run, which could otherwise pass for the output of a child
    // that wrote nothing.
    fs::remove(path);
    // The child runs the test from its start and so computes the same path; the file it writes is
    // how its output reaches the parent.
    in_fresh_process([&] {
        if (cur_tab != 0) {
            // Codes 3 and 4 differ from the writer's own 2, so the exit code in a failure report
            // tells which step went wrong.
            return 3;
        }
        UnitList list;
        // An IP address is given although the type is MODBUS, and the expected unit line has none:
        // the attribute belongs to MODBUS_TCP.
        unit_cfg* u = list.append("Default Modbus Unit", "MODBUS", "1", "10.0.0.1");
        if (add_chn_cfg(u, 0, 0, 12, 1) == nullptr) {
            return 4;
        }
        return write_xml_unit_cfg(list.first, path.c_str());
    });
    EXPECT_EQ(read_file(path), join_crlf(expected));
}

// Each unit file of one process is indented one level deeper than the one before.
TEST(WriteXmlUnitCfg, SecondWriteIndentsDeeper) {
    const std::string first = out_path("first");
    const std::string second = out_path("second");
    // Starting at level 0 is what fixes the depths: the first file's unit line has one tab and the
    // second's two. In the shared process the level would depend on the tests that ran before.
    in_fresh_process([&] {
        UnitList list;
        unit_cfg* u = list.append("Default Modbus Unit", "MODBUS", "1");
        add_channels(u, 1);
        const int a = write_xml_unit_cfg(list.first, first.c_str());
        const int b = write_xml_unit_cfg(list.first, second.c_str());
        // Everything known only inside the child is folded into the exit code, including the level
        // of 2 after two writes.
        return (a == 0 && b == 0 && cur_tab == 2) ? 0 : 1;
    });
    const std::vector<std::string> a = crlf_lines(read_file(first));
    const std::vector<std::string> b = crlf_lines(read_file(second));
    ASSERT_EQ(a.size(), 2u + CHANNEL_LINES);
    // Fatal, so that the loop may index both files with the same number.
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The whole file moves by one tab, not just the unit line, and nothing else differs.
        EXPECT_EQ(b[i], "\t" + a[i]);
    }
    EXPECT_EQ(leading_tabs(a.front()), 1u);
}

TEST(WriteXmlUnitCfg, UnitLineAttributesByType) {
    // The address attribute appears for the exact text MODBUS_TCP, between type and address, and
    // is written even when it is empty. For every other text, the lower-case one included, a
    // stored IP address is left out.
    const struct {
        const char* type;
        const char* ip_address;
        const char* expected; // the unit line without its indentation
    } cases[] = {
        {"MODBUS_TCP", "192.168.1.20",
         "<unit_cfg name=\"u\" type=\"MODBUS_TCP\" ip_address=\"192.168.1.20\" address=\"3\" "
         "poll_delay=\"0\">"},
        {"MODBUS_TCP", "",
         "<unit_cfg name=\"u\" type=\"MODBUS_TCP\" ip_address=\"\" address=\"3\" "
         "poll_delay=\"0\">"},
        {"MODBUS", "192.168.1.20",
         "<unit_cfg name=\"u\" type=\"MODBUS\" address=\"3\" poll_delay=\"0\">"},
        {"modbus_tcp", "192.168.1.20",
         "<unit_cfg name=\"u\" type=\"modbus_tcp\" address=\"3\" poll_delay=\"0\">"},
        {"VIRTUAL", "", "<unit_cfg name=\"u\" type=\"VIRTUAL\" address=\"3\" poll_delay=\"0\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        UnitList list;
        list.append("u", c.type, "3", c.ip_address);
        const std::string path = out_path();
        ASSERT_EQ(write_xml_unit_cfg(list.first, path.c_str()), 0);
        const std::vector<std::string> lines = crlf_lines(read_file(path));
        // A unit without channels still takes an opening and a closing line; it is not shortened
        // to a single empty element.
        ASSERT_EQ(lines.size(), 2u);
        // The indentation is cut off before comparing, because each unit file written in this
        // process is one level deeper than the last. The tabs of the two lines are compared with
        // each other instead.
        EXPECT_EQ(lines[0].substr(leading_tabs(lines[0])), c.expected);
        EXPECT_EQ(lines[1].substr(leading_tabs(lines[1])), "</unit_cfg>");
        EXPECT_EQ(leading_tabs(lines[0]), leading_tabs(lines[1]));
    }
}

// A unit file many times the size of the writer's buffer: every channel block comes out
// whole, the same as in a file of one channel, whatever buffer boundary it straddles.
TEST(WriteXmlUnitCfg, LargeFileIsTheSameBlockRepeated) {
    // Builds a unit with the given number of channels and writes it, returning the writer's
    // result. The same steps serve for the file of one channel, for the large file and for the
    // failing device.
    const auto write_channels = [](int count, const std::string& path) {
        UnitList list;
        unit_cfg* u = list.append("big & <unit>", "MODBUS", "5");
        add_channels(u, count);
        for (chn_cfg* chn = u->channels; chn != nullptr; chn = chn->next) {
            // Identical channels, a description of full width with markup throughout.
            copy_cut_to_fit(chn->instance, "7");
            copy_cut_to_fit(chn->reg_num, "40001");
            copy_cut_to_fit(chn->bac_desc,
                            "<desc> \"a&b\" 0123456789 <desc> \"c&d\" 0123456789 <x&y> "
                            "ABCDEFGHIJ");
            // Confirms that the description fills the field up to the terminator, so that the test
            // really uses the longest text the record can hold.
            EXPECT_EQ(field_view(chn->bac_desc).size(), sizeof chn->bac_desc - 1);
        }
        // Each unit file would otherwise be one level deeper than the one before, and the blocks
        // of the two files could not be compared.
        cur_tab = 0;
        return write_xml_unit_cfg(list.first, path.c_str());
    };
    const std::string one_path = out_path("one");
    const std::string many_path = out_path("many");
    constexpr int count = 600; // about 0.8 MB
    ASSERT_EQ(write_channels(1, one_path), 0);
    ASSERT_EQ(write_channels(count, many_path), 0);
    cur_tab = 0;

    const std::string one = read_file(one_path);
    // The head is the unit's opening line with its line end; what lies between it and the closing
    // unit line is one channel block.
    const std::size_t head_end = one.find("\r\n") + 2;
    const std::size_t tail_start = one.rfind("\t</unit_cfg>");
    ASSERT_NE(tail_start, std::string::npos);
    const std::string block = one.substr(head_end, tail_start - head_end);
    // Guards against an empty or wrongly cut block, which would make the comparison below mean
    // little.
    ASSERT_NE(block.find("a&amp;b"), std::string::npos);
    std::string expected = one.substr(0, head_end);
    for (int i = 0; i < count; ++i) {
        expected += block;
    }
    expected += one.substr(tail_start);
    const std::string many = read_file(many_path);
    // Shows that the file is more than ten times 64 KiB, so blocks fall across many buffer
    // boundaries at varying offsets.
    ASSERT_GT(many.size(), 10u * 64 * 1024);
    // A failure prints the two sizes instead of both documents in full.
    EXPECT_TRUE(many == expected) << "sizes " << many.size() << " and " << expected.size();

    // Failing part-way through such a file is reported too.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(write_channels(count, "/dev/full"), 2);
        cur_tab = 0;
    }
}

TEST(WriteXmlUnitCfg, AllUnitsInListOrderAndEmptyList) {
    UnitList list;
    // The second unit repeats address 1 on purpose of a valid list: the writer takes units as they
    // are linked and neither sorts them nor looks for duplicates.
    add_channels(list.append("first", "MODBUS", "1"), 2);
    list.append("second", "MODBUS_TCP", "1", "10.0.0.2");
    add_channels(list.append("third", "MODBUS", "7"), 1);
    const std::string path = out_path();
    ASSERT_EQ(write_xml_unit_cfg(list.first, path.c_str()), 0);
    const std::vector<std::string> lines = crlf_lines(read_file(path));
    // The three units take 68, 2 and 35 lines, 105 in all, so they start at 0, 68 and 70. The
    // second has no channels.
    ASSERT_EQ(lines.size(), (2u + CHANNEL_LINES * 2) + 2u + (2u + CHANNEL_LINES));
    EXPECT_NE(lines[0].find("name=\"first\""), std::string::npos);
    EXPECT_NE(lines[68].find("name=\"second\""), std::string::npos);
    EXPECT_NE(lines[70].find("name=\"third\""), std::string::npos);

    const std::string empty = out_path("empty");
    ASSERT_EQ(write_xml_unit_cfg(nullptr, empty.c_str()), 0);
    EXPECT_TRUE(fs::exists(empty));
    // A unit file has no XML declaration and no root element, so without units nothing at all is
    // left to write. The file is still created, and the call counts as a success.
    EXPECT_EQ(fs::file_size(empty), 0u);
}

} // namespace
