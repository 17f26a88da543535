// `cmake --install` of this build tree: into a temporary prefix, and staged under DESTDIR for a
// package. Checks that the programs, the manual pages, the examples and the guide land where the
// install rules promise, that the systemd unit and the lighttpd snippet name the installed
// programs, and that an installed program runs without the build tree.

#include "tests/support/process_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path SOURCE_DIR = BAS_SOURCE_DIR;

// Where each program goes below the prefix: commands on PATH, the service in sbin, the CGI
// program where web servers look for one, the stand-in off PATH.
struct ProgramDir {
    const char* program;
    const char* dir;
};

constexpr ProgramDir program_dirs[] = {
    {"tabulon", "bin"},
    {"tabulon-check", "bin"},
    {"alertpost", "bin"},
    {"ttyferry", "sbin"},
    {"rtugate", "sbin"},
    {"soapgate", "lib/cgi-bin"},
    {"dataserver-standin", "libexec/gateway-tools"},
};

std::string program_dir(const std::string& program) {
    for (const auto& p : program_dirs)
        if (program == p.program)
            return p.dir;
    return "(no directory known for " + program + ")";
}

std::vector<std::string> installed_programs() {
    std::vector<std::string> list;
    std::istringstream in(BAS_INSTALLED_PROGRAMS);
    for (std::string name; std::getline(in, name, ',');)
        if (!name.empty())
            list.push_back(name);
    return list;
}

// A file of the source tree and where it must be found, relative to the prefix.
struct Placed {
    const char* source;
    const char* installed;
};

constexpr Placed placed_files[] = {
    {"deploy/man/tabulon.1", "share/man/man1/tabulon.1"},
    {"deploy/man/tabulon-check.1", "share/man/man1/tabulon-check.1"},
    {"deploy/man/alertpost.1", "share/man/man1/alertpost.1"},
    {"deploy/man/soapgate.8", "share/man/man8/soapgate.8"},
    {"deploy/man/ttyferry.8", "share/man/man8/ttyferry.8"},
    {"deploy/man/rtugate.8", "share/man/man8/rtugate.8"},
    {"deploy/ssmtp.conf", "share/doc/gateway-tools/examples/ssmtp.conf"},
    {"examples/alertpost/email.1", "share/doc/gateway-tools/examples/email.1"},
    {"examples/tabulon/plant_map.csv", "share/doc/gateway-tools/examples/plant_map.csv"},
    {"deploy/soapgate.wsdl", "share/doc/gateway-tools/soapgate.wsdl"},
    {"www/index.html", "share/gateway-tools/www/index.html"},
    {"www/points.js", "share/gateway-tools/www/points.js"},
    {"www/points.css", "share/gateway-tools/www/points.css"},
    {"www/icon.svg", "share/gateway-tools/www/icon.svg"},
};

constexpr char UNIT_FILE[] = "lib/systemd/system/ttyferry.service";
constexpr char LIGHTTPD_SNIPPET[] = "etc/lighttpd/conf-available/20-soapgate.conf";
constexpr char FASTCGI_SNIPPET[] = "etc/lighttpd/conf-available/20-soapgate-fastcgi.conf";

class Install : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.empty()); }

    // Runs the install of this build tree; fails the test when it does not succeed.
    void install(const std::string& prefix, const harness::Environment& env = {}) {
        auto r = harness::run_program(
            BAS_CMAKE_COMMAND, {"--install", BAS_BUILD_DIR, "--prefix", prefix},
            harness::test_environment(env), "", std::chrono::seconds(120));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // Everything the rules promise, under `root` (the prefix, or DESTDIR and the prefix).
    void expect_installed(const fs::path& root) {
        for (const auto& program : installed_programs()) {
            SCOPED_TRACE(program);
            const fs::path path = root / program_dir(program) / program;
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_NE(st.st_mode & S_IXOTH, 0u) << "not executable by everyone";
        }
        for (const auto& file : placed_files) {
            SCOPED_TRACE(file.source);
            if (!fs::exists(SOURCE_DIR / file.source))
                continue; // its module has not come yet
            const fs::path path = root / file.installed;
            ASSERT_TRUE(fs::is_regular_file(path)) << path;
            EXPECT_EQ(harness::read_file(path), harness::read_file(SOURCE_DIR / file.source));
        }
        for (const auto& doc : fs::directory_iterator(SOURCE_DIR / "docs")) {
            if (doc.path().extension() != ".md")
                continue;
            SCOPED_TRACE(doc.path().filename());
            EXPECT_TRUE(
                fs::is_regular_file(root / "share/doc/gateway-tools" / doc.path().filename()));
        }
    }

    // The lines of an installed file that start with key after their indentation, without it.
    std::string lines_with(const fs::path& file, const std::string& key) {
        std::istringstream text(harness::read_file(file));
        std::string found;
        for (std::string line; std::getline(text, line);) {
            line.erase(0, line.find_first_not_of(' '));
            if (line.rfind(key, 0) == 0)
                found += line;
        }
        return found;
    }
    std::string exec_start(const fs::path& root) {
        return lines_with(root / UNIT_FILE, "ExecStart=");
    }
    std::string cgi_alias(const fs::path& root) {
        return lines_with(root / LIGHTTPD_SNIPPET, "alias.url = ( \"/soapgate\"");
    }
    std::string fastcgi_bin(const fs::path& root) {
        return lines_with(root / FASTCGI_SNIPPET, "\"bin-path\"");
    }

    const harness::TempDir tmp_{BAS_BUILD_DIR};
    const fs::path scratch_ = tmp_.path();
};

