// Event traces of an XML parse, for comparing the production parser with the reference reading
// of its rules (tests/support/simplexml_reference.h).
//
// A trace has one line per event a handler receives (event, tag name, attribute name, the value
// with every byte the value buffer holds, line number, read position and value-buffer capacity
// at that moment) and a last line with the outcome (code, line number, read position, buffer
// capacities, description). Two parsers that agree on the trace agree on everything a caller can
// observe.
#pragma once

#include <cstdint>
#include <string>

// How the recording handler behaves, so that aborts and handler changes are covered too.
struct XmlTraceSteering {
    long abort_at = -1; // event number (from 0) at which the handler aborts with code 1001
    int nop_every = 0;  // when > 0, every nop_every-th element start gets no handler (null)
};

// The steering a fuzz input's first byte selects (the rest of the input is the document).
XmlTraceSteering xml_trace_steering(unsigned char selector);

// Trace of simpleXmlParse (reference false) or reference_xml_parse (reference true) over
// text[0..length); an empty string when the parser cannot be created.
std::string xml_trace(const char* text, int32_t length, bool reference, XmlTraceSteering steering);

// The first line where two traces differ, with its line number, for failure messages.
std::string xml_trace_difference(const std::string& expected, const std::string& actual);
