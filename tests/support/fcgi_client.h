// Test support: a FastCGI client of a responder on a local socket, written on plain POSIX
// sockets and independent of the FastCGI library the program under test uses. It speaks to the
// program as a web server does (begin, parameters, body, end of body) and collects its output,
// its error output and the application status of the end-of-request record.
//
// A request can stop short: send part of the body, or any bytes at all, and hold the connection
// open, to show how the program treats a client that sends less than it announced. Every wait
// is bounded.
//
// FcgiResponder starts a FastCGI program the way a process manager does: a listening socket of
// its own as standard input, and standard output and error closed (as some managers leave them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

struct FcgiReply {
    bool complete = false;    // the end-of-request record arrived
    int app_status = -1;      // its application status
    int protocol_status = -1; // and its protocol status (0 complete, 3 unknown role)
    std::string out, err;     // the program's output and error streams
};

using FcgiParams = std::vector<std::pair<std::string, std::string>>;

class FcgiConnection {
public:
    FcgiConnection() = default;
    ~FcgiConnection();
    FcgiConnection(const FcgiConnection&) = delete;
    FcgiConnection& operator=(const FcgiConnection&) = delete;

    // Roles of the request's beginning.
    static constexpr int RESPONDER = 1;
    static constexpr int AUTHORIZER = 2;

    // Connects to the responder's local socket (a path) and sends the request's beginning (its
    // role; with keep_connection, the web server's wish that the program keep the connection)
    // and its parameters. false on failure.
    bool begin(const std::string& socket_path, const FcgiParams& params, int role = RESPONDER,
               bool keep_connection = false);
    // Only connects; send_raw sends any bytes (part of a record, say).
    bool connect(const std::string& socket_path);
    bool send_raw(std::string_view bytes);
    // Sends body bytes (in records of at most 65535 bytes); end_body() sends the end of the body.
    bool send_body(std::string_view bytes);
    bool end_body();
    // Reads records until the end of the request, the connection's end or the time-out.
    FcgiReply reply(std::chrono::milliseconds timeout);
    // true once the program has closed the connection (bounded wait); records still arriving
    // are read and dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout);

private:
    bool send_record(int type, std::string_view content);
    int fd_ = -1;
};

class FcgiResponder {
public:
    FcgiResponder() = default;
    ~FcgiResponder(); // stops the program (SIGTERM, then SIGKILL after a bound)
    FcgiResponder(const FcgiResponder&) = delete;
    FcgiResponder& operator=(const FcgiResponder&) = delete;

    // Starts program (with the test's own environment) listening on socket_path. false on
    // failure.
    bool start(const std::string& program, const std::string& socket_path);
    // true while the program runs.
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// One whole request: parameters, the body and its end, the reply.
FcgiReply fcgi_request(const std::string& socket_path, const FcgiParams& params,
                       std::string_view body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace harness
