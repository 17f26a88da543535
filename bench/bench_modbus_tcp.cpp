// Modbus/TCP transactions per second, one connection, one request at a time (read holding
// registers, function code 3) on loopback: our master and our slave (the message layer over the
// buffered socket reader) against libmodbus in every pairing, at 10 and 32 registers (32: the
// slave's request limit). Then the data client's own path: property reads over the local socket
// it really uses, against an in-process data server, beside a client whose receive callback
// makes a poll and a one-byte recv per byte (the shape the client had before the reader).
//
// Every pairing runs in two placements. Pinned, both ends share one CPU: a transaction costs
// the work of both ends, kernel included, and nothing else; these figures carry the goals.
// Unpinned, the scheduler places the two threads, and on a machine with two CPUs they mostly
// sit on different ones: each transaction then also waits for two cross-CPU wake-ups (on a
// virtual machine an interrupt between virtual CPUs and the sleeping CPU's return from idle
// are exits to the host), a cost alike for every pairing and outside both ends' code, which
// moves every ratio towards 1 by as much as the host is slow. The server thread's own CPU time
// per transaction (user and kernel, unpinned) is reported for the slaves as a third view.
//
// Rounds are interleaved: every round measures every pairing in both placements for a short
// slice, in an order rotated from round to round, so that the load of a shared machine falls on
// all of them alike. A pairing's figure is its transactions over its time summed over all rounds.
//
// Output: BENCH lines (see scripts/bench.sh). MODBUS_BENCH_ROUNDS and MODBUS_BENCH_SLICE_MS
// change the rounds (default 7) and the slice (default 250 ms); MODBUS_BENCH_ONLY=NAME runs one
// pairing (libmodbus_pair, ours_to_libmodbus, libmodbus_to_ours, ours_pair) for a profile.
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/mod_rxtx.h"
#include "common/sock_cstyle.h"
#include "common/sock_reader.h"
#include "soapgate/data_client.h"

namespace {

using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A loopback port the system has just handed out (then released again).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The message layer over the buffered reader on one connection: what every one of our ends
// below uses.
struct ReaderLink {
    SktReader reader;
    struct mxt xt {};
    explicit ReaderLink(Socket* s) {
        sktReaderInit(&reader, s);
        mod_init(&xt, MOD_PROTO_TCP, &reader, sktReaderRx, sktReaderTx);
    }
};

// ---- servers: accept one connection on a listening socket, answer until it closes ----------

// libmodbus: modbus_receive and modbus_reply on a mapping of 64 holding registers.
struct LibmodbusServer {
    modbus_t* ctx = nullptr;
    int listen_fd = -1;
    explicit LibmodbusServer(int port) {
        ctx = modbus_new_tcp("127.0.0.1", port);
        listen_fd = modbus_tcp_listen(ctx, 1);
    }
    ~LibmodbusServer() {
        if (listen_fd >= 0)
            close(listen_fd);
        modbus_free(ctx);
    }
    void serve() {
        modbus_mapping_t* map = modbus_mapping_new(0, 0, 64, 0);
        for (int i = 0; i < 64; ++i)
            map->tab_registers[i] = static_cast<uint16_t>(100 + i);
        if (modbus_tcp_accept(ctx, &listen_fd) >= 0) {
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(ctx, query);
                if (n == -1)
                    break;
                if (n > 0)
                    modbus_reply(ctx, query, n, map);
            }
        }
        modbus_close(ctx);
        modbus_mapping_free(map);
    }
};

// Ours: the slave side of the message layer over the buffered reader.
struct OurServer {
    Socket* listener = nullptr;
    explicit OurServer(int port) { listener = CreateAfInetServer(SOCK_STREAM, port); }
    ~OurServer() { sktClose(listener); }
    void serve() {
        Socket* s = sktAccept(listener);
        if (s == nullptr)
            return;
        sktSetTcpNodelay(s, 1);
        ReaderLink link(s);
        struct mex ex {};
        for (;;) {
            const int rc = mod_slaveRx(&link.xt, &ex, 0);
            if (rc == -MOD_ERR_SLAVE_NO_REQUEST || rc == -1)
                break; // closed, or a broken stream
            if (rc == 0 && ex.fcn == MOD_FCN_READ_HOLDING) {
                for (int i = 0; i < ex.qty; ++i) {
                    const auto v = static_cast<uint16_t>(100 + ex.addr - 1 + i);
                    std::memcpy(ex.data + 2 * i, &v, 2);
                }
            }
            if (mod_slaveTx(&link.xt, &ex, 0) != 0)
                break;
        }
        sktClose(s);
    }
};

