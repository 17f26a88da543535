# The XML parser over arbitrary text; seeds in corpus/fuzz_simplexml/ (first byte: handler steering).
bas_fuzz(fuzz_simplexml SOURCES fuzz_simplexml.cpp LIBS common)
bas_fuzz(fuzz_bas_xml_read SOURCES fuzz_bas_xml_read.cpp LIBS config)
# The XML parser against the byte-by-byte reference reading of its rules; seeds in
# corpus/fuzz_simplexml_diff/ (same layout as fuzz_simplexml's).
bas_fuzz(fuzz_simplexml_diff SOURCES fuzz_simplexml_diff.cpp LIBS common test_support)
