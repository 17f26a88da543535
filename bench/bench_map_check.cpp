// Checks a 200,000-row map with tabulon-check and converts it with tabulon, in interleaved
// rounds (check, convert, check, convert ...) so that both see the same load of a shared
// machine, and reports the best CPU and wall-clock seconds of each and their ratio. The checker
// must take less time than the converter. The map is the robustness runs' generator's
// (scripts/robust/gen_map.py), shuffled: every data type, coils, discrete inputs and bit
// channels over four units, with the repeated coil references that the generator wraps around.
#include "bench/best_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 200000;
constexpr int ROUNDS = 5;
// A run that takes longer is stopped and counts as failed.
constexpr auto RUN_LIMIT = std::chrono::minutes(10);

} // namespace

int main() {
    const harness::TempDir scratch;
    if (scratch.path().empty())
        return 1;
    const fs::path dir = scratch.path();
    const fs::path map = dir / "map.csv";
    const std::string gen = "python3 " BAS_SOURCE_DIR "/scripts/robust/gen_map.py " +
                            std::to_string(ROWS) + " --shuffle 1 > " + map.string();
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "gen_map.py failed\n");
        return 1;
    }

    BestTime check, convert;
    int check_status = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        check_status =
            run_timed(BAS_BIN_DIR "/tabulon-check", {map.string()}, check, RUN_LIMIT).exit_code;
        if (check_status < 0 || check_status > 2) {
            std::fprintf(stderr, "tabulon-check failed: %d\n", check_status);
            return 1;
        }
        if (run_timed(BAS_BIN_DIR "/tabulon", {map.string(), (dir / "out.xml").string()}, convert,
                      RUN_LIMIT)
                .exit_code != 0) {
            std::fprintf(stderr, "tabulon failed\n");
            return 1;
        }
    }
    std::printf("%d rows, best of %d interleaved rounds (tabulon-check exit code %d)\n", ROWS,
                ROUNDS, check_status);
    std::printf("tabulon-check: %6.3f s wall %9.0f rows/s, %6.3f s CPU\n", check.wall,
                ROWS / check.wall, check.cpu);
    std::printf("tabulon:       %6.3f s wall %9.0f rows/s, %6.3f s CPU\n", convert.wall,
                ROWS / convert.wall, convert.cpu);
    std::printf("BENCH tabulon_check_%dk %.3f s_cpu tabulon %.3f %.2f <=1\n", ROWS / 1000,
                check.cpu, convert.cpu, check.cpu / convert.cpu);
    std::printf("BENCH tabulon_check_%dk_wall %.3f s tabulon %.3f %.2f <=1\n", ROWS / 1000,
                check.wall, convert.wall, check.wall / convert.wall);
    return 0;
}
