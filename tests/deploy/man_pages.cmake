# The manual pages under deploy/man render without a single formatter warning.
bas_test(test_man_pages SOURCES test_man_pages.cpp)
