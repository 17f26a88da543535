#include "tabulon/tabulon.h"

#include "common/resource.h"
#include "config/bas_xml.h"
#include "tabulon/convert_csv.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

const char revision_string[] = "tabulon : Rev 1.0.6";

namespace {

struct sigaction saved_sigterm {};
struct sigaction saved_sigint {};

// Signals seen by the handler, and how many of each the main flow has logged so far.
volatile sig_atomic_t sigint_seen = 0;
volatile sig_atomic_t sigterm_seen = 0;
volatile sig_atomic_t other_seen = 0;
sig_atomic_t sigint_logged = 0;
sig_atomic_t sigterm_logged = 0;
sig_atomic_t other_logged = 0;

constexpr std::string_view SIGINT_TEXT = "SIGINT received";
constexpr std::string_view SIGTERM_TEXT = "SIGTERM received";
constexpr std::string_view OTHER_TEXT = "Unknown signal received";

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t w = ::write(fd, data, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        len -= static_cast<size_t>(w);
    }
}

// The system-log records of the signal notices, written from the main flow: syslog is not
// async-signal-safe, so the handler leaves them to the next step of the program.
void log_signal_notices() {
    auto log_pending = [](volatile sig_atomic_t& seen, sig_atomic_t& logged,
                          std::string_view text) {
        for (sig_atomic_t n = seen; logged < n; ++logged)
            syslog(LOG_NOTICE, "%s", text.data());
    };
    log_pending(sigint_seen, sigint_logged, SIGINT_TEXT);
    log_pending(sigterm_seen, sigterm_logged, SIGTERM_TEXT);
    log_pending(other_seen, other_logged, OTHER_TEXT);
}

void print_stdout(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

void signal_handler(int signal_number) {
    const int saved_errno = errno;
    std::string_view text = OTHER_TEXT;
    if (signal_number == SIGINT) {
        text = SIGINT_TEXT;
        sigint_seen = sigint_seen + 1;
    } else if (signal_number == SIGTERM) {
        text = SIGTERM_TEXT;
        sigterm_seen = sigterm_seen + 1;
    } else {
        other_seen = other_seen + 1;
    }
    // The text and its newline in one write(2): the only call made here.
    char line[32];
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    write_all(STDERR_FILENO, line, text.size() + 1);
    errno = saved_errno;
}

int terminate_app() {
    log_signal_notices();
    report_line(LOG_NOTICE, "terminate_app() entered");
    release_csv_units();
    sigaction(SIGTERM, &saved_sigterm, nullptr);
    sigaction(SIGINT, &saved_sigint, nullptr);
    log_signal_notices();
    // The text carries its own CR LF; report_line adds the final line feed.
    report_line(LOG_NOTICE, "tabulon exiting\r\n");
    return 0;
}

namespace {

// True when removing `xml_path` would remove the file that `csv_path` reads: the output's own
// entry (not what a symbolic link there points to) is the map's file.
bool names_the_map(const char* csv_path, const char* xml_path) {
    struct stat csv {};
    struct stat xml {};
    return ::stat(csv_path, &csv) == 0 && ::lstat(xml_path, &xml) == 0 &&
           csv.st_dev == xml.st_dev && csv.st_ino == xml.st_ino;
}

// Removes the output's directory entry when it is a file, or a symbolic link to a file or to
// nothing (the link itself is removed, not what it points to). Anything else under that name, or
// behind a link there (a device such as /dev/null or /dev/stdout, a pipe, a socket), is not ours
// to delete: it stays, and the writer then writes into it or fails. unlink, not remove: a
// directory is never removed either. Returns true when the name is free afterwards.
bool remove_output(const char* xml_path) {
    struct stat st {};
    if (::lstat(xml_path, &st) != 0)
        return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(xml_path, &target) == 0 && !S_ISREG(target.st_mode))
            return false;
    } else if (!S_ISREG(st.st_mode)) {
        return false;
    }
    return ::unlink(xml_path) == 0 || errno == ENOENT;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool has_csv_suffix(std::string_view path) {
    constexpr std::string_view CSV_SUFFIX = ".csv";
    if (path.size() < CSV_SUFFIX.size())
        return false;
    const std::string_view tail = path.substr(path.size() - CSV_SUFFIX.size());
    for (size_t i = 0; i < CSV_SUFFIX.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != CSV_SUFFIX[i])
            return false;
    return true;
}

// How much of an existing output is read to find its first non-blank character. A unit file
// starts with its first element after at most a few tabs.
constexpr size_t UNIT_FILE_PROBE = 4096;

// Whether the output may be removed and rewritten: true when nothing is there, when the name is
// a symbolic link (only the link itself is ever removed) or no regular file (it is then written
// into, never removed), or when it is a regular file that can be a unit file: empty, blank, or
// starting with '<' after blanks, and not named like a map ("*.csv" in any case). Swapped
// arguments ("tabulon units.xml map.csv") and a wrong output name ("/etc/hosts") are refused
// here before anything is removed. A file that cannot be read cannot be shown to be a unit file
// and is refused too.
bool may_replace_output(const char* xml_path) {
    struct stat st {};
    if (::lstat(xml_path, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (has_csv_suffix(xml_path))
        return false;
    if (st.st_size == 0)
        return true;
    const int fd = ::open(xml_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[UNIT_FILE_PROBE];
    size_t got = 0;
    struct stat opened {};
    bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    while (regular && got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!regular)
        return true;
    for (size_t i = 0; i < got; ++i)
        if (!is_blank(head[i]))
            return head[i] == '<';
    // All blank as far as read: a blank file, or more blanks than a unit file starts with.
    return got < sizeof head && static_cast<off_t>(got) == opened.st_size;
}

// Waits until `fd` takes more bytes. Signals are blocked between the caller's last write and
// the wait and let through only inside it, so a SIGTERM or SIGINT that comes while the program
// waits (a reader that stopped reading) always ends the wait: false, like any other failure.
bool wait_writable(int fd) {
    sigset_t stop_signals;
    sigset_t before;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &before);
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::ppoll(&p, 1, nullptr, &before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return rc > 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
}

// Copies everything of `from` (at its start) to the non-blocking `to`.
bool copy_out(int from, int to) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (size_t done = 0; done < static_cast<size_t>(n);) {
            const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n) - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                if (!wait_writable(to))
                    return false;
            } else if (!(w < 0 && errno == EINTR)) {
                return false;
            }
        }
    }
}

