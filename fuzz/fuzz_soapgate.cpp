// Fuzz target of soapgate's request body handling: the CONTENT_LENGTH text, reading the body,
// parsing it with the tag handler, and printing the answers for what was collected. The input is
// the CONTENT_LENGTH text, a line feed, then the bytes on standard input (an input without a line
// feed is all body, with its own length). The data server is not asked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "soapgate/soapgate.h"

namespace {

bool xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Fields never run past their arrays and hold no white space at either end; a flag is set only
// with text in a field, or when a text was refused as too long for it.
void check_fields() {
    for (const char* f : {szgIOReadRequestChannel, szgIOWriteChannel, szgIOWriteValue}) {
        const std::size_t n = strnlen(f, SOAP_FIELD_SIZE);
        if (n >= static_cast<std::size_t>(SOAP_FIELD_SIZE)) {
            std::abort();
        }
        if (n > 0 && (xml_space(f[0]) || xml_space(f[n - 1]))) {
            std::abort();
        }
    }
    if (bReceivedSoapReadRequest && szgIOReadRequestChannel[0] == '\0' &&
        !soap_operation_refused(SoapOperation::read)) {
        std::abort();
    }
    if (bReceivedSoapWriteRequest && szgIOWriteChannel[0] == '\0' && szgIOWriteValue[0] == '\0' &&
        !soap_operation_refused(SoapOperation::write)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* newline = std::memchr(data, '\n', size < 32 ? size : 32);
    std::string length_text;
    std::string input;
    if (newline != nullptr) {
        const std::size_t n = static_cast<const std::uint8_t*>(newline) - data;
        length_text.assign(text, n);
        input.assign(text + n + 1, size - n - 1);
    } else {
        input.assign(text, size);
        length_text = std::to_string(size);
    }
    const long length = soap_body_length(length_text.c_str());
    if (length < 0 || length > (1L << 20)) {
        return 0;
    }
    // fmemopen refuses an empty buffer: an empty input is an empty file.
    std::FILE* in =
        input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    if (in == nullptr) {
        return 0;
    }
    char* body = soap_read_body(in, length);
    std::fclose(in);
    if (body == nullptr) {
        return 0;
    }
    soap_reset();
    ParseSoap(body);
    std::free(body);
    check_fields();

    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (bReceivedSoapReadRequest) {
        soap_print_answer(sink, SoapOperation::read,
                          static_cast<float>(soap_channel(szgIOReadRequestChannel)),
                          soap_operation_refused(SoapOperation::read) ? ClientResult::value_refused
                                                                      : ClientResult::ok);
    }
    if (bReceivedSoapWriteRequest) {
        soap_print_answer(sink, SoapOperation::write,
                          static_cast<float>(std::strtod(szgIOWriteValue, nullptr)),
                          ClientResult::no_answer);
    }
    return 0;
}
