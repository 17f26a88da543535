# Leaving out a part of a field or column list does not compile (the script compiles changed
# copies of the headers in a temporary directory).
add_test(NAME FieldLists.LeavingOutAPartDoesNotCompile
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-field-lists.sh)
set_tests_properties(FieldLists.LeavingOutAPartDoesNotCompile
                     PROPERTIES TIMEOUT 300 ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}")
