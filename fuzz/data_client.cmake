bas_fuzz(fuzz_data_client SOURCES fuzz_data_client.cpp LIBS soapgate_lib)
