// The SOAP I/O service: a CGI program that reads or writes the present value of one I/O channel
// of the gateway for a web client. The body on standard input is parsed with the XML parser; the
// texts of the elements "IOReadRequestChannel", "IOWriteChannel" and "IOWriteValue" (at any
// depth) select the operations, which go to the data server through the data-server client, and
// each answer is printed as a header (the content type and the request's result) and a fixed
// SOAP envelope around a "%f" value.
//
// Ownership: the request fields are module globals filled by the tag handler; soap_cgi clears
// them before each request and owns the body buffer. Nothing of a request is acted on in the
// next; only the data-server connection may be kept for it (soap_keep_connection). So that a
// program answering many requests allocates nothing for each, bodies up to 64 KB are read into
// one buffer of the module and the XML parser is made once and readied again for each body
// (released again after a body that made its value buffer grow past 64 KB).
//
// Concurrency: none; one request at a time, on one thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/simplexml.h"
#include "soapgate/data_client.h"

// Request fields: the element text without the XML white space around it, at most 29
// characters and the terminator. A longer text is not cut into another number: the field is
// left empty and its operation is refused (answered like a failed one). An element of white
// space only counts as empty. All start empty and zero.
inline constexpr int SOAP_FIELD_SIZE = 30;
extern char szgIOReadRequestChannel[SOAP_FIELD_SIZE];
extern char szgIOWriteChannel[SOAP_FIELD_SIZE];
extern char szgIOWriteValue[SOAP_FIELD_SIZE];
extern std::uint8_t bReceivedSoapReadRequest;  // "IOReadRequestChannel" had text
extern std::uint8_t bReceivedSoapWriteRequest; // "IOWriteChannel" or "IOWriteValue" had text

// The header of every answer: the content type line, the result line, the empty line that ends
// the header. The result line tells web clients what the envelope cannot (a read answering
// 0.000000 may be a value of 0): "X-Gateway-Result: ok" when every operation of the request
// succeeded, else "X-Gateway-Result: failed; " and the reason of the first that failed
// (soap_result_text). Every answer of a request carries the same line.
inline constexpr const char* SOAP_CONTENT_TYPE_LINE =
    "Content-Type: application/soap+xml; charset=utf-8;\r\n";
inline constexpr const char* SOAP_RESULT_FIELD = "X-Gateway-Result";
// The value of the result line: "ok", or "failed; " and a short reason:
//   unreachable    "data server unreachable"
//   refused        "refused by the data server"
//   no_answer      "no answer in time"
//   bad_answer     "bad answer from the data server" (also a read answered without a number)
//   value_refused  "value refused" (a channel or value text too long for a number, a write value
//                  that is not a finite float)
const char* soap_result_text(ClientResult result);

// A body longer than this is refused like a body whose buffer cannot be allocated (exit
// status 1, nothing printed): the whole body is held in memory and parsed there.
inline constexpr long SOAP_MAX_BODY = 8L * 1024 * 1024;

// Parses the zero-terminated body with handler: 0, 255 when no parser could be made, else the
// parser's error code in 8 bits (the error is reported on standard error).
int ParseSoap(const char* text);

// The tag handler: copies the text of the three element names into their fields and sets the
// flags; returns itself for every event.
XmlTagHandler handler(XmlParser* parser, int event, const char* name, const char* attribute,
                      const char* value);

// The present value of a channel, 0 on any failure (soap_read_channel tells which).
float GetValue(std::int32_t channel);
// Writes value as the channel's present value: value on success, 0 on failure (a value that is
// not finite is not written).
float WriteValue(std::int32_t channel, float value);

// Pieces of the request handling that tests and fuzz targets call directly.
enum class SoapOperation { read, write };

// The present value of a channel into *value (0 on failure), and how the read ended.
ClientResult soap_read_channel(std::int32_t channel, float* value);

// Clears the request fields and flags (a process starts with them clear; soap_cgi clears them
// before each request).
void soap_reset();
// true when a field of the operation held a text too long for it: the operation is answered
// like a failed one without asking the data server.
bool soap_operation_refused(SoapOperation operation);
// Keeps the data-server connection of one request for the next, for a program that answers
// many requests (FastCGI): each operation reuses the open connection while it is sound, and
// opens a new one (asking the object count again) after the data server closed it, failed or
// was restarted. Off by default: a CGI request opens a connection for each operation.
void soap_keep_connection(bool keep);
// The value of a write's field text, as strtod reads it (no digits giving 0): true with the
// value in *value, false for a text that is not a finite number within the float range ("nan",
// "inf", "infinity", "1e39"), whose write is refused (answered like a failed one).
bool soap_write_value(const char* text, float* value);
// Channel number of a field text: decimal digits after leading blanks, the rest ignored, no
// digits giving 0; a number outside the 32-bit range is held at its bound.
std::int32_t soap_channel(const char* text);
// Writes the header with the request's result and the envelope of an operation with the "%f"
// text of value, and flushes.
void soap_print_answer(std::FILE* out, SoapOperation operation, float value, ClientResult result);
// Performs the requested operations (read first, then write), then prints their answers. All
// waiting for the data server's answers together is bounded by one receive time-out
// (DATA_SERVER_REPLY_MS from the start of the first operation).
void soap_respond(std::FILE* out);
// The body length given by the CONTENT_LENGTH text: the length, SOAP_NO_REQUEST when the text is
// missing (null) or negative, SOAP_BODY_TOO_LARGE above SOAP_MAX_BODY.
inline constexpr long SOAP_NO_REQUEST = -1;
inline constexpr long SOAP_BODY_TOO_LARGE = -2;
long soap_body_length(const char* content_length);
// Reads length bytes of in, or fewer when the input ends first, into a new zero-terminated buffer
// (released with free); null when it cannot be allocated.
char* soap_read_body(std::FILE* in, long length);
// The whole CGI request, from clear request fields: content_length is the CONTENT_LENGTH text
// (null when not set), the body comes from in, the answers go to out. Returns the exit status.
int soap_cgi(const char* content_length, std::FILE* in, std::FILE* out);
