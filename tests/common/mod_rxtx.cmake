bas_test(test_mod_rxtx SOURCES test_mod_rxtx.cpp LIBS common)

# Real peers: libmodbus (RTU and TCP, both roles) and a pymodbus ASCII server.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBMODBUS)
  pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
endif()
bas_test(test_mod_peers
         SOURCES test_mod_peers.cpp
         LIBS common PkgConfig::LIBMODBUS TIMEOUT 90)
