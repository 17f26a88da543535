// The FastCGI floor of the soapgate load benchmark: a FastCGI responder that reads each request's
// body and answers the fixed read answer, with no parsing and no data server. What lighttpd and
// the FastCGI round trip cost alone; soapgate's FastCGI rates are reported against it.
#include "bench/soapfloor_answer.h"

#include <fcgiapp.h>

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
        FCGX_PutStr(soapfloor::ANSWER, sizeof soapfloor::ANSWER - 1, request.out);
        FCGX_Finish_r(&request);
    }
    return 0;
}
