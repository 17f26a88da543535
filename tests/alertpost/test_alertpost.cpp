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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

constexpr char MESSAGE_PATH[] = "/tmp/email";
constexpr char REVISION_LINE[] = "alertpost : Revision 1.0.0 : 22-Mar-2011\n";
constexpr char USAGE_LINE[] = "Usage: alertpost email_index process_value\n";
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

using harness::read_file;
using harness::write_file;

struct Result {
    int exit_code = -1; // -1 when the program did not end normally
    std::string out;
    std::vector<harness::SyslogRecord> log; // what the run wrote to the system log
};

// Runs path with the test's environment, in which `env` replaces the entries of the same
// names, and collects its standard output. Bounded: a program that keeps its outputs open
// longer than the wait limit is killed and reported as a failure.
Result run(const std::string& path, const std::vector<std::string>& args,
           const harness::Environment& env) {
    const harness::RunResult run =
        harness::run_program(path, args, harness::test_environment(env), "", WAIT_LIMIT);
    Result r;
    r.exit_code = run.exit_code;
    r.out = run.out;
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
    fs::remove(MESSAGE_PATH, ec);
    if (ec && fs::is_directory(fs::symlink_status(MESSAGE_PATH)))
        fs::remove_all(MESSAGE_PATH, ec);
}

std::optional<fs::file_status> message_status() {
    std::error_code ec;
    auto st = fs::symlink_status(MESSAGE_PATH, ec);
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
        auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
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
        return run(BAS_BIN_DIR "/alertpost", args, environment());
    }
    // The program's settings: the test's templates, the stand-in ssmtp first on PATH.
    harness::Environment environment() const {
        return {{"ALERTPOST_TEMPLATE_DIR", templates.string()},
                {"PATH", bin.string() + ":/usr/bin:/bin"}};
    }
    // Waits until the stand-in ssmtp has recorded one run.
    bool mail_sent() {
        return harness::wait_until([&] { return fs::exists(record / "args"); }, WAIT_LIMIT);
    }
    bool mail_started() { return fs::exists(record / "args") || fs::exists(record / "stdin"); }
};

