bas_test(test_simplexml SOURCES test_simplexml.cpp LIBS common)
