/*
 * Runs a single-threaded poll loop that cuts each client's byte stream into frames, decodes and
 * records them, asks the script for an action and carries it out. start() prepares the listener
 * and the settings before it launches the thread, and stop() joins that thread before closing the
 * listener. The record of requests and the connection count are shared with the test's thread and
 * guarded by the mutex, while the connections themselves belong to serve() alone. The reply
 * helpers build complete frames, so the loop sends their bytes unchanged.
 */
#include "tests/support/fake_data_server.h"

#include "common/data_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/process_harness.h"

namespace harness {
namespace {

// State of one client, owned by serve(). `pending` keeps the start of a frame whose remainder has
// not arrived yet.
struct Connection {
    int fd;
    int number;
    bool silent = false;
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> dripping; // bytes still to send one at a time
    std::chrono::milliseconds interval{0};
    std::chrono::steady_clock::time_point next_drip{};
};

// For the PDU {0x6B, 1} the length field is 3 (unit and two bytes) and the whole frame has 9
// bytes.
std::vector<std::uint8_t> frame(std::uint16_t trans_id, std::vector<std::uint8_t> pdu) {
    // MBAP: transaction id, protocol id 0, length of what follows (unit and PDU), unit 255.
    const std::size_t len = pdu.size() + 1;
    std::vector<std::uint8_t> f{
        static_cast<std::uint8_t>(trans_id >> 8), static_cast<std::uint8_t>(trans_id), 0,   0,
        static_cast<std::uint8_t>(len >> 8),      static_cast<std::uint8_t>(len),      0xFF};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

// Needs at least the 6 header bytes, which serve() ensures. Beyond them a field is decoded only if
// the frame reaches it, so a short frame keeps the defaults of FakeRequest instead of being
// rejected.
FakeRequest parse(int connection, const std::vector<std::uint8_t>& raw) {
    FakeRequest r;
    r.connection = connection;
    r.raw = raw;
    r.trans_id = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
    if (raw.size() > 7) {
        r.fcn = raw[7];
    }
    if (raw.size() > 8) {
        r.by_object = (raw[8] & 0x80) != 0;
    }
    if (raw.size() >= 14) {
        // The bytes are widened to unsigned before shifting, so a top byte of 0x80 or more does
        // not overflow an int; FF FF FF FF becomes index -1.
        r.index = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw[10]) << 24 |
                                            static_cast<std::uint32_t>(raw[11]) << 16 |
                                            static_cast<std::uint32_t>(raw[12]) << 8 | raw[13]);
    }
    if (raw.size() >= 16) {
        r.property = static_cast<std::uint16_t>(raw[14] << 8 | raw[15]);
    }
    for (std::size_t i = 16; i < raw.size() && raw[i] != 0; ++i) {
        r.value += static_cast<char>(raw[i]);
    }
    return r;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test program; the rest of the answer is
// then dropped.
void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

// The text is closed by a zero byte: "23.5" gives a PDU of 7 bytes and a frame of 14.
FakeAction reply_text(const FakeRequest& r, std::string_view text) {
    std::vector<std::uint8_t> pdu{0x6A, 1};
    pdu.insert(pdu.end(), text.begin(), text.end());
    pdu.push_back(0);
    return {FakeAction::Kind::reply, frame(r.trans_id, pdu)};
}

FakeAction reply_written(const FakeRequest& r) {
    return {FakeAction::Kind::reply, frame(r.trans_id, {0x6B, 1})};
}

FakeAction reply_exception(const FakeRequest& r, std::uint8_t code) {
    return {FakeAction::Kind::reply,
            frame(r.trans_id, {static_cast<std::uint8_t>(r.fcn | 0x80), code})};
}

FakeAction reply_raw(std::vector<std::uint8_t> bytes) {
    return {FakeAction::Kind::reply, std::move(bytes)};
}

FakeAction close_connection() {
    return {FakeAction::Kind::close, {}};
}

FakeAction stay_silent() {
    return {FakeAction::Kind::silent, {}};
}

FakeAction drip(FakeAction answer, std::chrono::milliseconds interval) {
    answer.kind = FakeAction::Kind::drip;
    answer.interval = interval;
    return answer;
}

// Only a read by object of index 0 and PROP_OBJ_QTY is answered here; the same read by channel
// goes to `rest`. The lambda owns both arguments, so the script may outlive the caller's.
FakeScript with_object_count(std::string count_text, FakeScript rest) {
    return [count_text = std::move(count_text), rest = std::move(rest)](const FakeRequest& r) {
        if (r.fcn == MOD_FCN_READ_PROPERTY && r.by_object && r.index == 0 &&
            r.property == PROP_OBJ_QTY) {
            return reply_text(r, count_text);
        }
        return rest(r);
    };
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

bool FakeDataServer::start(FakeScript script, bool close_on_accept) {
    // Ending an earlier run first means no server thread is alive while the script and the records
    // are reset, so no lock is taken here.
    stop();
    script_ = std::move(script);
    close_on_accept_ = close_on_accept;
    requests_.clear();
    connections_ = 0;
    if (!wait_data_server_free()) {
        return false;
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which on Linux selects the abstract namespace: no file is created,
    // and the name vanishes with its socket. The full structure size is passed to bind, so the
    // trailing zeros are part of the name.
    std::strncpy(a.sun_path + 1, DATA_SERVER_NAME, sizeof a.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only a name still in use is worth waiting for, with a new try every 50 ms for up to 30
    // seconds; another error fails at once.
    while (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
            close(listen_fd_);
            listen_fd_ = -1;
            return false;
        }
        usleep(50000);
    }
    if (listen(listen_fd_, backlog_) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // stop() leaves the flag set, so it must be cleared before the thread first tests it.
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Can be called repeatedly. Nothing wakes the loop, but its poll waits at most 20 ms before the
// flag is tested again. The recorded requests stay readable until the next start().
void FakeDataServer::stop() {
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
}

std::vector<FakeRequest> FakeDataServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeDataServer::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// The count does not fall when a client leaves, so n covers all connections accepted since
// start().
bool FakeDataServer::wait_connections(int n) {
    return wait_until([&] { return connections() >= n; }, std::chrono::seconds(10));
}

void FakeDataServer::serve() {
    std::vector<Connection> conns;
    auto next_accept = std::chrono::steady_clock::now();
    while (!stop_) {
        // Until the next accept is due the listener is not watched: its connections wait.
        const bool accepting = std::chrono::steady_clock::now() >= next_accept;
        // Entry 0 is the listener and conns[i] belongs to fds[i + 1]. This pairing must hold until
        // the input has been handled, so closing and accepting come after it.
        std::vector<pollfd> fds{{listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0}};
        for (const auto& c : conns) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 20) < 0) {
            continue; // on a time-out the revents are all 0: only the dripping goes on
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& c : conns) {
            // At most one byte per connection goes out in each round, so an interval below the 20
            // ms poll time is not kept exactly when the sockets are quiet.
            if (!c.dripping.empty() && now >= c.next_drip) {
                send_all(c.fd, {c.dripping.front()});
                c.dripping.erase(c.dripping.begin());
                c.next_drip = now + c.interval;
            }
        }
        std::vector<int> gone;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (fds[i + 1].revents == 0) {
                continue;
            }
            Connection& c = conns[i];
            std::uint8_t buf[4096];
            const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                gone.push_back(c.fd);
                continue;
            }
            // Input of a silent connection is still read and thrown away, so that the client's
            // closing is noticed.
            if (c.silent) {
                continue;
            }
            c.pending.insert(c.pending.end(), buf, buf + n);
            // Every complete MBAP frame: 6 bytes, then as many as the length field says.
            while (c.pending.size() >= 6) {
                // Length bytes 0 and 3 give a total of 9; with fewer bytes at hand, the frame
                // waits for a later recv.
                const std::size_t total = 6 + (c.pending[4] << 8 | c.pending[5]);
                if (c.pending.size() < total) {
                    break;
                }
                std::vector<std::uint8_t> raw(c.pending.begin(), c.pending.begin() + total);
                c.pending.erase(c.pending.begin(), c.pending.begin() + total);
                const FakeRequest request = parse(c.number, raw);
                {
                    // Recording comes before the script, so a client holding its answer can rely
                    // on the request being listed. The lock is released first, which lets a script
                    // call requests() without deadlock.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                const FakeAction action = script_(request);
                if (action.kind == FakeAction::Kind::close) {
                    gone.push_back(c.fd);
                    break;
                }
                // Frames already received behind this one are neither recorded nor answered.
                if (action.kind == FakeAction::Kind::silent) {
                    c.silent = true;
                    break;
                }
                if (action.kind == FakeAction::Kind::drip) {
                    c.dripping.insert(c.dripping.end(), action.bytes.begin(), action.bytes.end());
                    c.interval = action.interval;
                    c.next_drip = std::chrono::steady_clock::now() + c.interval;
                    continue;
                }
                // Input is shut before the answer is sent, so a client that has read the answer
                // finds its next write failing.
                if (action.kind == FakeAction::Kind::shut_then_reply) {
                    shutdown(c.fd, SHUT_RD);
                }
                send_all(c.fd, action.bytes);
            }
        }
        // Accepting follows this step, so a descriptor number reused by the kernel cannot be
        // mistaken for one listed here.
        for (int fd : gone) {
            close(fd);
            std::erase_if(conns, [fd](const Connection& c) { return c.fd == fd; });
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            next_accept = std::chrono::steady_clock::now() + accept_interval_;
            if (fd >= 0) {
                int number;
                {
                    // Counted before the close_on_accept_ test, so wait_connections() also sees
                    // connections that are closed at once.
                    std::lock_guard<std::mutex> lock(mutex_);
                    number = ++connections_;
                }
                if (close_on_accept_) {
                    close(fd);
                } else {
                    Connection c{};
                    c.fd = fd;
                    c.number = number;
                    conns.push_back(std::move(c));
                }
            }
        }
    }
    for (const auto& c : conns) {
        close(c.fd);
    }
}

} // namespace harness
