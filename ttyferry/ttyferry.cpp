// ttyferry: joins one TCP client at a time to a serial port, byte for byte.
//
// Serial port 21 of the serial layer (device 1 of the "/dev/ttyAM%d" family) at 57600 baud,
// 8N1, raw; TCP port 5001 on all local addresses. For each accepted client the program forks:
//
//   client --TCP--> parent: sktRecv --> pending --> write, as far as the port takes --> line
//   client <--TCP-- child:  sktSendN 1 byte <-- serRecv <-- serial line
//
// When the client goes, the parent closes the connection, ends the child with SIGTERM, reaps
// it and accepts the next client; clients that connect meanwhile wait in the listen backlog.
// Every byte goes on as soon as it is there, with TCP_NODELAY, so that none waits for another.
//
// The serial descriptor is non-blocking: a port that takes bytes slower than the client sends
// them (57600 baud), or a device that does not read at all, never holds the parent in write().
// The parent keeps at most PENDING_SIZE bytes of the client's stream ahead of the port and
// watches the client all the while; when the client goes, the bytes the port has not taken are
// dropped (the device must not act on commands of a client that has gone) and the next client
// is accepted at once. The child waits for serial input in poll().
//
// A client that vanishes without closing (its link goes down, its host loses power) must not
// hold the only client slot for ever: each client socket gets TCP keepalive with short probes
// and TCP_USER_TIMEOUT, so that a dead peer ends the parent's receive within about a minute.
// An idle limit (off by default) also drops a client that sends nothing for that long.
//
// Arguments are ignored. Environment: TTYFERRY_TCP_PORT replaces the TCP port 5001 (tests,
// boards where the port is taken); the TTYFERRY_KEEPALIVE_* settings, TTYFERRY_USER_TIMEOUT
// and TTYFERRY_IDLE_LIMIT tune the dead-peer and idle drops (table `client_settings`); the
// serial layer has its own device override. See docs/ttyferry.md.

#include "common/ser_dev.h"
#include "common/sock_cstyle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int SERIAL_PORT = 21; // "/dev/ttyAM1"
constexpr int SERIAL_BAUD = 57600;
constexpr int SERIAL_TIMEOUT = 0; // VMIN 1, VTIME 0: a read returns each byte as it comes
constexpr int TCP_PORT = 5001;
// Bytes of the client's stream read ahead of the serial port. A client's end (its FIN) comes
// after all its data: the relay sees that the client has gone only once it has read what was
// sent before. Reading far ahead lets it see the end of a client that sent a burst and left at
// once instead of after the port has sent the burst (2 MiB take 6 minutes at 57600 baud); 4 MiB
// is the largest send buffer a Linux sender's kernel gives a connection by default, so a burst
// the sender's kernel still held when it closed fits. A live client that sends more waits (TCP
// flow control) until the port has taken bytes.
constexpr size_t PENDING_SIZE = 4u << 20;
constexpr char TCP_PORT_ENV[] = "TTYFERRY_TCP_PORT";

constexpr char MSG_START[] = "\r\nStarting ttyferry: Revision 1.11 2-Jul-2008\r";
constexpr char MSG_ACCEPTED[] = "New client accepted\r";
constexpr char MSG_ACCEPT_FAILED[] = "Error accepting client\r";
constexpr char MSG_FORK_FAILED[] = "Error from fork()\r";
constexpr char MSG_CLIENT_EXIT[] = "Client exiting\r";
constexpr char MSG_CHILD_EXIT[] = "Child exiting\r";
constexpr char MSG_CLIENT_IDLE[] = "Client idle too long\r";

// Settings of each client socket, from the environment, each a whole number in [min, max]. The
// defaults drop a peer that stopped answering after at most 50 s: keepalive probes start after
// 20 s without traffic and go every 5 s, 6 unanswered ones end the connection; data sent to a
// peer that does not acknowledge it ends it after 50 s (TCP_USER_TIMEOUT, which also bounds the
// keepalive drop). The idle limit is off (0).
struct ClientSetting {
    const char* env;
    int fallback;
    int min;
    int max;
    int option; // TCP-level option, or 0 for the idle limit (a receive time-out)
    int scale;  // the option's unit per unit of the setting (TCP_USER_TIMEOUT takes ms)
};
enum ClientSettingIndex { KEEPIDLE, KEEPINTVL, KEEPCNT, USER_TIMEOUT, IDLE_LIMIT };
constexpr std::array<ClientSetting, 5> client_settings = {{
    {"TTYFERRY_KEEPALIVE_IDLE", 20, 1, 32767, TCP_KEEPIDLE, 1},        // s of silence, first probe
    {"TTYFERRY_KEEPALIVE_INTERVAL", 5, 1, 32767, TCP_KEEPINTVL, 1},    // s between probes
    {"TTYFERRY_KEEPALIVE_COUNT", 6, 1, 127, TCP_KEEPCNT, 1},           // unanswered probes
    {"TTYFERRY_USER_TIMEOUT", 50, 1, 2000000, TCP_USER_TIMEOUT, 1000}, // s unacknowledged
    {"TTYFERRY_IDLE_LIMIT", 0, 0, 2000000, 0, 1000}, // s without a byte from the client; 0 off
}};
static_assert(client_settings[IDLE_LIMIT].option == 0 &&
              client_settings[USER_TIMEOUT].scale == 1000);
