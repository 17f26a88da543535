// Builds the default configuration of a new gateway and writes it as the whole-configuration
// XML document: bas_default_cfg OUTPUT.xml
#include <cstdio>
#include <cstdlib>

#include "config/bas_xml.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: bas_default_cfg OUTPUT.xml\n");
        return 1;
    }
    bas_cfg* cfg = static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg)));
    if (cfg == nullptr || make_default_bas_cfg(cfg) != 0) {
        std::fprintf(stderr, "bas_default_cfg: cannot build the default configuration\n");
        del_bas_cfg(cfg);
        return 1;
    }
    const int rc = write_xml_cfg(cfg, argv[1]);
    del_bas_cfg(cfg);
    if (rc != 0) {
        std::fprintf(stderr, "bas_default_cfg: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
