// alertpost: sends one alert mail.
//
//   alertpost email_index process_value
//
// Reads the mail template "/data/email/email.<index>", replaces its first "PROCESS_VALUE" with
// " <value> ", writes the message to "/tmp/email" and starts "ssmtp -t < /tmp/email &" through
// the shell. The mail-transfer program runs on in the background; its outcome is not learnt.
// Exit code 0 once the message is written and the command has been run, 1 on every failure
// before that. Single-threaded, no state kept between runs.
//
// Standard output carries the revision line (and the usage line) only. Each failure is told in
// one system-log record (ident "alertpost", facility user, level error) naming the path and the
// system's error text, so that an alarm that did not go out can be traced.
//
// The value never reaches the shell: the command line is a constant, and the value is only
// written into the message file.
//
// Environment: ALERTPOST_TEMPLATE_DIR replaces the template directory "/data/email" (tests and
// boards that keep their templates elsewhere); see docs/alertpost.md.

#include "common/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char REVISION[] = "alertpost : Revision 1.0.0 : 22-Mar-2011";
constexpr char USAGE[] = "Usage: alertpost email_index process_value";

constexpr std::string_view TEMPLATE_DIR = "/data/email";
constexpr std::string_view TEMPLATE_PREFIX = "/email.";
constexpr char TEMPLATE_DIR_ENV[] = "ALERTPOST_TEMPLATE_DIR";
constexpr char MESSAGE_PATH[] = "/tmp/email";
constexpr char MAIL_PROGRAM[] = "ssmtp";
constexpr char MAIL_COMMAND[] = "ssmtp -t < /tmp/email &";
constexpr std::string_view PLACEHOLDER = "PROCESS_VALUE";

// The fixed template path "/data/email/email." plus the index fits a 32-byte buffer, which is
// where the 13-character limit of the index comes from.
constexpr size_t MAX_INDEX_LEN = 13;

// A mail template is a short text; anything larger is refused like a failed allocation rather
// than read whole into memory.
constexpr off_t MAX_TEMPLATE_SIZE = 1 << 20;

// Permissions of the message file, whatever the umask: nobody but its owner may change it.
constexpr mode_t MESSAGE_MODE = 0644;

// Writes one line with a line feed and pushes it out at once, so that a log file or a pipe
// gets it before the shell is started.
void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The one system-log record of a failure.
[[gnu::format(printf, 1, 2)]] void log_failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

