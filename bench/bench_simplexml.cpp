// Parses one large generated configuration document with our parser and with expat, both with
// handlers that only count events, and reports the throughput of each and their ratio.
//
// The document is make_config_document's (bench/xml_documents.h).
#include "bench/xml_documents.h"
#include "common/simplexml.h"

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t TARGET_BYTES = 48u << 20;
constexpr int ROUNDS = 5;

// --- our parser --------------------------------------------------------------------------

long our_events = 0;

XmlTagHandler count_events(XmlParser*, int32_t, const char*, const char*, const char*) {
    ++our_events;
    return count_events;
}

bool run_ours(const std::string& doc) {
    our_events = 0;
    XmlParser* parser = simpleXmlCreateParser(doc.data(), static_cast<int32_t>(doc.size()));
    if (parser == nullptr)
        return false;
    const int rc = simpleXmlParse(parser, count_events);
    if (rc != 0)
        std::fprintf(stderr, "our parser: \"%s\" on line %d\n",
                     simpleXmlGetErrorDescription(parser), simpleXmlGetLineNumber(parser));
    simpleXmlDestroyParser(parser);
    return rc == 0;
}

// --- expat -------------------------------------------------------------------------------

long expat_events = 0;

void expat_start(void*, const XML_Char*, const XML_Char** attributes) {
    ++expat_events;
    for (; *attributes != nullptr; attributes += 2)
        ++expat_events;
}
void expat_end(void*, const XML_Char*) {
    ++expat_events;
}
void expat_text(void*, const XML_Char*, int) {
    ++expat_events;
}

bool run_expat(const std::string& doc) {
    expat_events = 0;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XML_SetElementHandler(parser, expat_start, expat_end);
    XML_SetCharacterDataHandler(parser, expat_text);
    const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    if (!ok)
        std::fprintf(stderr, "expat: %s on line %lu\n", XML_ErrorString(XML_GetErrorCode(parser)),
                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    XML_ParserFree(parser);
    return ok;
}

// Best of several rounds, in MB/s (10^6 bytes per second).
template <typename Run> double best_rate(const std::string& doc, Run run) {
    double best = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!run(doc))
            return 0;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(doc.size()) / took.count() / 1e6);
    }
    return best;
}

} // namespace

int main() {
    const std::string doc = make_config_document(TARGET_BYTES);
    std::printf("document: %.1f MB of configuration XML\n", static_cast<double>(doc.size()) / 1e6);
    // Alternate the two so that neither profits from a warmer machine.
    double ours = 0, expat = 0;
    for (int pass = 0; pass < 2; ++pass) {
        ours = std::max(ours, best_rate(doc, run_ours));
        expat = std::max(expat, best_rate(doc, run_expat));
    }
    if (ours == 0 || expat == 0) {
        std::fprintf(stderr, "a parser failed on the document\n");
        return 1;
    }
    std::printf("simplexml: %8.1f MB/s (%ld events)\n", ours, our_events);
    std::printf("expat:     %8.1f MB/s (%ld events)\n", expat, expat_events);
    std::printf("ratio simplexml/expat: %.2f\n", ours / expat);
    std::printf("BENCH xml_parse_throughput %.1f MB/s expat %.1f %.2f >=1\n", ours, expat,
                ours / expat);
    return 0;
}
