# The map checker: its corpus, its command line, its page of names, and its channels against the
# converter's real output; both programs must be built first.
bas_test(test_map_check SOURCES test_map_check.cpp
         LIBS tabulon_check)
add_dependencies(test_map_check tabulon tabulon-check)
