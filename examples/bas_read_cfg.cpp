// Reads a whole-configuration XML document into the configuration records and prints a one-line
// summary of what it holds: bas_read_cfg DOCUMENT.xml
#include <cstdio>
#include <cstdlib>

#include "config/bas_xml.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: bas_read_cfg DOCUMENT.xml\n");
        return 1;
    }
    bas_cfg* cfg = static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg)));
    if (cfg == nullptr) {
        std::fprintf(stderr, "bas_read_cfg: out of memory\n");
        return 1;
    }
    // read_xml_cfg reports parse errors on standard error itself.
    const int rc = read_xml_cfg(cfg, argv[1]);
    if (rc != 0) {
        if (rc == -1)
            std::fprintf(stderr, "bas_read_cfg: cannot read %s\n", argv[1]);
        del_bas_cfg(cfg);
        return 1;
    }
    int channels = 0;
    for (const unit_cfg* unit = cfg->units; unit != nullptr; unit = unit->next)
        channels += unit->chn_count;
    std::printf("%s: \"%s\" (instance %s, %s): %d units, %d channels\n", argv[1], cfg->name,
                cfg->instance, cfg->ip_addr, cfg->unit_count, channels);
    del_bas_cfg(cfg);
    return 0;
}
