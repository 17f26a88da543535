bas_test(test_simplexml SOURCES test_simplexml.cpp LIBS common)
# The parser against the byte-by-byte reference reading of its rules (event traces compared).
bas_test(test_simplexml_equivalence
         SOURCES test_simplexml_equivalence.cpp
         LIBS common TIMEOUT 600)
