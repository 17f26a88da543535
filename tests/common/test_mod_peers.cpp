// Modbus message layer against real peers: libmodbus as RTU slave (pseudo-terminal), TCP server
// and RTU/TCP master, and pymodbus as ASCII slave on a pseudo-terminal. Peers run in threads or
// a child process; TCP uses loopback ports the kernel picks; every wait is bounded.
#include "common/mod_rxtx.h"
#include "common/resource.h"
#include "tests/support/process_harness.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // Copying is forbidden because two owners would close the same descriptor number, and the
    // second close could hit an unrelated file that had reused it.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // The old descriptor is closed before the new one is stored, so never pass the one already
    // held. Without an argument the object ends up empty at -1.
    void reset(int f = -1) {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

// Raw mode stops the terminal layer from echoing, translating line ends or acting on control
// characters, any of which would corrupt binary frames. A failed ASSERT leaves just this function,
// so the tests wrap the calls in ASSERT_NO_FATAL_FAILURE.
void make_raw(int fd) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// A pseudo-terminal pair in raw mode: the test talks on `master`, the peer opens `path`. The
// slave side stays open here too, so the pair lives as long as the test.
struct Pty {
    Fd master, slave;
    std::string path;

    // grantpt and unlockpt have to come before the slave side is opened. O_NOCTTY keeps the pair
    // from becoming the test's controlling terminal.
    void open_pair() {
        master.reset(posix_openpt(O_RDWR | O_NOCTTY));
        ASSERT_GE(master.fd, 0);
        ASSERT_EQ(grantpt(master.fd), 0);
        ASSERT_EQ(unlockpt(master.fd), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master.fd, name, sizeof name), 0);
        path = name;
        slave.reset(open(name, O_RDWR | O_NOCTTY));
        ASSERT_GE(slave.fd, 0);
        make_raw(slave.fd);
        make_raw(master.fd);
    }
};

// Byte callbacks over a descriptor; each receive waits at most `timeout_ms`.
struct Link {
    int fd;
    int timeout_ms;
};

// A time-out, a closed peer (read gives 0) and a short read all end as -1; a positive result means
// exactly COUNT bytes arrived.
int link_rx(void* h, uint8_t* buf, int count) {
    const auto* l = static_cast<Link*>(h);
    pollfd p{l->fd, POLLIN, 0};
    if (poll(&p, 1, l->timeout_ms) <= 0)
        return -1;
    return read(l->fd, buf, static_cast<size_t>(count)) == count ? count : -1;
}

int link_tx(void* h, const uint8_t* buf, int count) {
    const auto* l = static_cast<Link*>(h);
    int done = 0;
    // write may take just part of the buffer, so the loop continues from where it stopped. The
    // time-out applies anew to each round, not to the whole frame.
    while (done < count) {
        pollfd p{l->fd, POLLOUT, 0};
        if (poll(&p, 1, l->timeout_ms) <= 0)
            return -1;
        const ssize_t n = write(l->fd, buf + done, static_cast<size_t>(count - done));
        if (n <= 0)
            return -1;
        done += static_cast<int>(n);
    }
    return count;
}

// Drops whatever a peer still has on its way (a late answer to a retried request).
void drain(int fd) {
    uint8_t junk[256];
    pollfd p{fd, POLLIN, 0};
    // The loop ends once the line has been silent for 100 ms, not at the first empty moment, so an
    // answer still being sent is swallowed whole.
    while (poll(&p, 1, 100) > 0 && read(fd, junk, sizeof junk) > 0) {
    }
}

// Registers lie in ex.data as consecutive two-byte values in host order, register i at byte 2 * i.
// memcpy reads them without relying on alignment.
uint16_t reg(const mex& ex, int i) {
    uint16_t v;
    std::memcpy(&v, ex.data + 2 * i, 2);
    return v;
}

mex request(uint8_t node, uint8_t fcn, uint16_t addr, uint16_t qty) {
    mex ex{};
    ex.node = node;
    ex.fcn = fcn;
    ex.addr = addr;
    ex.qty = qty;
    return ex;
}

