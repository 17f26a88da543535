// Fuzz target of the configuration reader: each input is written to a scratch file and read
// with read_xml_cfg. Checks, besides memory safety: the result is one the reader may give, the
// lists it built are linked both ways and counted right, and every text field of the records'
// field lists is terminated.
#include "config/bas_xml.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char scratch[] = "/dev/shm/fuzz_bas_xml_read.XXXXXX";

void remove_scratch() {
    unlink(scratch);
}

// Every field of the record's list holds its terminator.
template <typename Record, std::size_t N>
void check_terminated(const Record& record, const FieldRow<Record> (&rows)[N]) {
    for (const FieldRow<Record>& row : rows)
        if (memchr(reinterpret_cast<const char*>(&record) + row.offset, '\0', row.width) == nullptr)
            __builtin_trap();
}

void check_lists(const bas_cfg& cfg) {
    int units = 0;
    const unit_cfg* prev_unit = nullptr;
    for (const unit_cfg* u = cfg.units; u != nullptr; prev_unit = u, u = u->next, ++units) {
        if (u->prev != prev_unit)
            __builtin_trap();
        check_terminated(*u, unit_attr_rows);
        int channels = 0;
        const chn_cfg* prev_chn = nullptr;
        for (const chn_cfg* c = u->channels; c != nullptr; prev_chn = c, c = c->next, ++channels) {
            if (c->prev != prev_chn)
                __builtin_trap();
            check_terminated(*c, chn_attr_rows);
            check_terminated(*c, chn_field_rows);
        }
        if (channels != u->chn_count)
            __builtin_trap();
    }
    if (units != cfg.unit_count)
        __builtin_trap();
    check_terminated(cfg, cfg_attr_rows);
    check_terminated(cfg, sys_field_rows);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int fd = mkstemp(scratch);
    if (fd < 0)
        std::abort();
    close(fd);
    std::atexit(remove_scratch);
    // The reader reports every parse error on stderr; keep that from flooding the fuzzer's log.
    // The fuzzer and the sanitizers keep their own descriptors and still report.
    if (std::FILE* sink = std::fopen("/dev/null", "w"))
        stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::FILE* file = std::fopen(scratch, "wb");
    if (file == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    auto* cfg = static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg)));
    if (cfg == nullptr)
        return 0;
    const int rc = read_xml_cfg(cfg, scratch);
    if (!(rc == -1 || rc == 1000 || (rc >= 0 && rc <= XML_ERR_TOO_DEEP)))
        __builtin_trap();
    if (rc == -1 && size > 0)
        __builtin_trap(); // the file is there and readable
    check_lists(*cfg);
    del_bas_cfg(cfg);
    return 0;
}
