# rtugate beside a libmodbus RTU master on the same simulated 57600-baud line (rtu_peer's
# linetime), 32 clients, and a dead unit beside a live one.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBMODBUS)
  pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
endif()
bas_bench(bench_rtugate SOURCES bench_rtugate.cpp
          LIBS common PkgConfig::LIBMODBUS Threads::Threads)
add_dependencies(bench_rtugate rtugate rtu_peer)
