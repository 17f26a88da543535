// rtugate beside a libmodbus RTU master on the same simulated line: a unit (rtu_peer, libmodbus)
// on a pseudo-terminal pair whose answers wait as long as the request and the answer take at
// 57600 baud (bytes x 10 / baud), so that the line's time is that of a real line.
//
//   direct:  libmodbus RTU master -- line -- unit 5
//   gateway: libmodbus TCP master(s) -- TCP -- rtugate -- line -- unit 5
//
// Figures (BENCH lines, see scripts/bench.sh):
//   rtugate_added_latency_median, _p99  gateway latency less the direct master's, over the same
//                                       number of reads of 10 holding registers; goal as the
//                                       ratio to the allowed 1 ms (median) and 3 ms (p99)
//   rtugate_added_latency_no_gap_median, _p99  the same through a second gateway started with
//                                       --gap 0 (no silence kept before a request, as the direct
//                                       master keeps none): what the gateway itself adds (no goal)
//   rtugate_back_to_back_rate           one client back to back, against the direct master
//   rtugate_32_clients_slowest          32 clients x EACH requests (ids and payloads checked):
//                                       the slowest client's time against the fastest's
//   rtugate_live_unit_p99_dead_beside   the live unit's p99 while a dead unit is isolated,
//                                       against its p99 alone
//   rtugate_dead_unit_answer_p99        0x0B for the isolated unit, against the allowed 5 ms
//   rtugate_rate_vs_fixed_pause, rtugate_dead_unit_vs_retries  beside the defaults of the
//                                       field's common open-source gateway as quoted: a fixed
//                                       100 ms pause per request (10 per second) and 4 x 500 ms
//                                       for every request to a dead unit (no goal)
// RTUGATE_BENCH_READS (default 10000) and RTUGATE_BENCH_EACH (default 1000) set the counts.

#include "common/resource.h"
#include "tests/support/process_harness.h"

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BAUD = 57600;
constexpr int UNIT = 5;
constexpr int DEAD_UNIT = 9;
constexpr int CLIENTS = 32;
constexpr auto BOUND = std::chrono::seconds(20);

void close_libmodbus(modbus_t* ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
}
using LibmodbusContext = UniqueRecord<modbus_t, close_libmodbus>;

int count_from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    const size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

void bench_line(const char* name, double value, const char* unit, const char* peer,
                double peer_value, const char* goal) {
    std::printf("BENCH %s %.3f %s %s %.3f %.3f %s\n", name, value, unit, peer, peer_value,
                peer_value != 0 ? value / peer_value : 0.0, goal);
    std::fflush(stdout);
}

// A simulated line with the unit on one end: the other end's path.
struct Line {
    harness::TempDir dir;
    harness::Background socat, unit;
    std::string end = dir.file("line"), unit_end = dir.file("unit");
    bool start() {
        return socat.start("/usr/bin/socat",
                           {"PTY,link=" + end + ",rawer", "PTY,link=" + unit_end + ",rawer"}) &&
               harness::wait_until(
                   [&] {
                       return std::filesystem::exists(end) && std::filesystem::exists(unit_end);
                   },
                   BOUND) &&
               unit.start(BAS_BIN_DIR "/rtu_peer", {"slave", unit_end, std::to_string(UNIT),
                                                    "linetime=" + std::to_string(BAUD)});
    }
};

// rtugate on `line` at the bench's speed with `extra` options; false if it does not listen.
bool start_gate(harness::Background& gate, const Line& line, int port,
                std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "-p", std::to_string(port), "-s", std::to_string(BAUD), "--parity", "N"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(line.end);
    return gate.start(BAS_BIN_DIR "/rtugate", args) && harness::wait_for_port(port, BOUND);
}

// `reads` reads of 10 holding registers: the latencies in ms; empty on a failure.
std::vector<double> reads_of(modbus_t* m, int reads) {
    std::vector<double> out;
    uint16_t regs[10];
    for (int i = 0; i < reads; ++i) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(m, 0, 10, regs) != 10) {
            std::fprintf(stderr, "read %d: %s\n", i, modbus_strerror(errno));
            return {};
        }
        out.push_back(ms_since(t0));
    }
    return out;
}

LibmodbusContext tcp_master(int port, int unit) {
    LibmodbusContext m(modbus_new_tcp("127.0.0.1", port));
    if (m != nullptr) {
        modbus_set_slave(m.get(), unit);
        modbus_set_response_timeout(m.get(), 10, 0);
        if (modbus_connect(m.get()) != 0)
            m.reset();
    }
    return m;
}

} // namespace

