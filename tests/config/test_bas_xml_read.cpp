// The configuration reader: round trip through the writer, the structural rules, the refusals
// and their messages on standard error.
#include "config/bas_xml.h"

#include <gtest/gtest.h>

#include "tests/support/config_records.h"
#include "tests/support/process_harness.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using harness::CfgPtr;
using harness::default_cfg;
using harness::new_cfg;
using harness::read_file;
using harness::write_file;

// Outcome of one read: the code that read_xml_cfg returned and the text it printed on standard
// error meanwhile, kept together so that a test can check both.
struct ReadResult {
    int rc;
    std::string stderr_text;
};

// The capture covers just the one call, so the text holds nothing from earlier reads. The code is
// stored first, since fetching the captured text ends the capture, and GoogleTest allows one
// standard error capture at a time.
ReadResult read_capturing(bas_cfg* cfg, const std::string& path) {
    testing::internal::CaptureStderr();
    const int rc = read_xml_cfg(cfg, path.c_str());
    return {rc, testing::internal::GetCapturedStderr()};
}

// ---- comparisons over the field lists ----

using harness::expect_same_fields;
using harness::written;

// A channel keeps its values in two row lists, one for XML attributes and one for child elements.
// Both must be compared, or a difference in the other half would pass unnoticed.
void expect_same_channel(const chn_cfg& read, const chn_cfg& wrote) {
    expect_same_fields(read, wrote, chn_attr_rows);
    expect_same_fields(read, wrote, chn_field_rows);
}

// Checks the links of a unit list both ways and the counts.
void expect_sound_lists(const bas_cfg& cfg) {
    int units = 0;
    const unit_cfg* prev_unit = nullptr;
    // prev_unit trails one node behind u and starts as null, so the head must have a null prev and
    // every later unit must point back at the node it was reached from. The channel loop below
    // works the same way within each unit.
    for (const unit_cfg* u = cfg.units; u != nullptr; prev_unit = u, u = u->next, ++units) {
        EXPECT_EQ(u->prev, prev_unit);
        int channels = 0;
        const chn_cfg* prev_chn = nullptr;
        for (const chn_cfg* c = u->channels; c != nullptr; prev_chn = c, c = c->next, ++channels)
            EXPECT_EQ(c->prev, prev_chn);
        EXPECT_EQ(u->chn_count, channels) << u->name;
    }
    // The stored count is checked against the nodes met by following next, so a record that was
    // linked but not counted, or counted but not linked, shows up here.
    EXPECT_EQ(cfg.unit_count, units);
}

// ---- round trip ----

