bas_test(test_alertpost SOURCES test_alertpost.cpp
         TIMEOUT 120)
add_dependencies(test_alertpost alertpost)
