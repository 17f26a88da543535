// The best times of a measurement repeated over rounds: wall-clock and CPU (user + system)
// seconds, both reported since the machine may be shared; and a program run through the test
// harness with its times kept.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process_harness.h"

struct BestTime {
    double wall = 1e9;
    double cpu = 1e9;
    void keep_best(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs program with args (its outputs collected) within limit, keeps its times in best and
// returns the run.
inline harness::RunResult run_timed(const std::string& program,
                                    const std::vector<std::string>& args, BestTime& best,
                                    std::chrono::milliseconds limit) {
    const auto t0 = std::chrono::steady_clock::now();
    harness::RunResult run =
        harness::run_program(program, args, harness::test_environment(), "", limit);
    best.keep_best(seconds_since(t0), run.cpu_seconds);
    return run;
}
