// Test support: a FastCGI client of a responder on a local socket, written on plain POSIX
// sockets and independent of the FastCGI library the program under test uses. It speaks to the
// program as a web server does (begin, parameters, body, end of body) and collects its output,
// its error output and the application status of the end-of-request record.
//
// A request can stop short: send part of the body and hold the connection open, to show how the
// program treats a client that sends less than it announced. Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

struct FcgiReply {
    bool complete = false; // the end-of-request record arrived
    int app_status = -1;   // its application status
    std::string out, err;  // the program's output and error streams
};

using FcgiParams = std::vector<std::pair<std::string, std::string>>;

class FcgiConnection {
public:
    FcgiConnection() = default;
    ~FcgiConnection();
    FcgiConnection(const FcgiConnection&) = delete;
    FcgiConnection& operator=(const FcgiConnection&) = delete;

    // Connects to the responder's local socket (a path) and sends the request's beginning and
    // its parameters. false on failure.
    bool begin(const std::string& socket_path, const FcgiParams& params);
    // Sends body bytes (in records of at most 65535 bytes); end_body() sends the end of the body.
    bool send_body(std::string_view bytes);
    bool end_body();
    // Reads records until the end of the request, the connection's end or the time-out.
    FcgiReply reply(std::chrono::milliseconds timeout);

private:
    bool send_record(int type, std::string_view content);
    int fd_ = -1;
};

// One whole request: parameters, the body and its end, the reply.
FcgiReply fcgi_request(const std::string& socket_path, const FcgiParams& params,
                       std::string_view body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace harness
