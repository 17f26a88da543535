// Recording handler and trace comparison; see simplexml_trace.h.
#include "tests/support/simplexml_trace.h"

#include "common/simplexml.h"
#include "tests/support/simplexml_reference.h"

#include <cstdio>
#include <cstring>

namespace {

// State of the trace being made. The handler signature has no slot for caller data, so it lives in
// one static object and only one trace can run at a time.
struct Recording {
    std::string* out;
    XmlTraceSteering steering;
    long events;
    long starts;
};

Recording recording;

// Bytes as they are, except the ones that would make a trace line ambiguous or unreadable.
void put_text(std::string& out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < ' ' || c == '\\' || c == '|' || c >= 127) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A null pointer and an empty string give different fields, "(null)" and nothing.
void put_field(std::string& out, const char* text, size_t length) {
    out += '|';
    if (text == nullptr)
        out += "(null)";
    else
        put_text(out, text, length);
}

void put_number(std::string& out, long value) {
    out += '|';
    out += std::to_string(value);
}

// Writes the event's line first and only then applies the steering, so the event that aborts is
// itself in the trace.
XmlTagHandler record(XmlParser* parser, int32_t event, const char* tag, const char* attr,
                     const char* value) {
    std::string& out = *recording.out;
    out += std::to_string(event);
    put_field(out, tag, tag != nullptr ? std::strlen(tag) : 0);
    put_field(out, attr, attr != nullptr ? std::strlen(attr) : 0);
    // A value in the value buffer is recorded with every byte the buffer holds, so that text
    // after a decoded zero byte ("&#x;") is compared too.
    const XmlValueBuffer* buffer = parser->value_buffer;
    size_t value_length = 0;
    if (value != nullptr)
        value_length =
            value == buffer->storage ? static_cast<size_t>(buffer->length) : std::strlen(value);
    put_field(out, value, value_length);
    put_number(out, simpleXmlGetLineNumber(parser));
    put_number(out, parser->read_position);
    put_number(out, buffer->capacity);
    out += '\n';
    // The count before the increment is compared, so events number from 0 and the default of -1
    // never matches.
    if (recording.events++ == recording.steering.abort_at)
        simpleXmlParseAbort(parser, XML_ABORT_BASE + 1);
    // Only child events advance the start count: with nop_every 2 the second and fourth recorded
    // starts get null, and the events inside those elements leave no lines.
    if (event == XML_EVT_CHILD_TAG && recording.steering.nop_every > 0 &&
        ++recording.starts % recording.steering.nop_every == 0)
        return nullptr;
    return record;
}

} // namespace

// 0 to 63 abort at that event, 64 to 191 change nothing, and 192 to 255 drop every 2nd to 5th
// handler: 195 & 3 is 3, which gives 5.
XmlTraceSteering xml_trace_steering(unsigned char selector) {
    XmlTraceSteering steering;
    if (selector < 64)
        steering.abort_at = selector;
    else if (selector >= 192)
        steering.nop_every = 2 + (selector & 3);
    return steering;
}

std::string xml_trace(const char* text, int32_t length, bool reference, XmlTraceSteering steering) {
    XmlParser* parser = simpleXmlCreateParser(text, length);
    if (parser == nullptr)
        return {};
    std::string out;
    // Must be set before parsing, as record writes through this pointer. It refers to a local
    // string, so it is good only during this call.
    recording = {&out, steering, 0, 0};
    const int rc = reference ? reference_xml_parse(parser, record) : simpleXmlParse(parser, record);
    // Event lines start with a number, so "rc" marks the outcome line. All of it is read before
    // the parser is destroyed.
    out += "rc";
    put_number(out, rc);
    put_number(out, simpleXmlGetLineNumber(parser));
    put_number(out, parser->read_position);
    put_number(out, parser->value_buffer->capacity);
    put_number(out, parser->attribute_name_capacity);
    const char* description = simpleXmlGetErrorDescription(parser);
    put_field(out, description, description != nullptr ? std::strlen(description) : 0);
    out += '\n';
    simpleXmlDestroyParser(parser);
    return out;
}

// Meant for traces already known to differ: equal ones also produce a message, with two empty
// lines after the last line feed. One start offset serves both strings because all earlier lines
// were equal.
std::string xml_trace_difference(const std::string& expected, const std::string& actual) {
    size_t start = 0;
    for (long line = 1;; ++line) {
        const size_t e_end = expected.find('\n', start);
        const size_t a_end = actual.find('\n', start);
        const std::string e =
            expected.substr(start, e_end == std::string::npos ? e_end : e_end - start);
        const std::string a =
            actual.substr(start, a_end == std::string::npos ? a_end : a_end - start);
        if (e != a || e_end == std::string::npos || a_end == std::string::npos)
            return "trace line " + std::to_string(line) + ":\n  reference:  " + e +
                   "\n  production: " + a;
        start = e_end + 1;
    }
}
