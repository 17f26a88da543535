// The SOAP side of the handler link test, in a unit of its own: the SOAP program's header
// declares a global `handler`, the configuration header names its reader's `handler` too, so
// one unit cannot include both; one program can link both libraries.
#include "tests/config/handler_link_soap.h"

#include "soapgate/soapgate.h"

std::string soap_read_channel_text(const char* body) {
    soap_reset();
    if (ParseSoap(body) != 0) {
        return "(parse failed)";
    }
    return szgIOReadRequestChannel;
}

XmlTagHandler (*soap_tag_handler())(XmlParser*, int, const char*, const char*, const char*) {
    return handler;
}
