// Fuzz target of the XML parser. The first byte steers the handler (which event, if any, aborts
// the parse); the rest is the document. Checks, besides memory safety: every text handed to a
// handler is zero-terminated, the handler's user-data pushes and pops balance on success, and a
// re-initialised parser gives the same outcome on the same text.
#include "common/simplexml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

long event_count = 0;
long abort_at = -1;
size_t text_bytes = 0;
int marker = 0;

XmlTagHandler check_events(XmlParser* parser, int32_t event, const char* tag, const char* attr,
                           const char* value) {
    if (tag == nullptr || event < XML_EVT_TAG_END || event > XML_EVT_CHILD_TAG)
        __builtin_trap();
    if ((attr != nullptr) != (event == XML_EVT_ATTRIBUTE))
        __builtin_trap();
    text_bytes += std::strlen(tag);
    if (attr != nullptr)
        text_bytes += std::strlen(attr);
    if (value != nullptr)
        text_bytes += std::strlen(value);
    if (event == XML_EVT_CHILD_TAG && simpleXmlPushUserData(parser, &marker) != 1)
        __builtin_trap();
    if (event == XML_EVT_TAG_END && simpleXmlPopUserData(parser) != &marker)
        __builtin_trap();
    if (event_count++ == abort_at)
        simpleXmlParseAbort(parser, XML_ABORT_BASE + 1);
    return check_events;
}

struct Result {
    int rc;
    int line;
};

Result parse_once(XmlParser* parser) {
    event_count = 0;
    const int rc = simpleXmlParse(parser, check_events);
    const char* description = simpleXmlGetErrorDescription(parser);
    if ((rc == 0) != (description == nullptr))
        __builtin_trap();
    if (rc == 0 && simpleXmlGetUserData(parser) != nullptr)
        __builtin_trap();
    return {rc, simpleXmlGetLineNumber(parser)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20))
        return 0;
    abort_at = data[0] < 64 ? data[0] : -1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const auto length = static_cast<int32_t>(size - 1);

    XmlParser* parser = simpleXmlCreateParser(text, length);
    if (parser == nullptr)
        __builtin_trap();
    const Result first = parse_once(parser);
    if (first.line < 1 || first.line > length + 1)
        __builtin_trap();
    if (simpleXmlInitializeParser(parser, text, length) != 1)
        __builtin_trap();
    const Result second = parse_once(parser);
    if (first.rc != second.rc || first.line != second.line)
        __builtin_trap();
    simpleXmlDestroyParser(parser);
    return 0;
}
