// The converter program end to end: golden CSV -> XML pairs compared byte for byte, the command
// line, the failure paths with their messages and exit codes, signals during a conversion, and
// the system-log records.
#include "tests/support/process_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using harness::read_file;
using harness::RunResult;
using harness::write_file;

const std::string PROGRAM = BAS_BIN_DIR "/tabulon";
const fs::path DATA = BAS_SOURCE_DIR "/tests/data/tabulon";
constexpr const char* USAGE = "\nUsage: tabulon CsvFilename XmlFilename\n";
// The longest a run, or a wait for the running program, may take.
constexpr std::chrono::seconds TIMEOUT(60);

// What a test does while the program runs.
using WhileRunning = std::function<void(const harness::Background&)>;

// Where two outputs first differ, as a one-line hint.
std::string first_difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    if (i == got.size() && i == want.size())
        return "identical";
    size_t line = 1 + static_cast<size_t>(std::count(want.begin(), want.begin() + i, '\n'));
    auto excerpt = [i](const std::string& s) {
        size_t from = s.rfind('\n', i == 0 ? 0 : i - 1);
        from = from == std::string::npos ? 0 : from + 1;
        return s.substr(from, s.find('\n', from) - from);
    };
    return "line " + std::to_string(line) + ": got \"" + excerpt(got) + "\" want \"" +
           excerpt(want) + "\"";
}

class Tabulon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Runs argv (argv[0] the program path) with standard output and standard error kept apart;
    // `during` runs while the program lives. The program is killed after TIMEOUT.
    RunResult run(const std::vector<std::string>& argv, const WhileRunning& during = {}) {
        harness::Background program;
        RunResult r;
        if (!program.start(argv[0], {argv.begin() + 1, argv.end()}, {},
                           harness::Streams::separate)) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return r;
        }
        if (during)
            during(program);
        if (!program.wait_end(TIMEOUT)) {
            program.stop();
            r.timed_out = true;
            ADD_FAILURE() << "program did not end within " << TIMEOUT.count() << " s";
        }
        r.exit_code = program.exit_code();
        r.signal = program.signal();
        r.out = program.output();
        r.err = program.errors();
        return r;
    }

    RunResult tabulon(const std::vector<std::string>& args) {
        std::vector<std::string> argv{PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    harness::TempDir tmp_;
    const fs::path dir_ = tmp_.path();
};

// The banner: revision, build date and build time, as "tabulon : Rev 1.0.6 : Jun  6 2011 :
// 14:03:40". In the shape: 'A' an upper-case letter, 'a' lower case, '9' a digit, '_' a digit or
// a blank; other characters stand for themselves.
bool is_banner(const std::string& line) {
    const std::string prefix = "tabulon : Rev 1.0.6 : ";
    const std::string shape = "Aaa _9 9999 : 99:99:99";
    if (line.size() != prefix.size() + shape.size() || line.rfind(prefix, 0) != 0)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = line[prefix.size() + i];
        bool ok = shape[i] == 'A'   ? std::isupper(static_cast<unsigned char>(c))
                  : shape[i] == 'a' ? std::islower(static_cast<unsigned char>(c))
                  : shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(c))
                  : shape[i] == '_' ? c == ' ' || std::isdigit(static_cast<unsigned char>(c))
                                    : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Standard error of a run: the banner line, then `lines`, each followed by a newline.
void expect_stderr(const std::string& err, const std::vector<std::string>& lines) {
    size_t eol = err.find('\n');
    ASSERT_NE(eol, std::string::npos) << err;
    EXPECT_TRUE(is_banner(err.substr(0, eol))) << err;
    std::string rest;
    for (const std::string& l : lines)
        rest += l + "\n";
    EXPECT_EQ(err.substr(eol + 1), rest);
}

const std::vector<std::string> EXIT_NOTICES = {"terminate_app() entered", "tabulon exiting\r\n"};

std::vector<std::string> with_exit_notices(std::vector<std::string> lines) {
    lines.insert(lines.end(), EXIT_NOTICES.begin(), EXIT_NOTICES.end());
    return lines;
}

TEST_F(Tabulon, GoldenFiles) {
    // Each case: tests/data/tabulon/<case>.csv converts to exactly <case>.xml.
    const char* cases[] = {
        "worked",     // the worked example row: an RTU unit and one float channel
        "units",      // Modbus/TCP units by IP text and address, RTU units by address, "/N" units
        "tables",     // coils, discrete inputs, input and holding registers; X references
        "bits",       // bit channels, masks, ordering by reference and mask
        "scaling",    // the scaling fields: all "0", one set, short rows
        "names",      // long names lose serial numbers and meter suffixes
        "quirks",     // quotes, runs of separators, trailing spaces, CR LF, no final line feed
        "separators", // no usable rows: an empty file
        "empty",      // an empty map: an empty file
    };
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        fs::path xml = dir_ / "out.xml";
        RunResult r = tabulon({(DATA / (std::string(name) + ".csv")).string(), xml.string()});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        expect_stderr(r.err, EXIT_NOTICES);
        ASSERT_TRUE(fs::exists(xml));
        std::string want = read_file(DATA / (std::string(name) + ".xml"));
        std::string got = read_file(xml);
        EXPECT_TRUE(got == want) << first_difference(got, want);
    }
}