mex write_regs(uint8_t node, uint16_t addr, std::vector<uint16_t> vals) {
    // One value goes out as function 6 (single register), several as 16. The vector must not be
    // empty, or a write of quantity 0 is built.
    mex ex = request(node, vals.size() == 1 ? 6 : 16, addr, static_cast<uint16_t>(vals.size()));
    std::memcpy(ex.data, vals.data(), 2 * vals.size());
    return ex;
}

// Bits are stored one per byte, not packed; one bit selects function 5, several select 15.
mex write_bits(uint8_t node, uint16_t addr, std::vector<uint8_t> bits) {
    mex ex = request(node, bits.size() == 1 ? 5 : 15, addr, static_cast<uint16_t>(bits.size()));
    std::memcpy(ex.data, bits.data(), bits.size());
    return ex;
}

// Our master on one channel.
struct Master {
    Link link;
    mxt xt{};
    mex ex{};
    // The channel gets the address of this object's own link, so a Master must stay where it was
    // built. Changing link.timeout_ms later takes effect at the next receive.
    Master(int fd, int protocol, int timeout_ms) : link{fd, timeout_ms} {
        mod_init(&xt, protocol, &link, link_rx, link_tx);
    }
    int run(const mex& req) {
        // The request is copied and then overwritten by the exchange, so after run() the answer,
        // its quantity and its function code are read from ex.
        ex = req;
        ex.trans_id = static_cast<uint16_t>(ex.trans_id + 1);
        return mod_masterTxRx(&xt, &ex);
    }
};

// --- our master against a libmodbus slave -------------------------------------------------------

constexpr int BITS = 64, REGS = 64;

// Each table gets its own pattern, so an answer from the wrong table or a shifted address shows
// up: holding registers run from 100, input registers from 500, coils are set at every third index
// and inputs at odd ones.
modbus_mapping_t* new_mapping() {
    modbus_mapping_t* map = modbus_mapping_new(BITS, BITS, REGS, REGS);
    for (int i = 0; i < BITS; ++i) {
        map->tab_bits[i] = i % 3 == 0;
        map->tab_input_bits[i] = i % 2;
    }
    for (int i = 0; i < REGS; ++i) {
        map->tab_registers[i] = static_cast<uint16_t>(100 + i);
        map->tab_input_registers[i] = static_cast<uint16_t>(500 + i);
    }
    return map;
}

