// End-to-end tests of the ttyferry program: it runs as a separate process on a
// pseudo-terminal whose master side plays the serial device, and loopback TCP clients talk to
// it. Every wait is bounded; every process a test starts is stopped by its pid.

#include "tests/support/process_harness.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using harness::connect_local;
using harness::free_local_port;
using harness::read_file;

// The serial layer's override of a port number's device path, and ttyferry's own override of
// its TCP port.
constexpr char SERIAL_ENV[] = "BAS_SERIAL_PORT_21";
constexpr char PORT_ENV[] = "TTYFERRY_TCP_PORT";
constexpr int DEFAULT_PORT = 5001;

// Longest wait for anything that should happen at once; a stall beyond it is a failure.
constexpr auto BOUND = 20s;

const std::string START_LINE = "\r\nStarting ttyferry: Revision 1.11 2-Jul-2008\r";
const std::string BANNER_LINE = "Starting ttyferry: Revision 1.11 2-Jul-2008\r";
const std::string ACCEPTED_LINE = "New client accepted\r";
const std::string CLIENT_EXIT_LINE = "Client exiting\r";
const std::string CHILD_EXIT_LINE = "Child exiting\r";

// The harness's bounded wait, with this suite's bound.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = BOUND) {
    return harness::wait_until(ready, limit);
}

// Starts a program in the background with the test's environment plus env, its standard
// output and standard error kept apart.
bool start(harness::Background& p, const std::string& path, const std::vector<std::string>& args,
           const harness::Environment& env = {}) {
    return p.start(path, args, env, harness::Streams::separate);
}

// Reads exactly `n` bytes; fails when no byte comes for `idle` (the total may take longer).
bool read_exact(int fd, size_t n, std::string& out, std::chrono::milliseconds idle = BOUND) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(idle.count())) <= 0)
            return false;
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            return false;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

// True when something can be read from `fd` within `wait` (or it reports an end).
bool readable_within(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string all_bytes() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(i);
    return s;
}

// The log as lines; the start message "\r\nStarting...\r" makes a line "\r" and a line
// "Starting...\r".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size())
        out.push_back(text.substr(start)); // an unfinished line shows up as such
    return out;
}

// A pseudo-terminal: the master side is the device, the slave side is the serial port that
// ttyferry opens.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
    }
    ~Pty() { close_master(); }
    void close_master() {
        if (master >= 0)
            close(master);
        master = -1;
    }
};

// Children of `parent` as (pid, state) pairs, from /proc.
std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, char>> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        // pid (comm) state ppid ...: the command name may hold blanks, so start after ')'.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            out.emplace_back(std::stoi(name), state);
    }
    return out;
}

size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator{}));
}

class FerryTest : public ::testing::Test {
protected:
    Pty dev;
    harness::Background ferry;
    int port = -1;

    // Starts ttyferry on the pseudo-terminal; port 0 keeps its default port.
    void start_ferry(int tcp_port) {
        ASSERT_GE(dev.master, 0);
        port = tcp_port == 0 ? DEFAULT_PORT : tcp_port;
        harness::Environment env{{SERIAL_ENV, dev.slave}};
        if (tcp_port != 0)
            env.emplace_back(PORT_ENV, std::to_string(tcp_port));
        else
            unsetenv(PORT_ENV);
        ASSERT_TRUE(start(ferry, BAS_BIN_DIR "/ttyferry", {}, env));
    }
    void SetUp() override {
        int p = free_local_port();
        ASSERT_GT(p, 0);
        start_ferry(p);
    }

    std::vector<std::string> log() const { return lines(ferry.output()); }
    size_t log_count(const std::string& line) const {
        auto l = log();
        return static_cast<size_t>(std::count(l.begin(), l.end(), line));
    }
    bool wait_log_count(const std::string& line, size_t n) {
        return wait_until([&] { return log_count(line) >= n; });
    }

    // Connects as soon as ttyferry listens. The serial port is open by then: the program
    // opens it before it creates its listening socket.
    int first_client() {
        int s = -1;
        wait_until([&] { return (s = connect_local(port)) >= 0 || !ferry.running(); });
        return s;
    }

