// ttyferry: joins one TCP client at a time to a serial port, byte for byte.
//
// Serial port 21 of the serial layer (device 1 of the "/dev/ttyAM%d" family) at 57600 baud,
// 8N1, raw; TCP port 5001 on all local addresses. For each accepted client the program forks:
//
//   client --TCP--> parent: sktRecv 1 byte --> serSend --> serial line
//   client <--TCP-- child:  sktSendN 1 byte <-- serRecv <-- serial line
//
// When the client goes, the parent closes the connection, ends the child with SIGTERM, reaps
// it and accepts the next client; clients that connect meanwhile wait in the listen backlog.
// Every byte is moved on its own, with TCP_NODELAY, so that none waits for another.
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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int SERIAL_PORT = 21; // "/dev/ttyAM1"
constexpr int SERIAL_BAUD = 57600;
constexpr int SERIAL_TIMEOUT = 0; // reads wait for each byte without limit
constexpr int TCP_PORT = 5001;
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
    if (client_values[IDLE_LIMIT] > 0)
        sktSetTimeouts(s, client_values[IDLE_LIMIT] * client_settings[IDLE_LIMIT].scale, 0);
}

// Network to serial, until the client closes the connection or it fails (a dead peer found by
// keepalive or the user time-out fails the receive), or the idle limit passes without a byte.
void relay_to_serial() {
    char byte;
    for (;;) {
        const int got = sktRecv(client, &byte, 1);
        if (got == -2) { // the receive time-out: the idle limit
            say(MSG_CLIENT_IDLE);
            return;
        }
        if (got != 1)
            return;
        serSend(com, static_cast<unsigned char>(byte)); // a failed write loses the byte
    }
}

// Serial to network, until the serial read or the send fails.
void relay_to_client() {
    for (;;) {
        int c = serRecv(com);
        if (c == -1)
            return;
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
