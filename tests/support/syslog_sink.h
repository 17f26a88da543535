// Test support: catching what the programs started by a test write to the system log.
//
// The C library sends each record as one datagram to the local socket "/dev/log". The sink
// moves the test process, once, into a mount namespace of its own whose /dev holds every entry
// of the real /dev plus a "log" socket that the sink reads; programs started afterwards inherit
// it. Where namespaces are not permitted (not root), `get` returns null and the log checks are
// skipped. Single-threaded use.
#pragma once

#include <string>
#include <vector>

namespace harness {

struct SyslogRecord {
    int priority = -1;   // the facility and level number of "<N>"
    std::string ident;   // the program name before "[pid]: "
    std::string message; // the text after "[pid]: " (or after the first ": ")
};

class SyslogSink {
public:
    // The sink of this process, set up on first use; null where it cannot be set up.
    static SyslogSink* get();

    // Takes every record received so far (and forgets them). Records are sent synchronously,
    // so once a program has ended, all it logged is here.
    std::vector<SyslogRecord> take();

private:
    explicit SyslogSink(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace harness
