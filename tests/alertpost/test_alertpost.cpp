// Tests of the alertpost program, run as a separate process the way an alarm script starts it.
//
// Templates live in a temporary directory named by ALERTPOST_TEMPLATE_DIR. The message file
// "/tmp/email" is the program's fixed name: each test removes it before and after (ctest runs
// the suites one after another). The mail command "ssmtp" is a recording stand-in first on
// PATH, except in the delivery test, where the real ssmtp sends to a local SMTP sink.
// Failures are told in the system log: the suite catches the records through a private /dev/log
// (where namespaces are permitted) and expects exactly one per failed run, none otherwise.

#include "tests/support/process_harness.h"
#include "tests/support/syslog_sink.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

constexpr char message_path[] = "/tmp/email";
constexpr char revision_line[] = "alertpost : Revision 1.0.0 : 22-Mar-2011\n";
constexpr char usage_line[] = "Usage: alertpost email_index process_value\n";
constexpr auto wait_limit = std::chrono::seconds(20);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Polls `ready` until it holds or the wait limit passes.
template <class F> bool wait_until(F ready) {
    auto end = std::chrono::steady_clock::now() + wait_limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Result {
    int exit_code = -1; // -1 when the program did not end normally
    std::string out;
    std::vector<harness::SyslogRecord> log; // what the run wrote to the system log
};

// Runs `argv` with the current environment plus `env` (NAME=value entries that replace the
// inherited ones) and collects its standard output. Bounded: a program that keeps its output
// open longer than the wait limit is killed and reported as a failure.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> envs = env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        bool replaced = false;
        for (const auto& mine : env)
            if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1))
                replaced = true;
        if (!replaced)
            envs.emplace_back(entry);
    }
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    Result r;
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    auto end = std::chrono::steady_clock::now() + wait_limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    if (harness::SyslogSink* sink = harness::SyslogSink::get())
        r.log = sink->take();
    return r;
}

// The run logged nothing (checked where the log can be caught).
void expect_no_record(const Result& r) {
    if (harness::SyslogSink::get() == nullptr)
        return;
    for (const auto& rec : r.log)
        ADD_FAILURE() << "unexpected log record: " << rec.message;
}

// The run logged exactly one error record of alertpost, holding every one of `parts`.
void expect_one_record(const Result& r, const std::vector<std::string>& parts) {
    if (harness::SyslogSink::get() == nullptr)
        return;
    ASSERT_EQ(r.log.size(), 1u);
    const harness::SyslogRecord& rec = r.log[0];
    EXPECT_EQ(rec.ident, "alertpost");
    EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR);
    for (const auto& part : parts)
        EXPECT_NE(rec.message.find(part), std::string::npos)
            << "'" << part << "' not in '" << rec.message << "'";
}

void remove_message_file() {
    std::error_code ec;
    fs::remove(message_path, ec);
    if (ec && fs::is_directory(fs::symlink_status(message_path)))
        fs::remove_all(message_path, ec);
}

std::optional<fs::file_status> message_status() {
    std::error_code ec;
    auto st = fs::symlink_status(message_path, ec);
    if (ec || !fs::exists(st))
        return std::nullopt;
    return st;
}