// ---- clients: connect, then read `regs` registers as often as the slice allows -------------

long libmodbus_client(int port, int regs, std::chrono::milliseconds slice) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    long done = 0;
    if (modbus_connect(ctx) == 0) {
        uint16_t buf[64];
        const auto end = Clock::now() + slice;
        while (Clock::now() < end) {
            if (modbus_read_registers(ctx, 0, regs, buf) != regs || buf[regs - 1] != 99 + regs) {
                std::fprintf(stderr, "libmodbus client: bad answer\n");
                done = -1;
                break;
            }
            ++done;
        }
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return done;
}

long our_client(int port, int regs, std::chrono::milliseconds slice) {
    Socket* s = sktNew(AF_INET, SOCK_STREAM);
    long done = 0;
    if (sktConnectHost(s, "127.0.0.1", port, 3) == 0) {
        sktSetTcpNodelay(s, 1);
        ReaderLink link(s);
        struct mex ex {};
        uint16_t trans = 0;
        const auto end = Clock::now() + slice;
        while (Clock::now() < end) {
            std::memset(&ex, 0, sizeof ex);
            ex.trans_id = ++trans;
            ex.node = 1;
            ex.fcn = MOD_FCN_READ_HOLDING;
            ex.addr = 1;
            ex.qty = static_cast<uint16_t>(regs);
            sktReaderSetDeadline(&link.reader, sktReaderNow() + 3000);
            uint16_t last = 0;
            if (mod_masterTxRx(&link.xt, &ex) == 0)
                std::memcpy(&last, ex.data + 2 * (regs - 1), 2);
            if (ex.qty != regs || last != 99 + regs || ex.trans_id != trans) {
                std::fprintf(stderr, "our client: bad answer\n");
                done = -1;
                break;
            }
            ++done;
        }
    }
    sktClose(s);
    return done;
}

enum class Side { libmodbus, ours };

struct Pairing {
    const char* name; // figure name part
    Side master;
    Side slave;
    int regs;
    bool pinned;           // both ends on one CPU
    double seconds = 0;    // the client's time
    double server_cpu = 0; // the server thread's CPU time, user and kernel
    long transactions = 0;
    double rate() const { return seconds > 0 ? transactions / seconds : 0; }
    double server_us() const { return transactions > 0 ? 1e6 * server_cpu / transactions : 0; }
};

