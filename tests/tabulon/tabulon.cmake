# End-to-end runs of the converter; the program must be built first.
bas_test(test_tabulon SOURCES test_tabulon.cpp)
add_dependencies(test_tabulon tabulon)