TEST_F(Tabulon, ThirdArgumentIsIgnored) {
    fs::path xml = dir_ / "out.xml";
    RunResult r = tabulon({(DATA / "units.csv").string(), xml.string(), "anything"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(read_file(xml) == read_file(DATA / "units.xml"));
}

TEST_F(Tabulon, WrongArgumentCountGivesUsage) {
    fs::path csv = DATA / "worked.csv";
    fs::path xml = dir_ / "out.xml";
    const std::vector<std::string> cases[] = {
        {},
        {csv.string()},
        {csv.string(), xml.string(), "x", "y"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        write_file(xml, "keep me");
        RunResult r = tabulon(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, USAGE);
        expect_stderr(r.err, {}); // banner only: no handlers, no exit notice
        EXPECT_EQ(read_file(xml), "keep me");
    }
}

TEST_F(Tabulon, FailuresExitWithOneAndLeaveNoOutput) {
    const std::vector<std::string> read_failure = {
        "Unable to open/parse modbus mapping file",
        "Convert CSV : FATAL ERROR : Unable to read csv file, exiting...",
    };
    const std::vector<std::string> write_failure = {
        "Unable to write xml file",
        "Convert CSV : FATAL ERROR : Unable to write xml file, exiting...",
    };
    auto lines = [](std::vector<std::string> first, const std::vector<std::string>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return with_exit_notices(first);
    };
    write_file(dir_ / "illegal.csv", "a,0,Good,1,40001,16 Bit Unsigned Integer,ANALOG_INPUT,1,"
                                     "NO_UNITS,0,0\n"
                                     "a,0,Bad,1,20001,16 Bit Unsigned Integer,ANALOG_INPUT,2,"
                                     "NO_UNITS,0,0\n");
    fs::create_directory(dir_ / "csvdir");
    fs::create_directory(dir_ / "outdir");
    struct Case {
        const char* name;
        fs::path csv;
        fs::path xml;
        const char* out;
        std::vector<std::string> err;
    } cases[] = {
        {"missing csv", dir_ / "missing.csv", dir_ / "out.xml", "Error 1\n",
         lines({"Unable to open csv file, exiting."}, read_failure)},
        {"csv is a directory", dir_ / "csvdir", dir_ / "out.xml", "Error 2\n",
         lines({"Unable to open csv file, exiting."}, read_failure)},
        {"illegal reference", dir_ / "illegal.csv", dir_ / "out.xml", "Error 5\n",
         lines({"Illegal Modbus reference, exiting."}, read_failure)},
        {"output directory missing", DATA / "worked.csv", dir_ / "nodir" / "out.xml", "Error 2\n",
         lines({}, write_failure)},
        {"output is a directory", DATA / "worked.csv", dir_ / "outdir", "Error 2\n",
         lines({}, write_failure)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool is_dir = fs::is_directory(c.xml);
        if (fs::exists(c.xml.parent_path()) && !is_dir)
            // An earlier unit file: removed by every run past the arguments.
            write_file(c.xml, "\t<unit_cfg name=\"earlier\">\n");
        RunResult r = tabulon({c.csv.string(), c.xml.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        expect_stderr(r.err, c.err);
        if (is_dir) {
            EXPECT_TRUE(fs::is_directory(c.xml)); // never removed
        } else {
            EXPECT_FALSE(fs::exists(c.xml));
        }
    }
}

// The output name is removed before the map is read; naming the map itself as the output, in
// any spelling, must not lose the map. A symbolic link to the map as output is only a name.
TEST_F(Tabulon, OutputNamingTheMapIsRefusedAndTheMapKept) {
    const std::string map = read_file(DATA / "worked.csv");
    fs::path csv = dir_ / "map.csv";
    fs::create_directory(dir_ / "sub");
    struct Case {
        const char* name;
        fs::path xml;
    } cases[] = {
        {"same path", csv},
        {"other spelling", dir_ / "sub" / ".." / "map.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(csv, map);
        RunResult r = tabulon({csv.string(), c.xml.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        expect_stderr(r.err, with_exit_notices({"XML file is the csv file, exiting."}));
        EXPECT_EQ(read_file(csv), map);
    }

    fs::path link = dir_ / "link.xml";
    fs::create_symlink(csv, link);
    RunResult r = tabulon({csv.string(), link.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(csv), map);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), read_file(DATA / "worked.xml"));
}

// Only a file (or a symbolic link) under the output's name is removed. A pipe, a socket or a
// device there (think of /dev/null) is not the program's to delete: the writer writes into it,
// or fails and leaves it as it was.
TEST_F(Tabulon, OutputThatIsNoFileIsNeverRemoved) {
    const std::string want = read_file(DATA / "worked.xml");
    ASSERT_LT(want.size(), 16384u); // fits a pipe's buffer: the program never waits for us

    fs::path fifo = dir_ / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // a reader, so the writer's open goes on
    ASSERT_GE(rd, 0);
    RunResult r = tabulon({(DATA / "worked.csv").string(), fifo.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(rd);
    EXPECT_EQ(got, want);

    // A socket's name cannot be opened as a file: the write fails, the socket stays.
    fs::path sock = dir_ / "out.sock";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.string().size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    r = tabulon({(DATA / "worked.csv").string(), sock.string()});
    close(s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Error 2\n");
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// Arguments swapped or a wrong output name: an existing file that cannot be a unit file is
// refused before anything is removed. What can be a unit file is replaced as before.
TEST_F(Tabulon, OutputThatIsNoUnitFileIsRefusedAndKept) {
    const std::string map = read_file(DATA / "worked.csv");
    const std::string want = read_file(DATA / "worked.xml");
    write_file(dir_ / "map.csv", map);
    write_file(dir_ / "units.xml", want);
    struct Case {
        const char* name;
        fs::path csv, xml;
        std::string before; // what stands under the output's name before the run
        bool refused;
    } cases[] = {
        {"swapped arguments", dir_ / "units.xml", dir_ / "map.csv", map, true},
        {"a text file", dir_ / "map.csv", dir_ / "hosts", "127.0.0.1 localhost\n", true},
        {"blanks, then text", dir_ / "map.csv", dir_ / "notes", " \t\r\n x<y>", true},
        {"binary", dir_ / "map.csv", dir_ / "blob", std::string("\0<", 2), true},
        {"XML under a map's name", dir_ / "map.csv", dir_ / "other.CsV", want, true},
        {"empty, under a map's name", dir_ / "map.csv", dir_ / "new.csv", "", true},
        {"more blanks than a unit file starts with", dir_ / "map.csv", dir_ / "wide.xml",
         std::string(5000, ' ') + "<unit_cfg>", true},
        {"an earlier unit file", dir_ / "map.csv", dir_ / "out.xml", want, false},
        {"an empty file", dir_ / "map.csv", dir_ / "empty.xml", "", false},
        {"a blank file", dir_ / "map.csv", dir_ / "blank.xml", "\n\t \r\n", false},
        {"blanks, then an element", dir_ / "map.csv", dir_ / "indented.xml", "\n\n  <x/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xml != dir_ / "map.csv")
            write_file(c.xml, c.before);
        RunResult r = tabulon({c.csv.string(), c.xml.string()});
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            expect_stderr(r.err, with_exit_notices({"XML file is not a unit file, exiting."}));
            EXPECT_EQ(read_file(c.xml), c.before);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(read_file(c.xml), want);
        }
        EXPECT_EQ(read_file(dir_ / "map.csv"), map);
        EXPECT_EQ(read_file(dir_ / "units.xml"), want);
    }
}

std::string generated_map(int rows);

// The pipe's capacity, and the bytes waiting in it.
int pipe_capacity(int fd) {
    return fcntl(fd, F_GETPIPE_SZ);
}
int pipe_pending(int fd) {
    int pending = -1;
    ioctl(fd, FIONREAD, &pending);
    return pending;
}

// Waits (bounded) until the program sleeps with the pipe behind `rd` full: it waits on the
// output.
bool wait_until_output_full(pid_t pid, int rd) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return harness::wait_until(
        [&] {
            std::string st = read_file(stat);
            size_t paren = st.rfind(')');
            bool sleeping =
                paren != std::string::npos && st.size() > paren + 2 && st[paren + 2] == 'S';
            return sleeping && pipe_pending(rd) >= pipe_capacity(rd);
        },
        TIMEOUT);
}

// A pipe as output never holds the program: without a reader it fails at once, and with a
// reader that stops reading, SIGTERM or SIGINT ends the wait as a failed write. Nothing under
// the output's name is removed.
TEST_F(Tabulon, OutputThatWouldBlockFailsInsteadOfHanging) {
    const std::vector<std::string> write_failure = {
        "Unable to write xml file",
        "Convert CSV : FATAL ERROR : Unable to write xml file, exiting...",
    };
    fs::path fifo = dir_ / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunResult r = tabulon({(DATA / "worked.csv").string(), fifo.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Error 2\n");
    expect_stderr(r.err, with_exit_notices(write_failure));
    EXPECT_TRUE(fs::is_fifo(fifo));

    // The document of this map is larger than the pipe holds.
    write_file(dir_ / "big.csv", generated_map(3000));
    const std::pair<int, const char*> cases[] = {{SIGTERM, "SIGTERM received"},
                                                 {SIGINT, "SIGINT received"}};
    for (const auto& [sig, notice] : cases) {
        SCOPED_TRACE(notice);
        int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // a reader that never reads
        ASSERT_GE(rd, 0);
        bool waited = false;
        r = run({PROGRAM, (dir_ / "big.csv").string(), fifo.string()},
                [&, sig = sig](const harness::Background& program) {
                    waited = wait_until_output_full(program.pid(), rd);
                    kill(program.pid(), sig);
                });
        close(rd);
        EXPECT_TRUE(waited) << "the program never came to wait on the output";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Error 2\n");
        std::vector<std::string> lines{notice};
        lines.insert(lines.end(), write_failure.begin(), write_failure.end());
        expect_stderr(r.err, with_exit_notices(lines));
        EXPECT_TRUE(fs::is_fifo(fifo));
    }

    // A symbolic link to a pipe (think of /dev/stdout) is written through, not replaced.
    fs::path link = dir_ / "link.xml";
    fs::create_symlink(fifo, link);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    r = tabulon({(DATA / "worked.csv").string(), link.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(rd);
    EXPECT_EQ(got, read_file(DATA / "worked.xml"));
}

TEST_F(Tabulon, WriteErrorPartWayLeavesNoFile) {
    // A file size limit makes the writer's output fail after the first 4 KiB (SIGXFSZ ignored
    // so that write(2) reports EFBIG); the program must not report success.
    fs::path xml = dir_ / "out.xml";
    std::vector<std::string> argv{"/bin/sh",
                                  "-c",
                                  "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$1\" \"$2\"",
                                  PROGRAM,
                                  (DATA / "bits.csv").string(),
                                  xml.string()};
    RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(fs::exists(xml));
}

// A map of `rows` channels over a few units, as one text.
std::string generated_map(int rows) {
    std::string csv;
    for (int i = 0; i < rows; ++i)
        csv += "g,0,Point " + std::to_string(i) + "," + std::to_string(1 + i % 3) + "," +
               std::to_string(40001 + (i * 7919) % 5000) +
               ",16 Bit Unsigned Integer,ANALOG_INPUT," + std::to_string(i) + ",NO_UNITS,0,0\n";
    return csv;
}

// Writes all of `data` to a blocking descriptor; false when the reader has gone.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Waits (bounded) until the program has taken everything from the FIFO and sits in read(2):
// the moment a signal would make a read fail if the program did not resume it.
void wait_until_blocked_in_read(pid_t pid, int fifo_fd) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/syscall";
    const bool blocked = harness::wait_until(
        [&] {
            int pending = -1;
            ioctl(fifo_fd, FIONREAD, &pending);
            std::string call = read_file(proc);
            bool in_read = call.empty() || call.rfind(std::to_string(SYS_read) + " ", 0) == 0;
            return pending == 0 && in_read;
        },
        TIMEOUT, std::chrono::milliseconds(5));
    if (!blocked)
        ADD_FAILURE() << "the program did not come to wait for more of the map";
}

// What the test does while the program runs on a map that comes through a FIFO: once the
// program has opened the FIFO it is inside the reading, and it cannot reach the end before the
// test closes its side. The signal arrives while the program waits for the second half of the
// map (a read that must resume, not fail); the second half follows once the notice is out.
WhileRunning feed_with_signal(const fs::path& fifo, const std::string& first,
                              const std::string& second, int sig, const std::string& notice) {
    return [=](const harness::Background& program) {
        int fd = -1;
        harness::wait_until(
            [&] {
                fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); // ENXIO until the reader opens
                return fd >= 0;
            },
            TIMEOUT);
        ASSERT_GE(fd, 0) << "the program never opened the map";
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        EXPECT_TRUE(write_all(fd, first));
        wait_until_blocked_in_read(program.pid(), fd);
        kill(program.pid(), sig);
        harness::wait_until([&] { return program.errors().find(notice) != std::string::npos; },
                            TIMEOUT);
        EXPECT_TRUE(write_all(fd, second));
        close(fd);
    };
}

TEST_F(Tabulon, SignalsDuringAConversionDoNotCutItShort) {
    std::string map = generated_map(3000);
    std::string first = map.substr(0, map.size() / 2);
    std::string second = map.substr(map.size() / 2);
    write_file(dir_ / "plain.csv", map);
    RunResult plain = tabulon({(dir_ / "plain.csv").string(), (dir_ / "plain.xml").string()});
    ASSERT_EQ(plain.exit_code, 0);
    std::string want = read_file(dir_ / "plain.xml");

    const std::pair<int, const char*> cases[] = {{SIGINT, "SIGINT received"},
                                                 {SIGTERM, "SIGTERM received"}};
    for (const auto& [sig, notice] : cases) {
        SCOPED_TRACE(notice);
        fs::path fifo = dir_ / "map.fifo";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fs::path xml = dir_ / "out.xml";
        RunResult r = run({PROGRAM, fifo.string(), xml.string()},
                          feed_with_signal(fifo, first, second, sig, notice));
        EXPECT_EQ(r.exit_code, 0);
        expect_stderr(r.err, with_exit_notices({notice}));
        std::string got = read_file(xml);
        EXPECT_TRUE(got == want) << first_difference(got, want);
    }
}

// The output is removed before the map is read and created afresh after it. Whatever another
// user plants under the name in between (the map comes through a FIFO here, so the test plants
// while the program waits for it) is not written through, not replaced and not removed: the
// run fails.
TEST_F(Tabulon, WhatIsPlantedAtTheOutputDuringTheRunIsLeftAlone) {
    const std::string map = read_file(DATA / "worked.csv");
    const fs::path xml = dir_ / "units.xml";
    const fs::path victim = dir_ / "victim.conf";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> check; // the planted thing and what it points to are unchanged
    };
    const Case cases[] = {
        {"link to a file",
         [&] {
             write_file(victim, "precious");
             fs::create_symlink(victim, xml);
         },
         [&] {
             EXPECT_EQ(fs::read_symlink(xml), victim);
             EXPECT_EQ(read_file(victim), "precious");
         }},
        {"link to nothing", [&] { fs::create_symlink(victim, xml); },
         [&] {
             EXPECT_EQ(fs::read_symlink(xml), victim);
             EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
         }},
        {"file", [&] { write_file(xml, "planted"); },
         [&] { EXPECT_EQ(read_file(xml), "planted"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(victim);
        fs::remove(xml);
        write_file(xml, read_file(DATA / "worked.xml")); // an earlier output, to be removed
        const fs::path fifo = dir_ / "map.fifo";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        RunResult r = run({PROGRAM, fifo.string(), xml.string()}, [&](const harness::Background&) {
            int fd = -1;
            harness::wait_until(
                [&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, TIMEOUT);
            ASSERT_GE(fd, 0) << "the program never opened the map";
            // The program reads the map: the earlier output is gone by now.
            EXPECT_FALSE(fs::exists(fs::symlink_status(xml)));
            c.plant();
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            EXPECT_TRUE(write_all(fd, map));
            close(fd);
        });
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Error 2\n");
        expect_stderr(r.err,
                      with_exit_notices({"Unable to write xml file",
                                         "Convert CSV : FATAL ERROR : Unable to write xml file, "
                                         "exiting..."}));
        c.check();
    }
}

// ---- System-log records ----

// Runs the program in a private mount namespace whose /dev is a directory holding only a
// datagram socket "log" of the test's own, and returns the records it received as
// "<priority>text" lines. Needs the right to make mount namespaces; false when not given.
class SyslogSink {
public:
    explicit SyslogSink(const fs::path& dir) : dir_(dir / "dev") {
        fs::create_directory(dir_);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (dir_ / "log").string();
        if (path.size() >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SyslogSink() {
        if (fd_ >= 0)
            close(fd_);
    }

    std::vector<std::string> wrap(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind \"$0\" /dev && exec \"$@\"",
                                      dir_.string()};
        argv.push_back(PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    bool usable() const { return bound_; }

    // Records from the program, as "<priority>message".
    std::vector<std::string> records() {
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::string rec(buf, static_cast<size_t>(n));
            // "<13>Jun  6 14:03:40 tabulon: text"
            size_t close_angle = rec.find('>');
            size_t ident = rec.find(" tabulon: ");
            if (close_angle == std::string::npos || ident == std::string::npos)
                continue;
            out.push_back(rec.substr(0, close_angle + 1) + rec.substr(ident + 10));
        }
        return out;
    }

private:
    fs::path dir_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(Tabulon, SyslogRecordsAtNoticeAndErrorLevels) {
    SyslogSink sink(dir_);
    ASSERT_TRUE(sink.usable());
    RunResult probe = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"});
    if (probe.exit_code != 0)
        GTEST_SKIP() << "no right to make a mount namespace here";

    write_file(dir_ / "illegal.csv", "a,0,Bad,1,20001\n");
    const std::string notice = "<13>", error = "<11>"; // facility user, LOG_NOTICE / LOG_ERR
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> records; // after the banner
    } cases[] = {
        {"success",
         {(DATA / "worked.csv").string(), (dir_ / "out.xml").string()},
         {notice + "terminate_app() entered", notice + "tabulon exiting\r\n"}},
        {"illegal reference",
         {(dir_ / "illegal.csv").string(), (dir_ / "out.xml").string()},
         {error + "Illegal Modbus reference, exiting.",
          error + "Unable to open/parse modbus mapping file",
          error + "Convert CSV : FATAL ERROR : Unable to read csv file, exiting...",
          notice + "terminate_app() entered", notice + "tabulon exiting\r\n"}},
        {"output is not a unit file",
         {(DATA / "worked.csv").string(), (dir_ / "hosts").string()},
         {error + "XML file is not a unit file, exiting.", notice + "terminate_app() entered",
          notice + "tabulon exiting\r\n"}},
        {"usage", {}, {}},
    };
    write_file(dir_ / "hosts", "127.0.0.1 localhost\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(sink.wrap(c.args));
        ASSERT_EQ(r.signal, 0) << r.err;
        std::vector<std::string> recs = sink.records();
        ASSERT_FALSE(recs.empty()) << r.err;
        EXPECT_EQ(recs[0].substr(0, 4), notice);
        EXPECT_TRUE(is_banner(recs[0].substr(4))) << recs[0];
        EXPECT_EQ(std::vector<std::string>(recs.begin() + 1, recs.end()), c.records);
    }
}

TEST_F(Tabulon, SignalNoticeIsLoggedFromTheMainFlow) {
    SyslogSink sink(dir_);
    ASSERT_TRUE(sink.usable());
    RunResult probe = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"});
    if (probe.exit_code != 0)
        GTEST_SKIP() << "no right to make a mount namespace here";

    std::string map = generated_map(1000);
    fs::path fifo = dir_ / "map.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunResult r =
        run(sink.wrap({fifo.string(), (dir_ / "out.xml").string()}),
            feed_with_signal(fifo, map.substr(0, 100), map.substr(100), SIGINT, "SIGINT received"));
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> recs = sink.records();
    ASSERT_FALSE(recs.empty()) << r.err;
    EXPECT_EQ(std::vector<std::string>(recs.begin() + 1, recs.end()),
              (std::vector<std::string>{"<13>SIGINT received", "<13>terminate_app() entered",
                                        "<13>tabulon exiting\r\n"}));
}

} // namespace
