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

template <size_t N> void check_text(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr)
        __builtin_trap();
}

void check_unit(const unit_cfg* u) {
    check_text(u->name);
    check_text(u->type);
    check_text(u->ip_address);
    check_text(u->address);
    check_text(u->poll_delay);
    int count = 0;
    const chn_cfg* prev = nullptr;
    for (const chn_cfg* c = u->channels; c != nullptr; prev = c, c = c->next, ++count) {
        if (c->prev != prev)
            __builtin_trap();
        check_text(c->name);
        check_text(c->instance);
        check_text(c->chn_type);
        check_text(c->bac_type);
        check_text(c->bac_units);
        check_text(c->bac_cov_inc);
        check_text(c->bac_desc);
        check_text(c->scl_dev_lo);
        check_text(c->scl_usr_hi);
        check_text(c->reg_group_en);
        check_text(c->reg_mask);
        check_text(c->reg_restart);
        check_text(c->reg_num);
        check_text(c->reg_size);
        check_text(c->reg_fcn);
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