std::array<int, client_settings.size()> client_values{};

SerDev* com = nullptr;
Socket* server = nullptr;
Socket* client = nullptr;
pid_t new_pid = 0;

// Writes one progress line and pushes it out at once: a log file or pipe gets every line
// exactly once, even when the program is ended by a signal, and a child never inherits an
// unwritten line to print a second time.
void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A whole-number setting from the environment: `fallback` when unset or empty, -1 when it is
// not decimal digits only or lies outside [min, max].
int env_number(const char* name, int fallback, int min, int max) {
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0')
        return fallback;
    std::string_view text = env;
    if (text.size() > 9)
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value >= min && value <= max ? value : -1;
}

// The TCP port: 5001 unless TTYFERRY_TCP_PORT names another one (1 to 65535); -1 for a setting
// that is not a port.
int listen_port() {
    return env_number(TCP_PORT_ENV, TCP_PORT, 1, 65535);
}

// Reads the client settings; false (after saying which) when one is not a number in its range.
bool read_client_settings() {
    for (size_t i = 0; i < client_settings.size(); ++i) {
        const ClientSetting& s = client_settings[i];
        client_values[i] = env_number(s.env, s.fallback, s.min, s.max);
        if (client_values[i] < 0) {
            std::fprintf(stderr, "%s: not a number from %d to %d\n", s.env, s.min, s.max);
            return false;
        }
    }
    return true;
}