    // Device -> client and client -> device for one short text.
    void expect_relay(int client, const std::string& to_device, const std::string& to_client) {
        std::string got;
        ASSERT_TRUE(write_all(client, to_device));
        ASSERT_TRUE(read_exact(dev.master, to_device.size(), got));
        EXPECT_EQ(got, to_device);
        ASSERT_TRUE(write_all(dev.master, to_client));
        ASSERT_TRUE(read_exact(client, to_client.size(), got));
        EXPECT_EQ(got, to_client);
    }
};

TEST(FerryDefaults, ServesClientsOnPort5001) {
    Pty dev;
    harness::Background ferry;
    ASSERT_GE(dev.master, 0);
    unsetenv(PORT_ENV);
    ASSERT_TRUE(
        start(ferry, BAS_BIN_DIR "/ttyferry", {"ignored", "arguments"}, {{SERIAL_ENV, dev.slave}}));
    int c = -1;
    ASSERT_TRUE(
        wait_until([&] { return (c = connect_local(DEFAULT_PORT)) >= 0 || !ferry.running(); }));
    ASSERT_GE(c, 0) << ferry.errors();
    ASSERT_TRUE(write_all(c, "AB"));
    std::string got;
    ASSERT_TRUE(read_exact(dev.master, 2, got));
    EXPECT_EQ(got, "AB");
    close(c);
    ASSERT_TRUE(
        wait_until([&] { return ferry.output().find(CLIENT_EXIT_LINE) != std::string::npos; }));
    EXPECT_EQ(lines(ferry.output()),
              (std::vector<std::string>{"\r", BANNER_LINE, ACCEPTED_LINE, CLIENT_EXIT_LINE}));
}

// A client's turn from start to end, and the next client on the same serial port.
TEST_F(FerryTest, ClientsFollowOneAnotherOnTheSamePort) {
    int c1 = first_client();
    ASSERT_GE(c1, 0) << ferry.errors();
    expect_relay(c1, "AB", "hello");
    close(c1);
    ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, 1));

    int c2 = connect_local(port);
    ASSERT_GE(c2, 0);
    expect_relay(c2, "second", "C");
    close(c2);
    ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, 2));

    EXPECT_EQ(log(), (std::vector<std::string>{"\r", BANNER_LINE, ACCEPTED_LINE, CLIENT_EXIT_LINE,
                                               ACCEPTED_LINE, CLIENT_EXIT_LINE}));
    EXPECT_TRUE(ferry.running());
}

TEST_F(FerryTest, AllByteValuesPassUnchangedBothWays) {
    int c = first_client();
    ASSERT_GE(c, 0);
    // Twice each way, so that a byte that a line discipline eats or turns into two (CR, LF,
    // XON/XOFF, interrupt, end of file, erase, 0xff) shows up as a difference.
    std::string bytes = all_bytes() + all_bytes();
    std::reverse(bytes.begin() + 256, bytes.end());
    expect_relay(c, bytes, bytes);
    close(c);
}

// With no buffering in between, a byte goes on as soon as it arrives: each is read on the far
// side before the next one is sent (a relay that gathers bytes stalls here until the bound).
TEST_F(FerryTest, EachByteGoesOnAloneAndAtOnce) {
    int c = first_client();
    ASSERT_GE(c, 0);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        char b = static_cast<char>('a' + i % 26);
        char buf[64];
        ASSERT_TRUE(write_all(dev.master, std::string_view(&b, 1)));
        ASSERT_TRUE(readable_within(c, BOUND));
        ASSERT_EQ(recv(c, buf, sizeof buf, 0), 1);
        EXPECT_EQ(buf[0], b);

        ASSERT_TRUE(write_all(c, std::string_view(&b, 1)));
        ASSERT_TRUE(readable_within(dev.master, BOUND));
        ASSERT_EQ(read(dev.master, buf, sizeof buf), 1);
        EXPECT_EQ(buf[0], b);
    }
    close(c);
}