// Reads and writes of every standard code, each checked through a read back, then the values
// libmodbus holds after the run.
void exercise_master(Master& m, const modbus_mapping_t* map, std::function<void()> stop_slave) {
    const uint8_t node = 1;
    // Message addresses count from 1 while libmodbus tables count from 0: address 1 reads
    // tab_registers[0] to [3], which hold 100 to 103. Likewise address 3 below gives 502 and 503.
    ASSERT_EQ(m.run(request(node, 3, 1, 4)), 0);
    EXPECT_EQ(m.ex.qty, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(reg(m.ex, i), 100 + i);

    ASSERT_EQ(m.run(request(node, 4, 3, 2)), 0);
    EXPECT_EQ(reg(m.ex, 0), 502);
    EXPECT_EQ(reg(m.ex, 1), 503);

    ASSERT_EQ(m.run(request(node, 1, 1, 10)), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(m.ex.data[i], i % 3 == 0) << i;

    // Address 2 is index 1, so item i is tab_input_bits[1 + i] and its value is (i + 1) % 2.
    ASSERT_EQ(m.run(request(node, 2, 2, 9)), 0);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(m.ex.data[i], (i + 1) % 2) << i;

    ASSERT_EQ(m.run(write_bits(node, 20, {1})), 0);
    EXPECT_EQ(m.ex.fcn, 5);
    ASSERT_EQ(m.run(write_regs(node, 30, {0xBEEF})), 0);
    EXPECT_EQ(m.ex.fcn, 6);
    // Eleven bits need two bytes on the wire, so packing across a byte boundary is tested too.
    const std::vector<uint8_t> pattern = {1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1};
    ASSERT_EQ(m.run(write_bits(node, 40, pattern)), 0);
    EXPECT_EQ(m.ex.fcn, 15);
    ASSERT_EQ(m.run(write_regs(node, 50, {1, 0x8000, 0xFFFF})), 0);
    EXPECT_EQ(m.ex.fcn, 16);

    ASSERT_EQ(m.run(request(node, 1, 20, 1)), 0);
    EXPECT_EQ(m.ex.data[0], 1);
    ASSERT_EQ(m.run(request(node, 1, 40, 11)), 0);
    for (size_t i = 0; i < pattern.size(); ++i)
        EXPECT_EQ(m.ex.data[i], pattern[i]) << i;
    ASSERT_EQ(m.run(request(node, 3, 30, 1)), 0);
    EXPECT_EQ(reg(m.ex, 0), 0xBEEF);
    ASSERT_EQ(m.run(request(node, 3, 50, 3)), 0);
    EXPECT_EQ(reg(m.ex, 0), 1);
    EXPECT_EQ(reg(m.ex, 1), 0x8000);
    EXPECT_EQ(reg(m.ex, 2), 0xFFFF);

    // Beyond the slave's registers: its exception code comes back.
    EXPECT_EQ(m.run(request(node, 3, 1000, 2)), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    // An exception answer carries the function code with its top bit set: 3 | 0x80 = 0x83.
    EXPECT_EQ(m.ex.fcn, 0x83);

    // The slave thread writes the mapping, so it must be joined before the tables are read here.
    // The indexes are one below the addresses used above, for example 20 becomes 19.
    stop_slave();
    EXPECT_EQ(map->tab_bits[19], 1);
    EXPECT_EQ(map->tab_registers[29], 0xBEEF);
    for (size_t i = 0; i < pattern.size(); ++i)
        EXPECT_EQ(map->tab_bits[39 + i], pattern[i]);
    EXPECT_EQ(map->tab_registers[49], 1);
    EXPECT_EQ(map->tab_registers[51], 0xFFFF);
}

// Serves requests until told to stop; the indication time-out bounds each wait.
void serve_libmodbus(modbus_t* ctx, modbus_mapping_t* map, const std::atomic<bool>& stop,
                     bool stop_on_error) {
    // Each wait lasts at most 100 ms, so a change of the stop flag is noticed soon even when no
    // request comes.
    modbus_set_indication_timeout(ctx, 0, 100000);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) {
            modbus_reply(ctx, query, rc, map);
        } else if (rc < 0 && errno != ETIMEDOUT && stop_on_error) {
            // On TCP an error such as a closed connection cannot heal, so the loop ends. The RTU
            // caller passes false and keeps listening until it is told to stop.
            break;
        }
    }
}

void close_libmodbus(modbus_t* ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
}

// A libmodbus context, closed and freed on every way out.
using LibmodbusContext = UniqueRecord<modbus_t, close_libmodbus>;

// Opens a libmodbus RTU context of unit 1 on the pseudo-terminal's serial side.
void open_rtu(const Pty& pty, LibmodbusContext& c) {
    c.reset(modbus_new_rtu(pty.path.c_str(), 19200, 'N', 8, 1));
    ASSERT_NE(c, nullptr);
    modbus_set_slave(c.get(), 1);
    ASSERT_EQ(modbus_connect(c.get()), 0) << modbus_strerror(errno);
}

TEST(ModPeers, MasterAgainstLibmodbusRtuSlave) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(pty.open_pair());
    LibmodbusContext libmodbus;
    ASSERT_NO_FATAL_FAILURE(open_rtu(pty, libmodbus));
    modbus_t* ctx = libmodbus.get();
    modbus_mapping_t* map = new_mapping();
    std::atomic<bool> stop{false};
    std::thread slave([&] { serve_libmodbus(ctx, map, stop, false); });
    // May be called twice: after the first join the thread is no longer joinable, and the second
    // call just sets the flag again.
    auto stop_slave = [&] {
        stop = true;
        if (slave.joinable())
            slave.join();
    };

    Master m(pty.master.fd, MOD_PROTO_RTU, 2000);
    exercise_master(m, map, stop_slave);
    // Needed when a failed ASSERT made exercise_master return before its own stop. Destroying a
    // thread that is still joinable would terminate the program, and the mapping must not be freed
    // while it is in use.
    stop_slave();
    modbus_mapping_free(map);
}

