bas_fuzz(fuzz_mod_roundtrip SOURCES fuzz_mod_roundtrip.cpp LIBS common)
