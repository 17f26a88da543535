// The map checker: a corpus of small broken maps (one per finding, and the shapes spreadsheets
// export) with the findings each must give; the clean example maps; the command line with its
// output forms and exit codes; the page of accepted names against the tables it is generated
// from; and, on random maps, the channels the checker says a map adds against the channels of
// tabulon's real unit file.
#include "tabulon/map_check.h"
#include "tabulon/map_report.h"

#include "common/resource.h"
#include "tests/support/process_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The adjacent string literals are pasted together by the compiler, so both BAS_ macros have to
// expand to quoted strings without a trailing slash.
const fs::path CORPUS = BAS_SOURCE_DIR "/tests/data/tabulon-check";
const std::string CHECKER = BAS_BIN_DIR "/tabulon-check";
const std::string TABULON = BAS_BIN_DIR "/tabulon";

using harness::read_file;
using harness::RunResult;

class MapCheckProgram : public ::testing::Test {
protected:
    // A fatal assertion here makes googletest skip the test body, so no test goes on to write maps
    // into an empty path.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        harness::write_file(p, content);
        return p.string();
    }
    // Runs the checker as a program of its own, because exit codes and printed output can only be
    // seen from outside. The corpus tests call `check_map` directly instead.
    RunResult run(const std::vector<std::string>& args) {
        return harness::run_program(CHECKER, args, harness::test_environment(), "");
    }

    harness::TempDir tmp_;
    // Initialised from `tmp_`, so it has to stay declared after it: members are constructed in
    // order of declaration.
    const fs::path dir_ = tmp_.path();
};

// A finding in short: "line:field level code", "line level code" for the line as a whole and
// "level code" for the map as a whole.
std::string brief(const CheckFinding& f) {
    std::string s;
    if (f.line > 0) {
        s = std::to_string(f.line);
        if (f.field >= 0)
            s += ':' + std::to_string(f.field);
        s += ' ';
    }
    return s + check_level_name(f.level) + ' ' + f.code;
}

std::vector<std::string> briefs(const CheckResult& r, bool with_summary = false) {
    std::vector<std::string> v;
    // The code is a C string, so it is turned into a `std::string` to compare the text and not the
    // pointers. The order of the findings is kept, and the expected lists depend on it.
    for (const CheckFinding& f : r.findings)
        if (with_summary || std::string(f.code) != "summary")
            v.push_back(brief(f));
    return v;
}

using Findings = std::vector<std::string>;

