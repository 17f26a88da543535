// The SOAP side of the handler link test (tests/config/test_handler_link.cpp).
#pragma once

#include <string>

#include "common/simplexml.h"

// Parses a SOAP body with the SOAP program's tag handler and returns the text it kept of
// "IOReadRequestChannel".
std::string soap_read_channel_text(const char* body);

// The SOAP program's tag handler, as its callers name it.
XmlTagHandler (*soap_tag_handler())(XmlParser*, int, const char*, const char*, const char*);
