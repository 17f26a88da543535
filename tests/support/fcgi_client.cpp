/*
 * Plays the web server's side of FastCGI over a Unix stream socket, and starts a responder program
 * to talk to. Framed output goes through send_record, which puts an 8-byte header before the
 * content and passes both to write_all; send_raw skips the framing. Input goes through read_exact,
 * with one deadline for a whole reply. The order on a connection is begin, any number of send_body
 * calls, end_body, then reply, and fcgi_request runs that sequence once.
 */
#include "tests/support/fcgi_client.h"

#include "common/resource.h"
#include "tests/support/process_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace harness {
namespace {

// Record header: version, type, request id (2 bytes), content length (2 bytes), padding
// length, reserved; all numbers most significant byte first.
constexpr std::uint8_t PROTOCOL_VERSION = 1;
constexpr int RECORD_BEGIN_REQUEST = 1;
constexpr int RECORD_END_REQUEST = 3;
constexpr int RECORD_PARAMS = 4;
constexpr int RECORD_STDIN = 5;
constexpr int RECORD_STDOUT = 6;
constexpr int RECORD_STDERR = 7;
// A connection carries one request here, so one fixed id is enough for the records sent.
constexpr std::uint16_t REQUEST_ID = 1;
constexpr std::uint8_t FLAG_KEEP_CONN = 1;
constexpr std::size_t HEADER_SIZE = 8;
// The largest number the header's two length bytes can hold. Longer streams have to be cut into
// several records.
constexpr std::size_t MAX_CONTENT = 65535;

using Clock = std::chrono::steady_clock;

// Lengths below 128 take one byte. Longer ones take four, with the top bit of the first set so
// that a reader can tell the two forms apart: 5 becomes 05, 300 becomes 80 00 01 2C.
void put_length(std::string& s, std::size_t n) {
    if (n < 128) {
        s += static_cast<char>(n);
    } else {
        s += static_cast<char>(0x80 | ((n >> 24) & 0x7F));
        s += static_cast<char>((n >> 16) & 0xFF);
        s += static_cast<char>((n >> 8) & 0xFF);
        s += static_cast<char>(n & 0xFF);
    }
}

// A stream socket may accept only part of the data, so the loop goes on from where the last send
// stopped. With n of zero nothing is sent and the result is true, which send_record needs for
// records without content.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // A program that stops reading and closes must not end the test with SIGPIPE.
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes before the deadline; false on the end of the stream or the time-out.
bool read_exact(int fd, char* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        // The time left is worked out anew in each round, so data that arrives in small pieces
        // cannot stretch the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        // May return fewer bytes than asked for; the loop then waits for the rest.
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

FcgiConnection::~FcgiConnection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Content must not exceed MAX_CONTENT, since only the low 16 bits of its size reach the header:
// 300 bytes are announced as 1 and 44. Empty content sends a bare header, which marks the end of a
// stream.
bool FcgiConnection::send_record(int type, std::string_view content) {
    const std::uint8_t header[HEADER_SIZE] = {PROTOCOL_VERSION,
                                              static_cast<std::uint8_t>(type),
                                              static_cast<std::uint8_t>(REQUEST_ID >> 8),
                                              static_cast<std::uint8_t>(REQUEST_ID & 0xFF),
                                              static_cast<std::uint8_t>(content.size() >> 8),
                                              static_cast<std::uint8_t>(content.size() & 0xFF),
                                              0,
                                              0};
    return write_all(fd_, reinterpret_cast<const char*>(header), sizeof header) &&
           write_all(fd_, content.data(), content.size());
}

bool FcgiConnection::connect(const std::string& socket_path) {
    // Kept in the member before the checks, so that the destructor closes it after a failed
    // connect too.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its ending zero byte, so a path as long as sun_path is already
    // refused.
    if (fd_ < 0 || socket_path.size() >= sizeof a.sun_path) {
        return false;
    }
    std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool FcgiConnection::send_raw(std::string_view bytes) {
    return write_all(fd_, bytes.data(), bytes.size());
}

bool FcgiConnection::begin(const std::string& socket_path, const FcgiParams& params, int role,
                           bool keep_connection) {
    if (!connect(socket_path)) {
        return false;
    }
    // Two bytes of role, one of flags, five reserved. The role's high byte is fixed at zero, so a
    // role must be below 256.
    const char begin_body[8] = {0,
                                static_cast<char>(role),
                                static_cast<char>(keep_connection ? FLAG_KEEP_CONN : 0),
                                0,
                                0,
                                0,
                                0,
                                0};
    std::string pairs;
    // Both lengths come before both texts: the pair A, xy is encoded as 1, 2, A, x, y.
    for (const auto& [name, value] : params) {
        put_length(pairs, name.size());
        put_length(pairs, value.size());
        pairs += name;
        pairs += value;
    }
    if (!send_record(RECORD_BEGIN_REQUEST, std::string_view(begin_body, sizeof begin_body))) {
        return false;
    }
    // A cut may fall inside a pair, because the receiver joins the records into one stream: 70000
    // bytes go out as 65535 and 4465.
    for (std::size_t at = 0; at < pairs.size(); at += MAX_CONTENT) {
        if (!send_record(RECORD_PARAMS, std::string_view(pairs).substr(at, MAX_CONTENT))) {
            return false;
        }
    }
    // The empty record ends the parameters; without it the program would go on waiting for more.
    return send_record(RECORD_PARAMS, {});
}

// Empty bytes send no record at all. An empty record would end the body, which is left to
// end_body().
bool FcgiConnection::send_body(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += MAX_CONTENT) {
        if (!send_record(RECORD_STDIN, bytes.substr(at, MAX_CONTENT))) {
            return false;
        }
    }
    return true;
}

bool FcgiConnection::end_body() {
    return send_record(RECORD_STDIN, {});
}

// The time-out covers the whole reply, not each record. When it passes or the stream ends early,
// the output collected so far is returned with complete still false.
FcgiReply FcgiConnection::reply(std::chrono::milliseconds timeout) {
    FcgiReply r;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint8_t h[HEADER_SIZE];
        if (!read_exact(fd_, reinterpret_cast<char*>(h), sizeof h, deadline)) {
            return r;
        }
        const std::size_t length = (std::size_t{h[4]} << 8) | h[5];
        // Padding is read along with the content and then cut off. Left unread, it would be taken
        // for the start of the next header.
        std::string content(length + h[6], '\0');
        if (!read_exact(fd_, content.data(), content.size(), deadline)) {
            return r;
        }
        content.resize(length);
        if (h[1] == RECORD_STDOUT) {
            r.out += content;
        } else if (h[1] == RECORD_STDERR) {
            r.err += content;
        } else if (h[1] == RECORD_END_REQUEST && length >= 5) {
            // Four status bytes, most significant first, then the protocol status: 0, 0, 1, 0
            // gives 256. The length check above keeps b[4] inside the content.
            const auto* b = reinterpret_cast<const std::uint8_t*>(content.data());
            r.app_status =
                static_cast<int>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                 (std::uint32_t{b[2]} << 8) | b[3]);
            r.protocol_status = b[4];
            r.complete = true;
            return r;
        }
    }
}

