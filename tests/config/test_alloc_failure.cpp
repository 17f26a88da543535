// Every out-of-memory result that the headers promise, reached by failing each allocation of an
// operation in turn (the first, then the second, ... until the operation needs no more): the
// operation gives its documented result, the records stay whole (links and counts agree, what
// was there before is unchanged) and nothing leaks (the leak checker of the sanitizer build
// reports any record left behind when the program ends).
#include "common/simplexml.h"
#include "config/bas_xml.h"
#include "tabulon/convert_csv.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/config_records.h"
#include "tests/support/process_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using harness::CfgPtr;

// A handler that walks every element.
XmlTagHandler every_element(XmlParser*, int32_t, const char*, const char*, const char*) {
    return every_element;
}

// Links both ways and counts of a configuration's lists.
void expect_sound(const unit_cfg* first, int16_t count) {
    int n = 0;
    const unit_cfg* prev = nullptr;
    for (const unit_cfg* u = first; u != nullptr; prev = u, u = u->next, ++n) {
        EXPECT_EQ(u->prev, prev);
        int channels = 0;
        const chn_cfg* prev_chn = nullptr;
        for (const chn_cfg* c = u->channels; c != nullptr; prev_chn = c, c = c->next, ++channels)
            EXPECT_EQ(c->prev, prev_chn);
        EXPECT_EQ(u->chn_count, channels);
    }
    EXPECT_EQ(count, n);
}

// The unit file of a list: what "unchanged" is compared by.
std::string document(const unit_cfg* first, const std::string& path) {
    cur_tab = 0; // each unit file is otherwise indented one level deeper than the one before
    EXPECT_EQ(write_xml_unit_cfg(first, path.c_str()), 0);
    return harness::read_file(path);
}

struct Case {
    const char* name;
    // Runs the operation with allocations failing after `n`; true when it gave its result for
    // success, false when it gave its documented result for want of memory. Checks that the
    // records are whole either way.
    std::function<bool(long n)> run;
};

// Runs the operation with the first allocation failing, then the second, and so on, until it
// succeeds with no allocation refused.
void fail_each_allocation(const Case& c) {
    SCOPED_TRACE(c.name);
    for (long n = 0;; ++n) {
        SCOPED_TRACE("allocations let through: " + std::to_string(n));
        ASSERT_LT(n, 100000) << "the operation never succeeded";
        const bool ok = c.run(n);
        harness::fail_never();
        if (ok && harness::failed() == 0)
            return;
        EXPECT_FALSE(ok) << "an allocation was refused and the operation says it succeeded";
    }
}

TEST(AllocationFailure, ConfigurationOperations) {
    harness::TempDir dir;
    const std::string before_path = dir.file("before.xml");
    const std::string after_path = dir.file("after.xml");
    const Case cases[] = {
        {"make_default_bas_cfg gives -1; what was built stays for del_bas_cfg",
         [](long n) {
             CfgPtr cfg = harness::new_cfg();
             harness::fail_after(n);
             const int rc = make_default_bas_cfg(cfg.get());
             harness::fail_never();
             EXPECT_TRUE(rc == 0 || rc == -1);
             return rc == 0;
         }},
        {"add_unit_cfg (a board unit with its eight channels) gives null and adds nothing",
         [&](long n) {
             CfgPtr cfg = harness::default_cfg();
             const std::string before = document(cfg->units, before_path);
             harness::fail_after(n);
             const unit_cfg* unit = add_unit_cfg(cfg.get(), 0, UNIT_BAS_TYPE1);
             harness::fail_never();
             expect_sound(cfg->units, cfg->unit_count);
             if (unit == nullptr) {
                 EXPECT_EQ(document(cfg->units, after_path), before);
             }
             return unit != nullptr;
         }},
        {"add_chn_cfg gives null and adds nothing",
         [&](long n) {
             CfgPtr cfg = harness::default_cfg();
             const std::string before = document(cfg->units, before_path);
             harness::fail_after(n);
             const chn_cfg* chn = add_chn_cfg(cfg->units, 0, 0, CHN_INPUT_MCD_HREG, 5);
             harness::fail_never();
             expect_sound(cfg->units, cfg->unit_count);
             if (chn == nullptr) {
                 EXPECT_EQ(document(cfg->units, after_path), before);
             }
             return chn != nullptr;
         }},
        {"copy_bas_cfg gives null and leaves the source as it was",
         [&](long n) {
             CfgPtr cfg = harness::default_cfg();
             const std::string before = document(cfg->units, before_path);
             harness::fail_after(n);
             CfgPtr copy(copy_bas_cfg(cfg.get()));
             harness::fail_never();
             EXPECT_EQ(document(cfg->units, after_path), before);
             if (copy) {
                 expect_sound(copy->units, copy->unit_count);
             }
             return copy != nullptr;
         }},
        {"copy_unit_cfg gives null and leaves the source as it was",
         [&](long n) {
             CfgPtr cfg = harness::default_cfg();
             const std::string before = document(cfg->units, before_path);
             harness::fail_after(n);
             unit_cfg* copy = copy_unit_cfg(cfg->units);
             harness::fail_never();
             EXPECT_EQ(document(cfg->units, after_path), before);
             const bool ok = copy != nullptr;
             del_unit_cfg(copy);
             return ok;
         }},
    };
    for (const Case& c : cases)
        fail_each_allocation(c);
}