TEST_F(FerryTest, SecondClientWaitsUntilTheFirstLeaves) {
    int c1 = first_client();
    ASSERT_GE(c1, 0);
    expect_relay(c1, "1", "1");

    // The second connection is made (listen backlog) but not served yet: its bytes do not
    // reach the device, and the device's bytes go to the first client only.
    int c2 = connect_local(port);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(write_all(c2, "early"));
    expect_relay(c1, "still first", "to first");
    EXPECT_FALSE(readable_within(c2, 300ms));
    EXPECT_FALSE(readable_within(dev.master, 300ms));
    EXPECT_EQ(log_count(ACCEPTED_LINE), 1u);

    close(c1);
    ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, 1));
    ASSERT_TRUE(write_all(dev.master, "in between"));

    std::string got;
    ASSERT_TRUE(read_exact(c2, 10, got));
    EXPECT_EQ(got, "in between");
    ASSERT_TRUE(read_exact(dev.master, 5, got));
    EXPECT_EQ(got, "early");
    expect_relay(c2, "x", "y");
    close(c2);
    ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, 2));
}

TEST_F(FerryTest, DeviceBytesWithoutAClientGoToTheNextClient) {
    int c1 = first_client();
    ASSERT_GE(c1, 0);
    expect_relay(c1, "a", "b");
    close(c1);
    ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, 1));

    // Nobody is connected: the bytes wait in the port's input queue.
    const std::string queued = "queued while nobody listened\r\n" + all_bytes();
    ASSERT_TRUE(write_all(dev.master, queued));
    std::this_thread::sleep_for(100ms);

    int c2 = connect_local(port);
    ASSERT_GE(c2, 0);
    std::string got;
    ASSERT_TRUE(read_exact(c2, queued.size(), got));
    EXPECT_EQ(got, queued);
    EXPECT_FALSE(readable_within(c2, 100ms));
    close(c2);
}

TEST_F(FerryTest, HundredClientsLeaveNoZombiesAndNoDescriptors) {
    size_t fds_after_first = 0;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        int c = i == 0 ? first_client() : connect_local(port);
        ASSERT_GE(c, 0);
        std::string msg = "client " + std::to_string(i);
        expect_relay(c, msg, msg);
        close(c);
        ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, static_cast<size_t>(i + 1)));
        // "Client exiting" comes after the child has been reaped.
        EXPECT_TRUE(children_of(ferry.pid()).empty());
        if (i == 0)
            fds_after_first = open_descriptors(ferry.pid());
    }
    EXPECT_GT(fds_after_first, 0u);
    EXPECT_EQ(open_descriptors(ferry.pid()), fds_after_first);
    EXPECT_EQ(log_count(ACCEPTED_LINE), 100u);
    EXPECT_EQ(log_count(BANNER_LINE), 1u);
}

TEST_F(FerryTest, MegabyteEachWayAtOnceLosesNothing) {
    int c = first_client();
    ASSERT_GE(c, 0);
    constexpr size_t size = 1 << 20;
    std::mt19937 rng(7);
    std::string up(size, '\0'), down(size, '\0');
    for (auto& ch : up)
        ch = static_cast<char>(rng());
    for (auto& ch : down)
        ch = static_cast<char>(rng());

    std::string at_device, at_client;
    bool up_sent = false, down_sent = false, device_read = false;
    std::thread sender_up([&] { up_sent = write_all(c, up); });
    std::thread sender_down([&] { down_sent = write_all(dev.master, down); });
    std::thread reader_device([&] { device_read = read_exact(dev.master, size, at_device); });
    bool client_read = read_exact(c, size, at_client);
    if (!client_read)
        shutdown(c, SHUT_RDWR); // lets a blocked writer end
    reader_device.join();
    if (!device_read)
        dev.close_master();
    sender_up.join();
    sender_down.join();

    EXPECT_TRUE(up_sent && down_sent && device_read && client_read);
    EXPECT_EQ(at_device.size(), size);
    EXPECT_TRUE(at_device == up) << "client to device differs";
    EXPECT_EQ(at_client.size(), size);
    EXPECT_TRUE(at_client == down) << "device to client differs";
    close(c);
}