class AlertpostTest : public ::testing::Test {
protected:
    harness::TempDir dir;
    fs::path templates, bin, record;

    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        templates = fs::path(dir.path()) / "templates";
        bin = fs::path(dir.path()) / "bin";
        record = fs::path(dir.path()) / "record";
        fs::create_directories(templates);
        fs::create_directories(bin);
        fs::create_directories(record);
        // Stand-in for the mail-transfer program: records its arguments and standard input,
        // then marks the record complete.
        write_file(bin / "ssmtp", "#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > '" +
                                      record.string() +
                                      "/args.part'\n"
                                      "cat > '" +
                                      record.string() +
                                      "/stdin'\n"
                                      "mv '" +
                                      record.string() + "/args.part' '" + record.string() +
                                      "/args'\n");
        fs::permissions(bin / "ssmtp", fs::perms::owner_all);
        remove_message_file();
    }
    void TearDown() override {
        reap_background();
        remove_message_file();
    }

    // The mail command runs in the background, detached from alertpost. This test process is
    // made the reaper of such orphans, so that each test waits for (and, past the bound, kills)
    // what it caused to be started instead of leaving it behind.
    static void SetUpTestSuite() {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (harness::SyslogSink::get() == nullptr)
            std::fprintf(stderr, "no private /dev/log here: log records are not checked\n");
    }
    static void reap_background() {
        auto end = std::chrono::steady_clock::now() + wait_limit;
        int status;
        while (waitpid(-1, &status, WNOHANG) >= 0) {
            if (std::chrono::steady_clock::now() > end) {
                std::istringstream kids(
                    read_file("/proc/self/task/" + std::to_string(gettid()) + "/children"));
                for (pid_t pid; kids >> pid;)
                    kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Result alertpost(const std::vector<std::string>& args) {
        std::vector<std::string> argv{BAS_BIN_DIR "/alertpost"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"ALERTPOST_TEMPLATE_DIR=" + templates.string(),
                          "PATH=" + bin.string() + ":/usr/bin:/bin"});
    }
    // Waits until the stand-in ssmtp has recorded one run.
    bool mail_sent() {
        return wait_until([&] { return fs::exists(record / "args"); });
    }
    bool mail_started() { return fs::exists(record / "args") || fs::exists(record / "stdin"); }
};

TEST_F(AlertpostTest, WrongArgumentCountPrintsUsage) {
    write_file(message_path, "earlier message");
    const std::vector<std::vector<std::string>> cases = {{}, {"1"}, {"1", "2", "3"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        Result r = alertpost(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, std::string(revision_line) + usage_line);
        expect_no_record(r); // the usage line says it all
        EXPECT_EQ(read_file(message_path), "earlier message");
    }
    EXPECT_FALSE(mail_started());
}

// Each refused index names a template that exists, so only the argument check can stop it.
TEST_F(AlertpostTest, RefusedArgumentsTouchNothing) {
    struct Case {
        std::string index, value;
    };
    const Case cases[] = {
        {"abc", "1"},  {"12a", "1"}, {"12345678901234", "1"},
        {"../1", "1"}, {"", "1"},    {"-1", "1"},
        {"+1", "1"},   {" 1", "1"},  {"1", "a\rb"},
        {"1", "a\nb"}, {"1", "\n"},  {"1", "12.5\r\n"},
    };
    const std::string index_refused = "email index refused";
    const std::string value_refused = "process value refused";
    fs::create_directories(templates / "email...");
    for (const char* name : {"email.abc", "email.12a", "email.12345678901234", "email.../1",
                             "email.", "email.-1", "email.+1", "email. 1", "email.1"})
        write_file(templates / name, "To: a@b\n\nPROCESS_VALUE\n");
    write_file(message_path, "earlier message");
    for (const auto& c : cases) {
        SCOPED_TRACE("index '" + c.index + "' value '" + c.value + "'");
        Result r = alertpost({c.index, c.value});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, revision_line);
        expect_one_record(r, {c.index == "1" ? value_refused : index_refused});
        EXPECT_EQ(read_file(message_path), "earlier message");
    }
    EXPECT_FALSE(mail_started());
}

TEST_F(AlertpostTest, IndexOfThirteenDigitsIsAccepted) {
    write_file(templates / "email.1234567890123", "Subject: x\n\nPROCESS_VALUE\n");
    Result r = alertpost({"1234567890123", "7"});
    EXPECT_EQ(r.exit_code, 0);
    expect_no_record(r);
    ASSERT_TRUE(mail_sent());
    EXPECT_EQ(read_file(message_path), "Subject: x\n\n 7 \n");
}

TEST_F(AlertpostTest, MessageIsTheTemplateWithTheFirstPlaceholderReplaced) {
    struct Case {
        const char* name;
        std::string tmpl, value, message;
    };
    const Case cases[] = {
        {"middle", "To: ops@site\n\nLevel PROCESS_VALUE m\n", "12.5",
         "To: ops@site\n\nLevel  12.5  m\n"},
        {"at the end", "To: ops@site\n\nLevel PROCESS_VALUE", "3", "To: ops@site\n\nLevel  3 "},
        {"at the start", "PROCESS_VALUE\n", "x", " x \n"},
        {"twice", "A PROCESS_VALUE B PROCESS_VALUE\n", "9", "A  9  B PROCESS_VALUE\n"},
        {"no blanks around", "[PROCESS_VALUE]", "v", "[ v ]"},
        {"empty value", "Level PROCESS_VALUE.\n", "", "Level   .\n"},
        {"absent, with a zero byte", "To: ops@site\n\nno value\0here\xff\n"s, "5",
         "To: ops@site\n\nno value\0here\xff\n"s},
        {"absent, empty template", "", "5", ""},
        {"only part of the placeholder", "PROCESS_VALU", "5", "PROCESS_VALU"},
        {"value with non-ASCII bytes", "v=PROCESS_VALUE\n",
         "\xc2\xb0"
         "C \t%s%n",
         "v= \xc2\xb0"
         "C \t%s%n \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record / "args");
        write_file(templates / "email.42", c.tmpl);
        Result r = alertpost({"42", c.value});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, revision_line);
        expect_no_record(r);
        ASSERT_TRUE(mail_sent());
        EXPECT_EQ(read_file(message_path), c.message);
        EXPECT_EQ(read_file(record / "args"), "-t\n");
        EXPECT_EQ(read_file(record / "stdin"), c.message);
    }
}

TEST_F(AlertpostTest, ShellCharactersInTheValueStayText) {
    fs::path trap = fs::path(dir.path()) / "trap";
    fs::create_directories(trap);
    const std::string t = trap.string();
    const std::string value = "$(touch " + t + "/a) `touch " + t + "/b`; touch " + t +
                              "/c | touch " + t + "/d & touch " + t + "/e > " + t +
                              "/f 'q' \"dq\" \\ * ${HOME} <" + t + "/g";
    write_file(templates / "email.7", "Subject: alarm\n\nvalue:PROCESS_VALUE\n");
    Result r = alertpost({"7", value});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_TRUE(mail_sent());
    EXPECT_EQ(read_file(message_path), "Subject: alarm\n\nvalue: " + value + " \n");
    EXPECT_EQ(read_file(record / "args"), "-t\n");
    EXPECT_TRUE(fs::is_empty(trap));
}

TEST_F(AlertpostTest, MissingTemplateLeavesAnEarlierMessageAlone) {
    write_file(message_path, "earlier message");
    Result r = alertpost({"5", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, revision_line);
    expect_one_record(r, {"cannot open template " + (templates / "email.5").string() +
                          ": No such file or directory"});
    EXPECT_EQ(read_file(message_path), "earlier message");
    EXPECT_FALSE(mail_started());
}

// Templates that open but cannot be read whole: the half-made message file is removed.
TEST_F(AlertpostTest, UnreadableTemplateRemovesTheMessageFile) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        const char* reason;
    };
    const Case cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"larger than a template may be",
         [](const fs::path& p) {
             write_file(p, "");
             fs::resize_file(p, (1 << 20) + 1);
         },
         "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = templates / "email.3";
        fs::remove_all(p);
        c.make(p);
        write_file(message_path, "earlier message");
        Result r = alertpost({"3", "1"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, revision_line);
        expect_one_record(r, {"template " + p.string() + " refused: " + c.reason});
        EXPECT_FALSE(message_status().has_value());
    }
    EXPECT_FALSE(mail_started());
}