bool index_is_valid(std::string_view index) {
    if (index.empty() || index.size() > MAX_INDEX_LEN)
        return false;
    for (char c : index)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool value_is_valid(std::string_view value) {
    return value.find_first_of("\r\n") == std::string_view::npos;
}

// Builds "<dir>/email.<index>" into `out`; false when it does not fit.
template <size_t N> bool build_template_path(char (&out)[N], std::string_view index) {
    std::string_view dir = TEMPLATE_DIR;
    if (const char* env = std::getenv(TEMPLATE_DIR_ENV); env != nullptr && *env != '\0')
        dir = env;
    int n = std::snprintf(out, N, "%.*s%.*s%.*s", static_cast<int>(dir.size()), dir.data(),
                          static_cast<int>(TEMPLATE_PREFIX.size()), TEMPLATE_PREFIX.data(),
                          static_cast<int>(index.size()), index.data());
    return n > 0 && static_cast<size_t>(n) < N;
}

// The message file this run created, to tell it from whatever may stand under the name later.
struct stat created_message {};

// Creates a fresh message file for this alert. Whatever stands under the name is removed first
// (the name is this program's; an earlier alert's file, or a link, pipe or file someone
// planted), then the file is created exclusively and without following a link: something
// planted in between makes the run fail rather than be written through. Never emptying a file
// in place matters for alerts that come close together: the mail command of the earlier alert
// that has already opened its message keeps reading that message, not the next one. Logs its
// failure.
int open_message_file() {
    if (::unlink(MESSAGE_PATH) != 0 && errno != ENOENT) {
        log_failure("cannot remove message file %s: %s", MESSAGE_PATH, std::strerror(errno));
        return -1;
    }
    const int fd =
        ::open(MESSAGE_PATH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, MESSAGE_MODE);
    if (fd < 0) {
        log_failure("cannot create message file %s: %s", MESSAGE_PATH, std::strerror(errno));
        return -1;
    }
    UniqueFd guard(fd);
    if (::fstat(fd, &created_message) != 0 || ::fchmod(fd, MESSAGE_MODE) != 0) {
        log_failure("cannot prepare message file %s: %s", MESSAGE_PATH, std::strerror(errno));
        return -1;
    }
    return guard.release();
}

// Removes the message file of a failed run, if the name still holds the file this run created.
void remove_own_message() {
    struct stat named {};
    if (created_message.st_ino != 0 && ::lstat(MESSAGE_PATH, &named) == 0 &&
        named.st_dev == created_message.st_dev && named.st_ino == created_message.st_ino)
        ::unlink(MESSAGE_PATH);
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `len` bytes; false on an error or when the file ends early (errno 0 then).
bool read_all(int fd, char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::read(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = 0;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the message: the template with its first placeholder replaced by " value ", or the
// template unchanged, byte for byte, when it has none. The template is searched as a
// zero-terminated text, so a placeholder after a zero byte is not seen; when one is found, the
// text after it runs to the first zero byte.
bool write_message(int fd, const char* text, size_t size, std::string_view value) {
    const char* hit = std::strstr(text, PLACEHOLDER.data());
    if (hit == nullptr)
        return write_all(fd, text, size);
    const char* tail = hit + PLACEHOLDER.size();
    return write_all(fd, text, static_cast<size_t>(hit - text)) && write_all(fd, " ", 1) &&
           write_all(fd, value.data(), value.size()) && write_all(fd, " ", 1) &&
           write_all(fd, tail, std::strlen(tail));
}

// Fills the template into the message file. Returns 0 when the message file is complete;
// -1 when nothing was written (template missing), -2 when the message file was opened and must
// be removed again.
// Every failure is logged once, where it happens.
int prepare_message(std::string_view index, std::string_view value) {
    char path[4096];
    if (!build_template_path(path, index)) {
        log_failure("template path too long (%s)", TEMPLATE_DIR_ENV);
        return -1;
    }
    // Non-blocking open so that a FIFO under the template's name cannot stall the program; the
    // descriptor is checked to be a regular file before anything is read from it.
    UniqueFd tmpl(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (tmpl.get() < 0) {
        log_failure("cannot open template %s: %s", path, std::strerror(errno));
        return -1;
    }
    UniqueFd out(open_message_file());
    if (out.get() < 0)
        return -2;
    // The size comes from the opened template itself, so it belongs to the file being read.
    struct stat st {};
    if (::fstat(tmpl.get(), &st) != 0) {
        log_failure("cannot examine template %s: %s", path, std::strerror(errno));
        return -2;
    }
    if (!S_ISREG(st.st_mode)) {
        log_failure("template %s refused: not a regular file", path);
        return -2;
    }
    if (st.st_size < 0 || st.st_size > MAX_TEMPLATE_SIZE) {
        log_failure("template %s refused: larger than %ld bytes", path,
                    static_cast<long>(MAX_TEMPLATE_SIZE));
        return -2;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(std::calloc(size + 1, 1));
    if (text == nullptr) {
        log_failure("no memory for template %s", path);
        return -2;
    }
    const bool read_ok = read_all(tmpl.get(), text, size);
    if (!read_ok)
        log_failure("cannot read template %s: %s", path,
                    errno != 0 ? std::strerror(errno) : "the file ended early");
    const bool write_ok = read_ok && write_message(out.get(), text, size, value);
    if (read_ok && !write_ok)
        log_failure("cannot write message file %s: %s", MESSAGE_PATH, std::strerror(errno));
    std::free(text);
    if (!read_ok || !write_ok)
        return -2;
    // A message that could not be written whole is not sent (a late write error shows here).
    if (!out.close_now()) {
        log_failure("cannot write message file %s: %s", MESSAGE_PATH, std::strerror(errno));
        return -2;
    }
    return 0;
}

// Whether the shell would find the mail program: the same search of PATH (or of the system's
// default path when PATH is unset) for an executable file.
bool mail_program_found() {
    const char* path = std::getenv("PATH");
    char fallback[256] = "/bin:/usr/bin";
    if (path == nullptr) {
        const size_t n = ::confstr(_CS_PATH, fallback, sizeof fallback);
        if (n == 0 || n > sizeof fallback)
            std::snprintf(fallback, sizeof fallback, "%s", "/bin:/usr/bin");
        path = fallback;
    }
    for (std::string_view rest = path;;) {
        const size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (dir.empty())
            dir = "."; // an empty entry means the current directory
        char candidate[4096];
        const int n = std::snprintf(candidate, sizeof candidate, "%.*s/%s",
                                    static_cast<int>(dir.size()), dir.data(), MAIL_PROGRAM);
        struct stat st {};
        if (n > 0 && static_cast<size_t>(n) < sizeof candidate && ::stat(candidate, &st) == 0 &&
            S_ISREG(st.st_mode) && ::access(candidate, X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    say(REVISION);
    if (argc != 3) {
        say(USAGE);
        return 1;
    }
    ::openlog("alertpost", LOG_PID, LOG_USER);
    std::string_view index = argv[1];
    std::string_view value = argv[2];
    // The refused texts are not logged: they are outside input of any length.
    if (!index_is_valid(index)) {
        log_failure("email index refused: 1 to 13 decimal digits expected");
        return 1;
    }
    if (!value_is_valid(value)) {
        log_failure("process value refused: it holds a carriage return or a line feed");
        return 1;
    }

    int rc = prepare_message(index, value);
    if (rc == -2)
        remove_own_message();
    if (rc != 0)
        return 1;

    // The command runs in the background, so the shell's own "not found" would come too late
    // to change the exit code (and only on standard error). A missing mail program is a failure
    // of this run: the alert cannot go out. The message stays in place for an operator.
    if (!mail_program_found()) {
        log_failure("mail program %s not found on PATH; the message stays in %s", MAIL_PROGRAM,
                    MESSAGE_PATH);
        return 1;
    }

    // Constant command: the shell sees no outside text. Its result is not looked at; the
    // trailing '&' puts the sender in the background and leaves the message file in place.
    std::fflush(stdout);
    [[maybe_unused]] int ignored = std::system(MAIL_COMMAND);
    return 0;
}
