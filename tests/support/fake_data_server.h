// Test support: a scripted data server on the local socket "/var/tmp/server", for the failures
// a real server does not show (silence, closing, exceptions, odd answers) and for recording the
// exact bytes a client sends. Written on plain POSIX sockets, independent of the code it tests.
//
// The server runs on a thread of the test; stop() (or the destructor) ends it and closes every
// connection. Each request (one MBAP frame) is recorded and answered by the script.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

struct FakeRequest {
    int connection = 0;            // 1 for the first connection accepted
    std::vector<std::uint8_t> raw; // the whole frame as received
    std::uint16_t trans_id = 0;
    std::uint8_t fcn = 0;
    bool by_object = false; // bit 15 of the address field
    std::int32_t index = 0;
    std::uint16_t property = 0;
    std::string value; // the value text of a write
};

struct FakeAction {
    enum class Kind {
        reply,           // send bytes
        close,           // close the connection without an answer
        silent,          // never answer on this connection again
        shut_then_reply, // refuse further input on the connection, then send bytes
        drip,            // send bytes one at a time, one every interval
    };
    Kind kind = Kind::close;
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds interval{0};
};

using FakeScript = std::function<FakeAction(const FakeRequest&)>;

// Answers of the data-server protocol to a request (same transaction id).
FakeAction reply_text(const FakeRequest& r, std::string_view text);  // function code 106
FakeAction reply_written(const FakeRequest& r);                      // function code 107
FakeAction reply_exception(const FakeRequest& r, std::uint8_t code); // fcn | 0x80, code
FakeAction reply_raw(std::vector<std::uint8_t> bytes);
FakeAction close_connection();
FakeAction stay_silent();
// The answer of another action sent one byte every interval.
FakeAction drip(FakeAction answer, std::chrono::milliseconds interval);

// A script for the common case: the object count answers count_text, every other request is
// answered by rest.
FakeScript with_object_count(std::string count_text, FakeScript rest);

class FakeDataServer {
public:
    FakeDataServer() = default;
    ~FakeDataServer() { stop(); }
    FakeDataServer(const FakeDataServer&) = delete;
    FakeDataServer& operator=(const FakeDataServer&) = delete;

    // Binds the socket (waiting, bounded, until the name is free) and starts serving. With
    // close_on_accept every connection is closed as soon as it is accepted. false on failure.
    bool start(FakeScript script, bool close_on_accept = false);
    // For the next start: the listen backlog, and the least time between two accepts (a server
    // slow to accept: connects beyond the backlog are refused with EAGAIN meanwhile).
    void set_listen(int backlog, std::chrono::milliseconds accept_interval) {
        backlog_ = backlog;
        accept_interval_ = accept_interval;
    }
    void stop();

    std::vector<FakeRequest> requests();
    int connections();
    // true once n connections have been accepted (bounded wait): a client's connect completes
    // before the server accepts it.
    bool wait_connections(int n);

private:
    void serve();

    int listen_fd_ = -1;
    bool close_on_accept_ = false;
    int backlog_ = 16;
    std::chrono::milliseconds accept_interval_{0};
    FakeScript script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    int connections_ = 0;
};

// Bytes of a text, for comparing frames.
std::vector<std::uint8_t> bytes_of(std::string_view text);

} // namespace harness
