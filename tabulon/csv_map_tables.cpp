// Writes the tables of the names that maps may use (data types, BACnet object types and units)
// from the reader's and the configuration's own tables, so that the map's documentation page
// cannot drift from the code.
//
//   csv-map-tables                 prints the tables
//   csv-map-tables --update PAGE   replaces what stands between the markers of PAGE
#include "tabulon/map_check.h"
#include "tabulon/map_report.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view BEGIN_MARK = "<!-- NAME-TABLES:BEGIN (written by csv-map-tables) -->\n";
constexpr std::string_view END_MARK = "<!-- NAME-TABLES:END -->\n";

int update(const char* path) {
    std::string page;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::perror(path);
            return 1;
        }
        std::ostringstream s;
        s << in.rdbuf();
        page = s.str();
    }
    const size_t begin = page.find(BEGIN_MARK);
    const size_t end = page.find(END_MARK);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        std::fprintf(stderr, "%s: the markers of the name tables are missing\n", path);
        return 1;
    }
    const size_t from = begin + BEGIN_MARK.size();
    std::string tables(1, '\n');
    tables += check_name_tables_markdown();
    tables += '\n';
    page.replace(from, end - from, tables);
    const std::string tmp = std::string(path) + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << page;
        if (!out.flush()) {
            std::perror(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), path) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        const std::string tables = check_name_tables_markdown();
        std::fwrite(tables.data(), 1, tables.size(), stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--update") == 0)
        return update(argv[2]);
    std::fprintf(stderr, "Usage: csv-map-tables [--update PAGE]\n");
    return 2;
}