// A loopback listener on a port the kernel picks.
int listen_loopback(uint16_t* port) {
    // The port field stays 0 from the initialiser, which asks the kernel for a free port;
    // getsockname reads the choice back. On failure the socket is closed, -1 is returned and *port
    // is left alone.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(ModPeers, MasterAgainstLibmodbusTcpServer) {
    // Port 0: the kernel picks a free one, read back from the listening socket.
    LibmodbusContext libmodbus(modbus_new_tcp("127.0.0.1", 0));
    ASSERT_NE(libmodbus, nullptr);
    modbus_t* ctx = libmodbus.get();
    Fd listener(modbus_tcp_listen(ctx, 1));
    ASSERT_GE(listener.fd, 0) << modbus_strerror(errno);
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    const uint16_t port = ntohs(bound.sin_port);
    ASSERT_NE(port, 0);
    modbus_mapping_t* map = new_mapping();
    std::atomic<bool> stop{false};
    std::thread server([&] {
        pollfd p{listener.fd, POLLIN, 0};
        // The bounded poll comes first because modbus_tcp_accept would block without limit if no
        // client connected, and the later join would then hang.
        if (poll(&p, 1, 5000) <= 0)
            return;
        // modbus_tcp_accept takes a pointer to the socket, so it gets a copy and the Fd keeps its
        // own number to close.
        int s = listener.fd;
        if (modbus_tcp_accept(ctx, &s) < 0)
            return;
        serve_libmodbus(ctx, map, stop, true);
    });
    auto stop_server = [&] {
        stop = true;
        if (server.joinable())
            server.join();
    };

    Fd conn(harness::connect_local(port));
    ASSERT_GE(conn.fd, 0);
    Master m(conn.fd, MOD_PROTO_TCP, 2000);
    exercise_master(m, map, stop_server);
    stop_server();
    modbus_mapping_free(map);
}

// --- our slave against a libmodbus master -------------------------------------------------------

// The application behind our slave: 100 coils, inputs and registers, wire addresses from 0.
struct Bank {
    uint8_t coils[100] = {};
    uint8_t inputs[100] = {};
    uint16_t holding[100] = {};
    uint16_t input_regs[100] = {};

    Bank() {
        for (int i = 0; i < 100; ++i) {
            inputs[i] = i % 4 == 1;
            holding[i] = static_cast<uint16_t>(3000 + i);
            input_regs[i] = static_cast<uint16_t>(4000 + i);
        }
    }

    void serve(mex& ex) {
        // Message addresses count from 1, so wire address 7 arrives as 8 and selects index 7. The
        // cast turns address 0 into 65535, which the range check below rejects.
        const unsigned start = static_cast<uint16_t>(ex.addr - 1);
        // Functions 5 and 6 write a single item, so qty is not consulted for them.
        const unsigned n = ex.fcn == 5 || ex.fcn == 6 ? 1 : ex.qty;
        if (start + n > 100) {
            // A refusal is passed on inside the message: the top bit of the function code is set
            // and data[0] holds the exception code. The bank stays unchanged.
            ex.fcn |= 0x80;
            ex.data[0] = MOD_ERR_ILLEGAL_ADDRESS;
            return;
        }
        for (unsigned i = 0; i < n; ++i) {
            uint16_t v;
            switch (ex.fcn) {
            case 1:
                ex.data[i] = coils[start + i];
                break;
            case 2:
                ex.data[i] = inputs[start + i];
                break;
            case 3:
                std::memcpy(ex.data + 2 * i, &holding[start + i], 2);
                break;
            case 4:
                std::memcpy(ex.data + 2 * i, &input_regs[start + i], 2);
                break;
            case 5:
            case 15:
                coils[start + i] = ex.data[i];
                break;
            case 6:
            case 16:
                std::memcpy(&v, ex.data + 2 * i, 2);
                holding[start + i] = v;
                break;
            }
        }
    }
};

// Answers requests until the master is done and the line is quiet, or the deadline passes.
void run_slave(int fd, int protocol, Bank& bank, const std::atomic<bool>& master_done) {
    // A receive gives up after 200 ms, which is how often an idle line lets the loop look at
    // master_done.
    Link link{fd, 200};
    mxt xt{};
    mex ex{};
    mod_init(&xt, protocol, &link, link_rx, link_tx);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const int rc = mod_slaveRx(&xt, &ex, 0);
        if (rc == -MOD_ERR_SLAVE_NO_REQUEST) {
            // The flag is examined only when no request is waiting, so requests already sent are
            // still answered after the master reports that it has finished.
            if (master_done)
                return;
            continue;
        }
        if (rc == -1 && ex.data[0] == MOD_ERR_SLAVE_CORRUPT)
            continue; // never answer noise
        // A request the message layer refused skips the bank, yet still reaches mod_slaveTx so
        // that the master gets its exception answer.
        if (rc == 0)
            bank.serve(ex);
        ASSERT_EQ(mod_slaveTx(&xt, &ex, 0), 0);
    }
    ADD_FAILURE() << "slave loop ran out of time";
}