// A client that sends a burst the device does not take and leaves does not hold the slot: its
// turn ends at once, the bytes the port had not taken are dropped, and the next client is served.
// The device here reads nothing until the first client has gone; then it finds a prefix of the
// burst (what the port had taken while the client was there) and after it the second client's
// bytes, nothing of the burst after them. Both ways of leaving: a close and a reset.
TEST_F(FerryTest, DepartedClientsUnsentBytesAreDroppedAndTheNextServedAtOnce) {
    struct Case {
        const char* name;
        bool reset;
    };
    const Case cases[] = {{"close", false}, {"reset", true}};
    const std::string pattern = "0123456789";
    const std::string marker = "after";
    size_t turns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int c1 = turns == 0 ? first_client() : connect_local(port);
        ASSERT_GE(c1, 0);
        // 2 MiB, some six minutes of line time at 57600 baud.
        std::string burst;
        while (burst.size() < (2u << 20))
            burst += pattern;
        ASSERT_TRUE(write_all(c1, burst));
        if (c.reset) {
            const linger abort_now{1, 0};
            ASSERT_EQ(setsockopt(c1, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now), 0);
        }
        close(c1);
        ++turns;
        ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, turns)) << "the first client's turn goes on";

        int c2 = connect_local(port);
        ASSERT_GE(c2, 0);
        ASSERT_TRUE(wait_log_count(ACCEPTED_LINE, turns + 1));
        ASSERT_TRUE(write_all(c2, marker));
        std::string at_device;
        char buf[65536];
        while (at_device.size() < marker.size() ||
               at_device.compare(at_device.size() - marker.size(), marker.size(), marker) != 0) {
            ASSERT_TRUE(readable_within(dev.master, BOUND)) << at_device.size() << " bytes read";
            const ssize_t n = read(dev.master, buf, sizeof buf);
            ASSERT_GT(n, 0);
            at_device.append(buf, static_cast<size_t>(n));
        }
        const size_t taken = at_device.size() - marker.size();
        EXPECT_LT(taken, burst.size()) << "every byte of the departed client reached the device";
        EXPECT_TRUE(at_device.compare(0, taken, burst, 0, taken) == 0)
            << "the device got other bytes than the burst's first ones";
        expect_relay(c2, "next", "served");
        close(c2);
        ++turns;
        ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, turns));
    }
    EXPECT_TRUE(ferry.running());
}

// A serial read that fails (the device side is gone) ends the child's relay with its message;
// the parent goes on until the client leaves. Every progress line reaches the log exactly
// once, also when ttyferry is ended by SIGTERM.
TEST_F(FerryTest, SerialFailureEndsOnlyTheChild) {
    int c = first_client();
    ASSERT_GE(c, 0);
    expect_relay(c, "before", "before");
    dev.close_master();
    ASSERT_TRUE(wait_log_count(CHILD_EXIT_LINE, 1));
    ASSERT_TRUE(write_all(c, "lost on the way")); // the parent's serial writes fail
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log_count(CLIENT_EXIT_LINE), 0u);
    close(c);
    ASSERT_TRUE(wait_log_count(CLIENT_EXIT_LINE, 1));
    EXPECT_TRUE(children_of(ferry.pid()).empty());

    kill(ferry.pid(), SIGTERM);
    ASSERT_TRUE(ferry.wait_end(BOUND));
    EXPECT_EQ(ferry.signal(), SIGTERM);
    EXPECT_EQ(log(), (std::vector<std::string>{"\r", BANNER_LINE, ACCEPTED_LINE, CHILD_EXIT_LINE,
                                               CLIENT_EXIT_LINE}));
}

// A server ended by a signal leaves no relay behind: the client's connection closes.
TEST_F(FerryTest, EndingTheServerEndsTheClientsTurn) {
    int c = first_client();
    ASSERT_GE(c, 0);
    expect_relay(c, "x", "y");
    kill(ferry.pid(), SIGTERM);
    ASSERT_TRUE(ferry.wait_end(BOUND));
    char buf[8];
    ASSERT_TRUE(readable_within(c, BOUND)) << "the client's connection stayed open";
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
    close(c);
}

