# The map checker over arbitrary bytes, against the CSV reader on the same bytes; seeds in
# corpus/fuzz_map_check/.
bas_fuzz(fuzz_map_check SOURCES fuzz_map_check.cpp map_input.cpp LIBS tabulon_check)