// A message that cannot be written whole (here: the file size limit stops the write) is not
// sent half-made.
TEST_F(AlertpostTest, MessageThatCannotBeWrittenWholeIsRemoved) {
    write_file(templates / "email.1",
               "Subject: x\n\nPROCESS_VALUE\n" + std::string(64 * 1024, 'x'));
    write_file(message_path, "earlier message");
    Result r = run(
        {"/bin/sh", "-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" 1 2", BAS_BIN_DIR "/alertpost"},
        {"ALERTPOST_TEMPLATE_DIR=" + templates.string(),
         "PATH=" + bin.string() + ":/usr/bin:/bin"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, revision_line);
    expect_one_record(r, {"cannot write message file /tmp/email: File too large"});
    EXPECT_FALSE(message_status().has_value());
    EXPECT_FALSE(mail_started());
}

// What may sit under the message file's name in the shared directory and must not be written
// through: the program refuses it, without blocking, removes the name where it may, and changes
// no target.
TEST_F(AlertpostTest, MessageFileThatCannotBeOpenedSafelyIsRefused) {
    write_file(templates / "email.1", "Subject: x\n\nPROCESS_VALUE\n");
    fs::path target = fs::path(dir.path()) / "target";

    struct Case {
        const char* name;
        bool root_only;
        void (*plant)(const fs::path& target);
        const char* record;
    };
    const Case cases[] = {
        {"symbolic link to a file", false,
         [](const fs::path& target) {
             write_file(target, "precious");
             fs::create_symlink(target, message_path);
         },
         "cannot open message file /tmp/email: Too many levels of symbolic links"},
        {"dangling symbolic link", false,
         [](const fs::path& target) { fs::create_symlink(target, message_path); },
         "cannot open message file /tmp/email: Too many levels of symbolic links"},
        {"second name of a file", false,
         [](const fs::path& target) {
             write_file(target, "precious");
             fs::create_hard_link(target, message_path);
         },
         "message file /tmp/email refused: the file has other names (hard links)"},
        {"file of another user", true,
         [](const fs::path& target) {
             write_file(message_path, "precious");
             ASSERT_EQ(chown(message_path, 65534, 65534), 0);
             fs::copy_file(message_path, target);
         },
         "message file /tmp/email refused: owned by another user"},
        {"directory", false, [](const fs::path&) { fs::create_directories(message_path); },
         "cannot open message file /tmp/email: Is a directory"},
        // Nobody reads the pipe: a blocking open would wait for ever.
        {"named pipe", false, [](const fs::path&) { ASSERT_EQ(mkfifo(message_path, 0600), 0); },
         "cannot open message file /tmp/email: No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0)
            continue;
        remove_message_file();
        fs::remove(target);
        c.plant(target);
        bool had_target = fs::exists(fs::symlink_status(target));
        Result r = alertpost({"1", "1"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, revision_line);
        expect_one_record(r, {c.record});
        if (had_target) {
            EXPECT_EQ(read_file(target), "precious");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        // Whatever stays under the name is not the new message.
        auto st = message_status();
        if (st && fs::is_regular_file(*st)) {
            EXPECT_EQ(read_file(message_path), "precious");
        }
    }
    remove_message_file();
    EXPECT_FALSE(mail_started());
}

TEST_F(AlertpostTest, MessageFileCannotBeChangedByOthers) {
    write_file(templates / "email.1", "Subject: x\n\nPROCESS_VALUE\n");
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existing file" : "new file");
        remove_message_file();
        if (existed) {
            write_file(message_path, "earlier message that is longer than the new one");
            fs::permissions(message_path, fs::perms::all);
        }
        ASSERT_EQ(alertpost({"1", "1"}).exit_code, 0);
        struct stat st {};
        ASSERT_EQ(lstat(message_path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
        EXPECT_EQ(read_file(message_path), "Subject: x\n\n 1 \n");
        ASSERT_TRUE(mail_sent());
        fs::remove(record / "args");
    }
}

// A mail command that runs and fails is not learnt (it runs in the background); one that the
// shell cannot find at all is a failure of the run, logged, with the message left in place.
TEST_F(AlertpostTest, MailCommandThatFailsOrIsMissing) {
    write_file(templates / "email.1", "Subject: x\n\nPROCESS_VALUE\n");
    struct Case {
        const char* name;
        const char* script; // nullptr: no ssmtp on PATH at all
        int exit_code;
    };
    const Case cases[] = {
        {"command fails", "#!/bin/sh\nexit 1\n", 0},
        {"command missing", nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "ssmtp");
        if (c.script != nullptr) {
            write_file(bin / "ssmtp", c.script);
            fs::permissions(bin / "ssmtp", fs::perms::owner_all);
        }
        Result r = run({BAS_BIN_DIR "/alertpost", "1", "2"},
                       {"ALERTPOST_TEMPLATE_DIR=" + templates.string(), "PATH=" + bin.string()});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, revision_line);
        if (c.script == nullptr)
            expect_one_record(r, {"mail program ssmtp not found on PATH"});
        else
            expect_no_record(r);
        EXPECT_EQ(read_file(message_path), "Subject: x\n\n 2 \n");
    }
}

// The real mail path: the real ssmtp, started by alertpost's own command line, delivers to an
// SMTP sink on a free loopback port.
class AlertpostDeliveryTest : public AlertpostTest {
protected:
    pid_t sink = -1;
    fs::path maildir;

    void TearDown() override {
        if (sink > 0)
            kill(sink, SIGTERM); // reaped with the rest
        AlertpostTest::TearDown();
    }

    static int free_loopback_port() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(s);
        return port;
    }

    static bool accepts(int port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
};

TEST_F(AlertpostDeliveryTest, RealSsmtpDeliversTheFilledTemplate) {
    if (access("/usr/sbin/ssmtp", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "ssmtp or python3 missing";
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    maildir = fs::path(dir.path()) / "maildir";
    std::string listen = "127.0.0.1:" + std::to_string(port);
    const char* sink_argv[] = {"/usr/bin/python3",
                               "-m",
                               "aiosmtpd",
                               "-n",
                               "-l",
                               listen.c_str(),
                               "-c",
                               "aiosmtpd.handlers.Mailbox",
                               maildir.c_str(),
                               nullptr};
    ASSERT_EQ(posix_spawn(&sink, sink_argv[0], nullptr, nullptr,
                          const_cast<char* const*>(sink_argv), environ),
              0);
    ASSERT_TRUE(wait_until([&] { return accepts(port); })) << "SMTP sink did not start";

    fs::path conf = fs::path(dir.path()) / "ssmtp.conf";
    write_file(conf, "mailhub=" + listen + "\nhostname=gateway.test\nFromLineOverride=YES\n");
    write_file(bin / "ssmtp",
               "#!/bin/sh\nexec /usr/sbin/ssmtp -C '" + conf.string() + "' \"$@\"\n");
    fs::permissions(bin / "ssmtp", fs::perms::owner_all);
    write_file(templates / "email.12", "From: gateway@gateway.test\n"
                                       "To: operator@site.test\n"
                                       "Cc: duty@site.test\n"
                                       "Subject: Boiler alarm\n"
                                       "\n"
                                       "Supply temperature is PROCESS_VALUE degrees.\n");

    Result r = alertpost({"12", "97.25"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, revision_line);

    fs::path inbox = maildir / "new";
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::exists(inbox) && !fs::is_empty(inbox, ec);
    })) << "no mail arrived";
    std::vector<fs::path> mails(fs::directory_iterator(inbox), fs::directory_iterator{});
    ASSERT_EQ(mails.size(), 1u);
    std::string mail = read_file(mails[0]);
    EXPECT_NE(mail.find("Supply temperature is  97.25  degrees."), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Boiler alarm"), std::string::npos) << mail;
    // The sink records the envelope recipients, which ssmtp took from To and Cc.
    EXPECT_NE(mail.find("X-RcptTo: operator@site.test, duty@site.test"), std::string::npos) << mail;
}

} // namespace
