// The floor of the soapgate load benchmark: a CGI program that reads its body and prints a
// fixed read answer, with no parsing and no data server. What lighttpd and starting a process
// cost alone; soapgate's rate is reported against it.
#include "bench/soapfloor_answer.h"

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
    std::fputs(soapfloor::ANSWER, stdout);
    return 0;
}
