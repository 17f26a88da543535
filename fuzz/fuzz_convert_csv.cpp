// Fuzz target of the CSV map reader: any bytes as the map file. Checks, besides memory safety:
// the reader's result is one of its codes, every text field of every record ends within its
// buffer, the lists are linked both ways with counts that match, and each unit's channels stand
// in ascending order of reference and mask.
#include "fuzz/map_input.h"
#include "tabulon/convert_csv.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long number(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        v = std::min<long long>(v * 10 + (*text - '0'), static_cast<long long>(INT_MAX) + 1);
    return static_cast<long>(negative ? -v : std::min<long long>(v, INT_MAX));
}

// Every field of the record's list holds its terminator.
template <typename Record, size_t N>
void check_text(const Record& record, const FieldRow<Record> (&rows)[N]) {
    for (const FieldRow<Record>& row : rows)
        if (std::memchr(reinterpret_cast<const char*>(&record) + row.offset, '\0', row.width) ==
            nullptr)
            __builtin_trap();
}

void check_unit(const unit_cfg* u) {
    check_text(*u, unit_attr_rows);
    int count = 0;
    const chn_cfg* prev = nullptr;
    for (const chn_cfg* c = u->channels; c != nullptr; prev = c, c = c->next, ++count) {
        if (c->prev != prev)
            __builtin_trap();
        check_text(*c, chn_attr_rows);
        check_text(*c, chn_field_rows);
        if (prev != nullptr) {
            long pn = number(prev->reg_num), cn = number(c->reg_num);
            if (pn > cn || (pn == cn && number(prev->reg_mask) > number(c->reg_mask)))
                __builtin_trap();
        }
    }
    if (u->chn_count != count)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path;
    if (!fuzz_map::map_file(data, size, path))
        return 0;

    int rc = read_csv_file(path.c_str());
    if (rc != CSV_OK && rc != CSV_ILLEGAL_REF)
        __builtin_trap();
    const unit_cfg* prev = nullptr;
    for (const unit_cfg* u = modUnits; u != nullptr; prev = u, u = u->next) {
        if (u->prev != prev)
            __builtin_trap();
        check_unit(u);
    }
    release_csv_units();
    return 0;
}
