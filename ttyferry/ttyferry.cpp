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
// Arguments are ignored. Environment: TTYFERRY_TCP_PORT replaces the TCP port 5001 (tests,
// boards where the port is taken); the serial layer has its own device override. See
// docs/ttyferry.md.

#include "common/ser_dev.h"
#include "common/sock_cstyle.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int serial_port = 21; // "/dev/ttyAM1"
constexpr int serial_baud = 57600;
constexpr int serial_timeout = 0; // reads wait for each byte without limit
constexpr int tcp_port = 5001;
constexpr char tcp_port_env[] = "TTYFERRY_TCP_PORT";

constexpr char msg_start[] = "\r\nStarting ttyferry: Revision 1.11 2-Jul-2008\r";
constexpr char msg_accepted[] = "New client accepted\r";
constexpr char msg_accept_failed[] = "Error accepting client\r";
constexpr char msg_fork_failed[] = "Error from fork()\r";
constexpr char msg_client_exit[] = "Client exiting\r";
constexpr char msg_child_exit[] = "Child exiting\r";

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

// The TCP port: 5001 unless TTYFERRY_TCP_PORT names another one (1 to 65535, decimal digits
// only); -1 for a setting that is not a port.
int listen_port() {
    const char* env = std::getenv(tcp_port_env);
    if (env == nullptr || *env == '\0')
        return tcp_port;
    std::string_view text = env;
    if (text.size() > 5)
        return -1;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

// Network to serial, until the client closes the connection or it fails.
void relay_to_serial() {
    char byte;
    while (sktRecv(client, &byte, 1) != -1)
        serSend(com, static_cast<unsigned char>(byte)); // a failed write loses the byte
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
    say(msg_start);

    int port = listen_port();
    if (port < 0) {
        std::fprintf(stderr, "%s: not a TCP port\n", tcp_port_env);
        return 1;
    }
    // Without the serial port or the listening socket there is nothing to serve; the layers
    // have already said why on standard error.
    com = serOpen(serial_port, serial_baud, serial_timeout);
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
            say(msg_accept_failed);
            return 1;
        }
        say(msg_accepted);
        sktSetTcpNodelay(client, 1);

        const pid_t parent = getpid();
        new_pid = fork();
        if (new_pid == -1) {
            say(msg_fork_failed);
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
            say(msg_child_exit);
            _exit(0);
        }

        relay_to_serial();
        sktClose(client);
        client = nullptr;
        kill(new_pid, SIGTERM);
        waitpid(new_pid, nullptr, 0);
        say(msg_client_exit);
    }
}