int main() {
    const int reads = count_from_env("RTUGATE_BENCH_READS", 10000);
    const int each = count_from_env("RTUGATE_BENCH_EACH", 1000);
    std::printf("line simulated at %d baud; %d reads of 10 registers each way; %d clients x %d\n",
                BAUD, reads, CLIENTS, each);

    // Direct: the libmodbus RTU master on the line.
    std::vector<double> direct;
    double direct_s = 0;
    {
        Line line;
        if (!line.start())
            return 1;
        LibmodbusContext m(modbus_new_rtu(line.end.c_str(), BAUD, 'N', 8, 1));
        if (m == nullptr || modbus_connect(m.get()) != 0)
            return 1;
        modbus_set_slave(m.get(), UNIT);
        modbus_set_response_timeout(m.get(), 1, 0);
        const auto t0 = Clock::now();
        direct = reads_of(m.get(), reads);
        direct_s = ms_since(t0) / 1000;
    }
    if (direct.empty())
        return 1;

    // Through the gateway: one client back to back, then 32 clients, then a dead unit beside.
    Line line;
    const int port = harness::free_local_port();
    harness::Background gate;
    if (!line.start() || !start_gate(gate, line, port, {"--dead-for", "600"}))
        return 1;
    std::vector<double> gated;
    double gated_s = 0;
    {
        LibmodbusContext m = tcp_master(port, UNIT);
        if (m == nullptr)
            return 1;
        const auto t0 = Clock::now();
        gated = reads_of(m.get(), reads);
        gated_s = ms_since(t0) / 1000;
    }
    if (gated.empty())
        return 1;
    // The same reads through a gateway that keeps no gap before a request, on a line of its own.
    std::vector<double> no_gap;
    {
        Line free_line;
        harness::Background free_gate;
        const int free_port = harness::free_local_port();
        if (!free_line.start() || !start_gate(free_gate, free_line, free_port, {"--gap", "0"}))
            return 1;
        LibmodbusContext m = tcp_master(free_port, UNIT);
        if (m == nullptr)
            return 1;
        no_gap = reads_of(m.get(), reads);
        free_gate.stop();
    }
    if (no_gap.empty())
        return 1;
    const double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
    const double g50 = percentile(gated, 0.5), g99 = percentile(gated, 0.99);
    std::printf("direct: median %.3f ms, p99 %.3f ms, %.1f/s; gateway: median %.3f ms, p99 %.3f "
                "ms, %.1f/s\n",
                d50, d99, reads / direct_s, g50, g99, reads / gated_s);
    bench_line("rtugate_added_latency_median", g50 - d50, "ms", "allowed", 1.0, "<=1");
    bench_line("rtugate_added_latency_p99", g99 - d99, "ms", "allowed", 3.0, "<=1");
    const double n50 = percentile(no_gap, 0.5), n99 = percentile(no_gap, 0.99);
    std::printf("gateway with --gap 0: median %.3f ms, p99 %.3f ms\n", n50, n99);
    bench_line("rtugate_added_latency_no_gap_median", n50 - d50, "ms", "allowed", 1.0, "-");
    bench_line("rtugate_added_latency_no_gap_p99", n99 - d99, "ms", "allowed", 3.0, "-");
    bench_line("rtugate_back_to_back_rate", reads / gated_s, "tps", "libmodbus_rtu_master",
               reads / direct_s, ">=0.9");
    bench_line("rtugate_rate_vs_fixed_pause", reads / gated_s, "tps", "100ms_pause", 10.0, "-");

    // 32 clients, each with its own register window so that every payload is its own.
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<double> finish(CLIENTS, 0);
    {
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (int c = 0; c < CLIENTS; ++c) {
            threads.emplace_back([&, c] {
                LibmodbusContext m = tcp_master(port, UNIT);
                if (m == nullptr) {
                    ++failures;
                    return;
                }
                uint16_t v[4];
                for (int k = 0; k < each; ++k) {
                    const int addr = (c * 4 + k) % 190;
                    const int n = modbus_read_input_registers(m.get(), addr, 4, v);
                    if (n != 4) {
                        ++failures;
                        continue;
                    }
                    for (int r = 0; r < 4; ++r)
                        mismatches += v[r] != 1000 + addr + r ? 1 : 0;
                }
                finish[static_cast<size_t>(c)] = ms_since(t0) / 1000;
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    const auto [fastest, slowest] = std::minmax_element(finish.begin(), finish.end());
    std::printf("32 clients: %d mismatched values, %d failed requests; fastest %.2f s, slowest "
                "%.2f s\n",
                mismatches.load(), failures.load(), *fastest, *slowest);
    bench_line("rtugate_32_clients_slowest", *slowest, "s", "fastest", *fastest, "<=2");
    if (mismatches != 0 || failures != 0) {
        std::printf("32 clients: FAILED\n");
        return 1;
    }

    // A dead unit beside the live one: isolated after its failed requests, then answered 0x0B
    // at once while the live unit's reads go on. Its client polls every 5 ms (a poll rate far
    // above any SCADA's, not a busy loop that would measure only the machine's two cores).
    std::atomic<bool> stop{false};
    std::vector<double> dead_answers;
    std::atomic<int> isolated_seen{0};
    std::thread dead([&] {
        LibmodbusContext m = tcp_master(port, DEAD_UNIT);
        uint16_t v;
        while (m != nullptr && !stop) {
            const auto t0 = Clock::now();
            const int n = modbus_read_registers(m.get(), 0, 1, &v);
            const double ms = ms_since(t0);
            if (n == -1 && errno == EMBXGTAR && ms < 500) {
                ++isolated_seen; // answered without the line: isolated
                dead_answers.push_back(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    harness::wait_until([&] { return isolated_seen > 0; }, std::chrono::seconds(30));
    std::vector<double> beside;
    {
        LibmodbusContext m = tcp_master(port, UNIT);
        if (m != nullptr)
            beside = reads_of(m.get(), std::min(reads, 1000));
    }
    stop = true;
    dead.join();
    if (beside.empty() || dead_answers.empty())
        return 1;
    const double b99 = percentile(beside, 0.99), dead99 = percentile(dead_answers, 0.99);
    std::printf("dead unit isolated: live p99 %.3f ms (alone %.3f ms); 0x0B in p99 %.3f ms over "
                "%zu answers\n",
                b99, g99, dead99, dead_answers.size());
    bench_line("rtugate_live_unit_p99_dead_beside", b99, "ms", "live_unit_alone", g99, "<=2");
    bench_line("rtugate_dead_unit_answer_p99", dead99, "ms", "allowed", 5.0, "<=1");
    bench_line("rtugate_dead_unit_vs_retries", dead99, "ms", "4x500ms_retries", 2000.0, "-");
    gate.stop();
    return 0;
}