TEST(BasXmlRead, RoundTripThroughTheWriter) {
    harness::TempDir dir;
    CfgPtr original = default_cfg();
    bas_cfg& cfg = *original;
    // Values with the characters that must be escaped, and values filling their fields.
    copy_cut_to_fit(cfg.name, std::string(95, 'N').replace(10, 7, "a&b<c>\"").c_str());
    // The replacement text above is seven characters long and takes the place of seven, so the
    // name stays at 95 characters, the longest that fits its field.
    copy_cut_to_fit(cfg.instance, "12345");
    copy_cut_to_fit(cfg.cfg_version, "9.9"); // not written: reads back as the default
    // Holds all five characters that XML has predefined entities for: ampersand, both angle
    // brackets, double quote and apostrophe.
    copy_cut_to_fit(cfg.dns1, "a&b<c>d\"e'f");
    copy_cut_to_fit(cfg.gateway, std::string(31, 'g').c_str());
    copy_cut_to_fit(cfg.baudrate, "115200");
    // The text itself looks like an entity. It comes back as these five characters only if the
    // writer escapes the ampersand and the reader decodes exactly once; decoding twice would leave
    // a lone ampersand.
    copy_cut_to_fit(cfg.bac_ttl, "&amp;");

    // The board unit's channels get edited texts: the first one a text of its own in every
    // field of the list, filling the field.
    unit_cfg* board = get_unit_ptr(&cfg, 0);
    ASSERT_NE(board, nullptr);
    chn_cfg* first = get_chn_ptr(board, 0);
    harness::fill_distinct(*first, chn_attr_rows, "1");
    harness::fill_distinct(*first, chn_field_rows, "1");
    chn_cfg* second = get_chn_ptr(board, 1);
    copy_cut_to_fit(second->name, "Supply \"air\" <temp> & more");
    // An empty channel field survives the trip because a channel being read starts with empty
    // fields. An empty system field would not: it reads back as its default.
    copy_cut_to_fit(second->reg_restart, "");
    copy_cut_to_fit(second->alarm_hi, "<9>");

    // The system unit (address 9) gets more channels: only its first is written.
    unit_cfg* system = get_unit_ptr(&cfg, 2);
    ASSERT_NE(system, nullptr);
    ASSERT_NE(add_chn_cfg(system, 0, 1, 10, 910002), nullptr);
    ASSERT_NE(add_chn_cfg(system, 1, 2, 10, 910003), nullptr);

    // Units the whole-configuration document leaves out, and one it keeps.
    unit_cfg* modbus = add_unit_cfg(&cfg, 2, 0);
    ASSERT_NE(modbus, nullptr);
    ASSERT_NE(add_chn_cfg(modbus, 0, 0, 12, 5000), nullptr);
    unit_cfg* tcp = add_unit_cfg(&cfg, 3, 0);
    ASSERT_NE(tcp, nullptr);
    copy_cut_to_fit(tcp->type, "MODBUS_TCP");
    copy_cut_to_fit(tcp->ip_address, "10.0.0.7");
    unit_cfg* custom = add_unit_cfg(&cfg, 4, 2);
    ASSERT_NE(custom, nullptr);
    copy_cut_to_fit(custom->type, "CUSTOM & <odd>");
    copy_cut_to_fit(custom->address, "19");
    // The three passes give the pairs 0 and 0, 0 and 1, 1 and 2, with the last argument 6000, 6001
    // and 6002, so the channels differ and a swapped order is noticed in the comparison below.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(add_chn_cfg(custom, i == 0 ? 0 : i - 1, i, 21, 6000 + i), nullptr);

    const std::string path = dir.file("cfg.xml");
    ASSERT_EQ(write_xml_cfg(&cfg, path.c_str()), 0);

    // The target has to be a record without units, since the reader refuses one that already holds
    // some with -1.
    CfgPtr read_back = new_cfg();
    const ReadResult result = read_capturing(read_back.get(), path);
    ASSERT_EQ(result.rc, 0);
    EXPECT_EQ(result.stderr_text, "");
    const bas_cfg& got = *read_back;

    expect_same_fields(got, cfg, cfg_attr_rows);
    // The filter limits the comparison to rows that the writer puts out. Without it cfg_version
    // would fail, being 9.9 in the source and 3.0 in the copy.
    expect_same_fields(got, cfg, sys_field_rows, written<bas_cfg>);
    EXPECT_STREQ(got.cfg_version, "3.0");

    // Every unit but MODBUS and MODBUS_TCP, in order; the system unit with its first channel.
    const unit_cfg* u = got.units;
    int expected_units = 0;
    for (const unit_cfg* w = cfg.units; w != nullptr; w = w->next) {
        const std::string type = w->type;
        if (type == "MODBUS" || type == "MODBUS_TCP")
            continue;
        ++expected_units;
        ASSERT_NE(u, nullptr);
        SCOPED_TRACE(w->name);
        // The whole-configuration document writes a unit's attributes but the read-only
        // instance and the Modbus/TCP unit's IP address.
        expect_same_fields(*u, *w, unit_attr_rows, [](const FieldRow<unit_cfg>& row) {
            return row.output == FieldOutput::written;
        });
        EXPECT_STREQ(u->instance, "");
        EXPECT_STREQ(u->ip_address, "");
        // The unit is recognised by type and address together; for it the channel loop stops after
        // one comparison.
        const bool first_only = type == "VIRTUAL" && std::string(w->address) == "9";
        const chn_cfg* c = u->channels;
        for (const chn_cfg* wc = w->channels; wc != nullptr; wc = wc->next) {
            // Stops the test before c is dereferenced when fewer channels came back than were
            // written.
            ASSERT_NE(c, nullptr);
            expect_same_channel(*c, *wc);
            c = c->next;
            if (first_only)
                break;
        }
        // Nothing may be left over. For the system unit this is what proves that its two extra
        // channels stayed out of the document, because the loop has left after the first.
        EXPECT_EQ(c, nullptr);
        u = u->next;
    }
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(got.unit_count, expected_units);
    // Three default units plus the custom one; the MODBUS and MODBUS_TCP units are skipped. The
    // fixed number guards against a loop that skips too much and so compares too little.
    EXPECT_EQ(expected_units, 4);
    expect_sound_lists(got);

    // What was read writes the same document again.
    const std::string again = dir.file("again.xml");
    ASSERT_EQ(write_xml_cfg(&got, again.c_str()), 0);
    EXPECT_EQ(read_file(again), read_file(path));
}

