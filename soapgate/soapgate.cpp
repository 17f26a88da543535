#include "soapgate/soapgate.h"

#include "common/resource.h"
#include "common/text_field.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

char szgIOReadRequestChannel[SOAP_FIELD_SIZE];
char szgIOWriteChannel[SOAP_FIELD_SIZE];
char szgIOWriteValue[SOAP_FIELD_SIZE];
std::uint8_t bReceivedSoapReadRequest;
std::uint8_t bReceivedSoapWriteRequest;

namespace {

// The element text without the XML white space around it: indentation and line breaks of a
// pretty-printed request are not part of a channel number or a value.
std::string_view trim_xml_space(std::string_view text) {
    constexpr std::string_view XML_SPACE = " \t\r\n";
    const std::size_t first = text.find_first_not_of(XML_SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(XML_SPACE) - first + 1);
}

struct RequestField {
    const char* name;
    char (*field)[SOAP_FIELD_SIZE];
    std::uint8_t* flag;
    SoapOperation operation;
};

const std::array<RequestField, 3> request_fields{{
    {"IOReadRequestChannel", &szgIOReadRequestChannel, &bReceivedSoapReadRequest,
     SoapOperation::read},
    {"IOWriteChannel", &szgIOWriteChannel, &bReceivedSoapWriteRequest, SoapOperation::write},
    {"IOWriteValue", &szgIOWriteValue, &bReceivedSoapWriteRequest, SoapOperation::write},
}};

// Fields whose last text did not fit (indexed like request_fields): their operation is refused
// and answered like a failed one.
std::array<bool, request_fields.size()> g_field_too_long{};

} // namespace

bool soap_operation_refused(SoapOperation operation) {
    for (std::size_t i = 0; i < request_fields.size(); ++i) {
        if (request_fields[i].operation == operation && g_field_too_long[i]) {
            return true;
        }
    }
    return false;
}

