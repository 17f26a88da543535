# The floor CGI program of bench/soapgate.sh (not a benchmark itself: the runner starts only
# bench_* programs).
bas_bench(soapfloor-cgi SOURCES soapfloor_cgi.cpp)
