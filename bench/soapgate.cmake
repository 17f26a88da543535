# The floor programs of bench/soapgate.sh (not benchmarks themselves: the runner starts only
# bench_* programs): a fixed-answer CGI program and a fixed-answer FastCGI responder.
bas_bench(soapfloor-cgi SOURCES soapfloor_cgi.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_FCGI REQUIRED IMPORTED_TARGET fcgi)
bas_bench(soapfloor-fcgi SOURCES soapfloor_fcgi.cpp LIBS PkgConfig::BENCH_FCGI)
