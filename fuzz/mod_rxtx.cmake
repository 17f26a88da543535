bas_fuzz(fuzz_mod_master SOURCES fuzz_mod_master.cpp LIBS common)
bas_fuzz(fuzz_mod_slave SOURCES fuzz_mod_slave.cpp LIBS common)