// Filled in the master's thread and checked after the join. The zero defaults make check_results
// fail if the master never connected, since it expects non-zero counts.
struct MasterResults {
    int rc_write_bit = 0, rc_write_reg = 0, rc_write_regs = 0, rc_write_bits = 0;
    int rc_read_regs = 0, rc_read_bits = 0, rc_read_inputs = 0, rc_read_input_regs = 0;
    int rc_too_many = 0, err_too_many = 0;
    uint16_t regs[6] = {}, input_regs[5] = {};
    uint8_t bits[14] = {}, inputs[12] = {};
};

const uint8_t COIL_PATTERN[10] = {1, 0, 0, 1, 1, 1, 0, 1, 0, 1};

// Every standard code from a libmodbus master, then a read of 33 registers, which our slave
// refuses with exception 2.
MasterResults drive_libmodbus_master(modbus_t* ctx) {
    MasterResults r;
    modbus_set_response_timeout(ctx, 2, 0);
    r.rc_write_bit = modbus_write_bit(ctx, 4, 1);
    r.rc_write_reg = modbus_write_register(ctx, 7, 0xCAFE);
    const uint16_t vals[3] = {1, 2, 0xFFFF};
    r.rc_write_regs = modbus_write_registers(ctx, 10, 3, vals);
    r.rc_write_bits = modbus_write_bits(ctx, 20, 10, COIL_PATTERN);
    r.rc_read_regs = modbus_read_registers(ctx, 6, 6, r.regs);
    r.rc_read_bits = modbus_read_bits(ctx, 18, 14, r.bits);
    r.rc_read_inputs = modbus_read_input_bits(ctx, 3, 12, r.inputs);
    r.rc_read_input_regs = modbus_read_input_registers(ctx, 0, 5, r.input_regs);
    // 33 registers from address 0 would fit the bank's 100, so the refusal comes from the message
    // layer and not from Bank::serve.
    uint16_t many[33];
    r.rc_too_many = modbus_read_registers(ctx, 0, 33, many);
    // errno has to be saved at once, before another library call can overwrite it.
    r.err_too_many = errno;
    return r;
}

void check_results(const MasterResults& r, const Bank& bank) {
    EXPECT_EQ(r.rc_write_bit, 1);
    EXPECT_EQ(r.rc_write_reg, 1);
    EXPECT_EQ(r.rc_write_regs, 3);
    EXPECT_EQ(r.rc_write_bits, 10);
    EXPECT_EQ(r.rc_read_regs, 6);
    // Six registers from index 6: 3006 is untouched, 7 was overwritten with 0xCAFE, 3008 and 3009
    // are untouched, and 10 and 11 hold the first two values of the block write.
    const uint16_t regs[6] = {3006, 0xCAFE, 3008, 3009, 1, 2};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.regs[i], regs[i]) << i;
    EXPECT_EQ(r.rc_read_bits, 14);
    for (int i = 0; i < 14; ++i) {
        // The read covers coils 18 to 31 and the write covered 20 to 29, so the two coils on
        // either side must still be 0.
        const int a = 18 + i;
        EXPECT_EQ(r.bits[i], a >= 20 && a < 30 ? COIL_PATTERN[a - 20] : 0) << a;
    }
    EXPECT_EQ(r.rc_read_inputs, 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(r.inputs[i], (3 + i) % 4 == 1) << i;
    EXPECT_EQ(r.rc_read_input_regs, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r.input_regs[i], 4000 + i);
    EXPECT_EQ(r.rc_too_many, -1);
    // EMBXILADD is the errno value libmodbus uses for exception 2, illegal data address.
    EXPECT_EQ(r.err_too_many, EMBXILADD);
    EXPECT_EQ(bank.coils[4], 1);
    EXPECT_EQ(bank.holding[7], 0xCAFE);
    EXPECT_EQ(bank.holding[12], 0xFFFF);
    EXPECT_EQ(bank.coils[29], COIL_PATTERN[9]);
}

