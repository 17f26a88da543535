// soapgate: the CGI entry. The web server starts it once per request with CONTENT_LENGTH set and
// the body on standard input; the answers go to standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "soapgate/soapgate.h"

int main() {
    // A data server (or web server) that closes its end must not end the program before it has
    // printed its answer: a failed send is an ordinary failure of the operation.
    std::signal(SIGPIPE, SIG_IGN);
    // REQUEST_METHOD and CONTENT_TYPE are not interpreted: any method and content type do.
    return soap_cgi(std::getenv("CONTENT_LENGTH"), stdin, stdout);
}