// The check runs both ways. A row whose map is gone fails because the map is unreadable, and a map
// added to the directory without a row fails in the directory walk at the end.
TEST(MapCheckCorpus, EachMapGivesItsFindings) {
    struct Case {
        const char* file;
        Findings findings; // in order, the summary note left out
    } cases[] = {
        {"illegal_reference.csv", {"2:4 error illegal-reference"}},
        {"short_row.csv", {"2:8 error short-row", "3:2 error short-row"}},
        {"long_line.csv", {"2 error long-line"}},
        {"cut_field.csv", {"2:9 error cut", "3:3 error cut", "3:7 error cut"}},
        {"binary.csv",
         {"1 error nul-byte", "2 error control-character", "2:3 error short-row",
          "3 error control-character", "3:4 warning reference-digits",
          "3:5 warning unknown-data-type", "3:6 warning unknown-object-type",
          "3:8 warning unknown-units"}},
        // A stray control character does not hide the line's other findings.
        {"control_character.csv", {"2 error control-character", "2:8 warning unknown-units"}},
        {"carriage_return.csv", {"1 error carriage-return", "1 warning extra-fields"}},
        {"header_row.csv", {"1 warning header-row"}},
        {"semicolon.csv",
         {"1 warning separator", "1:1 error short-row", "2:1 error short-row",
          "warning no-channels"}},
        {"quoted_comma.csv",
         {"1 warning extra-fields", "1:2 warning quoted-comma", "1:3 warning unit-address",
          "1:5 warning unknown-data-type", "1:6 warning unknown-object-type",
          "1:8 warning unknown-units", "2 warning extra-fields", "2:9 warning quoted-comma"}},
        {"empty_field.csv", {"2:9 warning empty-field"}},
        {"crlf_bom.csv", {"1:0 note byte-order-mark"}},
        {"empty.csv", {"warning no-channels"}},
        {"unknown_names.csv",
         {"2:5 warning unknown-data-type", "3:6 warning unknown-object-type",
          "4:8 warning unknown-units"}},
        {"bit_number.csv",
         {"2:10 warning bit-number", "3:10 warning bit-number", "4:10 warning bit-number"}},
        {"duplicate_channel.csv",
         {"3:4 warning duplicate-channel", "4:4 warning duplicate-channel"}},
        {"duplicate_instance.csv", {"3:7 warning duplicate-instance"}},
        {"name_shortened.csv", {"2:2 warning name-shortened", "3:2 warning name-shortened"}},
        {"extra_fields.csv", {"2 warning extra-fields"}},
        {"reference_digits.csv", {"2:4 warning reference-digits", "3:4 warning reference-digits"}},
    };
    std::vector<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each map gets a result of its own, so no finding or count of the map before it can slip
        // into the comparison.
        CheckResult r;
        check_map((CORPUS / c.file).c_str(), r);
        EXPECT_FALSE(r.unreadable);
        EXPECT_EQ(briefs(r), c.findings);
        // Every map ends with its summary.
        ASSERT_FALSE(r.findings.empty());
        EXPECT_STREQ(r.findings.back().code, "summary");
        // Reached only when the map gave at least one finding: the assertion above leaves the
        // whole test otherwise, since `back()` on an empty vector is undefined.
        covered.push_back(c.file);
    }
    // Every map of the corpus has its row here.
    for (const auto& e : fs::directory_iterator(CORPUS))
        EXPECT_NE(std::find(covered.begin(), covered.end(), e.path().filename().string()),
                  covered.end())
            << e.path().filename() << " has no expected findings";
}

