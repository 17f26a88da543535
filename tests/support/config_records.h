// Test support: configuration records owned by the test. A record made here is freed with
// everything hung below it when its owner goes.
#pragma once

#include "common/resource.h"
#include "config/bas_xml.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace harness {

using CfgPtr = UniqueRecord<bas_cfg, del_bas_cfg>;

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
