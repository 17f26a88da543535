bas_bench(bench_mod_rxtx SOURCES bench_mod_rxtx.cpp LIBS common benchmark::benchmark)
