bas_test(test_convert_csv SOURCES test_convert_csv.cpp ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         LIBS tabulon_csv)
