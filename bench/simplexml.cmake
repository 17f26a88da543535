# Our XML parser against expat on a large configuration document (expat is a benchmark peer only).
find_package(EXPAT REQUIRED)
bas_bench(bench_simplexml SOURCES bench_simplexml.cpp LIBS common EXPAT::EXPAT)