bool FcgiConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        char c;
        if (!read_exact(fd_, &c, 1, deadline)) {
            return Clock::now() < deadline;
        }
    }
}

FcgiResponder::~FcgiResponder() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    // running() also reaps the program, so nothing is left to wait for on success. After SIGKILL,
    // which cannot be caught, a blocking wait is enough.
    if (!wait_until([this] { return !running(); }, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// The socket listens before the fork, so a client can connect as soon as this returns true, even
// if the program has not yet accepted anything. bind fails when socket_path already exists.
bool FcgiResponder::start(const std::string& program, const std::string& socket_path) {
    const UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (listener.get() < 0 || socket_path.size() >= sizeof a.sun_path) {
        return false;
    }
    std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener.get(), 16) != 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(listener.get(), STDIN_FILENO); // without close-on-exec
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. start() has no word of that and still returns true; the
        // program then merely shows as ended in running().
        _exit(127);
    }
    return pid_ > 0;
}

bool FcgiResponder::running() {
    if (pid_ <= 0) {
        return false;
    }
    // The program is reaped here, and its number may then be used again by the system. Clearing
    // pid_ keeps the destructor from signalling a stranger.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

FcgiReply fcgi_request(const std::string& socket_path, const FcgiParams& params,
                       std::string_view body, std::chrono::milliseconds timeout) {
    FcgiConnection c;
    // A failed step gives a default reply with complete false, the same mark as for a reply cut
    // short.
    if (!c.begin(socket_path, params) || !c.send_body(body) || !c.end_body()) {
        return {};
    }
    return c.reply(timeout);
}

} // namespace harness
