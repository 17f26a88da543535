#include "tabulon/tabulon.h"

#include "config/bas_xml.h"
#include "tabulon/convert_csv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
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

// Removes the output's directory entry when it is a file (or a symbolic link, which is removed
// itself, not what it points to). Anything else under that name (a device such as /dev/null, a
// pipe, a socket) is not ours to delete: it stays, and the writer then writes into it or fails.
// unlink, not remove: a directory is never removed either.
void remove_output(const char* xml_path) {
    struct stat st {};
    if (::lstat(xml_path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        ::unlink(xml_path);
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

    // A run that fails later leaves no output file behind.
    remove_output(xml_path);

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

    int wrc = write_xml_unit_cfg(modUnits, xml_path);
    log_signal_notices();
    if (wrc != 0) {
        // Whatever part of the file was written is not a usable configuration.
        remove_output(xml_path);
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
