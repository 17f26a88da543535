# A channel field added by its record member, its tag and one table row is written and read
# back (the script builds a patched copy of the module in a temporary directory).
add_test(NAME ConfigOneField.NewChannelFieldIsWrittenAndReadBack
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-one-field.sh)
set_tests_properties(ConfigOneField.NewChannelFieldIsWrittenAndReadBack PROPERTIES TIMEOUT 300)
