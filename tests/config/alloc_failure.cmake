# Every out-of-memory result of the configuration module, the XML parser and the CSV reader:
# allocations of the program's own objects pass through tests/support/alloc_fail.cpp, which
# fails them on demand.
bas_test(test_alloc_failure SOURCES test_alloc_failure.cpp LIBS tabulon_csv TIMEOUT 300)
target_link_options(test_alloc_failure PRIVATE
                    -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=mmap,--wrap=_Znwm)
