// Buffered reading of one connection: see sock_reader.h.
#include "common/sock_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

void sktReaderInit(SktReader* r, Socket* s) {
    r->skt = s;
    r->head = 0;
    r->tail = 0;
    r->deadline_ms = 0;
    r->timeout_ms = -1;
    r->own_timeout_ms = -1;
    r->blocking = -1;
}

void sktReaderDrop(SktReader* r) {
    r->head = 0;
    r->tail = 0;
}

int sktReaderBuffered(const SktReader* r) {
    return r->tail - r->head;
}

long long sktReaderNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sktReaderSetDeadline(SktReader* r, long long deadline_ms) {
    r->deadline_ms = deadline_ms;
}

namespace {

int set_receive_timeout(int fd, int ms) {
    timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Makes a blocking recv on the reader's socket end within wait_ms (wait_ms > 0) or, with
// wait_ms < 0, as the socket's own time-out says. Sets the socket's receive time-out only where
// the one in force does not fit: see the header. 0, or -1 when the socket refuses.
int fit_receive_timeout(SktReader* r, int wait_ms) {
    if (wait_ms < 0 && r->timeout_ms < 0)
        return 0; // the socket's own time-out is in force: nothing to read or put back
    const int fd = r->skt->m_fd;
    if (r->own_timeout_ms < 0) {
        timeval tv{};
        socklen_t len = sizeof tv;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0)
            return -1;
        const long long ms = tv.tv_sec * 1000LL + (tv.tv_usec + 999) / 1000;
        r->own_timeout_ms = ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
    }
    const int in_force = r->timeout_ms >= 0 ? r->timeout_ms : r->own_timeout_ms;
    int want = in_force;
    if (wait_ms < 0)
        want = r->own_timeout_ms;
    else if (in_force == 0 || in_force > wait_ms || in_force < wait_ms / 2)
        want = wait_ms; // 0 would mean no time-out at all: wait_ms is at least 1 here
    if (want == in_force)
        return 0;
    if (set_receive_timeout(fd, want) != 0)
        return -1;
    r->timeout_ms = want == r->own_timeout_ms ? -1 : want;
    return 0;
}

} // namespace

int sktReaderFill(SktReader* r, int wait_ms) {
    if (r->skt == nullptr)
        return -1;
    if (r->head == r->tail) {
        r->head = 0;
        r->tail = 0;
    } else if (r->tail == SKT_READER_SIZE && r->head > 0) {
        std::memmove(r->buf, r->buf + r->head, static_cast<size_t>(r->tail - r->head));
        r->tail -= r->head;
        r->head = 0;
    }
    const int room = SKT_READER_SIZE - r->tail;
    if (room == 0)
        return 0;
    const int fd = r->skt->m_fd;
    if (r->blocking < 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return -1;
        r->blocking = (flags & O_NONBLOCK) == 0 ? 1 : 0;
    }
    int flags = 0;
    if (wait_ms == 0) {
        flags = MSG_DONTWAIT;
    } else if (r->blocking == 0) {
        if (wait_ms > 0) {
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, wait_ms);
            if (ready == 0 || (ready < 0 && errno == EINTR))
                return 0;
            if (ready < 0)
                return -1;
            // Input, or the end of the stream or an error, which the receive reports.
        }
    } else if (fit_receive_timeout(r, wait_ms) != 0) {
        return -1;
    }
    ssize_t n;
    do {
        n = recv(fd, r->buf + r->tail, static_cast<size_t>(room), flags);
        // Without a deadline a signal does not end the wait; with one, the caller measures the
        // time left anew.
    } while (n < 0 && errno == EINTR && wait_ms < 0);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (n == 0)
        return -1; // the peer closed the connection
    r->tail += static_cast<int>(n);
    return static_cast<int>(n);
}

int sktReaderByte(SktReader* r, std::uint8_t* byte) {
    while (r->head == r->tail) {
        int wait_ms = -1;
        if (r->deadline_ms != 0) {
            const long long left = r->deadline_ms - sktReaderNow();
            if (left <= 0)
                return -1;
            wait_ms = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
        }
        const int n = sktReaderFill(r, wait_ms);
        if (n < 0 || (n == 0 && wait_ms < 0))
            return -1;
        // n == 0 with a deadline: interrupted or woken early; the deadline is checked again.
    }
    *byte = r->buf[r->head++];
    return 0;
}

int sktReaderTake(SktReader* r, void* out, int max) {
    const int n = max < sktReaderBuffered(r) ? max : sktReaderBuffered(r);
    if (n <= 0)
        return 0;
    std::memcpy(out, r->buf + r->head, static_cast<size_t>(n));
    r->head += n;
    return n;
}

int sktReaderRx(void* reader, std::uint8_t* buf, int count) {
    auto* r = static_cast<SktReader*>(reader);
    if (count > 0 && sktReaderBuffered(r) >= count) {
        // The usual case: the layer asks for a byte of an arrival already buffered.
        std::memcpy(buf, r->buf + r->head, static_cast<size_t>(count));
        r->head += count;
        return count;
    }
    for (int i = 0; i < count; ++i) {
        if (sktReaderByte(r, &buf[i]) != 0)
            return -1;
    }
    return count;
}

int sktReaderTx(void* reader, const std::uint8_t* buf, int count) {
    auto* r = static_cast<SktReader*>(reader);
    int done = 0;
    while (done < count) {
        const int n = sktSendN(r->skt, buf + done, count - done);
        if (n <= 0)
            return -1; // a failure, or the socket's send time-out expired
        done += n;
    }
    return count;
}