// The unedited default configuration, checked against fixed numbers instead of the source record,
// so that a mistake shared by the source and the copy would still be seen.
TEST(BasXmlRead, DefaultDocumentReadsBackWhole) {
    harness::TempDir dir;
    CfgPtr original = default_cfg();
    const std::string path = dir.file("default.xml");
    ASSERT_EQ(write_xml_cfg(original.get(), path.c_str()), 0);
    CfgPtr got = new_cfg();
    ASSERT_EQ(read_xml_cfg(got.get(), path.c_str()), 0);
    EXPECT_EQ(got->unit_count, 3);
    const unit_cfg* board = got->units;
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(board->name, "Default BAS Unit");
    EXPECT_EQ(board->chn_count, 8);
    expect_sound_lists(*got);
}

// ---- structural rules and messages ----

struct ReadCase {
    const char* name;
    std::string document;
    int rc;
    std::string message; // expected on standard error
    // May be null; then just the code and the message are compared, and the state of the record is
    // left open.
    std::function<void(const bas_cfg&)> check;
};

// Builds a root with depth unlisted elements nested in it; root "r" and depth 2 give
// <r><x0><x1></x1></x0></r>. The table uses it to find the limit of the element stack: under
// bas_cfg seven levels pass and eight abort, while under an unlisted root seven already abort, as
// that root needs an entry too.
std::string nested_unlisted(const char* root, int depth) {
    std::string text = std::string("<") + root + ">";
    for (int i = 0; i < depth; ++i)
        text += "<x" + std::to_string(i) + ">";
    // The end tags run from the innermost outwards; in any other order the parser would stop at a
    // mismatched tag and the depth limit would not be what is tested.
    for (int i = depth - 1; i >= 0; --i)
        text += "</x" + std::to_string(i) + ">";
    return text + "</" + root + ">";
}

// Lets a check read fields without testing two pointers first. When no channel exists it records a
// failure and hands back an empty channel, so the caller's comparisons go on instead of
// dereferencing null.
const chn_cfg& first_channel(const bas_cfg& cfg) {
    // Static, because the function returns a reference to it that must stay valid after the
    // return.
    static const chn_cfg none{};
    if (cfg.units == nullptr || cfg.units->channels == nullptr) {
        ADD_FAILURE() << "no channel read";
        return none;
    }
    return *cfg.units->channels;
}

// Untouched means equal to a record fresh from init_bas_cfg and without units, not equal to what
// the caller had passed in: the reader puts the defaults in place before it parses.
void expect_untouched(const bas_cfg& cfg) {
    CfgPtr defaults = new_cfg();
    init_bas_cfg(defaults.get());
    expect_same_fields(cfg, *defaults, cfg_attr_rows);
    // No filter here, so cfg_version is compared as well, although the writer leaves it out.
    expect_same_fields(cfg, *defaults, sys_field_rows);
    EXPECT_EQ(cfg.units, nullptr);
    EXPECT_EQ(cfg.unit_count, 0);
}

// The message for a document that breaks the structural rules on its first line. The quotes are
// empty because such a refusal carries no description; refusals on later lines spell out their own
// number in the table.
const std::string ABORTED_LINE_1 = "XML PARSE ERROR \"\" on line 1\r\n";

