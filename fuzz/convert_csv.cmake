# The CSV map reader over arbitrary bytes; seeds in corpus/fuzz_convert_csv/.
bas_fuzz(fuzz_convert_csv SOURCES fuzz_convert_csv.cpp map_input.cpp LIBS tabulon_csv)
