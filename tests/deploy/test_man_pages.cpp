// The manual pages of the programs render without formatter warnings, with the macro
// warnings that `man --warnings` asks for and with every other groff warning (a broken escape,
// a line that cannot be broken at 80 columns, an unknown font), and each has the NAME line that
// whatis and apropos understand. Skipped where man is not installed.

#include "tests/support/process_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct PageCase {
    const char* file;    // under deploy/man
    const char* program; // the name its NAME line starts with
};

constexpr PageCase pages[] = {
    {"tabulon.1", "tabulon"},   {"tabulon-check.1", "tabulon-check"}, {"alertpost.1", "alertpost"},
    {"soapgate.8", "soapgate"}, {"ttyferry.8", "ttyferry"},           {"rtugate.8", "rtugate"},
};

class ManPages : public testing::Test {
protected:
    void SetUp() override {
        if (harness::run_program("man", {"--version"}, harness::test_environment(), "").exit_code !=
            0)
            GTEST_SKIP() << "man is not installed";
    }
};

TEST_F(ManPages, RenderWithoutWarningsAndNameTheirProgram) {
    for (const auto& page : pages) {
        SCOPED_TRACE(page.file);
        const fs::path path = fs::path(BAS_SOURCE_DIR) / "deploy" / "man" / page.file;
        ASSERT_TRUE(fs::is_regular_file(path));
        for (const char* warnings : {"--warnings", "--warnings=w"}) {
            SCOPED_TRACE(warnings);
            auto r = harness::run_program(
                "man", {warnings, "-l", path.string()},
                harness::test_environment({{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}}), "");
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, "") << "formatter warnings";
        }
        // The NAME line as whatis and apropos read it: "program - description".
        auto r = harness::run_program("lexgrog", {path.string()},
                                      harness::test_environment({{"LC_ALL", "C.UTF-8"}}), "");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(path.string() + ": \"" + page.program + " - ", 0), 0u) << r.out;
    }
}

} // namespace
