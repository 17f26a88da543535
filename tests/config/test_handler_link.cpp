// The configuration reader and the SOAP program each have a tag handler named `handler`. A
// program that links both libraries must link, and each parse must reach its own handler.
#include "config/bas_xml.h"
#include "tests/config/handler_link_soap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/process_harness.h"

namespace {

struct CfgDeleter {
    void operator()(bas_cfg* cfg) const { del_bas_cfg(cfg); }
};

TEST(HandlerLink, BothLibrariesInOneProgramEachParseWithItsOwnHandler) {
    // Two functions, not one symbol resolved twice.
    EXPECT_NE(reinterpret_cast<void*>(soap_tag_handler()), reinterpret_cast<void*>(handler));

    harness::TempDir dir;
    const std::string path = dir.path() + "/cfg.xml";
    {
        std::unique_ptr<bas_cfg, CfgDeleter> cfg(
            static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
        ASSERT_EQ(make_default_bas_cfg(cfg.get()), 0);
        ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);
    }
    std::unique_ptr<bas_cfg, CfgDeleter> back(
        static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
    ASSERT_EQ(read_xml_cfg(back.get(), path.c_str()), 0);
    EXPECT_EQ(back->unit_count, 3);
    ASSERT_NE(back->units, nullptr);
    EXPECT_STREQ(back->units->name, "Default BAS Unit");

    EXPECT_EQ(soap_read_channel_text(
                  "<Envelope><Body><IOReadRequestChannel>17</IOReadRequestChannel></Body>"
                  "</Envelope>"),
              "17");
}

} // namespace
