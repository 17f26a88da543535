// soapgate: the entry of the SOAP I/O service. Started by the web server as a CGI program, it
// answers the one request in its environment and on standard input; started as a FastCGI
// application (standard input a listening socket), it answers requests until the web server
// stops it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "soapgate/fastcgi.h"
#include "soapgate/soapgate.h"

namespace {

// A web server may start the program with its standard output or error closed. The next
// descriptor the program opens would then take that number: the data server's connection would
// receive every message written on standard error, mixed into its requests. Each closed one of
// the three is opened on /dev/null, which the messages then go to.
void keep_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number: fd itself, the lower ones being open.
            if (open("/dev/null", O_RDWR) != fd) {
                std::_Exit(1);
            }
        }
    }
}

} // namespace

int main() {
    keep_standard_descriptors();
    // A data server (or web server) that closes its end must not end the program before it has
    // printed its answer: a failed send is an ordinary failure of the operation.
    std::signal(SIGPIPE, SIG_IGN);
    if (soap_is_fastcgi()) {
        return soap_fastcgi_serve();
    }
    // REQUEST_METHOD and CONTENT_TYPE are not interpreted: any method and content type do.
    return soap_cgi(std::getenv("CONTENT_LENGTH"), stdin, stdout);
}