TEST(AllocationFailure, Readers) {
    harness::TempDir dir;
    // A whole-configuration document of the default configuration with one more unit.
    const std::string xml = dir.file("cfg.xml");
    {
        CfgPtr cfg = harness::default_cfg();
        ASSERT_NE(add_unit_cfg(cfg.get(), 2, UNIT_VIRTUAL), nullptr);
        ASSERT_EQ(write_xml_cfg(cfg.get(), xml.c_str()), 0);
    }
    const std::string map = dir.file("map.csv");
    ASSERT_TRUE(harness::write_file(
        map, "AHU,0,Supply,1,30001,Floating Point HI/LO,ANALOG_INPUT,1,NO_UNITS,0,0\n"
             "AHU,0,Return,10.0.0.2/1,40001,Bit16,ANALOG_OUTPUT,2,NO_UNITS,0,3\n"
             "AHU,0,Mixed,1,30003,Floating Point HI/LO,ANALOG_INPUT,3,NO_UNITS,0,0\n"));
    const std::string body = "<r><a x=\"1\">text &amp; more</a><b/></r>";
    const Case cases[] = {
        {"read_xml_cfg gives -1, XML_ERR_OUT_OF_MEMORY or 1000; what was read is whole",
         [&](long n) {
             CfgPtr cfg = harness::new_cfg();
             testing::internal::CaptureStderr();
             harness::fail_after(n);
             const int rc = read_xml_cfg(cfg.get(), xml.c_str());
             harness::fail_never();
             testing::internal::GetCapturedStderr();
             EXPECT_TRUE(rc == 0 || rc == -1 || rc == XML_ERR_OUT_OF_MEMORY || rc == 1000) << rc;
             expect_sound(cfg->units, cfg->unit_count);
             return rc == 0;
         }},
        {"simpleXmlCreateParser gives null, simpleXmlParse XML_ERR_OUT_OF_MEMORY",
         [&](long n) {
             harness::fail_after(n);
             XmlParser* parser =
                 simpleXmlCreateParser(body.data(), static_cast<int32_t>(body.size()));
             int rc = -1;
             if (parser != nullptr)
                 rc = simpleXmlParse(parser, every_element);
             harness::fail_never();
             EXPECT_TRUE(parser == nullptr || rc == 0 || rc == XML_ERR_OUT_OF_MEMORY) << rc;
             simpleXmlDestroyParser(parser);
             return parser != nullptr && rc == 0;
         }},
        {"read_csv_file gives CSV_NO_MEMORY; what was read is whole",
         [&](long n) {
             release_csv_units();
             testing::internal::CaptureStderr();
             harness::fail_after(n);
             const int rc = read_csv_file(map.c_str());
             harness::fail_never();
             const std::string said = testing::internal::GetCapturedStderr();
             EXPECT_TRUE(rc == CSV_OK || rc == CSV_NO_MEMORY) << rc;
             if (rc == CSV_NO_MEMORY) {
                 EXPECT_EQ(said, "Out of memory reading csv file, exiting.\n");
             }
             int16_t units = 0;
             for (const unit_cfg* u = modUnits; u != nullptr; u = u->next)
                 ++units;
             expect_sound(modUnits, units);
             release_csv_units();
             return rc == CSV_OK;
         }},
    };
    for (const Case& c : cases)
        fail_each_allocation(c);
}

} // namespace
