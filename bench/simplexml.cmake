# Our XML parser against expat, pugixml and libxml2's SAX interface on a large configuration
# document (the peers are benchmark peers only).
find_package(EXPAT REQUIRED)
find_package(pugixml REQUIRED)
find_package(LibXml2 REQUIRED)
bas_bench(bench_simplexml SOURCES bench_simplexml.cpp simplexml_libxml2_peer.cpp LIBS common EXPAT::EXPAT pugixml::pugixml
          LibXml2::LibXml2)
