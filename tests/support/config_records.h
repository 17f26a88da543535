// Test support: configuration records owned by the test. A record made here is freed with
// everything hung below it when its owner goes.
#pragma once

#include "config/bas_xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace harness {

struct CfgDeleter {
    void operator()(bas_cfg* cfg) const { del_bas_cfg(cfg); }
};
using CfgPtr = std::unique_ptr<bas_cfg, CfgDeleter>;

// An empty record (all zero), as a caller allocates one before initialising it.
inline CfgPtr new_cfg() {
    return CfgPtr(static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
}

// The default configuration, as make_default_bas_cfg builds it.
inline CfgPtr default_cfg() {
    CfgPtr cfg = new_cfg();
    EXPECT_EQ(make_default_bas_cfg(cfg.get()), 0);
    return cfg;
}

} // namespace harness
