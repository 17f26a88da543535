// Fuzz target of the map checker: any bytes as the map. Besides memory safety it checks the
// checker against the converter's reader on the same bytes: the reader stops at an illegal
// reference exactly when the checker reports one, and otherwise the channels that the checker
// says the map adds are the reader's channels (unit, reference, mask, units), no more and no
// fewer. Every finding prints as one line, and the JSON document holds no raw control character.
#include "fuzz/map_input.h"
#include "tabulon/convert_csv.h"
#include "tabulon/map_check.h"
#include "tabulon/map_report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path;
    if (!fuzz_map::map_file(data, size, path))
        return 0;

    CheckResult r;
    check_map(path.c_str(), r, true);
    if (r.unreadable)
        __builtin_trap();
    bool illegal = false;
    for (const CheckFinding& f : r.findings) {
        illegal = illegal || std::strcmp(f.code, "illegal-reference") == 0;
        const std::string line = check_format_text("m.csv", f);
        if (line.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
    }
    const std::string json = check_format_json({{"m.csv", r}});
    for (size_t i = 0; i + 1 < json.size(); ++i)
        if (static_cast<unsigned char>(json[i]) < 0x20 && json[i] != '\n')
            __builtin_trap();

    const int rc = read_csv_file(path.c_str());
    if ((rc == CSV_ILLEGAL_REF) != illegal || (rc != CSV_OK && rc != CSV_ILLEGAL_REF))
        __builtin_trap();
    if (rc == CSV_OK) {
        std::vector<Key> want, got;
        for (const unit_cfg* u = modUnits; u != nullptr; u = u->next)
            for (const chn_cfg* c = u->channels; c != nullptr; c = c->next)
                want.emplace_back(u->ip_address, u->address, c->reg_num, c->reg_mask, c->bac_units);
        for (const CheckChannel& c : r.channels)
            got.emplace_back(c.ip_address, c.address, c.reg_num, c.reg_mask, c.bac_units);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        if (want != got)
            __builtin_trap();
    }
    release_csv_units();
    return 0;
}
