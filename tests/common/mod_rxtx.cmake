bas_test(test_mod_rxtx SOURCES test_mod_rxtx.cpp LIBS common)
