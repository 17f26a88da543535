# rtugate: its rules on their own, and the program between real peers (socat pseudo-terminals,
# rtu_peer as the unit, libmodbus, pymodbus and mbpoll as masters).
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBMODBUS)
  pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
endif()
bas_test(test_rtugate
         SOURCES test_rtugate.cpp
         LIBS rtugate_rules PkgConfig::LIBMODBUS TIMEOUT 120)
add_dependencies(test_rtugate rtugate rtu_peer)
