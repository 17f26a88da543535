// Reads generated Modbus maps of 200,000 rows over a few units with read_csv_file, once with
// the rows in the order of the output and once shuffled, and reports rows per second for each;
// then runs the whole converter (reading and writing the XML file) on both maps, and on maps of
// a tenth of the rows for the growth with the size (BENCH lines, CPU seconds).
//
// The map: three RTU units and one Modbus/TCP unit; per unit a mix of coils, discrete inputs,
// input and holding registers of every data type, and bit channels sharing registers.
#include "bench/best_time.h"
#include "tabulon/convert_csv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <time.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 200000;
constexpr int ROUNDS = 5;         // reader runs per map
constexpr int PROGRAM_ROUNDS = 3; // whole-program runs per map (each writes ~220 MB)

const char* const units[] = {"1", "2", "17", "192.168.10.5/1"};
const char* const types[] = {
    "Floating Point HI/LO",          "Floating Point LO/HI",        "32 Bit Unsigned Integer HI/LO",
    "32 Bit Unsigned Integer LO/HI", "32 Bit Signed Integer HI/LO", "32 Bit Signed Integer LO/HI",
    "16 Bit Unsigned Integer",       "16 Bit Signed Integer",
};

// Rows in output order: by unit (RTU units by address, then the TCP unit), then by reference
// and bit.
std::vector<std::string> make_rows(size_t count) {
    std::vector<std::string> rows;
    rows.reserve(count);
    const int per_unit = static_cast<int>(count / std::size(units));
    for (const char* unit : units) {
        for (int i = 0; rows.size() < count && i < per_unit; ++i) {
            // A quarter each: coils, discrete inputs, input registers, holding registers, the
            // holding registers carrying 16 bit channels apiece every 8th register.
            int table = i % 4;
            int n = i / 4;
            std::string ref, type, bac_type = "ANALOG_INPUT", bit = "0";
            switch (table) {
            case 0:
                ref = std::to_string(1 + n % 9999);
                type = "16 Bit Unsigned Integer";
                bac_type = n % 2 ? "BINARY_OUTPUT" : "BINARY_INPUT";
                break;
            case 1:
                ref = std::to_string(10001 + n % 9999);
                type = "16 Bit Unsigned Integer";
                bac_type = "BINARY_INPUT";
                break;
            case 2:
                ref = std::to_string(30001 + n % 9999);
                type = types[n % 8];
                break;
            default:
                if (n % 2) {
                    ref = std::to_string(40001 + (n / 16) % 9999);
                    type = "Bit16";
                    bit = std::to_string(n % 16);
                } else {
                    ref = std::to_string(40001 + n % 9999);
                    type = types[n % 8];
                    bac_type = n % 4 ? "ANALOG_INPUT" : "ANALOG_OUTPUT";
                }
            }
            rows.push_back("AHU," + std::string("0.5,Point ") + std::to_string(i) + " of unit " +
                           unit + "," + unit + "," + ref + "," + type + "," + bac_type + "," +
                           std::to_string(rows.size() + 1) + ",NO_UNITS,0," + bit +
                           ",0,0,0,0,0,0\n");
        }
    }
    return rows;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Best of ROUNDS: read_csv_file and the release of the list.
BestTime time_reader(const fs::path& csv) {
    BestTime best;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        int rc = read_csv_file(csv.c_str());
        release_csv_units();
        best.keep_best(seconds_since(t0), cpu_seconds() - c0);
        if (rc != 0) {
            std::fprintf(stderr, "read_csv_file: %d\n", rc);
            std::exit(1);
        }
    }
    return best;
}

// Best of PROGRAM_ROUNDS: the whole program, its outputs collected and dropped.
BestTime time_program(const fs::path& csv, const fs::path& xml) {
    BestTime best;
    for (int r = 0; r < PROGRAM_ROUNDS; ++r) {
        const harness::RunResult run = run_timed(
            BAS_BIN_DIR "/tabulon", {csv.string(), xml.string()}, best, std::chrono::minutes(10));
        if (run.exit_code != 0) {
            std::fprintf(stderr, "tabulon failed\n%s", run.err.c_str());
            std::exit(1);
        }
    }
    return best;
}

} // namespace

int main() {
    const harness::TempDir scratch;
    if (scratch.path().empty())
        return 1;
    const fs::path dir = scratch.path();

    // The full maps, and maps of a tenth of the rows for the growth with the size.
    auto write_maps = [&](size_t count, const std::string& suffix) {
        std::vector<std::string> rows = make_rows(count);
        auto write_map = [&](const fs::path& p) {
            std::ofstream out(p, std::ios::binary);
            for (const std::string& r : rows)
                out << r;
        };
        write_map(dir / ("sorted" + suffix + ".csv"));
        std::mt19937 rng(1);
        std::shuffle(rows.begin(), rows.end(), rng);
        write_map(dir / ("shuffled" + suffix + ".csv"));
    };
    write_maps(ROWS, "");
    write_maps(ROWS / 10, "-tenth");
    double program_cpu[2][2] = {}; // [sorted, shuffled][full, tenth]

    std::printf("%d rows, %zu units; best of %d reader runs and %d program runs\n", ROWS,
                std::size(units), ROUNDS, PROGRAM_ROUNDS);
    int o = 0;
    for (const char* order : {"sorted", "shuffled"}) {
        fs::path csv = dir / (std::string(order) + ".csv");
        BestTime reader = time_reader(csv);
        BestTime program = time_program(csv, dir / "out.xml");
        BestTime tenth =
            time_program(dir / (std::string(order) + "-tenth.csv"), dir / "out-tenth.xml");
        program_cpu[o][0] = program.cpu;
        program_cpu[o++][1] = tenth.cpu;
        std::printf("%-8s read_csv_file: %6.3f s wall %9.0f rows/s, %6.3f s CPU %9.0f rows/s\n",
                    order, reader.wall, ROWS / reader.wall, reader.cpu, ROWS / reader.cpu);
        std::printf("%-8s tabulon (read, write XML, free): %6.3f s wall %9.0f rows/s, %6.3f s CPU "
                    "%9.0f rows/s\n",
                    order, program.wall, ROWS / program.wall, program.cpu, ROWS / program.cpu);
        std::printf("%-8s tabulon on %d rows: %6.3f s wall, %6.3f s CPU\n", order, ROWS / 10,
                    tenth.wall, tenth.cpu);
        std::fflush(stdout);
    }
    // Near-linear growth: ten times the rows at most 12 times the time; shuffled rows at most
    // twice the time of sorted ones.
    const char* names[] = {"sorted", "shuffled"};
    for (int i = 0; i < 2; ++i)
        std::printf("BENCH tabulon_%dk_%s %.3f s_cpu %dk_rows %.3f %.2f <=12\n", ROWS / 1000,
                    names[i], program_cpu[i][0], ROWS / 10000, program_cpu[i][1],
                    program_cpu[i][0] / program_cpu[i][1]);
    std::printf("BENCH tabulon_%dk_shuffled_vs_sorted %.3f s_cpu sorted %.3f %.2f <=2\n",
                ROWS / 1000, program_cpu[1][0], program_cpu[0][0],
                program_cpu[1][0] / program_cpu[0][0]);
    std::printf("XML output: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(dir / "out.xml")));
    return 0;
}
