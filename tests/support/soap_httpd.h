// Test support: lighttpd in front of soapgate with one of the deployed configurations
// (deploy/lighttpd-soapgate.conf runs it as a CGI program, deploy/lighttpd-soapgate-fastcgi.conf
// as FastCGI processes), on a free loopback port, with requests posted by curl. The data server
// is the caller's (the stand-in or a scripted one).
//
// The caller isolates the network first (harness::isolate_network, or a data server started by
// the harness does it): lighttpd listens on a loopback port of the test's own namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process_harness.h"

namespace harness {

enum class SoapMode { cgi, fastcgi };

const char* soap_mode_name(SoapMode mode);

struct HttpReply {
    int status = 0;      // HTTP status code, 0 when no answer arrived
    std::string headers; // the header block as received
    std::string body;
    std::string error; // curl's complaint, if any
    // The answer as soapgate printed it: its header lines ("Content-Type", "X-Gateway-Result")
    // as the web server sent them, the empty line and the body for a 200 answer (the web server
    // turns the program's header into its own), nothing for a 500 (the program printed
    // nothing).
    std::string program_output() const;
};

class SoapHttpd {
public:
    SoapHttpd() = default;
    ~SoapHttpd() { stop(); }
    SoapHttpd(const SoapHttpd&) = delete;
    SoapHttpd& operator=(const SoapHttpd&) = delete;

    // Starts lighttpd with the mode's deployed configuration; for FastCGI with `procs` soapgate
    // processes in place of the configured count (0 keeps it). false with the reason in
    // failure() when it does not come up.
    bool start(SoapMode mode, int procs = 0);
    void stop();
    const std::string& failure() const { return failure_; }

    // Posts body to /soapgate (curl, bounded by timeout).
    HttpReply post(const std::string& body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    int port() const { return port_; }
    std::string url() const;
    // The local socket of FastCGI process k (as lighttpd names it).
    std::string fastcgi_socket(int k = 0) const;
    // A file of the run directory (logs, buffers, FastCGI sockets; not served).
    std::string run_file(const std::string& name) const { return rundir_.file(name); }
    // What soapgate wrote on standard error under this lighttpd (its breakage log) so far.
    std::string soapgate_log() const;
    std::string error_log() const;
    // Process ids of lighttpd's soapgate processes (FastCGI), in the order of their sockets.
    std::vector<pid_t> fastcgi_pids() const;

private:
    Background httpd_;
    TempDir rundir_;
    std::string failure_;
    SoapMode mode_ = SoapMode::cgi;
    int port_ = 0;
    int procs_ = 0;
};

} // namespace harness