// The CPUs the benchmark may use, and the one that pinned pairings share: the first of them.
struct Placement {
    cpu_set_t any{};
    cpu_set_t one{};
    bool init() {
        if (sched_getaffinity(0, sizeof any, &any) != 0)
            return false;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &any)) {
                CPU_SET(c, &one);
                return true;
            }
        return false;
    }
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the server on a thread of its own (which takes the calling thread's CPUs) and the client
// on the calling thread; false when the server did not start or the client failed.
template <typename Server>
bool run_pair(Server& server, bool started, Pairing& p, int port, std::chrono::milliseconds slice) {
    if (!started)
        return false;
    double cpu = 0;
    std::thread t([&] {
        const double start = thread_cpu_seconds();
        server.serve();
        cpu = thread_cpu_seconds() - start;
    });
    pthread_setname_np(t.native_handle(), "modbus-server"); // for profiles
    const auto start = Clock::now();
    const long done = p.master == Side::ours ? our_client(port, p.regs, slice)
                                             : libmodbus_client(port, p.regs, slice);
    const std::chrono::duration<double> took = Clock::now() - start;
    t.join();
    if (done <= 0)
        return false;
    p.transactions += done;
    p.seconds += took.count();
    p.server_cpu += cpu;
    return true;
}

// One slice of one pairing: a fresh server and connection, the client's transactions counted.
bool measure(Pairing& p, const Placement& place, std::chrono::milliseconds slice) {
    if (p.pinned && sched_setaffinity(0, sizeof place.one, &place.one) != 0)
        return false;
    const int port = free_port();
    bool ok = false;
    if (p.slave == Side::ours) {
        OurServer server(port);
        ok = run_pair(server, server.listener != nullptr, p, port, slice);
    } else {
        LibmodbusServer server(port);
        ok = run_pair(server, server.listen_fd >= 0, p, port, slice);
    }
    if (p.pinned)
        sched_setaffinity(0, sizeof place.any, &place.any);
    return ok;
}

// ---- the data client over the local socket ---------------------------------------------------

// A data server on the data client's socket answering every property read with "23.5".
struct LocalServer {
    Socket* listener = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
    bool start() {
        listener = sktNew_LOCAL(SOCK_STREAM, 1, DATA_SERVER_NAME);
        if (listener == nullptr)
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }
    void run() {
        while (!stop) {
            Socket* s = sktAcceptTimeout(listener, 1);
            if (s == nullptr)
                continue;
            ReaderLink link(s);
            struct mex ex {};
            while (mod_slaveRx(&link.xt, &ex, 0) == 0) {
                ex.qty = 1;
                std::memcpy(ex.data, "23.5", 5);
                if (mod_slaveTx(&link.xt, &ex, 0) != 0)
                    break;
            }
            sktClose(s);
        }
    }
    ~LocalServer() {
        stop = true;
        if (thread.joinable())
            thread.join();
        sktClose(listener);
    }
};

long data_client_reads(std::chrono::milliseconds slice) {
    if (clientOpen() != 0)
        return -1;
    long done = 0;
    char text[16];
    const auto end = Clock::now() + slice;
    while (Clock::now() < end) {
        if (clientReadStr(0, 5, PROP_PRESENT_VALUE, text) != 0 || std::strcmp(text, "23.5") != 0)
            return -1;
        ++done;
    }
    clientClose();
    return done;
}

// The receive callback of the client before the reader: a poll and a one-byte recv per byte.
int byte_rx(void* socket, uint8_t* buf, int count) {
    auto* s = static_cast<Socket*>(socket);
    pollfd p{s->m_fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0)
        return -1;
    return sktRecv(s, buf, count) == count ? 0 : -1;
}

int byte_tx(void* socket, const uint8_t* buf, int count) {
    return sktSendN(static_cast<Socket*>(socket), buf, count) == count ? 0 : -1;
}

long byte_client_reads(std::chrono::milliseconds slice) {
    Socket* s = sktNew_LOCAL(SOCK_STREAM, 0, "bench");
    long done = -1;
    if (s != nullptr && sktConnectHost(s, DATA_SERVER_NAME, 0, 3) == 0) {
        struct mxt xt {};
        mod_init(&xt, MOD_PROTO_TCP, s, byte_rx, byte_tx);
        done = 0;
        const auto end = Clock::now() + slice;
        while (Clock::now() < end) {
            struct mex ex {};
            ex.node = 255;
            ex.fcn = MOD_FCN_READ_PROPERTY;
            ex.addr = 1;
            const int32_t channel = 5;
            const uint16_t property = PROP_PRESENT_VALUE;
            std::memcpy(ex.data, &channel, 4);
            std::memcpy(ex.data + 4, &property, 2);
            if (mod_masterTxRx(&xt, &ex) != 0 ||
                std::strcmp(reinterpret_cast<char*>(ex.data), "23.5") != 0) {
                done = -1;
                break;
            }
            ++done;
        }
    }
    sktClose(s);
    return done;
}

void report(const char* name, double value, const char* peer, double peer_value, const char* goal) {
    std::printf("BENCH %s %.0f transactions/s %s %.0f %.2f %s\n", name, value, peer, peer_value,
                peer_value > 0 ? value / peer_value : 0.0, goal);
}

} // namespace

