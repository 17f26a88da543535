bas_test(test_convert_csv SOURCES test_convert_csv.cpp
         LIBS tabulon_csv)
