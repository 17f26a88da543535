# Single-byte round trip through ttyferry beside socat on the same pseudo-terminal.
bas_bench(bench_ttyferry SOURCES bench_ttyferry.cpp LIBS Threads::Threads)
add_dependencies(bench_ttyferry ttyferry)