TEST(BasXmlRead, StructureAndValues) {
    // In this table 0 means the document was accepted and 1000 that its structure was refused,
    // with an empty description. The other codes, 4, 10 and 11, belong to malformed XML and come
    // with a text that names the error.
    const std::vector<ReadCase> cases = {
        {"unit file without a root",
         "\t<unit_cfg name=\"U\" type=\"MODBUS\" address=\"1\" "
         "poll_delay=\"0\">\r\n\t</unit_cfg>\r\n",
         1000, ABORTED_LINE_1, expect_untouched},
        {"unlisted root with unlisted children and text",
         "<config a='1'>text<x><y>1</y></x><dns1_>2</dns1_></config>", 0, "", expect_untouched},
        {"known element inside an unlisted one",
         "<bas_cfg><extra>\r\n<dns1>1.2.3.4</dns1></extra></bas_cfg>", 1000,
         "XML PARSE ERROR \"\" on line 2\r\n", expect_untouched},
        {"unlisted inside unlisted", "<bas_cfg><extra><more>x</more></extra></bas_cfg>", 0, "",
         expect_untouched},
        {"attribute name as an element", "<bas_cfg>\n\n<name>x</name></bas_cfg>", 1000,
         "XML PARSE ERROR \"\" on line 3\r\n", expect_untouched},
        {"root attributes", "<bas_cfg name=\"x &amp; y\" instance='7' type='z' foo='1'/>", 0, "",
         [](const bas_cfg& cfg) {
             // Entities are decoded in attribute values too. The root takes name and instance;
             // type, although a known tag, is passed over here just like the unknown foo.
             EXPECT_STREQ(cfg.name, "x & y");
             EXPECT_STREQ(cfg.instance, "7");
         }},
        {"known root other than bas_cfg", "<dns1>1.2.3.4</dns1>", 1000, ABORTED_LINE_1,
         expect_untouched},
        {"bas_cfg inside bas_cfg", "<bas_cfg><bas_cfg/></bas_cfg>", 1000, ABORTED_LINE_1, nullptr},
        {"type element inside bas_cfg", "<bas_cfg><type>x</type></bas_cfg>", 1000, ABORTED_LINE_1,
         nullptr},
        {"unit attribute as an element inside bas_cfg",
         "<bas_cfg><poll_delay>1</poll_delay></bas_cfg>", 1000, ABORTED_LINE_1, nullptr},
        {"channel directly inside bas_cfg", "<bas_cfg><chn_cfg/></bas_cfg>", 1000, ABORTED_LINE_1,
         nullptr},
        {"channel field directly inside bas_cfg", "<bas_cfg><reg_num>1</reg_num></bas_cfg>", 1000,
         ABORTED_LINE_1, nullptr},
        {"field element directly inside a unit",
         "<bas_cfg><unit_cfg name='U'><chn_type>X</chn_type></unit_cfg></bas_cfg>", 1000,
         ABORTED_LINE_1,
         [](const bas_cfg& cfg) {
             // The unit was added and given its attributes at its start tag, before the child that
             // broke the rules was met, so it remains in the record after the abort.
             ASSERT_EQ(cfg.unit_count, 1);
             EXPECT_STREQ(cfg.units->name, "U");
         }},
        {"unit inside a unit", "<bas_cfg><unit_cfg><unit_cfg/></unit_cfg></bas_cfg>", 1000,
         ABORTED_LINE_1, nullptr},
        {"channel inside a channel",
         "<bas_cfg><unit_cfg><chn_cfg><chn_cfg/></chn_cfg></unit_cfg></bas_cfg>", 1000,
         ABORTED_LINE_1, nullptr},
        {"system field inside a channel",
         "<bas_cfg><unit_cfg><chn_cfg><dns1>1</dns1></chn_cfg></unit_cfg></bas_cfg>", 1000,
         ABORTED_LINE_1, nullptr},
        {"known element inside a field", "<bas_cfg><dns1><dns2/></dns1></bas_cfg>", 1000,
         ABORTED_LINE_1, nullptr},
        {"unlisted element inside a field: the last run of text stays",
         "<bas_cfg><dns1>1.1.1.1<b>x</b>2.2.2.2</dns1></bas_cfg>", 0, "",
         [](const bas_cfg& cfg) { EXPECT_STREQ(cfg.dns1, "2.2.2.2"); }},
        {"system fields, cfg_version included; text between elements ignored",
         "<bas_cfg>junk<cfg_version>4.1</cfg_version>\r\n\t<ip_addr>10.1.2.3</ip_addr>"
         "<bac_ttl>7</bac_ttl></bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             // The reader accepts this element even though the writer does not produce it.
             EXPECT_STREQ(cfg.cfg_version, "4.1");
             EXPECT_STREQ(cfg.ip_addr, "10.1.2.3");
             EXPECT_STREQ(cfg.bac_ttl, "7");
             // Not in the document, so it shows the default that was set before parsing.
             EXPECT_STREQ(cfg.netmask, "255.255.255.0");
         }},
        {"empty fields keep their defaults",
         "<bas_cfg><dns1></dns1><dns2/><bac_ttl>\r\n</bac_ttl></bas_cfg>", 0, "",
         [](const bas_cfg& cfg) {
             // An element without text never delivers a value, so the default stays; this goes for
             // both the start and end tag pair and the self-closing form.
             EXPECT_STREQ(cfg.dns1, "0.0.0.0");
             EXPECT_STREQ(cfg.dns2, "0.0.0.0");
             EXPECT_STREQ(cfg.bac_ttl, "\r\n"); // whitespace is a value like any other
         }},
        {"a comment splits a value: the last run stays",
         "<bas_cfg><dns1>1.2<!-- c -->3.4</dns1></bas_cfg>", 0, "",
         [](const bas_cfg& cfg) { EXPECT_STREQ(cfg.dns1, "3.4"); }},
        {"attributes of field elements are ignored",
         "<bas_cfg><dns1 x='1' name='n'>9.9.9.9</dns1><unit_cfg><chn_cfg>"
         "<chn_type name='n' instance='3'>X</chn_type></chn_cfg></unit_cfg></bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             EXPECT_STREQ(cfg.dns1, "9.9.9.9");
             // The name attribute stood on dns1 and must not land in the configuration's name, nor
             // the one on chn_type in the channel's name below.
             EXPECT_STREQ(cfg.name, "Default Configuration Name");
             EXPECT_STREQ(first_channel(cfg).name, "");
             EXPECT_STREQ(first_channel(cfg).instance, "");
         }},
        {"unit attributes, instance and ip_address included, unknown ones ignored",
         "<bas_cfg><unit_cfg name='U' instance='5' type='MODBUS_TCP' ip_address='10.0.0.1' "
         "address='3' poll_delay='100' foo='1' bac_ttl='2'/></bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             ASSERT_NE(cfg.units, nullptr);
             const unit_cfg& u = *cfg.units;
             EXPECT_STREQ(u.name, "U");
             EXPECT_STREQ(u.instance, "5");
             EXPECT_STREQ(u.type, "MODBUS_TCP");
             EXPECT_STREQ(u.ip_address, "10.0.0.1");
             EXPECT_STREQ(u.address, "3");
             EXPECT_STREQ(u.poll_delay, "100");
             // bac_ttl is a system field and is read from an element. As an attribute of a unit it
             // is ignored, so the 2 does not reach the configuration.
             EXPECT_STREQ(cfg.bac_ttl, "100");
             EXPECT_EQ(u.chn_count, 0);
         }},
        {"a channel with only chn_type has every other field empty",
         "<bas_cfg><unit_cfg><chn_cfg><chn_type>INPUT_RAW</chn_type></chn_cfg></unit_cfg>"
         "</bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             const chn_cfg& c = first_channel(cfg);
             // Starts zeroed and gets the single value from the document, so comparing over the
             // full row lists requires every other listed field to be empty.
             chn_cfg only_type{};
             copy_cut_to_fit(only_type.chn_type, "INPUT_RAW");
             expect_same_channel(c, only_type);
             EXPECT_STREQ(cfg.units->name, "");
         }},
        {"bac_cov_pct fills bac_cov_inc; the later element wins",
         "<bas_cfg><unit_cfg><chn_cfg><bac_cov_pct>5</bac_cov_pct></chn_cfg>"
         "<chn_cfg><bac_cov_inc>7</bac_cov_inc><bac_cov_pct>5</bac_cov_pct></chn_cfg>"
         "<chn_cfg><bac_cov_pct>5</bac_cov_pct><bac_cov_inc>7</bac_cov_inc></chn_cfg>"
         "</unit_cfg></bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             const chn_cfg& c = first_channel(cfg);
             // The three channels give 5 alone, then 7 overwritten by 5, then 5 overwritten by 7.
             // Both elements write to the same field, so document order decides.
             EXPECT_STREQ(c.bac_cov_inc, "5");
             ASSERT_NE(c.next, nullptr);
             EXPECT_STREQ(c.next->bac_cov_inc, "5");
             ASSERT_NE(c.next->next, nullptr);
             EXPECT_STREQ(c.next->next->bac_cov_inc, "7");
         }},
        {"values are decoded and stored as found, without checks",
         "<bas_cfg><baudrate>fast</baudrate><unit_cfg type='NOPE' address='x1'><chn_cfg>"
         "<bac_desc>a &amp; b &lt;c&gt; &quot;d&quot; &#65;</bac_desc><chn_type>99</chn_type>"
         "</chn_cfg></unit_cfg></bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             EXPECT_STREQ(cfg.baudrate, "fast");
             EXPECT_STREQ(cfg.units->type, "NOPE");
             EXPECT_STREQ(cfg.units->address, "x1");
             // The four named entities and the numeric reference &#65;, which is the letter A, are
             // decoded into one run. An entity must not split the value as a comment does, or just
             // the tail would remain.
             EXPECT_STREQ(first_channel(cfg).bac_desc, "a & b <c> \"d\" A");
             EXPECT_STREQ(first_channel(cfg).chn_type, "99");
         }},
        {"over-long values are cut to their field",
         "<bas_cfg name='" + std::string(200, 'n') + "'><dns1>" + std::string(100, '1') +
             "</dns1><unit_cfg name='" + std::string(70, 'u') + "'><chn_cfg><bac_desc>" +
             std::string(64, 'd') + "</bac_desc><reg_num>" + std::string(32, '4') +
             "</reg_num></chn_cfg></unit_cfg></bas_cfg>",
         0, "",
         [](const bas_cfg& cfg) {
             // One byte of each field is kept for the terminating null. The 64 and 32 character
             // values are exactly one too long and come back as 63 and 31, while 200, 100 and 70
             // are far over and are cut to 95, 31 and 63.
             EXPECT_EQ(std::string(cfg.name), std::string(95, 'n'));
             EXPECT_EQ(std::string(cfg.dns1), std::string(31, '1'));
             EXPECT_EQ(std::string(cfg.units->name), std::string(63, 'u'));
             EXPECT_EQ(std::string(first_channel(cfg).bac_desc), std::string(63, 'd'));
             EXPECT_EQ(std::string(first_channel(cfg).reg_num), std::string(31, '4'));
             EXPECT_STREQ(cfg.units->type, ""); // the neighbour field is untouched
         }},
        {"seven unlisted levels below the root fit the element stack",
         nested_unlisted("bas_cfg", 7), 0, "", expect_untouched},
        {"eight unlisted levels below the root abort", nested_unlisted("bas_cfg", 8), 1000,
         ABORTED_LINE_1, expect_untouched},
        {"an unlisted root takes a stack entry of its own", nested_unlisted("root", 7), 1000,
         ABORTED_LINE_1, expect_untouched},
        {"mismatched end tag", "<bas_cfg>\r\n<dns1>1.1.1.1</dns2></bas_cfg>", 11,
         "XML PARSE ERROR \"mismatched end tag\" on line 2\r\n",
         [](const bas_cfg& cfg) { EXPECT_STREQ(cfg.dns1, "1.1.1.1"); }},
        {"no root element", "just text", 10,
         "XML PARSE ERROR \"no document tag found\" on line 1\r\n", expect_untouched},
        {"what was read before an error stays for the caller",
         "<bas_cfg><unit_cfg name='A'><chn_cfg name='c'/><chn_cfg name='d'/></unit_cfg>\n"
         "<unit_cfg name='B'><chn_cfg name='e'>&bad;",
         4, "XML PARSE ERROR \"illegal use of ampersand (&)\" on line 2\r\n",
         [](const bas_cfg& cfg) {
             // Unit B and its channel e were never closed, yet both are linked and counted, since
             // records are added at the start tag. The caller gets a partial but consistent list.
             ASSERT_EQ(cfg.unit_count, 2);
             EXPECT_STREQ(cfg.units->name, "A");
             EXPECT_EQ(cfg.units->chn_count, 2);
             EXPECT_STREQ(cfg.units->next->name, "B");
             EXPECT_STREQ(cfg.units->next->channels->name, "e");
             expect_sound_lists(cfg);
         }},
    };
    harness::TempDir dir;
    const std::string path = dir.file("case.xml");
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.document);
        // Each case needs a new record: one that got units from the previous document would be
        // refused with -1.
        CfgPtr cfg = new_cfg();
        const ReadResult result = read_capturing(cfg.get(), path);
        EXPECT_EQ(result.rc, c.rc);
        EXPECT_EQ(result.stderr_text, c.message);
        if (c.check)
            c.check(*cfg);
    }
}

