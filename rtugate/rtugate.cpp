// rtugate: a Modbus/TCP (or RTU-over-TCP) to Modbus RTU gateway for one serial line.
//
// One thread, one poll loop over the listening socket, the clients' sockets, the serial device
// and a signal descriptor; the loop's time-out is the nearest line deadline. The line carries
// one transaction at a time. Each client has a bounded read-ahead buffer and at most one request
// taken from it at a time, so its answers go back in the order it sent its requests and its
// further requests wait in its socket. Clients whose next request needs the line take turns,
// one request per turn. Requests the gateway answers itself (0x0A, 0x0B) are answered at once,
// without waiting for the line, when they are a client's next request.
//
// The rules (framings, checks, exceptions, isolation, timing) live in gate.h; this file moves
// bytes and keeps time. See docs/rtugate.md.

#include "common/mod_rxtx.h"
#include "common/ser_dev.h"
#include "common/sock_cstyle.h"
#include "rtugate/gate.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int CLIENT_IN_SIZE = 1024;  // read-ahead: a few requests, never more
constexpr int CLIENT_OUT_SIZE = 4096; // answers not yet taken by the client
constexpr int LINE_RX_SIZE = 512;     // an answer (256 bytes at most) and stray bytes after it
constexpr int LISTEN_BACKLOG = 64;
constexpr int64_t CLIENT_QUIET_US =
    20'000; // pause that ends an RTU-over-TCP frame of unknown length
constexpr int REOPEN_FIRST_MS = 100;
constexpr int REOPEN_MAX_MS = 5000;

// Keepalive and TCP_USER_TIMEOUT of each client socket, as ttyferry's defaults: a peer that
// stopped answering is dropped after at most 50 s.
struct TcpSetting {
    int level, option, value;
};
constexpr std::array<TcpSetting, 5> CLIENT_SOCKET_SETTINGS = {{
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, 20},
    {IPPROTO_TCP, TCP_KEEPINTVL, 5},
    {IPPROTO_TCP, TCP_KEEPCNT, 6},
    {IPPROTO_TCP, TCP_USER_TIMEOUT, 50'000},
}};

// Termios framing by parity: 8 data bits; 2 stop bits without parity.
struct ParityRow {
    char parity;
    tcflag_t cflag;
};
constexpr std::array<ParityRow, 3> PARITIES = {{
    {'N', CSTOPB},
    {'E', PARENB},
    {'O', PARENB | PARODD},
}};

struct Client {
    int fd = -1;
    unsigned id = 0;
    uint8_t in[CLIENT_IN_SIZE];
    int in_len = 0;
    int64_t last_in_us = 0;
    uint8_t out[CLIENT_OUT_SIZE];
    int out_len = 0;
    bool pending = false; // rq waits for the line or is on it
    bool on_line = false;
    GateRequest rq;
    int64_t rq_start_us = 0;
};

enum class LineState { idle, waiting, turnaround };

struct Line {
    int fd = -1;
    LineState state = LineState::idle;
    int client = -1; // client whose request is on the line; -1 none or gone
    GateRequest rq;
    int64_t rq_start_us = 0;
    uint8_t tx[GATE_RTU_MAX];
    int tx_len = 0;
    int attempt = 0; // attempts made for rq
    bool retry = false;
    int64_t tx_end_us = 0;    // when the request has left the line
    int64_t deadline_us = 0;  // end of the answer time-out, or of the turnaround
    int64_t last_byte_us = 0; // last byte seen on the line (ours or another's)
    uint8_t rx[LINE_RX_SIZE];
    int rx_len = 0;
    int64_t reopen_us = 0;
    int reopen_ms = REOPEN_FIRST_MS;
};

GateOptions opts;
std::vector<Client> clients;
std::array<GateUnit, 256> units{};
Line line;
int listener = -1;
unsigned next_client_id = 1;
size_t turn = 0; // the client after which the next turn is looked for
int64_t char_us = 0;
int64_t silence_us = 0;
int64_t gap_us = 0;

int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

