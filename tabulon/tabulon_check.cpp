// tabulon-check: says, line by line, what tabulon will do with a CSV Modbus map where the map and
// the converter likely disagree. One finding per line on standard output ("map.csv:12:4: error:
// ..."), or all of them as one JSON document with --json; each finding is printed as soon as its
// line has been checked.
//
// Exit code: 0 no error or warning, 1 warnings only, 2 errors (warnings too with --werror),
// 3 a map could not be read or the command line is wrong.
#include "tabulon/map_check.h"
#include "tabulon/map_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_WARNINGS = 1;
constexpr int EXIT_ERRORS = 2;
constexpr int EXIT_UNREADABLE = 3;

constexpr const char* USAGE =
    "Usage: tabulon-check [--json] [--werror] MAP.csv...\n"
    "Checks CSV Modbus maps for what tabulon would do with them (\"-\" reads standard input).\n"
    "  --json    print the findings as one JSON document\n"
    "  --werror  count warnings as errors\n"
    "Exit code: 0 clean, 1 warnings, 2 errors, 3 a map could not be read.\n";

void print(std::FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool werror = false;
    std::vector<const char*> paths;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--json") {
            json = true;
        } else if (options && arg == "--werror") {
            werror = true;
        } else if (options && (arg == "--help" || arg == "-h")) {
            print(stdout, USAGE);
            return EXIT_CLEAN;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "tabulon-check: unknown option %s\n", argv[i]);
            print(stderr, USAGE);
            return EXIT_UNREADABLE;
        } else {
            paths.push_back(argv[i]);
        }
    }
    if (paths.empty()) {
        print(stderr, USAGE);
        return EXIT_UNREADABLE;
    }

    // Each finding is printed as it is found, so that memory does not grow with their number.
    CheckJsonStream document;
    int status = EXIT_CLEAN;
    for (const char* path : paths) {
        CheckResult result;
        const bool from_stdin = std::strcmp(path, "-") == 0;
        const std::string name = from_stdin ? "<stdin>" : path;
        const CheckSink sink = [&](const CheckFinding& f) {
            print(stdout, json ? document.finding(name, f) : check_format_text(name, f) + '\n');
        };
        if (from_stdin)
            check_map_file(stdin, result, false, sink);
        else
            check_map(path, result, false, sink);
        int map_status = EXIT_CLEAN;
        if (result.unreadable)
            map_status = EXIT_UNREADABLE;
        else if (result.errors > 0 || (werror && result.warnings > 0))
            map_status = EXIT_ERRORS;
        else if (result.warnings > 0)
            map_status = EXIT_WARNINGS;
        status = std::max(status, map_status);
    }
    if (json)
        print(stdout, document.close());
    if (std::fflush(stdout) != 0) {
        std::perror("tabulon-check: standard output");
        return EXIT_UNREADABLE;
    }
    return status;
}