// The texts of the findings that carry the values an author acts on.
TEST(MapCheckCorpus, MessagesNameTheValuesAndWhatTabulonDoes) {
    struct Case {
        const char* file;
        const char* line; // the whole line of the text output, the path left out
    } cases[] = {
        {"illegal_reference.csv",
         "2:4: error: illegal Modbus reference \"20001\"; tabulon stops here"},
        {"illegal_reference.csv",
         "note: 3 lines, 3 rows: 3 channels on 1 unit (1 RTU, 0 Modbus/TCP); skipped: 0 empty "
         "lines, 0 rows without channel; tabulon stops at line 2 and writes no unit file"},
        {"header_row.csv",
         "1: warning: the row looks like a header row; tabulon converts it like any other: unit "
         "\"Unit\", reference \"Register\" as \"00000\" (a channel)"},
        {"quoted_comma.csv",
         "1:2: warning: the quoted field \"Supply Air Temperature, North\" holds a separator: a "
         "standard CSV reader takes it as one field, tabulon as 2 fields \"Supply Air "
         "Temperature\", \" North\", and the fields after it move"},
        {"unknown_names.csv",
         "2:5: warning: the data type \"Float HI/LO\" is not in the table; tabulon reads 1 "
         "register, BIG, UNSIGNED; the closest entry is \"Floating Point HI/LO\""},
        {"unknown_names.csv", "4:8: warning: the units name \"DEGREES_CELSIUS\" is not in the "
                              "table; the closest entry is "
                              "\"DEGREES_CELCIUS\""},
        {"duplicate_channel.csv",
         "3:4: warning: the unit \"01\" already has a channel with reference 30001 and mask 0 "
         "(line 1)"},
        {"cut_field.csv",
         "3:7: error: the instance is 33 characters long; tabulon keeps the first 31: "
         "\"1000000000000000000000000000000\""},
        {"semicolon.csv", "2:1: error: the row has 1 field; tabulon adds a channel only for rows "
                          "of 11 fields or more and this row touches no unit"},
        {"name_shortened.csv",
         "3:2: warning: the name \"Cooling Tower Basin Level Measured at the Overflow Weir Room\" "
         "is longer than 57 characters; tabulon shortens it to \"Cooling Tower Basin Level "
         "Measured at the Overflow Weir Roo\""},
        {"reference_digits.csv",
         "3:4: warning: the reference \"3O003\" is not a plain number; tabulon reads its leading "
         "digits and makes it \"00003\""},
        {"binary.csv", "2: error: the line holds the control character \\x01; tabulon copies it "
                       "into the unit file (is this a text file?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CheckResult r;
        check_map((CORPUS / c.file).c_str(), r);
        std::vector<std::string> lines;
        // The name "m.csv" stands in for the real path, so the expected texts do not depend on
        // where the source tree lies.
        for (const CheckFinding& f : r.findings)
            lines.push_back(check_format_text("m.csv", f));
        // A finding with a position continues the name directly, as in "m.csv:2:4: error", while
        // one for the whole map needs a space, as in "m.csv: note". The first letter decides, and
        // only "n" is looked for, so the map-wide rows of this table have to be notes.
        const std::string want = std::string("m.csv") + (c.line[0] == 'n' ? ": " : ":") + c.line;
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
            << "want: " << want << "\ngot:\n"
            << ::testing::PrintToString(lines);
    }
}

// The lines between the two markers of a documentation page.
std::string between(const std::string& page, const std::string& begin, const std::string& end) {
    // The end marker is searched from the begin marker onwards, so an earlier mention of it in the
    // page does not count. A missing marker gives an empty string, which callers must treat as a
    // failure.
    const size_t b = page.find(begin);
    const size_t e = page.find(end, b == std::string::npos ? 0 : b);
    if (b == std::string::npos || e == std::string::npos)
        return "";
    // Callers pass only the start of the begin marker, so the rest of its line is skipped here.
    // The result starts on the following line and runs up to the end marker, including the newline
    // just before it.
    const size_t from = page.find('\n', b) + 1;
    return page.substr(from, e - from);
}

TEST(MapCheckExamples, CleanMapsGiveNoErrorOrWarning) {
    const std::string page = read_file(BAS_SOURCE_DIR "/docs/csv-map.md");
    std::string tmpl = between(page, "<!-- TEMPLATE-MAP:BEGIN", "<!-- TEMPLATE-MAP:END");
    ASSERT_NE(tmpl.find("```\n"), std::string::npos) << "template map missing in csv-map.md";
    // The offset 4 is the length of the opening fence with its newline. The cut at the next fence
    // then leaves just the rows, each ending in a newline, so counting newlines counts rows.
    tmpl = tmpl.substr(tmpl.find("```\n") + 4);
    tmpl = tmpl.substr(0, tmpl.find("```"));
    // Without this lower bound an emptied template would have no rows to complain about, and the
    // row count further down would compare zero with zero.
    ASSERT_GT(std::count(tmpl.begin(), tmpl.end(), '\n'), 3);
    // Has to be a writable array ending in six X characters, because `mkstemp` puts the generated
    // name into it. The same array is the path used below.
    char path[] = "/tmp/test_map_check_template.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, tmpl.data(), tmpl.size()), static_cast<ssize_t>(tmpl.size()));
    close(fd);

    for (const std::string& map :
         {std::string(BAS_SOURCE_DIR "/examples/tabulon/plant_map.csv"),
          std::string(BAS_SOURCE_DIR "/tests/data/tabulon/worked.csv"),
          std::string(BAS_SOURCE_DIR "/tests/data/tabulon/scaling.csv"), std::string(path)}) {
        SCOPED_TRACE(map);
        CheckResult r;
        check_map(map.c_str(), r);
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(r.warnings, 0);
        // The summary is included this time, so the list must hold exactly that one note. This
        // also catches stray notes, which the two counts above do not cover.
        EXPECT_EQ(briefs(r, true), Findings{"note summary"});
    }
    // Every row of the template adds a channel (17 fields each).
    CheckResult r;
    // The third argument is given where a test reads `r.channels`; the tests that look only at
    // findings leave it out.
    check_map(path, r, true);
    EXPECT_EQ(r.channels.size(), static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), '\n')));
    std::remove(path);
}