// -vv: one line of hex with a time stamp.
void trace(const char* what, unsigned id, const uint8_t* bytes, int len) {
    if (opts.verbose < 2)
        return;
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    tm local{};
    localtime_r(&t.tv_sec, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(stderr, "%s.%06ld %s %u:", stamp, t.tv_nsec / 1000, what, id);
    for (int i = 0; i < len; ++i)
        std::fprintf(stderr, " %02X", bytes[i]);
    std::fputc('\n', stderr);
}

// -v: what became of one request.
void report(unsigned id, const GateRequest& rq, int64_t start_us, const char* result, int value) {
    if (opts.verbose < 1)
        return;
    std::fprintf(stderr, "rtugate: client %u tid %u unit %u fcn %u: ", id, rq.tid, rq.unit,
                 rq.pdu[0]);
    std::fprintf(stderr, result, value);
    std::fprintf(stderr, " (%.1f ms)\n", static_cast<double>(now_us() - start_us) / 1000.0);
}

// ---- serial line ---------------------------------------------------------------------------

int open_line() {
    const int fd = open(opts.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    for (const ParityRow& p : PARITIES)
        tio.c_cflag |= p.parity == opts.parity ? p.cflag : 0;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    if (opts.parity != 'N')
        tio.c_iflag |= INPCK;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (speed_t code = 0; serSpeedCode(opts.speed, &code) == 0)
        cfsetspeed(&tio, code);
    // The C library reports EINVAL when the device kept only some of the settings: a
    // pseudo-terminal has no parity. The settings that matter to the line's timing must hold.
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        termios now{};
        if (errno != EINVAL || tcgetattr(fd, &now) != 0 || cfgetospeed(&now) != cfgetospeed(&tio)) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// RS-485 direction control by the kernel: RTS on while sending.
bool set_rs485(int fd) {
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    return ioctl(fd, TIOCSRS485, &rs) == 0;
}

void send_to_client(int index, const uint8_t* frame, int len);

// The gateway's own exception to the client's current request.
void refuse(int index, const GateRequest& rq, int64_t start_us, uint8_t code, const char* why) {
    ++units[rq.unit].exceptions;
    uint8_t frame[GATE_TCP_MAX];
    const int n = gate_exceptionFrame(opts.client_framing, &rq, code, frame);
    if (index >= 0) {
        report(clients[static_cast<size_t>(index)].id, rq, start_us, why, code);
        send_to_client(index, frame, n);
    }
}

// Ends the transaction on the line; the client (if still there) may send its next request.
void release_client() {
    if (line.client >= 0) {
        Client& c = clients[static_cast<size_t>(line.client)];
        c.pending = false;
        c.on_line = false;
    }
    line.client = -1;
    line.retry = false;
    line.attempt = 0;
}

void lose_line(const char* why, int err) {
    std::fprintf(stderr, "rtugate: %s: serial device lost (%s: %s); reopening\n", opts.device, why,
                 std::strerror(err));
    close(line.fd);
    line.fd = -1;
    line.reopen_ms = REOPEN_FIRST_MS;
    line.reopen_us = now_us() + int64_t{line.reopen_ms} * 1000;
    if (line.state == LineState::waiting || line.retry) {
        refuse(line.client, line.rq, line.rq_start_us, GATE_PATH_UNAVAILABLE,
               "0x%02X: serial device gone");
        units[line.rq.unit].probing = 0;
        release_client();
    }
    line.state = LineState::idle;
    line.rx_len = 0;
    // Requests that were waiting for their turn get the same answer.
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.fd < 0 || !c.pending || c.on_line)
            continue;
        c.pending = false;
        units[c.rq.unit].probing = 0;
        if (c.rq.unit != 0)
            refuse(static_cast<int>(i), c.rq, c.rq_start_us, GATE_PATH_UNAVAILABLE,
                   "0x%02X: serial device gone");
    }
}

void try_reopen(int64_t now) {
    if (line.fd >= 0 || now < line.reopen_us)
        return;
    line.fd = open_line();
    if (line.fd >= 0 && opts.rs485 && !set_rs485(line.fd)) {
        close(line.fd);
        line.fd = -1;
    }
    if (line.fd >= 0) {
        std::fprintf(stderr, "rtugate: %s: serial device back\n", opts.device);
        line.last_byte_us = now;
        return;
    }
    line.reopen_ms = line.reopen_ms * 2 > REOPEN_MAX_MS ? REOPEN_MAX_MS : line.reopen_ms * 2;
    line.reopen_us = now + int64_t{line.reopen_ms} * 1000;
}

bool line_error(int err) {
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
}

// Takes what the line has: bytes of the awaited answer, or stray bytes (dropped).
void read_line(int64_t now) {
    for (;;) {
        uint8_t buf[256];
        const ssize_t n = read(line.fd, buf, sizeof buf);
        if (n < 0 && line_error(errno)) {
            lose_line("read", errno);
            return;
        }
        if (n <= 0) // a terminal in raw mode reads 0 bytes when none wait; a hang-up shows in poll
            return;
        line.last_byte_us = now;
        trace("line<", 0, buf, static_cast<int>(n));
        if (line.state != LineState::waiting)
            continue; // stray or late: no request of ours is waiting for it
        const int room = LINE_RX_SIZE - line.rx_len;
        const int take = static_cast<int>(n) < room ? static_cast<int>(n) : room;
        std::memcpy(line.rx + line.rx_len, buf, static_cast<size_t>(take));
        line.rx_len += take;
    }
}

// Drops whatever waits on the line before a request goes out.
void flush_line(int64_t now) {
    tcflush(line.fd, TCIFLUSH);
    uint8_t buf[256];
    ssize_t n;
    while ((n = read(line.fd, buf, sizeof buf)) > 0) {
        line.last_byte_us = now;
        trace("line< flushed", 0, buf, static_cast<int>(n));
    }
}

// ---- clients -------------------------------------------------------------------------------

void close_client(int index) {
    Client& c = clients[static_cast<size_t>(index)];
    if (opts.verbose >= 1)
        std::fprintf(stderr, "rtugate: client %u gone\n", c.id);
    if (c.pending && !c.on_line && units[c.rq.unit].probing && c.rq.unit != 0) {
        // Its request was to probe an isolated unit: the next one may.
        units[c.rq.unit].probing = 0;
    }
    if (line.client == index)
        line.client = -1; // the transaction runs on; its answer goes nowhere
    close(c.fd);
    c.fd = -1;
    c.in_len = c.out_len = 0;
    c.pending = c.on_line = false;
}

void flush_client(int index) {
    Client& c = clients[static_cast<size_t>(index)];
    while (c.out_len > 0) {
        const ssize_t n = send(c.fd, c.out, static_cast<size_t>(c.out_len), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR)
                continue;
            close_client(index);
            return;
        }
        std::memmove(c.out, c.out + n, static_cast<size_t>(c.out_len - n));
        c.out_len -= static_cast<int>(n);
    }
}