TEST(BasXmlRead, UnitFileFromTheWriterIsRefused) {
    harness::TempDir dir;
    CfgPtr original = default_cfg();
    const std::string path = dir.file("units.xml");
    ASSERT_EQ(write_xml_unit_cfg(original->units, path.c_str()), 0);
    CfgPtr cfg = new_cfg();
    const ReadResult result = read_capturing(cfg.get(), path);
    EXPECT_EQ(result.rc, 1000);
    EXPECT_EQ(result.stderr_text, ABORTED_LINE_1);
    expect_untouched(*cfg);
}

TEST(BasXmlRead, ReaderStateIsResetByEachCall) {
    // An aborted read leaves elements open; the next read starts afresh.
    harness::TempDir dir;
    const std::string broken = dir.file("broken.xml");
    const std::string good = dir.file("good.xml");
    // The known dns1 inside the unlisted x forces the abort while bas_cfg, unit_cfg, chn_cfg and x
    // are all still open. If they stayed on the element stack, the root of the next document would
    // count as nested and be refused.
    write_file(broken, "<bas_cfg><unit_cfg name='A'><chn_cfg><x><y/><dns1/>");
    write_file(good, "<bas_cfg><unit_cfg name='B'><chn_cfg name='c'/></unit_cfg></bas_cfg>");
    CfgPtr first = new_cfg();
    EXPECT_EQ(read_capturing(first.get(), broken).rc, 1000);
    CfgPtr second = new_cfg();
    EXPECT_EQ(read_capturing(second.get(), good).rc, 0);
    ASSERT_EQ(second->unit_count, 1);
    EXPECT_STREQ(second->units->name, "B");
    EXPECT_EQ(second->units->chn_count, 1);
    EXPECT_EQ(first->unit_count, 1); // the first record is not touched by the second read
}

