bas_fuzz(fuzz_soapgate SOURCES fuzz_soapgate.cpp LIBS soapgate_lib)