TEST(MapCheckDocs, PageHoldsTheTablesOfAcceptedNames) {
    const std::string page = read_file(BAS_SOURCE_DIR "/docs/csv-map.md");
    const std::string tables = between(page, "<!-- NAME-TABLES:BEGIN", "<!-- NAME-TABLES:END");
    // `between` starts after the marker's line, so the leading newline is an empty line below the
    // begin marker and the trailing one stands directly before the end marker. The comparison is
    // exact, so even a change of white space in the page fails.
    EXPECT_EQ(tables, "\n" + check_name_tables_markdown() + "\n")
        << "docs/csv-map.md is out of date: cmake --build build --target csv-map-doc";
    // The tables hold every name that the checker accepts.
    for (const auto* list : {&check_data_types(), &check_object_types(), &check_unit_names()})
        for (const char* name : *list)
            EXPECT_NE(tables.find(std::string("`") + name + "`"), std::string::npos) << name;
}

TEST(MapCheckNames, ClosestEntry) {
    // The misspellings differ in kind: other letter case, a space for an underscore, a missing
    // letter, a wrong letter, and only a part of the name. A change to the matching has to keep
    // all of these.
    struct Case {
        const char* text;
        const std::vector<const char*>* names;
        const char* closest;
    } cases[] = {
        {"Float HI/LO", &check_data_types(), "Floating Point HI/LO"},
        {"Bit32", &check_data_types(), "Bit32 HI/LO"},
        {"16 bit unsigned integer", &check_data_types(), "16 Bit Unsigned Integer"},
        {"Binary Input", &check_object_types(), "BINARY_INPUT"},
        {"ANALOG_INPT", &check_object_types(), "ANALOG_INPUT"},
        {"DEGREES_CELSIUS", &check_unit_names(), "DEGREES_CELCIUS"},
        {"Celsius", &check_unit_names(), "DEGREES_CELCIUS"},
        {"Percent relative humidity", &check_unit_names(), "PERCENT_RELATIVE_HUMIDITY"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(check_closest(c.text, *c.names), c.closest) << c.text;
    // With no names to choose from the result is null, so a caller has to test it before putting
    // it into a message.
    EXPECT_EQ(check_closest("x", {}), nullptr);
}

TEST(MapCheckNames, DisplayKeepsTextAndEscapesTheRest) {
    // Some literals are split before "C" because a hex escape takes every hex digit that follows:
    // "\xB0C" would be read as one escape. The last text is built with an explicit length of 4,
    // since its final NUL would otherwise end it early.
    struct Case {
        std::string text;
        const char* shown;
    } cases[] = {
        {"Supply Air", "Supply Air"},
        {"K\xC3\xBChler 25\xC2\xB0"
         "C",
         "K\xC3\xBChler 25\xC2\xB0"
         "C"},                               // UTF-8 stays
        {"K\xFChler", "K\\xFChler"},         // Latin-1 does not
        {"\xC0\xAF", "\\xC0\\xAF"},          // overlong form
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"}, // surrogate
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("t\x01\x7f\0", 4), "t\\x01\\x7F\\x00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_display(c.text), c.shown);
}

TEST_F(MapCheckProgram, UnreadableMapsAndExitCodes) {
    const std::string clean = (CORPUS / "crlf_bom.csv").string();
    const std::string warned = (CORPUS / "empty_field.csv").string();
    const std::string failed = (CORPUS / "short_row.csv").string();
    const std::string missing = (dir_ / "missing.csv").string();
    // The status is that of the worst map: 0 for nothing above a note, 1 for warnings, 2 for
    // errors, 3 for an unreadable map or a bad command line. So a warned and a failed map together
    // give 2, and a missing one raises that to 3. `--werror` lifts 1 to 2 but leaves a map with
    // only notes at 0.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{clean}, 0},
        {{warned}, 1},
        {{"--werror", warned}, 2},
        {{"--werror", clean}, 0},
        {{failed}, 2},
        {{clean, warned}, 1},
        {{warned, failed}, 2},
        {{missing}, 3},
        {{dir_.string()}, 3},
        {{failed, missing}, 3},
        {{}, 3},
        {{"--bogus", clean}, 3},
        {{"--", clean}, 0},
        {{"--help"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args).exit_code, c.status);
    }
    // The unreadable map comes first on purpose: its error has to be the first line, and the map
    // after it must still be checked and get its summary.
    RunResult r = run({missing, clean});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              missing + ": error: cannot read the map: No such file or directory");
    EXPECT_NE(r.out.find(clean + ": note: 3 lines"), std::string::npos) << r.out;

    // Standard input as "-".
    r = harness::run_program("sh", {"-c", CHECKER + " - < '" + failed + "'"},
                             harness::test_environment(), "");
    EXPECT_EQ(r.exit_code, 2);
    // `rfind` with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(r.out.rfind("<stdin>:2:8: error: ", 0), 0u) << r.out;
}

// Only a regular file is read as a map: a named pipe would block the open for ever and a device
// such as /dev/zero never ends. Both are refused at once, like a directory.
TEST_F(MapCheckProgram, AnythingButARegularFileIsRefusedAtOnce) {
    const std::string fifo = (dir_ / "map.fifo").string();
    // Nothing ever opens this pipe for writing, so a checker that simply opened it for reading
    // would wait without end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {dir_.string(), "it is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (bool json : {false, true}) {
            std::vector<std::string> args{c.path};
            if (json)
                args.insert(args.begin(), "--json");
            // The time limit turns a blocked or endless read into a failed test. It is tested
            // before the exit code, which says nothing about a run that was cut off.
            const RunResult r = harness::run_program(CHECKER, args, harness::test_environment(), "",
                                                     std::chrono::seconds(10));
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 3);
            const std::string message = "cannot read the map: " + std::string(c.why);
            EXPECT_NE(r.out.find(json ? "\"message\": \"" + message + "\""
                                      : c.path + ": error: " + message + "\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Findings are printed as they are found, not gathered first: with the map's end not yet come
// (standard input held open), the findings of its first lines are already out. A map's memory
// thus does not grow with the number of its findings.
TEST_F(MapCheckProgram, FindingsArePrintedAsTheyAreFound) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        int in[2], out[2];
        // Close-on-exec matters for the child's copy of `in[1]`: if the checker kept a write end
        // of its own standard input, it would never see the end of the map.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        UniqueFd to_checker(in[1]), from_checker(out[0]);
        // Empties the stdio buffers first, so that the child does not start with a copy of pending
        // test output.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The copies made by `dup2` do not carry the close-on-exec flag, so descriptors 0 and
            // 1 survive into the checker while the four pipe descriptors are closed.
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The first null ends the argument list. In text mode the arguments are just "-" and
            // the second null is ignored; in JSON mode they are "--json" and "-".
            execl(CHECKER.c_str(), CHECKER.c_str(), json ? "--json" : "-", json ? "-" : nullptr,
                  nullptr);
            // Reached only when the exec fails. `_exit` keeps the child from running the test
            // program's exit handlers, and 127 then fails the status check at the end.
            _exit(127);
        }
        close(in[0]);
        // The parent has to give up its copy of the write end, or reading the checker's output
        // would never reach an end.
        close(out[1]);
        // Rows of one field: a short-row error each, more than any output buffer holds.
        std::string map;
        for (int i = 0; i < 5000; ++i)
            map += "x\n";
        // The global `write` is named explicitly because the fixture's own `write` hides it. The
        // 10000 bytes fit into a pipe of the usual Linux size of 64 KiB, so this finishes even if
        // the checker is held up by its output, which nobody reads yet.
        ASSERT_EQ(::write(to_checker.get(), map.data(), map.size()),
                  static_cast<ssize_t>(map.size()));
        // Reads what has come so far, waiting at most `wait_ms`; false at the end.
        std::string got;
        auto take = [&](int wait_ms) {
            pollfd p{from_checker.get(), POLLIN, 0};
            char buf[4096];
            // A timeout or an interrupted wait counts as "not at the end yet", so the caller
            // simply tries again. When the checker closes its output, `poll` reports that as well,
            // and the `read` below returns 0.
            if (poll(&p, 1, wait_ms) != 1)
                return true;
            const ssize_t n = read(from_checker.get(), buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return n > 0;
        };
        const std::string first =
            json ? "[\n  {\"file\": \"<stdin>\", \"line\": 1," : "<stdin>:1:1: error: ";
        // The input is still open here, which is the point of the test: a checker that gathered
        // its findings would print nothing, and this wait would run into its limit.
        const bool early = harness::wait_until(
            [&] {
                take(0);
                return got.size() >= first.size();
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(early) << "no finding before the end of the map";
        EXPECT_EQ(got.rfind(first, 0), 0u) << got.substr(0, 200);
        // Gives the checker the end of its map. This must come before the wait for the end of the
        // output, which could not arrive otherwise.
        to_checker.close_now();
        // Reads the output to its end before waiting for the process. Thousands of findings can
        // fill the pipe, and a checker blocked on writing would never exit.
        EXPECT_TRUE(harness::wait_until([&] { return !take(10); }, std::chrono::seconds(10)));
        int status = 0;
        // Polls with WNOHANG, so a checker that hangs fails the test after ten seconds and does
        // not block the whole run.
        EXPECT_TRUE(harness::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::seconds(10)));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

// --json gives one document that a standard parser reads, with the same findings.
TEST_F(MapCheckProgram, JsonOutput) {
    if (harness::run_program("python3", {"-c", "pass"}, harness::test_environment(), "")
            .exit_code != 0)
        GTEST_SKIP() << "python3 is not installed";
    const std::string binary = (CORPUS / "binary.csv").string();
    const std::string illegal = (CORPUS / "illegal_reference.csv").string();
    const std::string empty = (CORPUS / "empty.csv").string();
    RunResult r = run({"--json", illegal, binary, empty});
    EXPECT_EQ(r.exit_code, 2);
    write("out.json", r.out);
    // The key set is compared exactly, so adding or dropping a key in the JSON needs a change
    // here. A missing line or field must be null, which Python prints as None.
    const std::string script =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "for f in d:\n"
        "    assert set(f) == {'file', 'line', 'field', 'level', 'code', 'message', 'values'}, f\n"
        "    print(f['file'].rsplit('/', 1)[-1], f['line'], f['field'], f['level'], f['code'],\n"
        "          f['values'].get('reference', ''))\n";
    RunResult py = harness::run_program("python3", {"-c", script, (dir_ / "out.json").string()},
                                        harness::test_environment(), "");
    ASSERT_EQ(py.exit_code, 0) << py.err << r.out;
    // Findings without a reference print an empty last column, hence the space before most
    // newlines. The reference of binary.csv arrives as escaped text, because its raw bytes are not
    // valid UTF-8 and would make the whole document unreadable for the parser.
    EXPECT_EQ(py.out, "illegal_reference.csv 2 4 error illegal-reference 20001\n"
                      "illegal_reference.csv None None note summary \n"
                      "binary.csv 1 None error nul-byte \n"
                      "binary.csv 2 None error control-character \n"
                      "binary.csv 2 3 error short-row \n"
                      "binary.csv 3 None error control-character \n"
                      "binary.csv 3 4 warning reference-digits \\xFF\\xFE\n"
                      "binary.csv 3 5 warning unknown-data-type \n"
                      "binary.csv 3 6 warning unknown-object-type \n"
                      "binary.csv 3 8 warning unknown-units \n"
                      "binary.csv None None note summary \n"
                      "empty.csv None None warning no-channels \n"
                      "empty.csv None None note summary \n");
    // A clean map gives its notes only.
    r = run({"--json", (CORPUS / "crlf_bom.csv").string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\"code\": \"byte-order-mark\""), std::string::npos);
}

// ---- Against tabulon's own output ---------------------------------------------------------

// (ip_address, address, reg_num, reg_mask, bac_units) of every channel of a unit file.
using ChannelKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

std::string xml_unescape(std::string s) {
    // The ampersand has to come last. The text "&amp;lt;" stands for "&lt;"; if "&amp;" were
    // replaced first, the result would be taken for an entity again and end up as "<".
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::strlen(to))
            s.replace(p, std::strlen(from), to);
    return s;
}

// The value of attribute `name` in an element's opening line ("" when it has none).
std::string attribute(const std::string& line, const std::string& name) {
    // The leading space keeps `address` from matching inside `ip_address`.
    const size_t at = line.find(' ' + name + "=\"");
    if (at == std::string::npos)
        return "";
    // The 3 covers the space, the equals sign and the opening quote. The value is cut at the next
    // plain quote first and unescaped afterwards, so an escaped quote inside it does not end it
    // early.
    const size_t from = at + name.size() + 3;
    return xml_unescape(line.substr(from, line.find('"', from) - from));
}

// Reads by lines, not as a real XML parser, so it relies on tabulon writing each leaf element on
// one line. The unit's address is remembered from its opening line and applies to the channels up
// to the next unit.
std::vector<ChannelKey> unit_file_channels(const std::string& xml) {
    std::vector<ChannelKey> out;
    std::string ip, address;
    // Not cleared between channels: a value stays until the next element of the same name, so each
    // channel has to write the three elements used below before its closing tag.
    std::map<std::string, std::string> leaf;
    std::istringstream in(xml);
    for (std::string line; std::getline(in, line);) {
        if (line.find("<unit_cfg ") != std::string::npos) {
            ip = attribute(line, "ip_address");
            address = attribute(line, "address");
        } else if (line.find("</chn_cfg>") != std::string::npos) {
            out.emplace_back(ip, address, leaf["reg_num"], leaf["reg_mask"], leaf["bac_units"]);
        } else if (size_t open = line.find('<'); open != std::string::npos) {
            // For "<reg_num>40001</reg_num>" the positions are 0, 8 and 14, giving the key
            // "reg_num" and the value "40001". An opening tag alone on its line has no "</" after
            // it and is passed over.
            const size_t close = line.find('>', open);
            const size_t end = line.find("</", close);
            if (close != std::string::npos && end != std::string::npos)
                leaf[line.substr(open + 1, close - open - 1)] =
                    xml_unescape(line.substr(close + 1, end - close - 1));
        }
    }
    return out;
}

// A random map: mostly good rows over a few units, with the mistakes and oddities of real maps
// mixed in (short rows, empty lines, quotes, empty fields, X and short references, bit channels
// out of range, duplicates, long names, units spelt two ways).
std::string random_map(std::mt19937& rng, bool allow_illegal) {
    auto pick = [&rng](const std::vector<std::string>& v) {
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    };
    auto chance = [&rng](int percent) {
        // The draw runs from 0 to 99, so `chance(5)` holds for the five values 0 to 4.
        return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
    };
    const std::vector<std::string> units = {
        "1", "01", "2", "17", "192.168.1.5/1", "192.168.1.5/01", "10.0.0.2/3", "/4", "4", "x"};
    const std::vector<std::string> refs = {"1",      "12",     "X12",    "10001", "30001", "30002",
                                           "40001",  "40010",  "400001", "abc",   "0",     "9999",
                                           "X40010", "040001", "45",     "31000", "X30001"};
    const std::vector<std::string> types = {"Floating Point HI/LO",
                                            "16 Bit Unsigned Integer",
                                            "Bit16",
                                            "Bit32 HI/LO",
                                            "Bit32 LO/HI",
                                            "Bit32",
                                            "Float",
                                            "32 Bit Signed Integer LO/HI"};
    const std::vector<std::string> bac = {"ANALOG_INPUT", "ANALOG_OUTPUT", "BINARY_INPUT",
                                          "BINARY_OUTPUT", "analog_input"};
    const std::vector<std::string> bac_units = {"NO_UNITS", "VOLTS", "PERCENT", "DEG C"};
    const std::vector<std::string> bits = {"0", "1", "3", "15", "31", "32", "-1", "x"};
    std::string map;
    const int rows = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < rows; ++i) {
        if (chance(5)) {
            map += chance(50) ? "\n" : ",,\r\n";
            continue;
        }
        std::vector<std::string> f = {
            "Dev",
            "0",
            "Point " + std::to_string(i),
            pick(units),
            pick(refs),
            pick(types),
            pick(bac),
            std::to_string(std::uniform_int_distribution<int>(1, 40)(rng)),
            pick(bac_units),
            "0",
            pick(bits),
            "0",
            "0",
            "0",
            chance(20) ? "100" : "0",
            "0",
            "0"};
        if (allow_illegal && chance(3))
            f[4] = "20001";
        // The name has 65 characters, well over the 57 that tabulon keeps.
        if (chance(5))
            f[2] = "A name that is long enough to be shortened by the converter 00042";
        // Has to follow the assignments to `f[2]` and `f[4]`, which would be out of range in a
        // shortened row. Between 1 and 16 fields remain: 11 or more still make a channel, fewer do
        // not.
        if (chance(10))
            f.resize(std::uniform_int_distribution<size_t>(1, 16)(rng));
        std::string line;
        for (size_t k = 0; k < f.size(); ++k) {
            // A doubled comma puts an empty field before this one, so the columns after it may
            // move. The expected channels are therefore never computed here; they come from
            // tabulon itself.
            line += k == 0 ? "" : chance(4) ? ",," : ",";
            line += chance(3) ? "\"" + f[k] + "\"" : f[k];
        }
        map += line + (chance(20) ? "\r\n" : "\n");
    }
    return map;
}

TEST_F(MapCheckProgram, ChannelsAgreeWithTabulonOnRandomMaps) {
    // The fixed seed makes a failing round repeatable with the same standard library. The
    // distributions may draw differently in another one, so the counts at the end are only loose
    // lower bounds.
    std::mt19937 rng(20261216);
    int converted = 0, refused = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every fourth round, 15 of the 60, may contain a refused reference, but chance can leave
        // it out.
        const std::string map = write("random.csv", random_map(rng, round % 4 == 3));
        const std::string xml = (dir_ / "random.xml").string();
        RunResult t = harness::run_program(TABULON, {map, xml}, harness::test_environment(), "");
        CheckResult r;
        check_map(map.c_str(), r, true);
        // The checker's own finding picks the branch, and tabulon must then agree. A refused
        // reference that the checker misses fails too, because tabulon's exit code is then not 0.
        const bool illegal = std::any_of(r.findings.begin(), r.findings.end(), [](const auto& f) {
            return std::string(f.code) == "illegal-reference";
        });
        if (illegal) {
            // tabulon refuses the map, and the checker says so as an error.
            ++refused;
            EXPECT_EQ(t.exit_code, 1);
            EXPECT_FALSE(fs::exists(xml));
            EXPECT_GT(r.errors, 0);
            continue;
        }
        ++converted;
        ASSERT_EQ(t.exit_code, 0) << t.err;
        std::vector<ChannelKey> want = unit_file_channels(read_file(xml));
        std::vector<ChannelKey> got;
        // The order of the members must be that of `unit_file_channels`. All five are strings, so
        // the compiler would not notice two of them swapped.
        for (const CheckChannel& c : r.channels)
            got.emplace_back(c.ip_address, c.address, c.reg_num, c.reg_mask, c.bac_units);
        // Both sides are sorted because only the set of channels is compared, not their order.
        // Duplicates still count, as each one keeps its own entry.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << read_file(map);
        // The next round uses the same path, and a file left here would make the test for a
        // missing unit file fail in a refused round.
        fs::remove(xml);
    }
    // The maps mixed both outcomes.
    EXPECT_GT(converted, 20);
    // Guards against a generator that yields only one kind of map, which would leave one of the
    // two branches untested without any failure.
    EXPECT_GT(refused, 3);
}

} // namespace
