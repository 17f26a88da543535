# The map checker against the converter on the same 200,000-row map, in interleaved rounds.
bas_bench(bench_map_check SOURCES bench_map_check.cpp)
add_dependencies(bench_map_check tabulon tabulon-check)