// Keepalive, its probes, the user time-out and the idle limit on one client socket. A setting
// the system refuses is reported and the client served all the same.
void set_client_options(Socket* s) {
    const int on = 1;
    if (setsockopt(s->m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        perror("setsockopt( SO_KEEPALIVE )");
    for (size_t i = 0; i < client_settings.size(); ++i) {
        const ClientSetting& c = client_settings[i];
        if (c.option == 0)
            continue;
        const int value = client_values[i] * c.scale;
        if (setsockopt(s->m_fd, IPPROTO_TCP, c.option, &value, sizeof value) != 0)
            perror(c.env);
    }
}

// The client's bytes that the serial port has not taken yet, oldest first, in a ring of
// PENDING_SIZE bytes: `count` bytes from `start`. The ring is mapped for one client's turn and
// unmapped after it, so the memory a flood took goes back to the system.
struct Pending {
    char* bytes = nullptr;
    size_t start = 0;
    size_t count = 0;

    Pending() {
        void* map =
            mmap(nullptr, PENDING_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        bytes = map != MAP_FAILED ? static_cast<char*>(map) : nullptr;
    }
    ~Pending() {
        if (bytes != nullptr)
            munmap(bytes, PENDING_SIZE);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    bool empty() const { return count == 0; }
    bool full() const { return count == PENDING_SIZE; }

    // One receive from the client into the free space; false when the client has gone (it
    // closed the connection, or the connection failed). Called only when the client's socket
    // has input or an end to report, so the receive does not wait.
    bool receive() {
        const size_t end = (start + count) % PENDING_SIZE;
        const size_t room = std::min(PENDING_SIZE - count, PENDING_SIZE - end);
        const int got = sktRecv(client, bytes + end, static_cast<int>(room));
        if (got > 0)
            count += static_cast<size_t>(got);
        return got > 0 || got == -2;
    }

    // One write of the oldest pending bytes, as many as the port takes without waiting.
    // Returns the count taken; a failed write loses the bytes (as a failed serial write always
    // has).
    size_t send() {
        const ssize_t put = write(com->fd, bytes + start, std::min(count, PENDING_SIZE - start));
        if (put > 0) {
            start = (start + static_cast<size_t>(put)) % PENDING_SIZE;
            count -= static_cast<size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            count = 0;
        }
        if (count == 0)
            start = 0; // the next bytes lie in one piece
        return put > 0 ? static_cast<size_t>(put) : 0;
    }
};

// Whether the client's socket reports input or an end now, without waiting.
bool client_ready() {
    pollfd p{client->m_fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0;
}

// After the client has gone: what it sent while it was there and the port takes at once still
// goes on; nothing is waited for, and the rest is dropped with the connection. `readable` says
// whether the client's socket may still hold bytes (not after a receive has found its end).
void send_what_the_port_takes(Pending& pending, bool readable) {
    for (;;) {
        if (readable && !pending.full() && client_ready())
            readable = pending.receive();
        if (pending.empty() || pending.send() == 0)
            return;
    }
}

// Network to serial, until the client closes the connection or it fails (a dead peer found by
// keepalive or the user time-out fails the receive), or the idle limit passes without a byte
// from the client.
void relay_to_serial() {
    using Clock = std::chrono::steady_clock;
    const auto idle_limit = std::chrono::milliseconds(
        static_cast<long long>(client_values[IDLE_LIMIT]) * client_settings[IDLE_LIMIT].scale);
    auto last_received = Clock::now();
    Pending pending;
    if (pending.bytes == nullptr) {
        perror("mmap()");
        return;
    }
    for (;;) {
        // The client is always watched for its end; its input only while there is room.
        std::array<pollfd, 2> fds{{
            {client->m_fd, static_cast<short>(POLLRDHUP | (pending.full() ? 0 : POLLIN)), 0},
            {pending.empty() ? -1 : com->fd, POLLOUT, 0},
        }};
        int wait_ms = -1;
        if (idle_limit.count() > 0) {
            const auto left = idle_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - last_received);
            wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        if (ready == 0) {
            say(MSG_CLIENT_IDLE);
            return;
        }
        const short seen = fds[0].revents;
        bool readable = true;
        if ((seen & POLLIN) != 0) {
            const size_t before = pending.count;
            readable = pending.receive();
            if (pending.count != before)
                last_received = Clock::now();
        }
        if (!readable || (seen & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            send_what_the_port_takes(pending, readable);
            return;
        }
        // Straight on to the port, without waiting for the next poll: the latency path.
        if (!pending.empty())
            pending.send();
    }
}

// Serial to network, until the serial read or the send fails. The serial descriptor does not
// block: an empty port is waited for in poll().
void relay_to_client() {
    for (;;) {
        errno = 0;
        int c = serRecv(com);
        if (c == -1) {
            if (errno == EINTR)
                continue;
            pollfd p{com->fd, POLLIN, 0};
            if (errno == EAGAIN && (poll(&p, 1, -1) > 0 || errno == EINTR))
                continue;
            return;
        }
        char byte = static_cast<char>(c);
        if (sktSendN(client, &byte, 1) == -1)
            return;
    }
}

} // namespace

int main() {
    say(MSG_START);

    int port = listen_port();
    if (port < 0) {
        std::fprintf(stderr, "%s: not a TCP port\n", TCP_PORT_ENV);
        return 1;
    }
    if (!read_client_settings())
        return 1;
    // Without the serial port or the listening socket there is nothing to serve; the layers
    // have already said why on standard error.
    com = serOpen(SERIAL_PORT, SERIAL_BAUD, SERIAL_TIMEOUT);
    if (com == nullptr)
        return 1;
    const int flags = fcntl(com->fd, F_GETFL);
    if (flags < 0 || fcntl(com->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        perror("fcntl( O_NONBLOCK )");
        serClose(com);
        return 1;
    }
    server = CreateAfInetServer(SOCK_STREAM, port);
    if (server == nullptr) {
        serClose(com);
        return 1;
    }

    for (;;) {
        client = sktAccept(server);
        if (client == nullptr) {
            say(MSG_ACCEPT_FAILED);
            return 1;
        }
        say(MSG_ACCEPTED);
        sktSetTcpNodelay(client, 1);
        set_client_options(client);

        const pid_t parent = getpid();
        new_pid = fork();
        if (new_pid == -1) {
            say(MSG_FORK_FAILED);
            return 1;
        }
        if (new_pid == 0) {
            // The child ends with its parent: a server ended by a signal must not leave a
            // relay behind that holds the client's connection open and takes bytes off the
            // serial port from the next server.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(0);
            relay_to_client();
            say(MSG_CHILD_EXIT);
            _exit(0);
        }

        relay_to_serial();
        sktClose(client);
        client = nullptr;
        kill(new_pid, SIGTERM);
        waitpid(new_pid, nullptr, 0);
        say(MSG_CLIENT_EXIT);
    }
}
