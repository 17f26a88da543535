// libxml2's SAX interface as a benchmark peer of the XML parser. In a file of its own because
// libxml2's headers and common/simplexml.h both name an XML_ERR_NONE.
#include <libxml/parser.h>

#include <cstring>

namespace {

long events = 0;

void on_start(void*, const xmlChar*, const xmlChar** attributes) {
    ++events;
    for (; attributes != nullptr && *attributes != nullptr; attributes += 2)
        ++events;
}
void on_end(void*, const xmlChar*) {
    ++events;
}
void on_text(void*, const xmlChar*, int) {
    ++events;
}

} // namespace

// Parses text[0..length) with handlers counting events; the count, or -1 when the parse fails.
long libxml2_sax_count_events(const char* text, int length) {
    events = 0;
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_text;
    return xmlSAXUserParseMemory(&sax, nullptr, text, length) == 0 ? events : -1;
}

void libxml2_release() {
    xmlCleanupParser();
}
