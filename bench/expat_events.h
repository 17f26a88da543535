// The expat peer of the XML benchmarks: one parse of a document in memory whose handlers only
// count events (a start tag and each of its attributes, an end tag, a piece of text), so that
// the peer does no more work than a reader that looks at every event once.
#pragma once

#include <expat.h>

#include <cstdio>
#include <string_view>

namespace expat_events_detail {

inline void on_start(void* count, const XML_Char*, const XML_Char** attributes) {
    long& n = *static_cast<long*>(count);
    ++n;
    for (; *attributes != nullptr; attributes += 2)
        ++n;
}
inline void on_end(void* count, const XML_Char*) {
    ++*static_cast<long*>(count);
}
inline void on_text(void* count, const XML_Char*, int) {
    ++*static_cast<long*>(count);
}

} // namespace expat_events_detail

// Parses `doc` whole; returns the number of events, or -1 when expat refuses the document (its
// message and line go to standard error) or cannot start.
inline long expat_count_events(std::string_view doc) {
    namespace d = expat_events_detail;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return -1;
    long count = 0;
    XML_SetUserData(parser, &count);
    XML_SetElementHandler(parser, d::on_start, d::on_end);
    XML_SetCharacterDataHandler(parser, d::on_text);
    const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    if (!ok)
        std::fprintf(stderr, "expat: %s on line %lu\n", XML_ErrorString(XML_GetErrorCode(parser)),
                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    XML_ParserFree(parser);
    return ok ? count : -1;
}