TEST(BasXmlRead, CountsStopAtTheAddOperationsCap) {
    // One record past the cap aborts the parse (the count would otherwise wrap negative) and
    // the message names the cause and the line of the record that did not fit. Records stand
    // one per line, after a head line, as the writer puts them.
    struct Case {
        const char* what;
        const char* head;
        const char* record;
        const char* tail;
        // Gives the count under test. For channels it returns -1 when no unit was read, which
        // fails the comparison without dereferencing null.
        std::function<int(const bas_cfg&)> count;
        const char* cause;
    };
    const Case cases[] = {
        {"units", "<bas_cfg>\n", "<unit_cfg/>\n", "</bas_cfg>\n",
         [](const bas_cfg& cfg) { return int{cfg.unit_count}; }, "more than 32767 units"},
        {"channels", "<bas_cfg><unit_cfg>\n", "<chn_cfg/>\n", "</unit_cfg></bas_cfg>\n",
         [](const bas_cfg& cfg) { return cfg.units != nullptr ? int{cfg.units->chn_count} : -1; },
         "more than 32767 channels in one unit"},
    };
    harness::TempDir dir;
    const std::string path = dir.file("many.xml");
    for (const Case& c : cases) {
        // INT16_MAX is 32767: that many records must be accepted, and 32768 must be refused.
        for (const int records : {INT16_MAX, INT16_MAX + 1}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(records));
            std::string doc = c.head;
            for (int i = 0; i < records; ++i)
                doc += c.record;
            write_file(path, doc + c.tail);
            CfgPtr cfg = new_cfg();
            const ReadResult result = read_capturing(cfg.get(), path);
            EXPECT_EQ(result.rc, records == INT16_MAX ? 0 : 1000);
            EXPECT_EQ(result.stderr_text, records == INT16_MAX
                                              ? std::string()
                                              : "XML PARSE ERROR \"" + std::string(c.cause) +
                                                    "\" on line " + std::to_string(records + 1) +
                                                    "\r\n");
            // The same number holds for both passes: the record that did not fit is neither
            // counted nor, as the list check below confirms, linked.
            EXPECT_EQ(c.count(*cfg), INT16_MAX);
            expect_sound_lists(*cfg);
        }
    }
    // The description belongs to the read that set it: a later refusal of the structure
    // describes nothing, as ever.
    write_file(path, "<dns1/>");
    CfgPtr cfg = new_cfg();
    EXPECT_EQ(read_capturing(cfg.get(), path).stderr_text, ABORTED_LINE_1);
}

