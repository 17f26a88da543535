bas_test(test_text_field SOURCES test_text_field.cpp LIBS common)