TEST_F(AlertpostTest, WrongArgumentCountPrintsUsage) {
    write_file(MESSAGE_PATH, "earlier message");
    const std::vector<std::vector<std::string>> cases = {{}, {"1"}, {"1", "2", "3"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        Result r = alertpost(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, std::string(REVISION_LINE) + USAGE_LINE);
        expect_no_record(r); // the usage line says it all
        EXPECT_EQ(read_file(MESSAGE_PATH), "earlier message");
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
    write_file(MESSAGE_PATH, "earlier message");
    for (const auto& c : cases) {
        SCOPED_TRACE("index '" + c.index + "' value '" + c.value + "'");
        Result r = alertpost({c.index, c.value});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, REVISION_LINE);
        expect_one_record(r, {c.index == "1" ? value_refused : index_refused});
        EXPECT_EQ(read_file(MESSAGE_PATH), "earlier message");
    }
    EXPECT_FALSE(mail_started());
}

TEST_F(AlertpostTest, IndexOfThirteenDigitsIsAccepted) {
    write_file(templates / "email.1234567890123", "Subject: x\n\nPROCESS_VALUE\n");
    Result r = alertpost({"1234567890123", "7"});
    EXPECT_EQ(r.exit_code, 0);
    expect_no_record(r);
    ASSERT_TRUE(mail_sent());
    EXPECT_EQ(read_file(MESSAGE_PATH), "Subject: x\n\n 7 \n");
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
        EXPECT_EQ(r.out, REVISION_LINE);
        expect_no_record(r);
        ASSERT_TRUE(mail_sent());
        EXPECT_EQ(read_file(MESSAGE_PATH), c.message);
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
    EXPECT_EQ(read_file(MESSAGE_PATH), "Subject: alarm\n\nvalue: " + value + " \n");
    EXPECT_EQ(read_file(record / "args"), "-t\n");
    EXPECT_TRUE(fs::is_empty(trap));
}

TEST_F(AlertpostTest, MissingTemplateLeavesAnEarlierMessageAlone) {
    write_file(MESSAGE_PATH, "earlier message");
    Result r = alertpost({"5", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, REVISION_LINE);
    expect_one_record(r, {"cannot open template " + (templates / "email.5").string() +
                          ": No such file or directory"});
    EXPECT_EQ(read_file(MESSAGE_PATH), "earlier message");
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
        write_file(MESSAGE_PATH, "earlier message");
        Result r = alertpost({"3", "1"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, REVISION_LINE);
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
    write_file(MESSAGE_PATH, "earlier message");
    Result r = run("/bin/sh",
                   {"-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" 1 2", BAS_BIN_DIR "/alertpost"},
                   environment());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, REVISION_LINE);
    expect_one_record(r, {"cannot write message file /tmp/email: File too large"});
    EXPECT_FALSE(message_status().has_value());
    EXPECT_FALSE(mail_started());
}

// What may sit under the message file's name in the shared directory and must not be written
// through: the program refuses it, without blocking, removes the name where it may, and changes
// no target.
// Whatever stands under the message file's name is removed and a fresh file created: a link is
// never followed, another name of a file never written through, a pipe never opened. What
// cannot be removed (a directory) fails the run, logged, and no mail goes out.
TEST_F(AlertpostTest, WhatStandsUnderTheMessageNameIsReplacedNotWrittenThrough) {
    write_file(templates / "email.1", "Subject: x\n\nPROCESS_VALUE\n");
    fs::path target = fs::path(dir.path()) / "target";

    struct Case {
        const char* name;
        bool root_only;
        void (*plant)(const fs::path& target);
        const char* record; // nullptr: the run succeeds
    };
    const Case cases[] = {
        {"symbolic link to a file", false,
         [](const fs::path& target) {
             write_file(target, "precious");
             fs::create_symlink(target, MESSAGE_PATH);
         },
         nullptr},
        {"dangling symbolic link", false,
         [](const fs::path& target) { fs::create_symlink(target, MESSAGE_PATH); }, nullptr},
        {"second name of a file", false,
         [](const fs::path& target) {
             write_file(target, "precious");
             fs::create_hard_link(target, MESSAGE_PATH);
         },
         nullptr},
        {"file of another user", true,
         [](const fs::path& target) {
             write_file(MESSAGE_PATH, "precious");
             ASSERT_EQ(chown(MESSAGE_PATH, 65534, 65534), 0);
             fs::copy_file(MESSAGE_PATH, target);
         },
         nullptr},
        // Nobody reads the pipe: opening it for writing would wait for ever.
        {"named pipe", false, [](const fs::path&) { ASSERT_EQ(mkfifo(MESSAGE_PATH, 0600), 0); },
         nullptr},
        {"directory", false, [](const fs::path&) { fs::create_directories(MESSAGE_PATH); },
         "cannot remove message file /tmp/email: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0)
            continue;
        remove_message_file();
        fs::remove(target);
        fs::remove(record / "args");
        c.plant(target);
        bool had_target = fs::exists(fs::symlink_status(target));
        Result r = alertpost({"1", "1"});
        EXPECT_EQ(r.out, REVISION_LINE);
        if (had_target) {
            EXPECT_EQ(read_file(target), "precious");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        if (c.record != nullptr) {
            EXPECT_EQ(r.exit_code, 1);
            expect_one_record(r, {c.record});
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(MESSAGE_PATH)));
            continue;
        }
        EXPECT_EQ(r.exit_code, 0);
        expect_no_record(r);
        struct stat st {};
        ASSERT_EQ(lstat(MESSAGE_PATH, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(MESSAGE_PATH), "Subject: x\n\n 1 \n");
        EXPECT_TRUE(mail_sent());
    }
    remove_message_file();
}

// Two alerts close together: the mail command of the first has opened its message (the shell's
// redirection) but not read it yet when the second alert writes its own. Each mail command
// reads the message of its own alert. The stand-in holds its input until the test lets it go.
TEST_F(AlertpostTest, AlertsCloseTogetherEachMailTheirOwnValue) {
    write_file(templates / "email.1", "Subject: x\n\nPROCESS_VALUE\n");
    // It lets go of alertpost's output at once, so that alertpost's run is seen to end, and
    // waits for "go" at most 20 s.
    write_file(bin / "ssmtp", "#!/bin/sh\nrec='" + record.string() + "'\n" + R"(
exec >/dev/null 2>&1
touch "$rec/started.$$"
i=0
while [ ! -e "$rec/go" ] && [ $i -lt 2000 ]; do
    sleep 0.01; i=$((i + 1))
done
cat >"$rec/part.$$" && mv "$rec/part.$$" "$rec/mail.$$"
)");
    fs::permissions(bin / "ssmtp", fs::perms::owner_all);
    // The files in the record whose names start with `prefix`, by content.
    auto recorded = [&](const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(record))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                out.push_back(read_file(entry.path()));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto wait_for = [&](const std::string& prefix, size_t n) {
        return harness::wait_until([&] { return recorded(prefix).size() >= n; }, WAIT_LIMIT);
    };

    ASSERT_EQ(alertpost({"1", "first"}).exit_code, 0);
    ASSERT_TRUE(wait_for("started.", 1));
    ASSERT_EQ(alertpost({"1", "second"}).exit_code, 0);
    ASSERT_TRUE(wait_for("started.", 2));
    write_file(record / "go", "");
    ASSERT_TRUE(wait_for("mail.", 2));
    EXPECT_EQ(recorded("mail."),
              (std::vector<std::string>{"Subject: x\n\n first \n", "Subject: x\n\n second \n"}));
}

TEST_F(AlertpostTest, MessageFileCannotBeChangedByOthers) {
    write_file(templates / "email.1", "Subject: x\n\nPROCESS_VALUE\n");
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existing file" : "new file");
        remove_message_file();
        if (existed) {
            write_file(MESSAGE_PATH, "earlier message that is longer than the new one");
            fs::permissions(MESSAGE_PATH, fs::perms::all);
        }
        ASSERT_EQ(alertpost({"1", "1"}).exit_code, 0);
        struct stat st {};
        ASSERT_EQ(lstat(MESSAGE_PATH, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
        EXPECT_EQ(read_file(MESSAGE_PATH), "Subject: x\n\n 1 \n");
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
        Result r = run(BAS_BIN_DIR "/alertpost", {"1", "2"},
                       {{"ALERTPOST_TEMPLATE_DIR", templates.string()}, {"PATH", bin.string()}});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, REVISION_LINE);
        if (c.script == nullptr)
            expect_one_record(r, {"mail program ssmtp not found on PATH"});
        else
            expect_no_record(r);
        EXPECT_EQ(read_file(MESSAGE_PATH), "Subject: x\n\n 2 \n");
    }
}

// The real mail path: the real ssmtp, started by alertpost's own command line, delivers to an
// SMTP sink on a free loopback port.
class AlertpostDeliveryTest : public AlertpostTest {
protected:
    harness::Background sink;
    fs::path maildir;

    void TearDown() override {
        sink.stop();
        AlertpostTest::TearDown();
    }
};

TEST_F(AlertpostDeliveryTest, RealSsmtpDeliversTheFilledTemplate) {
    if (access("/usr/sbin/ssmtp", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "ssmtp or python3 missing";
    int port = harness::free_local_port();
    ASSERT_GT(port, 0);
    maildir = fs::path(dir.path()) / "maildir";
    std::string listen = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(sink.start("/usr/bin/python3", {"-m", "aiosmtpd", "-n", "-l", listen, "-c",
                                                "aiosmtpd.handlers.Mailbox", maildir.string()}));
    ASSERT_TRUE(harness::wait_for_port(port, WAIT_LIMIT)) << "SMTP sink did not start\n"
                                                          << sink.output();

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
    EXPECT_EQ(r.out, REVISION_LINE);

    fs::path inbox = maildir / "new";
    ASSERT_TRUE(harness::wait_until(
        [&] {
            std::error_code ec;
            return fs::exists(inbox) && !fs::is_empty(inbox, ec);
        },
        WAIT_LIMIT))
        << "no mail arrived";
    std::vector<fs::path> mails(fs::directory_iterator(inbox), fs::directory_iterator{});
    ASSERT_EQ(mails.size(), 1u);
    std::string mail = read_file(mails[0]);
    EXPECT_NE(mail.find("Supply temperature is  97.25  degrees."), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Boiler alarm"), std::string::npos) << mail;
    // The sink records the envelope recipients, which ssmtp took from To and Cc.
    EXPECT_NE(mail.find("X-RcptTo: operator@site.test, duty@site.test"), std::string::npos) << mail;
}

} // namespace