TEST_F(Install, IntoAPrefix) {
    const fs::path prefix = scratch_ / "prefix";
    install(prefix.string());
    expect_installed(prefix);
    EXPECT_EQ(exec_start(prefix), "ExecStart=" + (prefix / "sbin/ttyferry").string());
    EXPECT_EQ(cgi_alias(prefix), "alias.url = ( \"/soapgate\" => \"" +
                                     (prefix / "lib/cgi-bin/soapgate").string() + "\" )");
    EXPECT_EQ(fastcgi_bin(prefix),
              "\"bin-path\"    => \"" + (prefix / "lib/cgi-bin/soapgate").string() + "\",");
    // Both snippets serve the page from the prefix.
    for (const char* snippet : {LIGHTTPD_SNIPPET, FASTCGI_SNIPPET}) {
        EXPECT_NE(harness::read_file(prefix / snippet)
                      .find("\"/gateway/\" => \"" + (prefix / "share/gateway-tools/www/").string() +
                            "\""),
                  std::string::npos)
            << snippet;
    }

    // systemd accepts the unit without a complaint: its settings (an unknown value is only
    // reported), its ExecStart (which must exist and be executable) and its Documentation page
    // (found through MANPATH).
    const auto programs = installed_programs();
    const bool has_ttyferry =
        std::find(programs.begin(), programs.end(), "ttyferry") != programs.end();
    if (has_ttyferry &&
        harness::run_program("systemd-analyze", {"--version"}, harness::test_environment(), "")
                .exit_code == 0) {
        auto r = harness::run_program(
            "systemd-analyze", {"verify", (prefix / UNIT_FILE).string()},
            harness::test_environment({{"MANPATH", (prefix / "share/man").string()}}), "");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.err, "") << "systemd's complaints about the unit";
    }

    // An installed program runs on its own, without the build tree.
    if (std::find(programs.begin(), programs.end(), "alertpost") != programs.end()) {
        auto r = harness::run_program((prefix / "bin/alertpost").string(), {},
                                      harness::test_environment(), "");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "alertpost : Revision 1.0.0 : 22-Mar-2011\n"
                         "Usage: alertpost email_index process_value\n");
    }
}

// A package build stages the files under DESTDIR, while the paths written into them (the
// program in the systemd unit) are those of the final prefix.
TEST_F(Install, StagedUnderDestdir) {
    const fs::path destdir = scratch_ / "stage";
    const std::string prefix = "/opt/gateway-tools-test-" + std::to_string(::getpid());
    ASSERT_FALSE(fs::exists(prefix));
    install(prefix, {{"DESTDIR", destdir.string()}});
    const fs::path root = destdir.string() + prefix;
    expect_installed(root);
    EXPECT_EQ(exec_start(root), "ExecStart=" + prefix + "/sbin/ttyferry");
    EXPECT_EQ(cgi_alias(root),
              "alias.url = ( \"/soapgate\" => \"" + prefix + "/lib/cgi-bin/soapgate\" )");
    EXPECT_EQ(fastcgi_bin(root), "\"bin-path\"    => \"" + prefix + "/lib/cgi-bin/soapgate\",");
    EXPECT_FALSE(fs::exists(prefix)) << "written outside DESTDIR";
}

} // namespace