void send_to_client(int index, const uint8_t* frame, int len) {
    Client& c = clients[static_cast<size_t>(index)];
    if (c.fd < 0 || c.out_len + len > CLIENT_OUT_SIZE)
        return;
    trace("client>", c.id, frame, len);
    std::memcpy(c.out + c.out_len, frame, static_cast<size_t>(len));
    c.out_len += len;
    flush_client(index);
}

int free_slot() {
    for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].fd < 0)
            return static_cast<int>(i);
    }
    return -1;
}

void accept_clients() {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int slot = free_slot();
        if (slot < 0) {
            // A client that has closed its end but not been read since (it may have been
            // accepted in this same round) still holds its slot: free those first.
            for (size_t i = 0; i < clients.size(); ++i) {
                uint8_t b;
                if (recv(clients[i].fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                    close_client(static_cast<int>(i));
            }
            slot = free_slot();
        }
        if (slot < 0) {
            if (opts.verbose >= 1)
                std::fprintf(stderr, "rtugate: %d clients connected, one more closed\n",
                             opts.max_clients);
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (const TcpSetting& s : CLIENT_SOCKET_SETTINGS)
            setsockopt(fd, s.level, s.option, &s.value, sizeof s.value);
        Client& c = clients[static_cast<size_t>(slot)];
        c.fd = fd;
        c.id = next_client_id++;
        c.in_len = c.out_len = 0;
        c.pending = c.on_line = false;
        if (opts.verbose >= 1)
            std::fprintf(stderr, "rtugate: client %u connected\n", c.id);
    }
}

void read_client(int index, int64_t now) {
    Client& c = clients[static_cast<size_t>(index)];
    while (c.fd >= 0 && c.in_len < CLIENT_IN_SIZE) {
        const ssize_t n =
            recv(c.fd, c.in + c.in_len, static_cast<size_t>(CLIENT_IN_SIZE - c.in_len), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close_client(index);
            return;
        }
        if (n < 0)
            return;
        trace("client<", c.id, c.in + c.in_len, static_cast<int>(n));
        c.in_len += static_cast<int>(n);
        c.last_in_us = now;
    }
}

// Takes the client's next requests while it has none pending: those the gateway answers itself
// are answered here, a broadcast or a request for a unit waits for its turn on the line.
void take_requests(int index, int64_t now) {
    Client& c = clients[static_cast<size_t>(index)];
    while (c.fd >= 0 && !c.pending && c.out_len + GATE_TCP_MAX <= CLIENT_OUT_SIZE) {
        const bool quiet = now - c.last_in_us >= CLIENT_QUIET_US;
        const int got = gate_parseClient(opts.client_framing, c.in, c.in_len, quiet, &c.rq);
        if (got < 0) {
            if (opts.verbose >= 1)
                std::fprintf(stderr, "rtugate: client %u: malformed request, closing\n", c.id);
            close_client(index);
            return;
        }
        if (got == 0)
            return;
        std::memmove(c.in, c.in + c.rq.consumed, static_cast<size_t>(c.in_len - c.rq.consumed));
        c.in_len -= c.rq.consumed;
        c.rq_start_us = now;
        GateUnit& u = units[c.rq.unit];
        ++u.requests;
        if (c.rq.unit == 0 && line.fd < 0)
            continue; // a broadcast is never answered, not even when the line is gone
        const int route = gate_route(&u, c.rq.unit, line.fd >= 0, now / 1000, &opts);
        if (route == GATE_TO_LINE) {
            c.pending = true;
            return;
        }
        refuse(index, c.rq, now, static_cast<uint8_t>(route),
               route == GATE_PATH_UNAVAILABLE ? "0x%02X: no path" : "0x%02X: unit isolated");
    }
}

// ---- the line's transaction ----------------------------------------------------------------

// Sends the request of the next client in turn (or the retry), once the line has been quiet
// for the gap before a request (--gap). Returns the time at which it should be tried again, or 0.
int64_t start_transaction(int64_t now) {
    if (line.fd < 0 || line.state != LineState::idle)
        return 0;
    if (!line.retry) {
        int chosen = -1;
        for (size_t k = 1; k <= clients.size() && chosen < 0; ++k) {
            const size_t i = (turn + k) % clients.size();
            if (clients[i].fd >= 0 && clients[i].pending && !clients[i].on_line)
                chosen = static_cast<int>(i);
        }
        if (chosen < 0)
            return 0;
        const int64_t gap_end = line.last_byte_us + gap_us;
        if (now < gap_end)
            return gap_end;
        turn = static_cast<size_t>(chosen);
        Client& c = clients[turn];
        c.on_line = true;
        line.client = chosen;
        line.rq = c.rq;
        line.rq_start_us = c.rq_start_us;
        line.attempt = 0;
        line.tx_len = gate_lineFrame(&line.rq, line.tx);
    } else {
        const int64_t gap_end = line.last_byte_us + gap_us;
        if (now < gap_end)
            return gap_end;
        line.retry = false;
    }
    flush_line(now);
    if (line.fd < 0)
        return 0;
    trace("line>", line.client >= 0 ? clients[static_cast<size_t>(line.client)].id : 0, line.tx,
          line.tx_len);
    const ssize_t n = write(line.fd, line.tx, static_cast<size_t>(line.tx_len));
    if (n < 0 && line_error(errno)) {
        lose_line("write", errno);
        return 0;
    }
    ++line.attempt;
    line.tx_end_us = now + line.tx_len * char_us;
    line.last_byte_us = line.tx_end_us;
    line.rx_len = 0;
    if (line.rq.unit == 0) {
        report(line.client >= 0 ? clients[static_cast<size_t>(line.client)].id : 0, line.rq,
               line.rq_start_us, "broadcast sent", 0);
        line.state = LineState::turnaround;
        line.deadline_us = line.tx_end_us + int64_t{opts.turnaround_ms} * 1000;
        release_client();
        return line.deadline_us;
    }
    line.state = LineState::waiting;
    line.deadline_us = line.tx_end_us + int64_t{opts.timeout_ms} * 1000;
    return line.deadline_us;
}

// The end of one attempt: an answer to pass on, or a failure to retry or to answer with 0x0B.
void end_attempt(int64_t now, int check) {
    GateUnit& u = units[line.rq.unit];
    const unsigned id = line.client >= 0 ? clients[static_cast<size_t>(line.client)].id : 0;
    line.state = LineState::idle;
    if (check == GATE_ANSWER_OK) {
        const int pdu_len = line.rx_len - 3;
        if (line.rx[1] & 0x80)
            ++u.exceptions;
        gate_settle(&u, true, now / 1000, time(nullptr), &opts);
        report(id, line.rq, line.rq_start_us,
               (line.rx[1] & 0x80) ? "exception 0x%02X from the unit" : "answer of %d bytes",
               (line.rx[1] & 0x80) ? line.rx[2] : pdu_len);
        if (line.client >= 0) {
            uint8_t frame[GATE_TCP_MAX];
            const int n =
                gate_clientFrame(opts.client_framing, &line.rq, line.rx + 1, pdu_len, frame);
            send_to_client(line.client, frame, n);
        }
        release_client();
        return;
    }
    if (line.rx_len == 0)
        ++u.timeouts;
    else
        ++u.bad_frames;
    if (line.attempt <= opts.retries) {
        line.retry = true;
        return;
    }
    if (gate_settle(&u, false, now / 1000, time(nullptr), &opts) != 0)
        std::fprintf(stderr, "rtugate: unit %u isolated for %d s after %d failed requests\n",
                     line.rq.unit, opts.dead_for_s, u.fails_in_row);
    refuse(line.client, line.rq, line.rq_start_us, GATE_TARGET_NO_ANSWER, "0x%02X: no answer");
    release_client();
}

// Moves the transaction on: a complete answer, a silence that ends one, a time-out, the end of
// a turnaround. Returns the next time to look, or 0.
int64_t progress_line(int64_t now) {
    if (line.state == LineState::turnaround) {
        if (now < line.deadline_us)
            return line.deadline_us;
        line.state = LineState::idle;
        return 0;
    }
    if (line.state != LineState::waiting)
        return 0;
    // The answer may sit behind noise or a late answer; until it is found the attempt runs to its
    // deadline, and bytes that never made one count as a bad frame.
    const int64_t quiet_end = line.last_byte_us + silence_us;
    int start = 0, len = 0;
    const int found =
        gate_findAnswer(&line.rq, line.rx, line.rx_len, now >= quiet_end, &start, &len);
    if (found == 1) {
        std::memmove(line.rx, line.rx + start, static_cast<size_t>(len));
        line.rx_len = len;
        end_attempt(now, GATE_ANSWER_OK);
        return 0;
    }
    if (found < 0 || now >= line.deadline_us) {
        end_attempt(now, GATE_ANSWER_BAD_CRC);
        return 0;
    }
    return line.rx_len > 0 && now < quiet_end ? quiet_end : line.deadline_us;
}

// ---- start and loop ------------------------------------------------------------------------

int open_listener() {
    Socket* s = sktNew(AF_INET, SOCK_STREAM);
    if (s == nullptr)
        return -1;
    const int on = 1;
    setsockopt(s->m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int bound = opts.address[0] != '\0' ? sktBind_IFE_PORT(s, opts.address, opts.port)
                                              : sktBind_PORT(s, opts.port);
    if (bound != 0 || listen(s->m_fd, LISTEN_BACKLOG) != 0) {
        // The socket layer has said why.
        std::fprintf(stderr, "rtugate: cannot listen on %s port %d\n",
                     opts.address[0] != '\0' ? opts.address : "all addresses", opts.port);
        sktClose(s);
        return -1;
    }
    const int fd = dup(s->m_fd);
    sktClose(s);
    if (fd >= 0)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void write_stats() {
    char text[256];
    for (size_t u = 0; u < units.size(); ++u) {
        if (units[u].requests == 0)
            continue;
        gate_unitLine(static_cast<int>(u), &units[u], text, sizeof text);
        std::fprintf(stderr, "rtugate: %s\n", text);
    }
}

int64_t earlier(int64_t a, int64_t b) {
    return a == 0 ? b : (b == 0 ? a : (a < b ? a : b));
}

int run(int sigfd) {
    std::vector<pollfd> fds;
    for (;;) {
        int64_t now = now_us();
        try_reopen(now);
        for (size_t i = 0; i < clients.size(); ++i)
            take_requests(static_cast<int>(i), now);
        int64_t wake = progress_line(now);
        wake = earlier(wake, start_transaction(now));
        if (line.fd < 0)
            wake = earlier(wake, line.reopen_us);
        for (const Client& c : clients) {
            if (c.fd >= 0 && !c.pending && c.in_len > 0 && opts.client_framing == GATE_CLIENT_RTU)
                wake = earlier(wake, c.last_in_us + CLIENT_QUIET_US);
        }

        fds.clear();
        fds.push_back({sigfd, POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({line.fd, POLLIN, 0});
        for (const Client& c : clients) {
            short ev = 0;
            if (c.fd >= 0 && c.in_len < CLIENT_IN_SIZE)
                ev |= POLLIN;
            if (c.fd >= 0 && c.out_len > 0)
                ev |= POLLOUT;
            fds.push_back({ev != 0 ? c.fd : -1, ev, 0});
        }
        int wait_ms = -1;
        if (wake != 0) {
            const int64_t left = wake - now_us();
            wait_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        }
        if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
            std::perror("rtugate: poll");
            return 1;
        }
        now = now_us();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGUSR1)
                    write_stats();
                else
                    return 0;
            }
        }
        if (line.fd >= 0 && fds[2].revents != 0) {
            if (fds[2].revents & POLLIN)
                read_line(now);
            if (line.fd >= 0 && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)))
                lose_line("poll", EIO);
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            const short rev = fds[3 + i].revents;
            if (clients[i].fd < 0 || rev == 0)
                continue;
            if (rev & POLLOUT)
                flush_client(static_cast<int>(i));
            if (clients[i].fd >= 0 && (rev & (POLLIN | POLLHUP | POLLERR)))
                read_client(static_cast<int>(i), now);
            // A hang-up with a full read-ahead would be reported again at once: end it here.
            if (clients[i].fd >= 0 && (rev & (POLLHUP | POLLERR)) &&
                clients[i].in_len == CLIENT_IN_SIZE)
                close_client(static_cast<int>(i));
        }
        // After the clients' input: a client that has just gone frees its slot for a new one.
        if (fds[1].revents & POLLIN)
            accept_clients();
    }
}

} // namespace

int main(int argc, char* argv[]) {
    const int parsed = gate_parseOptions(argc, argv, &opts);
    if (parsed == GATE_DONE)
        return 0;
    if (parsed != GATE_RUN)
        return 2;
    char_us = gate_charUs(opts.speed);
    silence_us = gate_silenceUs(opts.speed);
    gap_us = gate_gapUs(&opts);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sigfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);

    line.fd = open_line();
    if (line.fd < 0) {
        std::fprintf(stderr, "rtugate: %s: cannot open: %s\n", opts.device, std::strerror(errno));
        return 1;
    }
    if (opts.rs485 && !set_rs485(line.fd)) {
        std::fprintf(stderr, "rtugate: %s: RS-485 direction control refused: %s\n", opts.device,
                     std::strerror(errno));
        return 1;
    }
    listener = open_listener();
    if (listener < 0 || sigfd < 0)
        return 1;
    clients.resize(static_cast<size_t>(opts.max_clients));
    line.last_byte_us = now_us();
    if (opts.verbose >= 1)
        std::fprintf(stderr, "rtugate: %s at %d baud, listening on port %d\n", opts.device,
                     opts.speed, opts.port);
    return run(sigfd);
}