namespace {

// The envelopes are one line each; the runs of blanks between their parts differ between the
// read and the write answer, and clients compare the answers byte for byte.
struct EnvelopeShape {
    std::array<int, 10> blanks; // before Envelope, the 3 namespaces, Body, the 2 opening tags,
                                // and the 3 closing tags after the value
    const char* response;       // element names of the answer
    const char* value;
};

constexpr EnvelopeShape READ_ENVELOPE{
    {30, 31, 31, 31, 30, 30, 30, 28, 28, 28}, "IOReadResponse", "IOReadResponseValue"};
constexpr EnvelopeShape WRITE_ENVELOPE{
    {31, 32, 32, 32, 31, 31, 31, 29, 29, 29}, "IOWriteResponse", "IOWriteResponseValue"};

bool g_keep_connection = false;

// The connection for one operation: a new one for each operation of a CGI request; for a
// program that answers many requests, the kept one while it is usable, else a new one, which
// asks the object count again (a restarted data server may have another configuration).
// 0 or -1.
int open_data_server() {
    if (g_keep_connection) {
        // A kept connection is used while the client has not closed it (it does after a failed
        // send and after an answer missing, broken or not its own) and nothing unread waits on
        // it. An exception answer (an unknown channel) leaves it in use.
        if (clientConnectionIdle() == 1) {
            return 0;
        }
        bac_obj_qty = -1;
    }
    return clientOpen();
}

// One answer, header lines and envelope, put together in a fixed buffer: at most 1023
// characters (the envelope's fixed text and blanks take about 600, the longest header and "%f"
// of a float less than 200); anything past that is dropped.
class AnswerText {
public:
    void add(std::string_view text) {
        if (text.empty()) {
            return; // an empty view may hold no storage at all
        }
        const std::size_t n = std::min(text.size(), sizeof text_ - 1 - length_);
        std::memcpy(text_ + length_, text.data(), n);
        length_ += n;
    }
    void blanks(int count) {
        const std::size_t n = std::min(static_cast<std::size_t>(count), sizeof text_ - 1 - length_);
        std::memset(text_ + length_, ' ', n);
        length_ += n;
    }
    std::string_view text() const { return {text_, length_}; }

private:
    char text_[1024];
    std::size_t length_ = 0;
};

// The answer of an operation: the header lines and the envelope around the "%f" text of value.
void format_answer(AnswerText& out, const EnvelopeShape& shape, float value, const char* result) {
    char number[64]; // "%f" of any float: at most 47 characters
    std::snprintf(number, sizeof number, "%f", static_cast<double>(value));
    out.add(SOAP_CONTENT_TYPE_LINE);
    out.add(SOAP_RESULT_FIELD);
    out.add(": ");
    out.add(result);
    out.add("\r\n\r\n<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    // The envelope's parts, each after its run of blanks (empty texts add nothing).
    const std::string_view response = shape.response;
    const std::string_view element = shape.value;
    const std::array<std::array<std::string_view, 7>, 10> parts{{
        {"<soap:Envelope"},
        {"xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""},
        {"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""},
        {"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"},
        {"<soap:Body>"},
        {"<", response, ">"},
        {"<", element, ">", number, "</", element, ">"},
        {"</", response, ">"},
        {"</soap:Body>"},
        {"</soap:Envelope>"},
    }};
    for (std::size_t row = 0; row < parts.size(); ++row) {
        out.blanks(shape.blanks[row]);
        for (const std::string_view part : parts[row]) {
            out.add(part);
        }
    }
}

// Writes the channel's present value; how the write ended. The write answer reports it. A value
// that is not a finite number is not sent: its text ("nan", "inf") is no number the data server
// or a later read can use.
ClientResult write_channel(std::int32_t channel, float value) {
    if (!std::isfinite(value)) {
        return ClientResult::value_refused;
    }
    if (open_data_server() != 0) {
        return clientLastResult();
    }
    char text[48]; // the longest "%f" of a float: 47 characters
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    clientWriteStr(0, channel, PROP_PRESENT_VALUE, text);
    return clientLastResult();
}

struct ResultText {
    ClientResult result;
    const char* text;
};

constexpr std::array<ResultText, 6> result_texts{{
    {ClientResult::ok, "ok"},
    {ClientResult::unreachable, "failed; data server unreachable"},
    {ClientResult::refused, "failed; refused by the data server"},
    {ClientResult::no_answer, "failed; no answer in time"},
    {ClientResult::bad_answer, "failed; bad answer from the data server"},
    {ClientResult::value_refused, "failed; value refused"},
}};

} // namespace

XmlTagHandler handler(XmlParser* parser, int event, const char* name, const char* attribute,
                      const char* value) {
    (void)parser;
    (void)attribute;
    if (event != XML_EVT_CONTENT || name == nullptr || value == nullptr) {
        return handler;
    }
    const std::string_view text = trim_xml_space(value);
    if (text.empty()) {
        return handler; // an element of white space only is an empty element
    }
    for (std::size_t i = 0; i < request_fields.size(); ++i) {
        const RequestField& f = request_fields[i];
        if (std::strcmp(name, f.name) == 0) {
            // A cut text would be another number: "1000" cut to "100" writes a wrong value, so a
            // text that does not fit leaves the field empty.
            g_field_too_long[i] = !copy_if_fits(*f.field, text);
            if (g_field_too_long[i]) {
                (*f.field)[0] = '\0';
            }
            *f.flag = 1;
        }
    }
    return handler;
}

int ParseSoap(const char* text) {
    if (text == nullptr) {
        return 255;
    }
    const std::size_t len = std::strlen(text);
    const auto length = static_cast<int>(len < INT_MAX ? len : INT_MAX);
    if (length <= 0) {
        return 255; // no parser takes an empty text
    }
    // One parser for the process, readied again for each text, so that a program that answers
    // many requests does not allocate one per request. One whose value buffer grew past
    // KEPT_PARSER_BUFFER on a large body is released after the parse.
    constexpr int KEPT_PARSER_BUFFER = 64 * 1024;
    static UniqueRecord<XmlParser, simpleXmlDestroyParser> parser;
    if (!parser || simpleXmlInitializeParser(parser.get(), text, length) != 1) {
        parser.reset(simpleXmlCreateParser(text, length));
    }
    if (!parser) {
        return 255;
    }
    const int rc = simpleXmlParse(parser.get(), handler);
    const int line = simpleXmlGetLineNumber(parser.get());
    const char* description = simpleXmlGetErrorDescription(parser.get());
    if (parser->value_buffer->capacity > KEPT_PARSER_BUFFER) {
        parser.reset(); // its description is a fixed text, which stays
    }
    if (rc == 0) {
        return 0;
    }
    std::fprintf(stderr, "XML PARSE ERROR \"%s\" on line %d\r\n",
                 description != nullptr ? description : "", line);
    return rc & 0xFF;
}

ClientResult soap_read_channel(std::int32_t channel, float* value) {
    *value = 0;
    if (open_data_server() != 0) {
        return clientLastResult();
    }
    char text[64]; // a longer answer is cut to 63 characters
    if (clientReadStr(0, channel, PROP_PRESENT_VALUE, text) != 0) {
        return clientLastResult();
    }
    if (std::sscanf(text, "%f", value) != 1) {
        *value = 0;
        return ClientResult::bad_answer; // not a value: 0 would pass for one
    }
    return ClientResult::ok;
}

float GetValue(std::int32_t channel) {
    float value = 0;
    soap_read_channel(channel, &value);
    return value;
}

float WriteValue(std::int32_t channel, float value) {
    return write_channel(channel, value) == ClientResult::ok ? value : 0;
}

const char* soap_result_text(ClientResult result) {
    for (const ResultText& r : result_texts) {
        if (r.result == result) {
            return r.text;
        }
    }
    return result_texts[static_cast<std::size_t>(ClientResult::bad_answer)].text;
}

void soap_reset() {
    for (const RequestField& f : request_fields) {
        std::memset(*f.field, 0, sizeof *f.field);
        *f.flag = 0;
    }
    g_field_too_long.fill(false);
}

void soap_keep_connection(bool keep) {
    g_keep_connection = keep;
}

std::int32_t soap_channel(const char* text) {
    // Read as the gateway's 32-bit board reads it: held at the 32-bit bounds.
    return text_to_int32(text);
}

bool soap_write_value(const char* text, float* value) {
    // Checked as the double strtod gives: converting one beyond the float range is undefined.
    const double number = std::strtod(text, nullptr);
    if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
        return false;
    }
    *value = static_cast<float>(number);
    return true;
}

void soap_print_answer(std::FILE* out, SoapOperation operation, float value, ClientResult result) {
    AnswerText answer;
    format_answer(answer, operation == SoapOperation::read ? READ_ENVELOPE : WRITE_ENVELOPE, value,
                  soap_result_text(result));
    std::fwrite(answer.text().data(), 1, answer.text().size(), out);
    std::fflush(out);
}

void soap_respond(std::FILE* out) {
    // One time-out for the whole request: with a read and a write, a data server that stops
    // answering must not hold the web client for one time-out per operation.
    clientSetDeadline(DATA_SERVER_REPLY_MS);
    // Both operations are performed before anything is printed: the header of the first answer
    // (the one the web server sends as its own) tells the result of the whole request.
    float value = 0.0f;
    ClientResult read_result = ClientResult::ok;
    if (bReceivedSoapReadRequest) {
        read_result = soap_operation_refused(SoapOperation::read)
                          ? ClientResult::value_refused
                          : soap_read_channel(soap_channel(szgIOReadRequestChannel), &value);
    }
    // The write answer says whether the data server took the value: 1 when it did, 0 (the
    // value of a failed read) when it did not or the request was refused.
    float outcome = 0.0f;
    ClientResult write_result = ClientResult::ok;
    if (bReceivedSoapWriteRequest) {
        write_result = ClientResult::value_refused;
        float written = 0.0f;
        if (!soap_operation_refused(SoapOperation::write) &&
            soap_write_value(szgIOWriteValue, &written)) {
            write_result = write_channel(soap_channel(szgIOWriteChannel), written);
        }
        outcome = write_result == ClientResult::ok ? 1.0f : 0.0f;
    }
    const ClientResult result = read_result != ClientResult::ok ? read_result : write_result;
    if (bReceivedSoapReadRequest) {
        soap_print_answer(out, SoapOperation::read, value, result);
    }
    if (bReceivedSoapWriteRequest) {
        soap_print_answer(out, SoapOperation::write, outcome, result);
    }
}

long soap_body_length(const char* content_length) {
    if (content_length == nullptr) {
        return SOAP_NO_REQUEST;
    }
    // Held at the bounds of long long: a length beyond them is too large (or negative).
    const long long length = text_to_number(content_length);
    if (length < 0) {
        return SOAP_NO_REQUEST; // no meaning: handled like a missing length
    }
    if (length > SOAP_MAX_BODY) {
        return SOAP_BODY_TOO_LARGE;
    }
    return length;
}

namespace {

// Reads length bytes of in, or fewer when the input ends first, into body (room for length + 1
// bytes), zero-terminated.
void read_body_into(std::FILE* in, char* body, long length) {
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(length)) {
        const std::size_t n = std::fread(body + got, 1, length - got, in);
        if (n == 0) {
            break; // end of input (or an error): the body is what arrived
        }
        got += n;
    }
    body[got] = '\0';
}

// Bodies up to this length are read into one buffer kept for the process's life (a program that
// answers many requests allocates nothing for them); longer ones into a buffer of their own.
constexpr long KEPT_BODY = 64 * 1024;
char g_kept_body[KEPT_BODY + 1];

} // namespace

char* soap_read_body(std::FILE* in, long length) {
    char* body = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (body == nullptr) {
        return nullptr;
    }
    read_body_into(in, body, length);
    return body;
}

int soap_cgi(const char* content_length, std::FILE* in, std::FILE* out) {
    // A process that answers many requests must not act on the fields of an earlier one.
    soap_reset();
    const long length = soap_body_length(content_length);
    if (length == SOAP_NO_REQUEST) {
        return 0;
    }
    if (length == SOAP_BODY_TOO_LARGE) {
        std::fprintf(stderr, "soapgate: request body refused (limit %ld bytes)\n", SOAP_MAX_BODY);
        return 1;
    }
    UniqueMemory<char> own_body;
    const char* body = g_kept_body;
    if (length <= KEPT_BODY) {
        read_body_into(in, g_kept_body, length);
    } else {
        own_body.reset(soap_read_body(in, length));
        if (!own_body) {
            return 1;
        }
        body = own_body.get();
    }
    ParseSoap(body); // what was collected before an error is acted on all the same
    soap_respond(out);
    return 0;
}
