bas_test(test_bas_chk SOURCES test_bas_chk.cpp LIBS config)
