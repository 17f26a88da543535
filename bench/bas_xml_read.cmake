# The configuration reader against a bare expat parse of the same large document (expat is a
# benchmark peer only).
find_package(EXPAT REQUIRED)
bas_bench(bench_bas_xml_read SOURCES bench_bas_xml_read.cpp LIBS config EXPAT::EXPAT)