TEST(ModPeers, SlaveAnswersLibmodbusTcpMaster) {
    uint16_t port = 0;
    Fd listener(listen_loopback(&port));
    ASSERT_GE(listener.fd, 0);
    std::atomic<bool> done{false};
    MasterResults results;
    std::thread master([&] {
        LibmodbusContext ctx(modbus_new_tcp("127.0.0.1", port));
        if (ctx != nullptr && modbus_connect(ctx.get()) == 0)
            results = drive_libmodbus_master(ctx.get());
        ctx.reset();
        // Set even when the connection failed; otherwise run_slave would keep going until its 20
        // second deadline.
        done = true;
    });
    Bank bank;
    Fd conn(accept_within(listener.fd, 5000));
    if (conn.fd >= 0)
        run_slave(conn.fd, MOD_PROTO_TCP, bank, done);
    // The join comes before the ASSERT, because returning from the test with a joinable thread
    // would terminate the program. It also makes results ready to read.
    master.join();
    ASSERT_GE(conn.fd, 0);
    check_results(results, bank);
}

TEST(ModPeers, SlaveAnswersLibmodbusRtuMaster) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(pty.open_pair());
    LibmodbusContext libmodbus;
    ASSERT_NO_FATAL_FAILURE(open_rtu(pty, libmodbus));
    std::atomic<bool> done{false};
    MasterResults results;
    std::thread master([&] {
        results = drive_libmodbus_master(libmodbus.get());
        done = true;
    });
    Bank bank;
    run_slave(pty.master.fd, MOD_PROTO_RTU, bank, done);
    master.join();
    check_results(results, bank);
}

// --- our master against a pymodbus ASCII slave
// ----------------------------------------------------

TEST(ModPeers, MasterAgainstPymodbusAsciiSlave) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(pty.open_pair());
    const std::string script = BAS_SOURCE_DIR "/tests/common/peers/pymodbus_ascii_server.py";
    harness::Background server;
    ASSERT_TRUE(server.start("/usr/bin/python3", {script, pty.path}));

    // A short time-out suits the start-up phase, where early requests go unanswered and are simply
    // repeated.
    Master m(pty.master.fd, MOD_PROTO_ASCII, 500);
    // The server needs a moment to start: the same read is repeated until it answers.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int rc = -1;
    while (rc != 0 && Clock::now() < deadline) {
        rc = m.run(request(1, 3, 1, 5));
        if (rc != 0) {
            ASSERT_TRUE(server.running()) << "server died\n" << server.output();
        }
    }
    ASSERT_EQ(rc, 0) << "no answer from the ASCII server";
    // Requests repeated during start-up may be answered late. Such an answer would be taken for
    // the reply to the next request, so the line is emptied before the real checks.
    drain(pty.master.fd);
    m.link.timeout_ms = 3000;

    ASSERT_EQ(m.run(request(1, 3, 1, 5)), 0);
    EXPECT_EQ(m.ex.qty, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reg(m.ex, i), 1000 + i);
    ASSERT_EQ(m.run(request(1, 4, 2, 2)), 0);
    EXPECT_EQ(reg(m.ex, 0), 2001);
    EXPECT_EQ(reg(m.ex, 1), 2002);

    ASSERT_EQ(m.run(write_regs(1, 11, {7, 0x1234, 0xFFFF})), 0);
    EXPECT_EQ(m.ex.fcn, 16);
    ASSERT_EQ(m.run(write_regs(1, 21, {4242})), 0);
    EXPECT_EQ(m.ex.fcn, 6);
    // The read starts one register before the block written at 11, so the untouched 1009 shows
    // that the write did not land one place too low.
    ASSERT_EQ(m.run(request(1, 3, 10, 4)), 0);
    const uint16_t expect[4] = {1009, 7, 0x1234, 0xFFFF};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(reg(m.ex, i), expect[i]) << i;
    ASSERT_EQ(m.run(request(1, 3, 21, 1)), 0);
    EXPECT_EQ(reg(m.ex, 0), 4242);
}

} // namespace
