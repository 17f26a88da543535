bas_fuzz(fuzz_rtugate_client SOURCES fuzz_rtugate_client.cpp LIBS rtugate_rules)
bas_fuzz(fuzz_rtugate_line SOURCES fuzz_rtugate_line.cpp LIBS rtugate_rules)
