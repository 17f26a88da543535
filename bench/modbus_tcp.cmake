# Modbus/TCP transactions per second: our master and slave against libmodbus, and the data
# client over its local socket.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LIBMODBUS)
  pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
endif()
bas_bench(bench_modbus_tcp SOURCES bench_modbus_tcp.cpp
          LIBS common soapgate_lib PkgConfig::LIBMODBUS Threads::Threads)
