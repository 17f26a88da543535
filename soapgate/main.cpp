// soapgate: the entry of the SOAP I/O service. Started by the web server as a CGI program, it
// answers the one request in its environment and on standard input; started as a FastCGI
// application (standard input a listening socket), it answers requests until the web server
// stops it.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "soapgate/fastcgi.h"
#include "soapgate/soapgate.h"

int main() {
    // A data server (or web server) that closes its end must not end the program before it has
    // printed its answer: a failed send is an ordinary failure of the operation.
    std::signal(SIGPIPE, SIG_IGN);
    if (soap_is_fastcgi()) {
        return soap_fastcgi_serve();
    }
    // REQUEST_METHOD and CONTENT_TYPE are not interpreted: any method and content type do.
    return soap_cgi(std::getenv("CONTENT_LENGTH"), stdin, stdout);
}
