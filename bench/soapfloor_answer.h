// The fixed answer of the two floor programs of the soapgate load benchmark (CGI and FastCGI):
// soapgate's read answer for 23.5, byte for byte, so that the floors send what soapgate sends.
#pragma once

namespace soapfloor {

inline constexpr char ANSWER[] =
    "Content-Type: application/soap+xml; charset=utf-8;\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "                              <soap:Envelope"
    "                               "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
    "                               "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    "                               "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "                              <soap:Body>"
    "                              <IOReadResponse>"
    "                              <IOReadResponseValue>23.500000</IOReadResponseValue>"
    "                            </IOReadResponse>"
    "                            </soap:Body>"
    "                            </soap:Envelope>";

} // namespace soapfloor