// The path through which the writer reaches an open descriptor: the descriptor's own file,
// whatever has become of the name it was opened by.
struct FdPath {
    char text[32];
    explicit FdPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// An output that is no regular file (a pipe, a device, a terminal) can make a writer wait for
// ever. The document is written into memory first and then copied out without blocking, so
// that the wait is one the program controls. A reader that goes away is a write failure
// (SIGPIPE ignored meanwhile), not the end of the program.
int write_through(int out) {
    const UniqueFd doc(::memfd_create("tabulon-xml", MFD_CLOEXEC));
    if (doc.get() < 0)
        return 2;
    int rc = write_xml_unit_cfg(modUnits, FdPath(doc.get()).text);
    if (rc == 0) {
        struct sigaction ignore {};
        struct sigaction saved_sigpipe {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved_sigpipe);
        if (::lseek(doc.get(), 0, SEEK_SET) != 0 || !copy_out(doc.get(), out))
            rc = 2;
        sigaction(SIGPIPE, &saved_sigpipe, nullptr);
    }
    return rc;
}

// Writes the unit file into a new file under a name the program freed before it read the map.
// The file is created exclusively and without following a link: whatever stands under the name
// now was put there by someone else meanwhile (a link to another file, a file), and it is
// neither written through nor removed; the run fails. The writer then writes through the
// created file's descriptor, so a name swapped afterwards does not redirect it either. A failed
// write removes the file again, if the name still holds it. Returns 0, or 2 when the output
// cannot be written.
int write_new_output(const char* xml_path) {
    UniqueFd out(
        ::open(xml_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (out.get() < 0)
        return 2;
    const int rc = write_xml_unit_cfg(modUnits, FdPath(out.get()).text);
    if (rc != 0) {
        struct stat created {};
        struct stat named {};
        if (::fstat(out.get(), &created) == 0 && ::lstat(xml_path, &named) == 0 &&
            created.st_dev == named.st_dev && created.st_ino == named.st_ino)
            ::unlink(xml_path);
    }
    return rc;
}

// Writes the unit file into an output that is no regular file and was therefore kept (a pipe,
// a device, a terminal, or a link to one). It is opened without blocking: a pipe that nobody
// reads fails here at once ("No such device or address") instead of holding the program. A
// regular file found there now was planted meanwhile: not written, the run fails. Returns 0 or
// 2.
int write_kept_output(const char* xml_path) {
    UniqueFd out(::open(xml_path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (out.get() < 0)
        return 2;
    struct stat st {};
    if (::fstat(out.get(), &st) != 0 || S_ISREG(st.st_mode))
        return 2;
    const int rc = write_through(out.get());
    if (!out.close_now() && rc == 0)
        return 2;
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    char banner[128];
    std::snprintf(banner, sizeof banner, "%s : %s : %s", revision_string, __DATE__, __TIME__);
    report_line(LOG_NOTICE, banner);

    if (argc != 3 && argc != 4) {
        print_stdout("\nUsage: tabulon CsvFilename XmlFilename\n");
        return 1;
    }
    const char* csv_path = argv[1];
    const char* xml_path = argv[2];

    // SA_RESTART: a signal must not cut a read of the map short (a failed read counts as the
    // end of the file).
    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &saved_sigterm);
    sigaction(SIGINT, &sa, &saved_sigint);

    // The output name is removed before the map is read. When it is the map's own directory
    // entry (the same path, or another spelling of it), that would destroy the map: refuse.
    if (names_the_map(csv_path, xml_path)) {
        report_line(LOG_ERR, "XML file is the csv file, exiting.");
        terminate_app();
        return 1;
    }

    // The output is removed next, so it must be something this program may replace: never a
    // map given in the wrong place or any other file that is not a unit file.
    if (!may_replace_output(xml_path)) {
        report_line(LOG_ERR, "XML file is not a unit file, exiting.");
        terminate_app();
        return 1;
    }

    // A run that fails later leaves no output file behind.
    const bool output_freed = remove_output(xml_path);

    int rc = read_csv_file(csv_path);
    log_signal_notices();
    if (rc != 0) {
        report_line(LOG_ERR, "Unable to open/parse modbus mapping file");
        std::printf("Error %d\n", rc);
        std::fflush(stdout);
        report_line(LOG_ERR, "Convert CSV : FATAL ERROR : Unable to read csv file, exiting...");
        terminate_app();
        return 1;
    }

    // Whatever part of a file was written is not a usable configuration: a failed write
    // removes the file it created.
    int wrc = output_freed ? write_new_output(xml_path) : write_kept_output(xml_path);
    log_signal_notices();
    if (wrc != 0) {
        report_line(LOG_ERR, "Unable to write xml file");
        std::printf("Error %d\n", wrc);
        std::fflush(stdout);
        report_line(LOG_ERR, "Convert CSV : FATAL ERROR : Unable to write xml file, exiting...");
        terminate_app();
        return 1;
    }
    terminate_app();
    return 0;
}
