// Latency of ttyferry beside socat: the median round trip of one byte
//
//   client --TCP--> relay --> pseudo-terminal --> echo --> relay --TCP--> client
//
// with ttyferry as the relay and then socat doing the same relay on the same pseudo-terminal,
// in alternating rounds of the same run. Prints both medians, their 90th percentiles and the
// ratio ttyferry / socat.

#include "tests/support/process_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 10;
constexpr int WARMUP = 200;
constexpr int SAMPLES_PER_ROUND = 1000;

// Connects to the relay once it listens (at most 10 s).
int connect_relay(int port) {
    int s = -1;
    harness::wait_until([&] { return (s = harness::connect_local(port)) >= 0; },
                        std::chrono::seconds(10));
    if (s >= 0) {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return s;
}

// True once `pid` has no child process left.
bool childless(pid_t pid) {
    std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return true;
    int c = std::fgetc(f);
    std::fclose(f);
    return c == EOF;
}

// Stops a relay. The client has gone by then; ttyferry first ends that client's turn (its relay
// child), so that no relay of the last round is left on the device.
void stop(harness::Background& relay) {
    harness::wait_until([&] { return childless(relay.pid()); }, std::chrono::seconds(2));
    relay.stop();
}

// One round: `samples` single-byte round trips through the relay on `port`, in nanoseconds.
// Empty when the relay cannot be reached or stalls for a second.
std::vector<double> measure(int port, int samples) {
    std::vector<double> out;
    int s = connect_relay(port);
    if (s < 0)
        return out;
    for (int i = 0; i < WARMUP + samples; ++i) {
        unsigned char b = static_cast<unsigned char>(i), r = 0;
        auto t0 = Clock::now();
        pollfd p{s, POLLIN, 0};
        if (send(s, &b, 1, 0) != 1 || poll(&p, 1, 1000) != 1 || recv(s, &r, 1, 0) != 1 || r != b) {
            out.clear();
            break;
        }
        auto t1 = Clock::now();
        if (i >= WARMUP)
            out.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    close(s);
    return out;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

} // namespace

int main() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    const std::string slave = ptsname(master);
    // Held open so that the pseudo-terminal stays up while the relays come and go.
    int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);

    // The device: echoes every byte at once.
    std::atomic<bool> done{false};
    std::thread echo([&] {
        char buf[256];
        while (!done) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0 && write(master, buf, static_cast<size_t>(n)) != n)
                break;
        }
    });

    std::vector<double> ferry, socat;
    bool ok = true;
    for (int r = 0; r < ROUNDS && ok; ++r) {
        int port = harness::free_local_port();
        harness::Background relay;
        relay.start(BAS_BIN_DIR "/ttyferry", {},
                    {{"BAS_SERIAL_PORT_21", slave}, {"TTYFERRY_TCP_PORT", std::to_string(port)}});
        auto v = measure(port, SAMPLES_PER_ROUND);
        stop(relay);
        ok = !v.empty();
        ferry.insert(ferry.end(), v.begin(), v.end());

        port = harness::free_local_port();
        relay.start("/usr/bin/socat",
                    {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay",
                     "OPEN:" + slave + ",rawer,b57600"});
        v = measure(port, SAMPLES_PER_ROUND);
        stop(relay);
        ok = ok && !v.empty();
        socat.insert(socat.end(), v.begin(), v.end());
    }
    done = true;
    echo.join();
    close(keep);
    close(master);
    if (!ok) {
        std::fprintf(stderr, "bench_ttyferry: a relay could not be reached or stalled\n");
        return 1;
    }

    double fm = percentile(ferry, 0.5), sm = percentile(socat, 0.5);
    std::printf("single-byte round trip through the relay, %zu samples each, %d rounds\n",
                ferry.size(), ROUNDS);
    std::printf("  ttyferry  median %8.1f us   p90 %8.1f us\n", fm / 1000,
                percentile(ferry, 0.9) / 1000);
    std::printf("  socat     median %8.1f us   p90 %8.1f us\n", sm / 1000,
                percentile(socat, 0.9) / 1000);
    std::printf("  ratio ttyferry / socat (median): %.2f\n", fm / sm);
    std::printf("BENCH ttyferry_round_trip_median %.1f us socat %.1f %.2f <=1.1\n", fm / 1000,
                sm / 1000, fm / sm);
    return 0;
}
