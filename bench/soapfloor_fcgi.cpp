// The FastCGI floor of the soapgate load benchmark: a FastCGI responder that reads each request's
// body and answers the fixed read answer, with no parsing and no data server. What lighttpd and
// the FastCGI round trip cost alone; soapgate's FastCGI rates are reported against it.
#include <fcgiapp.h>

namespace {

constexpr char kAnswer[] =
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

} // namespace

int main() {
    if (FCGX_Init() != 0) {
        return 1;
    }
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) == 0) {
        char buf[4096];
        while (FCGX_GetStr(buf, sizeof buf, request.in) > 0) {
        }
        FCGX_PutStr(kAnswer, sizeof kAnswer - 1, request.out);
        FCGX_Finish_r(&request);
    }
    return 0;
}