int main() {
    const int rounds = env_int("MODBUS_BENCH_ROUNDS", 7);
    const std::chrono::milliseconds slice{env_int("MODBUS_BENCH_SLICE_MS", 250)};
    Placement place;
    if (!place.init()) {
        std::fprintf(stderr, "bench_modbus_tcp: cannot read the CPUs it may use\n");
        return 1;
    }

    std::vector<Pairing> pairings;
    for (bool pinned : {true, false})
        for (int regs : {10, 32}) {
            pairings.push_back({"libmodbus_pair", Side::libmodbus, Side::libmodbus, regs, pinned});
            pairings.push_back({"ours_to_libmodbus", Side::ours, Side::libmodbus, regs, pinned});
            pairings.push_back({"libmodbus_to_ours", Side::libmodbus, Side::ours, regs, pinned});
            pairings.push_back({"ours_pair", Side::ours, Side::ours, regs, pinned});
        }
    // MODBUS_BENCH_ONLY=NAME measures that pairing alone (for a profile); no figures.
    const char* only = std::getenv("MODBUS_BENCH_ONLY");
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < pairings.size(); ++i) {
            Pairing& p = pairings[(i + static_cast<std::size_t>(r)) % pairings.size()];
            if (only != nullptr && std::strcmp(only, p.name) != 0)
                continue;
            if (!measure(p, place, slice)) {
                std::fprintf(stderr, "bench_modbus_tcp: %s at %d registers%s failed\n", p.name,
                             p.regs, p.pinned ? " on one CPU" : "");
                return 1;
            }
        }
    }
    if (only != nullptr) {
        for (const Pairing& p : pairings)
            if (std::strcmp(only, p.name) == 0)
                std::printf("%s, %d registers, %s: %.0f/s\n", p.name, p.regs,
                            p.pinned ? "one CPU" : "unpinned", p.rate());
        return 0;
    }
    for (bool pinned : {true, false})
        for (int regs : {10, 32}) {
            auto find = [&](const char* name) -> const Pairing& {
                for (const Pairing& p : pairings)
                    if (p.regs == regs && p.pinned == pinned && std::strcmp(p.name, name) == 0)
                        return p;
                std::abort();
            };
            const Pairing& floor = find("libmodbus_pair");
            const char* suffix = pinned ? "" : "_unpinned";
            // The goals are kept on one CPU; unpinned figures are shown beside them.
            const auto goal = [pinned](const char* g) { return pinned ? g : "-"; };
            char name[64];
            std::printf("Modbus/TCP, %d registers, %s: libmodbus pair %.0f/s\n", regs,
                        pinned ? "both ends on one CPU" : "unpinned", floor.rate());
            // Our master against libmodbus's server, libmodbus's client against our slave, ours
            // on both ends: each against the libmodbus pair in the same rounds.
            std::snprintf(name, sizeof name, "modbus_tcp_master_%d%s", regs, suffix);
            report(name, find("ours_to_libmodbus").rate(), "libmodbus_pair", floor.rate(),
                   goal(">=1.2"));
            std::snprintf(name, sizeof name, "modbus_tcp_slave_%d%s", regs, suffix);
            report(name, find("libmodbus_to_ours").rate(), "libmodbus_pair", floor.rate(),
                   goal(">=1.15"));
            std::snprintf(name, sizeof name, "modbus_tcp_pair_%d%s", regs, suffix);
            report(name, find("ours_pair").rate(), "libmodbus_pair", floor.rate(), "-");
            if (!pinned) {
                // The slaves' own CPU time per transaction, both answering the libmodbus client.
                std::snprintf(name, sizeof name, "modbus_tcp_slave_cpu_%d", regs);
                std::printf("BENCH %s %.2f us/transaction libmodbus_server %.2f %.2f -\n", name,
                            find("libmodbus_to_ours").server_us(), floor.server_us(),
                            find("libmodbus_to_ours").server_us() / floor.server_us());
            }
        }

    // The data client over its local socket, beside the one-byte receive callback.
    LocalServer server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_modbus_tcp: cannot listen on %s\n", DATA_SERVER_NAME);
        return 1;
    }
    long ours = 0, bytewise = 0;
    double ours_s = 0, bytewise_s = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const bool first_ours = (r + k) % 2 == 0;
            const auto start = Clock::now();
            const long n = first_ours ? data_client_reads(slice) : byte_client_reads(slice);
            const std::chrono::duration<double> took = Clock::now() - start;
            if (n <= 0) {
                std::fprintf(stderr, "bench_modbus_tcp: data client reads failed\n");
                return 1;
            }
            (first_ours ? ours : bytewise) += n;
            (first_ours ? ours_s : bytewise_s) += took.count();
        }
    }
    report("data_client_local_read", ours / ours_s, "one_byte_recv", bytewise / bytewise_s, "-");
    return 0;
}
