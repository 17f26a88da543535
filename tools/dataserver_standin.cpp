// dataserver-standin: a stand-in for the gateway's data server, for tests and the demo. It
// listens on the local stream socket "/var/tmp/server" (abstract name), serves the channels and
// objects of a configuration document (or of the built-in default configuration) to any number
// of clients at once, keeps written present values in memory and logs one line per request on
// standard output. SIGTERM or SIGINT ends it.
//
//   dataserver-standin [CONFIG.xml]
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/data_server.h"
#include "common/mod_rxtx.h"
#include "common/resource.h"
#include "common/sock_cstyle.h"
#include "common/sock_reader.h"
#include "config/bas_xml.h"
#include "tools/standin_points.h"

namespace {

constexpr std::size_t MAX_CLIENTS = 64;
constexpr int SEND_TIMEOUT_MS = 2000; // a client that stops reading does not stall the others

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

void log_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int send_callback(void* socket, const std::uint8_t* buffer, int count) {
    return sktSendN(static_cast<Socket*>(socket), buffer, count) == count ? 0 : -1;
}

int no_receive(void*, std::uint8_t*, int) {
    return -1;
} // bytes are fed by the poll loop

struct Client {
    int number;
    UniqueRecord<Socket, sktClose> socket;
    SktReader reader; // what arrived and is not yet taken into a frame
    struct mxt xfer;
};

// One complete frame sits in the client's receive space: decode, answer, send back. false: the
// frame was broken (the stream cannot be trusted any more) or the answer could not be sent.
bool serve_frame(StandinPoints& points, Client& c) {
    struct mex m {};
    std::string line;
    bool keep = true;
    const int rc = mod_slaveRx(&c.xfer, &m, MOD_SKIP_WAIT);
    if (rc == 0) {
        standin_answer(points, m, line);
    } else if (m.data[0] == MOD_ERR_SLAVE_CORRUPT) {
        log_line(
            ("client " + std::to_string(c.number) + ": broken frame, connection closed").c_str());
        return false;
    } else {
        line = "undecodable request: exception " + std::to_string(m.data[0]);
    }
    if (mod_slaveTx(&c.xfer, &m, 0) != 0) {
        line += " (answer not sent)";
        keep = false;
    }
    log_line(("client " + std::to_string(c.number) + ": " + line).c_str());
    return keep;
}

// Takes what the client sent (one receive; poll has reported input) and serves every frame it
// completes; the start of a frame waits in the receive state for its next arrival. false: the
// client is gone.
bool serve_input(StandinPoints& points, Client& c) {
    if (sktReaderFill(&c.reader, 0) < 0) {
        return false;
    }
    std::uint8_t byte = 0;
    while (sktReaderBuffered(&c.reader) > 0 && sktReaderByte(&c.reader, &byte) == 0) {
        if (mod_slaveRxChar(&c.xfer, byte) > 0) {
            if (!serve_frame(points, c)) {
                return false;
            }
            mod_rxReset(&c.xfer);
        }
    }
    return true;
}

bool load_points(StandinPoints& points, const char* path) {
    const UniqueRecord<bas_cfg, del_bas_cfg> cfg(
        static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
    if (!cfg) {
        return false;
    }
    if (path != nullptr) {
        const int rc = read_xml_cfg(cfg.get(), path);
        if (rc != 0) {
            std::fprintf(stderr, "dataserver-standin: cannot read the configuration %s (%d)\n",
                         path, rc);
            return false;
        }
    } else if (make_default_bas_cfg(cfg.get()) != 0) {
        std::fprintf(stderr, "dataserver-standin: cannot build the default configuration\n");
        return false;
    }
    standin_load(points, *cfg);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: dataserver-standin [CONFIG.xml]\n");
        return 2;
    }
    StandinPoints points;
    if (!load_points(points, argc == 2 ? argv[1] : nullptr)) {
        return 1;
    }

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal; // no SA_RESTART: poll returns at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const UniqueRecord<Socket, sktClose> listener(sktNew_LOCAL(SOCK_STREAM, 1, DATA_SERVER_NAME));
    if (!listener) {
        std::fprintf(stderr, "dataserver-standin: cannot listen on %s\n", DATA_SERVER_NAME);
        return 1;
    }
    std::printf("dataserver-standin: %zu objects on %s\n", points.objects.size(), DATA_SERVER_NAME);
    std::fflush(stdout);

    std::vector<std::unique_ptr<Client>> clients;
    int next_number = 1;
    while (!g_stop) {
        std::vector<pollfd> fds;
        fds.push_back({listener->m_fd, POLLIN, 0});
        for (const auto& c : clients) {
            fds.push_back({c->socket->m_fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll()");
            break;
        }
        // Clients first (their indices match fds[1..]), then new connections.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (fds[i + 1].revents == 0) {
                continue;
            }
            if (!serve_input(points, *clients[i])) {
                clients.erase(clients.begin() + static_cast<long>(i)); // closes its socket
            }
        }
        if (fds[0].revents & POLLIN) {
            UniqueRecord<Socket, sktClose> s(sktAccept(listener.get()));
            if (s == nullptr) {
                continue;
            }
            if (clients.size() >= MAX_CLIENTS) {
                continue; // closed here: the client sees the connection close
            }
            sktSetTimeouts(s.get(), 0, SEND_TIMEOUT_MS);
            auto c = std::make_unique<Client>();
            c->number = next_number++;
            sktReaderInit(&c->reader, s.get());
            mod_init(&c->xfer, MOD_PROTO_TCP, s.get(), no_receive, send_callback);
            mod_rxReset(&c->xfer);
            c->socket = std::move(s);
            clients.push_back(std::move(c));
        }
    }
    clients.clear(); // closes every client's socket
    log_line("dataserver-standin: stopped");
    return 0;
}
