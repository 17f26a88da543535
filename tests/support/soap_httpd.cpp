/*
 * Runs lighttpd as a child process on a free local port and talks to soapgate through it, with a
 * new curl process for each request. start picks the port, prepares the configuration and hands
 * port, program path and run directory to lighttpd through its environment. The URL, log and
 * socket methods derive their results from that same port and directory, so a successful start has
 * to come before post.
 */
#include "tests/support/soap_httpd.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harness {
namespace {

struct ModeFacts {
    const char* name;
    const char* config; // under deploy/
};

// Indexed by the value of SoapMode, so the rows must keep the order of the enum.
constexpr ModeFacts mode_facts[] = {
    {"cgi", "lighttpd-soapgate.conf"},
    {"fastcgi", "lighttpd-soapgate-fastcgi.conf"},
};

const ModeFacts& facts(SoapMode mode) {
    return mode_facts[static_cast<int>(mode)];
}

// The process count line of the FastCGI configuration, replaced when a test asks for another.
constexpr const char* PROCS_SETTING = "\"max-procs\"   => 2,";

// Returns the parent's process id and sets comm, or returns -1 when the stat file is gone, as
// happens when a process ends during the scan. For "42 (my prog) S 7 ..." comm is "my prog" and
// the result is 7.
pid_t parent_of(pid_t pid, std::string& comm) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // pid (comm) state ppid ...; comm may hold blanks, so it is cut at the last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return -1;
    }
    comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

} // namespace

const char* soap_mode_name(SoapMode mode) {
    return facts(mode).name;
}

std::string HttpReply::program_output() const {
    if (status != 200) {
        return "";
    }
    // The header lines soapgate prints, in its order; the web server sends them among its own.
    std::string out;
    for (const char* name : {"Content-Type", "X-Gateway-Result"}) {
        // The leading line break makes the name match only at the start of a header line; the copy
        // begins after it, at + 2. Searching name by name fixes the order whatever order the
        // server chose.
        const std::string key = std::string("\r\n") + name + ": ";
        const auto at = headers.find(key);
        if (at != std::string::npos) {
            const auto end = headers.find("\r\n", at + key.size());
            out += headers.substr(at + 2, end - at - 2) + "\r\n";
        }
    }
    return out.empty() ? body : out + "\r\n" + body;
}

bool SoapHttpd::start(SoapMode mode, int procs) {
    mode_ = mode;
    procs_ = procs;
    // Comes before the port search, so that the port is free in the network where lighttpd will
    // listen.
    isolate_network();
    port_ = free_local_port();
    if (port_ <= 0 || rundir_.path().empty()) {
        failure_ = "no free port or run directory";
        return false;
    }
    std::string config = std::string(BAS_SOURCE_DIR) + "/deploy/" + facts(mode).config;
    // The deployed file stays untouched: the changed text goes to a copy in the run directory. The
    // setting must match to the blank, and a configuration without it fails the start instead of
    // running with the wrong count.
    if (mode == SoapMode::fastcgi && procs > 0) {
        std::string text = read_file(config);
        const auto at = text.find(PROCS_SETTING);
        if (at == std::string::npos) {
            failure_ = std::string("no ") + PROCS_SETTING + " in " + config;
            return false;
        }
        text.replace(at, std::string(PROCS_SETTING).size(),
                     "\"max-procs\"   => " + std::to_string(procs) + ",");
        config = rundir_.file("lighttpd.conf");
        write_file(config, text);
    }
    // -D keeps lighttpd in the foreground, so the process started here is the server itself and
    // fastcgi_pids can look for its children.
    if (!httpd_.start("/usr/sbin/lighttpd", {"-D", "-f", config},
                      {{"SOAPGATE_PORT", std::to_string(port_)},
                       {"SOAPGATE_BIN", std::string(BAS_BIN_DIR) + "/soapgate"},
                       {"SOAPGATE_RUNDIR", rundir_.path()}})) {
        failure_ = "lighttpd did not start";
        return false;
    }
    // A started process is not yet listening; without this wait the first post could be refused.
    if (!wait_for_port(port_)) {
        failure_ = "lighttpd does not listen: " + httpd_.output() + error_log();
        return false;
    }
    return true;
}

void SoapHttpd::stop() {
    httpd_.stop();
}

std::string SoapHttpd::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/soapgate";
}

std::string SoapHttpd::fastcgi_socket(int k) const {
    return rundir_.file("soapgate.socket-" + std::to_string(k));
}

std::string SoapHttpd::soapgate_log() const {
    return read_file(rundir_.file("breakage.log"));
}

std::string SoapHttpd::error_log() const {
    return read_file(rundir_.file("error.log"));
}

// Scans /proc for soapgate processes whose parent is this lighttpd. Entries that are not numbers
// become 0 in atoi and are passed over.
std::vector<pid_t> SoapHttpd::fastcgi_pids() const {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return pids;
    }
    while (const dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string comm;
        if (pid > 0 && parent_of(pid, comm) == httpd_.pid() && comm == "soapgate") {
            pids.push_back(pid);
        }
    }
    closedir(d);
    return pids;
}

HttpReply SoapHttpd::post(const std::string& body, std::chrono::milliseconds timeout) const {
    TempDir tmp;
    char seconds[32];
    // curl takes seconds: 1500 ms become "1.5". The process limit below is 10 seconds longer, so
    // curl normally gives up first and its own message reaches reply.error.
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(timeout.count()) / 1000);
    const RunResult r =
        run_program("/usr/bin/curl",
                    {"-s", "-S", "--max-time", seconds, "-D", tmp.file("headers"), "--data-binary",
                     "@-", "-H", "Content-Type: application/soap+xml; charset=utf-8", url()},
                    {}, body, timeout + std::chrono::seconds(10));
    HttpReply reply;
    reply.headers = read_file(tmp.file("headers"));
    reply.body = r.out;
    reply.error = r.err;
    // "HTTP/1.1 200 OK"; with 100-continue the final status line is the last one.
    const auto at = reply.headers.rfind("HTTP/");
    // Without a status line the status stays 0. Otherwise atoi reads the number after the first
    // blank, and the blocks of interim answers are cut off so program_output searches only the
    // final headers.
    if (at != std::string::npos) {
        reply.status = std::atoi(reply.headers.c_str() + reply.headers.find(' ', at) + 1);
        reply.headers = reply.headers.substr(at);
    }
    return reply;
}

} // namespace harness
