// Buffered reading of one connection: see sock_reader.h.
#include "common/sock_reader.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

void sktReaderInit(SktReader* r, Socket* s) {
    r->skt = s;
    r->head = 0;
    r->tail = 0;
    r->deadline_ms = 0;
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
    if (wait_ms >= 0) {
        pollfd p{r->skt->m_fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            return 0;
        if (ready < 0)
            return -1;
        // Input, or the end of the stream or an error, which the receive reports.
    }
    const int n = sktRecv(r->skt, r->buf + r->tail, room);
    if (n == -2)
        return 0; // the socket's receive time-out expired (or nothing there after all)
    if (n <= 0)
        return -1;
    r->tail += n;
    return n;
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
