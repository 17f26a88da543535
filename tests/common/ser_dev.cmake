bas_test(test_ser_dev SOURCES test_ser_dev.cpp LIBS common)
