# The CSV map reader and the converter program on 200,000-row maps, sorted and shuffled.
bas_bench(bench_convert_csv SOURCES bench_convert_csv.cpp LIBS tabulon_csv)
add_dependencies(bench_convert_csv tabulon)
