# The XML parser over arbitrary text; seeds in corpus/fuzz_simplexml/ (first byte: handler steering).
bas_fuzz(fuzz_simplexml SOURCES fuzz_simplexml.cpp LIBS common)
bas_fuzz(fuzz_bas_xml_read SOURCES fuzz_bas_xml_read.cpp LIBS config)