// Without its serial port or its listening socket the program has nothing to serve: it ends
// with exit code 1 after the start message and the layer's reason.
TEST(FerryStart, EndsWhenPortOrSocketCannotBeHad) {
    harness::TempDir dir;
    Pty dev;
    ASSERT_GE(dev.master, 0);
    int busy_port = free_local_port();
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy_port));
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    struct Case {
        const char* name;
        std::string device, port;
        const char* reason;             // expected on standard error
        harness::Environment extra_env; // more settings
    };
    const Case cases[] = {
        {"no such device", (fs::path(dir.path()) / "nothing").string(), "0", "serOpen", {}},
        {"TCP port taken", dev.slave, std::to_string(busy_port), "bind", {}},
        {"TCP port setting not a port", dev.slave, "50x1", PORT_ENV, {}},
        {"TCP port setting out of range", dev.slave, "65536", PORT_ENV, {}},
        {"keepalive setting not a number",
         dev.slave,
         "0",
         "TTYFERRY_KEEPALIVE_IDLE: not a number from 1 to 32767",
         {{"TTYFERRY_KEEPALIVE_IDLE", "2s"}}},
        {"keepalive setting zero",
         dev.slave,
         "0",
         "TTYFERRY_KEEPALIVE_COUNT: not a number from 1 to 127",
         {{"TTYFERRY_KEEPALIVE_COUNT", "0"}}},
        {"user time-out out of range",
         dev.slave,
         "0",
         "TTYFERRY_USER_TIMEOUT: not a number from 1 to 2000000",
         {{"TTYFERRY_USER_TIMEOUT", "2000001"}}},
        {"idle limit negative",
         dev.slave,
         "0",
         "TTYFERRY_IDLE_LIMIT: not a number from 0 to",
         {{"TTYFERRY_IDLE_LIMIT", "-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Background ferry;
        std::string port = c.port == "0" ? std::to_string(free_local_port()) : c.port;
        harness::Environment env{{SERIAL_ENV, c.device}, {PORT_ENV, port}};
        env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
        ASSERT_TRUE(start(ferry, BAS_BIN_DIR "/ttyferry", {}, env));
        ASSERT_TRUE(ferry.wait_end(BOUND));
        EXPECT_EQ(ferry.exit_code(), 1);
        EXPECT_EQ(ferry.output(), START_LINE + "\n");
        EXPECT_NE(ferry.errors().find(c.reason), std::string::npos) << ferry.errors();
    }
    close(busy);
}

// The way integrators use a serial server: a Modbus RTU master on a virtual serial port that
// socat joins to ttyferry's TCP port, and a Modbus RTU slave on the device's serial line
// (a second socat joins the slave's port to the one ttyferry serves).
TEST(FerryModbus, RtuMasterReachesSlaveThroughTheFerry) {
    if (access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat missing";
    harness::TempDir dir;
    const fs::path ferry_dev = fs::path(dir.path()) / "ferry-dev",
                   slave_dev = fs::path(dir.path()) / "slave-dev",
                   master_dev = fs::path(dir.path()) / "master-dev";
    const int port = free_local_port();
    harness::Background line, slave, ferry, bridge, master;

    ASSERT_TRUE(start(line, "/usr/bin/socat",
                      {"PTY,link=" + ferry_dev.string() + ",rawer",
                       "PTY,link=" + slave_dev.string() + ",rawer"}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(ferry_dev) && fs::exists(slave_dev); }));
    ASSERT_TRUE(start(slave, BAS_BIN_DIR "/rtu_peer", {"slave", slave_dev.string(), "17"}));
    ASSERT_TRUE(start(ferry, BAS_BIN_DIR "/ttyferry", {},
                      {{SERIAL_ENV, ferry_dev.string()}, {PORT_ENV, std::to_string(port)}}));
    // socat connects once; wait for the listener without using up a client turn.
    ASSERT_TRUE(wait_until([&] {
        std::string tcp = read_file("/proc/net/tcp");
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X ", port);
        return tcp.find(std::string("00000000") + hex + "00000000:0000 0A") != std::string::npos ||
               !ferry.running();
    }));
    ASSERT_TRUE(start(bridge, "/usr/bin/socat",
                      {"PTY,link=" + master_dev.string() + ",rawer",
                       "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay"}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(master_dev); }));

    ASSERT_TRUE(start(master, BAS_BIN_DIR "/rtu_peer", {"master", master_dev.string(), "17"}));
    ASSERT_TRUE(master.wait_end(60s));
    std::string report = master.output() + master.errors();
    EXPECT_EQ(master.exit_code(), 0) << report;
    EXPECT_EQ(report.find("FAILED"), std::string::npos) << report;
    EXPECT_NE(report.find("read them back"), std::string::npos) << report;
    EXPECT_EQ(ferry.output(), START_LINE + "\n" + ACCEPTED_LINE + "\n");

    // Stop in order: the network side first, so that ttyferry ends the client's turn.
    bridge.stop();
    ASSERT_TRUE(
        wait_until([&] { return ferry.output().find(CLIENT_EXIT_LINE) != std::string::npos; }));
}

// ---- Dead and idle clients ----

// Short dead-peer settings for the tests: keepalive after 1 s of silence, a probe every second,
// 2 unanswered probes or 3 s of unacknowledged data end the connection.
const harness::Environment short_keepalive = {{"TTYFERRY_KEEPALIVE_IDLE", "1"},
                                              {"TTYFERRY_KEEPALIVE_INTERVAL", "1"},
                                              {"TTYFERRY_KEEPALIVE_COUNT", "2"},
                                              {"TTYFERRY_USER_TIMEOUT", "3"}};

// Runs a shell command line with the system's tool folders on PATH.
harness::RunResult run_shell(const std::string& command) {
    return harness::run_program("/bin/sh", {"-c", command},
                                {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, "", BOUND);
}

// The same, where the command must succeed; true on exit code 0.
bool shell(const std::string& command) {
    harness::RunResult r = run_shell(command);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    return r.exit_code == 0;
}

// A TCP client on a host of its own: a child process in a second network namespace, joined to
// the test's namespace by a veth pair (10.231.0.1 here, 10.231.0.2 there). Taking its link down
// makes it vanish the way a host that loses its cable or its power does: no FIN, no RST, no
// answer. The namespace and the pair go with the child, which the destructor kills.
class FarClient {
public:
    ~FarClient() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {go_[1], done_[0]})
            if (fd >= 0)
                close(fd);
    }

    // Makes the namespace and the link; then connects to port on this side and sends `byte`.
    bool connect_and_send(int port, char byte) {
        if (pipe2(go_, O_CLOEXEC) != 0 || pipe2(done_, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0)
            child(port, byte);
        close(go_[0]);
        close(done_[1]);
        go_[0] = done_[1] = -1;
        char ready = 0;
        if (!read_byte(ready) || ready != 'n')
            return false;
        const std::string pid = std::to_string(pid_);
        if (!shell("ip link add fsA type veth peer name fsB netns " + pid +
                   " && ip addr add 10.231.0.1/24 dev fsA && ip link set fsA up"
                   " && nsenter -t " +
                   pid +
                   " -n sh -c 'ip link set lo up &&"
                   " ip addr add 10.231.0.2/24 dev fsB && ip link set fsB up'"))
            return false;
        if (write(go_[1], "g", 1) != 1)
            return false;
        char connected = 0;
        return read_byte(connected) && connected == 'c';
    }

    // The far host's link goes down: from now on nothing it sent or would answer arrives.
    bool link_down() {
        return shell("nsenter -t " + std::to_string(pid_) + " -n ip link set fsB down");
    }

private:
    [[noreturn]] void child(int port, char byte) {
        char c = 'n';
        if (unshare(CLONE_NEWNET) != 0)
            c = 'x';
        if (write(done_[1], &c, 1) != 1 || c != 'n' || read(go_[0], &c, 1) != 1)
            _exit(1);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(0x0AE70001); // 10.231.0.1
        c = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(s, &byte, 1) == 1
                ? 'c'
                : 'x';
        if (write(done_[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause(); // holds the connection until it is killed
    }

    bool read_byte(char& c) {
        pollfd p{done_[0], POLLIN, 0};
        return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(BOUND).count())) > 0 &&
               read(done_[0], &c, 1) == 1;
    }

    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
};

// A client whose host vanishes without closing the connection must not keep the only client
// slot: keepalive finds it dead and the next client is served.
TEST(FerryDeadPeer, VanishedClientIsDroppedAndTheNextServed) {
    if (!harness::isolate_network())
        GTEST_SKIP() << "no network namespace of our own here";
    if (run_shell("command -v ip && command -v nsenter").exit_code != 0)
        GTEST_SKIP() << "ip or nsenter missing";
    if (run_shell("ip link add fsP type veth peer name fsQ && ip link del fsP").exit_code != 0)
        GTEST_SKIP() << "no veth links here";
    Pty dev;
    ASSERT_GE(dev.master, 0);
    const int port = free_local_port();
    harness::Environment env = short_keepalive;
    env.emplace_back(SERIAL_ENV, dev.slave);
    env.emplace_back(PORT_ENV, std::to_string(port));
    harness::Background ferry;
    ASSERT_TRUE(start(ferry, BAS_BIN_DIR "/ttyferry", {}, env));
    ASSERT_TRUE(wait_until([&] {
        int probe = connect_local(port); // a client turn of its own, over at once
        if (probe >= 0)
            close(probe);
        return probe >= 0 || !ferry.running();
    }));
    auto count = [&](const std::string& line) {
        auto l = lines(ferry.output());
        return static_cast<size_t>(std::count(l.begin(), l.end(), line));
    };
    ASSERT_TRUE(wait_until([&] { return count(CLIENT_EXIT_LINE) == 1; }));

    FarClient far;
    ASSERT_TRUE(far.connect_and_send(port, 'A'));
    std::string got;
    ASSERT_TRUE(read_exact(dev.master, 1, got));
    EXPECT_EQ(got, "A");
    ASSERT_TRUE(far.link_down());

    // With the short settings the dead peer goes within a few seconds; the bound is generous.
    EXPECT_TRUE(wait_until([&] { return count(CLIENT_EXIT_LINE) == 2; }))
        << "the vanished client still holds the slot\n"
        << ferry.output();

    int next = connect_local(port);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(write_all(next, "B"));
    ASSERT_TRUE(read_exact(dev.master, 1, got));
    EXPECT_EQ(got, "B");
    EXPECT_EQ(count(ACCEPTED_LINE), 3u);
    close(next);
}

// The idle limit, when set, drops a client that sends nothing for that long; bytes keep it.
TEST(FerryIdleLimit, SilentClientIsDroppedAfterTheLimit) {
    Pty dev;
    ASSERT_GE(dev.master, 0);
    const int port = free_local_port();
    harness::Background ferry;
    ASSERT_TRUE(start(
        ferry, BAS_BIN_DIR "/ttyferry", {},
        {{SERIAL_ENV, dev.slave}, {PORT_ENV, std::to_string(port)}, {"TTYFERRY_IDLE_LIMIT", "1"}}));
    int c = -1;
    ASSERT_TRUE(wait_until([&] { return (c = connect_local(port)) >= 0 || !ferry.running(); }));
    ASSERT_GE(c, 0);
    // A byte every 0.4 s for 2 s: never a second without one.
    std::string got;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(write_all(c, "k"));
        ASSERT_TRUE(read_exact(dev.master, 1, got));
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(ferry.output().find(CLIENT_EXIT_LINE), std::string::npos);
    // Then silence: the connection is closed from the server's side.
    char buf[8];
    ASSERT_TRUE(readable_within(c, BOUND));
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
    close(c);
    ASSERT_TRUE(
        wait_until([&] { return ferry.output().find(CLIENT_EXIT_LINE) != std::string::npos; }));
    EXPECT_EQ(lines(ferry.output()),
              (std::vector<std::string>{"\r", BANNER_LINE, ACCEPTED_LINE, "Client idle too long\r",
                                        CLIENT_EXIT_LINE}));
}

} // namespace