TEST(BasXmlRead, Refusals) {
    harness::TempDir dir;
    const std::string good = dir.file("good.xml");
    write_file(good, "<bas_cfg name='read'/>");
    const std::string empty = dir.file("empty.xml");
    write_file(empty, "");

    // A record that already holds units is refused before anything is read or reset.
    CfgPtr holding = default_cfg();
    copy_cut_to_fit(holding->name, "mine");
    ReadResult result = read_capturing(holding.get(), good);
    EXPECT_EQ(result.rc, -1);
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_STREQ(holding->name, "mine");
    EXPECT_EQ(holding->unit_count, 3);

    // These give -1 and no message at all, the empty file included, whereas a file with text but
    // no root element gets a parse error with its own code.
    const std::string unreadable[] = {dir.file("missing.xml"), empty, dir.file("")};
    for (const std::string& path : unreadable) {
        SCOPED_TRACE(path);
        CfgPtr cfg = new_cfg();
        // Set beforehand so that the later comparison with the defaults can fail: it shows that
        // the record was reset although no document could be read.
        copy_cut_to_fit(cfg->name, "mine");
        result = read_capturing(cfg.get(), path);
        EXPECT_EQ(result.rc, -1);
        EXPECT_EQ(result.stderr_text, "");
        expect_untouched(*cfg); // the defaults are in place all the same
    }
    EXPECT_EQ(read_xml_cfg(nullptr, good.c_str()), -1);
    CfgPtr cfg = new_cfg();
    EXPECT_EQ(read_xml_cfg(cfg.get(), nullptr), -1);
}

