// Reads a large whole-configuration document with read_xml_cfg and parses the same file with
// expat (reading the file and counting events, nothing more), in alternating rounds of one run,
// and reports the best time of each and their ratio.
//
// The document is the default configuration with 120 virtual units of 200 holding-register
// channels each, written by write_xml_cfg: about 30 MB, 24,000 channels.
#include "bench/expat_events.h"
#include "common/resource.h"
#include "config/bas_xml.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int UNITS = 120;
constexpr int CHANNELS_PER_UNIT = 200;
constexpr int ROUNDS = 5;

using UniqueCfg = UniqueRecord<bas_cfg, del_bas_cfg>;

UniqueCfg new_cfg() {
    return UniqueCfg(static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
}

bool write_document(const char* path) {
    UniqueCfg cfg = new_cfg();
    if (cfg == nullptr || make_default_bas_cfg(cfg.get()) != 0)
        return false;
    int instance = 1000;
    for (int u = 0; u < UNITS; ++u) {
        unit_cfg* unit = add_unit_cfg(cfg.get(), cfg->unit_count - 1, UNIT_VIRTUAL);
        if (unit == nullptr)
            return false;
        for (int c = 0; c < CHANNELS_PER_UNIT; ++c)
            if (add_chn_cfg(unit, std::max(0, unit->chn_count - 1), c, CHN_INPUT_MCD_HREG,
                            instance++) == nullptr)
                return false;
    }
    return write_xml_cfg(cfg.get(), path) == 0;
}

// --- the configuration reader ------------------------------------------------------------

int read_channels = 0;

bool run_reader(const char* path) {
    UniqueCfg cfg = new_cfg();
    if (cfg == nullptr)
        return false;
    const int rc = read_xml_cfg(cfg.get(), path);
    read_channels = 0;
    for (const unit_cfg* u = cfg->units; u != nullptr; u = u->next)
        read_channels += u->chn_count;
    return rc == 0;
}

// --- expat: the same file read whole and parsed, counting events --------------------------

long expat_events = 0;

bool run_expat(const char* path) {
    const UniqueFile file(std::fopen(path, "rb"));
    if (file == nullptr)
        return false;
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0)
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (std::fread(text.data(), 1, text.size(), file.get()) != text.size())
        return false;
    expat_events = expat_count_events(text);
    return expat_events >= 0;
}

// Best of several rounds, in milliseconds; 0 when a run failed.
template <typename Run> double best_ms(const char* path, Run run) {
    double best = 1e12;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!run(path))
            return 0;
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main() {
    char path[] = "/tmp/bench_bas_xml_read.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 1;
    close(fd);
    if (!write_document(path)) {
        std::fprintf(stderr, "bench_bas_xml_read: cannot write the document\n");
        unlink(path);
        return 1;
    }
    struct stat st {};
    stat(path, &st);
    std::printf("document: %.1f MB, %d units of %d channels\n",
                static_cast<double>(st.st_size) / 1e6, UNITS, CHANNELS_PER_UNIT);

    // Alternate the two so that neither profits from a warmer machine.
    double reader = 1e12, expat = 1e12;
    for (int pass = 0; pass < 2; ++pass) {
        const double r = best_ms(path, run_reader);
        const double e = best_ms(path, run_expat);
        if (r == 0 || e == 0) {
            std::fprintf(stderr, "bench_bas_xml_read: a reading failed\n");
            unlink(path);
            return 1;
        }
        reader = std::min(reader, r);
        expat = std::min(expat, e);
    }
    unlink(path);
    std::printf("read_xml_cfg:      %8.1f ms (%d channels)\n", reader, read_channels);
    std::printf("expat, bare parse: %8.1f ms (%ld events)\n", expat, expat_events);
    std::printf("ratio read_xml_cfg/expat: %.2f\n", reader / expat);
    std::printf("BENCH xml_cfg_read_time %.1f ms expat_bare_parse %.1f %.2f <=2\n", reader, expat,
                reader / expat);
    return 0;
}
