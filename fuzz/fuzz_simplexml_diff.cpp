// Differential fuzz target of the XML parser: the production parser and the byte-by-byte
// reference reading of its rules (tests/support/simplexml_reference.h) must give identical event
// traces (every event, decoded text, line number, buffer size, error code and error line). The
// first byte steers the handler (an abort at one of the first 64 events, or elements left
// without a handler); the rest is the document.
#include "tests/support/simplexml_trace.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20))
        return 0;
    const XmlTraceSteering steering = xml_trace_steering(data[0]);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const auto length = static_cast<int32_t>(size - 1);
    const std::string expected = xml_trace(text, length, true, steering);
    const std::string actual = xml_trace(text, length, false, steering);
    if (expected != actual) {
        std::fprintf(stderr, "traces differ: %s\n", xml_trace_difference(expected, actual).c_str());
        __builtin_trap();
    }
    return 0;
}