TEST(BasXmlRead, TagTableFindsEveryTagAfterAnySort) {
    // The reader sorts by name; the writers by index. Each tag is found by its name either way.
    CfgPtr cfg = new_cfg();
    harness::TempDir dir;
    const std::string path = dir.file("good.xml");
    write_file(path, "<bas_cfg/>");
    // Needed before the checks below: a read leaves the shared tag_str table sorted by name, and
    // both the order check and the binary searches rely on that.
    ASSERT_EQ(read_xml_cfg(cfg.get(), path.c_str()), 0);
    // Strictly less, so the names are also unique. With a duplicate, bsearch could return either
    // entry.
    for (int i = 1; i < TAG_COUNT; ++i)
        EXPECT_LT(std::strcmp(tag_str[i - 1].name, tag_str[i].name), 0) << tag_str[i].name;
    // The table has one entry more than TAG_COUNT, an end marker. It has to stay outside the
    // sorted range, as its null name cannot be compared as a string.
    EXPECT_EQ(tag_str[TAG_COUNT].index, -1);
    EXPECT_EQ(tag_str[TAG_COUNT].name, nullptr);
    std::vector<bool> seen(TAG_COUNT, false);
    for (int i = 0; i < TAG_COUNT; ++i) {
        // The key is a plain name while the elements are TagEntry records, so tag_str_find must
        // take its two arguments in the order bsearch passes them, key first.
        const void* found =
            std::bsearch(tag_str[i].name, tag_str, TAG_COUNT, sizeof(TagEntry), tag_str_find);
        ASSERT_EQ(found, &tag_str[i]);
        // The index serves as a position here, so it must lie between 0 and TAG_COUNT - 1.
        seen[static_cast<size_t>(tag_str[i].index)] = true;
    }
    // TAG_COUNT entries marking TAG_COUNT different places means that each index occurs exactly
    // once and sorting has lost or doubled none.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), TAG_COUNT);
    // Near misses must not match: a longer name that begins with a known one, and a known one in
    // different case.
    EXPECT_EQ(std::bsearch("bas_cfgx", tag_str, TAG_COUNT, sizeof(TagEntry), tag_str_find),
              nullptr);
    EXPECT_EQ(std::bsearch("Bas_cfg", tag_str, TAG_COUNT, sizeof(TagEntry), tag_str_find), nullptr);
}

} // namespace
