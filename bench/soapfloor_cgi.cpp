// The floor of the soapgate load benchmark: a CGI program that reads its body and prints a
// fixed read answer, with no parsing and no data server. What lighttpd and starting a process
// cost alone; soapgate's rate is reported against it.
#include <cstdio>
#include <cstdlib>

int main() {
    const char* length_text = std::getenv("CONTENT_LENGTH");
    long length = length_text != nullptr ? std::strtol(length_text, nullptr, 10) : 0;
    char buf[4096];
    while (length > 0) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        if (n == 0) {
            break;
        }
        length -= static_cast<long>(n);
    }
    std::fputs("Content-Type: application/soap+xml; charset=utf-8;\r\n\r\n"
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
               "                            </soap:Envelope>",
               stdout);
    return 0;
}
