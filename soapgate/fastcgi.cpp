#include "soapgate/fastcgi.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdio_ext.h>

#include "common/resource.h"
#include "soapgate/soapgate.h"

// One connection, one request through the CGI handling:
//
//   accept --FCGI_BEGIN_REQUEST, FCGI_PARAMS--> CONTENT_LENGTH --+
//          --FCGI_STDIN (CONTENT_LENGTH bytes)--> read_body -----+--> soap_cgi --> write_answer
//   |<------------- SOAP_REQUEST_WAIT_MS ------------------->|        exit status --END_REQUEST-->
//
// The two streams are stdio streams over the request's FastCGI streams (fopencookie), so the
// code that reads the body and prints the answers is the CGI's own. They are made once for the
// process and pointed at each request's FastCGI streams in turn.
//
// The program accepts the connections itself and hands each one to the FastCGI library as the
// request's connection; the library is given no listening socket of its own, so that it never
// accepts (and waits for) another connection inside a request. The request's time bound is a
// one-shot timer started at the acceptance: when it fires, the handler shuts the reading side
// of the connection, so that every read of it, blocked or still to come, ends at once with the
// end of the stream; the library then gives up a request that is incomplete, and the body ends
// with what has arrived. Shutting the socket cannot be missed the way a signal that lands
// between two reads can be.

namespace {

// The connection being served, for the timer's handler; -1 between connections.
volatile std::sig_atomic_t g_connection = -1;

void on_deadline(int) {
    const int fd = g_connection;
    if (fd >= 0) {
        shutdown(fd, SHUT_RD);
    }
}

// Set when the web server tells the program to stop (SIGTERM, or the FastCGI library's SIGUSR1)
// while it serves a connection: that request is answered, then the program ends. Between
// connections the program ends at once.
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) {
    if (g_connection < 0) {
        _exit(0);
    }
    g_stop = 1;
}

// The time bound of one connection, from its acceptance: one timer, started once. It is not
// stopped when the body is complete: the request's reading side is then of no more use (what
// the handler shuts when the time is up is what the library waits on at the close), the answer
// is written on the other side, and the data server's waits, which the signal may wake, measure
// their time anew. It is not stopped after the connection either: starting the next
// connection's timer replaces it, and in between the handler finds no connection (the new
// timer is started before the new connection is made known to the handler).
class RequestDeadline {
public:
    explicit RequestDeadline(int fd) {
        itimerval t{};
        t.it_value.tv_sec = SOAP_REQUEST_WAIT_MS / 1000;
        t.it_value.tv_usec = (SOAP_REQUEST_WAIT_MS % 1000) * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
        g_connection = fd;
    }
    ~RequestDeadline() { g_connection = -1; }
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;
};

// The request being served, as the two stdio streams see it.
struct CurrentRequest {
    FCGX_Stream* in = nullptr;
    FCGX_Stream* out = nullptr;
    long left = 0; // bytes of CONTENT_LENGTH not yet taken
};

// Cookie read function of the body stream: at most the bytes of CONTENT_LENGTH not yet taken,
// as they arrive; 0 (the end of the body) once they are all in, when the input ends or when the
// request's time is up.
ssize_t read_body(void* cookie, char* buffer, std::size_t size) {
    auto* current = static_cast<CurrentRequest*>(cookie);
    if (current->in == nullptr || current->left <= 0) {
        return 0;
    }
    const long want = std::min<long>(
        {static_cast<long>(std::min<std::size_t>(size, INT_MAX)), current->left, INT_MAX});
    const int n = std::max(FCGX_GetStr(buffer, static_cast<int>(want), current->in), 0);
    current->left -= n;
    return n;
}

// Cookie write function of the answer stream.
ssize_t write_answer(void* cookie, const char* buffer, std::size_t size) {
    auto* current = static_cast<CurrentRequest*>(cookie);
    if (current->out == nullptr) {
        return -1;
    }
    const int n = size < INT_MAX ? static_cast<int>(size) : INT_MAX;
    const int written = FCGX_PutStr(buffer, n, current->out);
    return written < 0 ? -1 : written;
}

// The body and answer streams of the CGI handling, made once for the process: each request
// points them at its own FastCGI streams, so that a request allocates no stream and no stream
// buffer. Nothing of one request stays in them for the next: unread input and unwritten output
// are dropped, and the end-of-file and error marks cleared, when a request begins and ends.
class RequestStreams {
public:
    RequestStreams()
        : in_(fopencookie(&current_, "r", {read_body, nullptr, nullptr, nullptr})),
          out_(fopencookie(&current_, "w", {nullptr, write_answer, nullptr, nullptr})) {}

    // One request; returns the CGI's exit status for it.
    int serve(FCGX_Request& request) {
        if (in_ == nullptr || out_ == nullptr) {
            return 1; // like a body buffer that cannot be allocated: nothing printed
        }
        const char* content_length = FCGX_GetParam("CONTENT_LENGTH", request.envp);
        current_ = {request.in, request.out, std::max(soap_body_length(content_length), 0L)};
        const int status = soap_cgi(content_length, in_.get(), out_.get());
        std::fflush(out_.get());
        current_ = {};
        for (std::FILE* stream : {in_.get(), out_.get()}) {
            __fpurge(stream);
            std::clearerr(stream);
        }
        return status;
    }

private:
    CurrentRequest current_;
    UniqueFile in_;
    UniqueFile out_;
};

// Ends a request of a role other than the responder's with the "unknown role" status, written
// on the connection directly (the library ends every request as complete), and closes it.
void refuse_role(FCGX_Request& request, int fd) {
    const auto id = static_cast<std::uint16_t>(request.requestId);
    const std::array<unsigned char, 16> end_request{
        FCGI_VERSION_1, FCGI_END_REQUEST, static_cast<unsigned char>(id >> 8),
        static_cast<unsigned char>(id & 0xFF), 0, 8, 0, 0,
        // application status 0, protocol status, 3 reserved bytes
        0, 0, 0, 0, FCGI_UNKNOWN_ROLE, 0, 0, 0};
    (void)send(fd, end_request.data(), end_request.size(), MSG_NOSIGNAL);
    FCGX_Free(&request, 1);
}

// A failed accept that leaves the listening socket usable: a connection that went away before
// it was taken, or a signal.
constexpr std::array<int, 3> PASSING_ACCEPT_ERRORS{EINTR, ECONNABORTED, EPROTO};

// The next connection on the listening socket (standard input); -1 when the socket can no
// longer accept (the web server has closed it).
int accept_connection() {
    for (;;) {
        const int fd = accept4(0, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        if (std::find(PASSING_ACCEPT_ERRORS.begin(), PASSING_ACCEPT_ERRORS.end(), errno) ==
            PASSING_ACCEPT_ERRORS.end()) {
            return -1;
        }
    }
}

// One connection: its request read within the time bound, answered, and the connection closed.
void serve_connection(FCGX_Request& request, RequestStreams& streams, int fd) {
    const RequestDeadline deadline(fd);
    // The library reads the request from this connection: a request record with an open
    // connection that is to be kept (so that the library does not close it before it starts),
    // and no listening socket to fall back on. An incomplete request makes the library close the
    // connection and fail.
    request.ipcFd = fd;
    request.keepConnection = 1;
    if (FCGX_Accept_r(&request) != 0) {
        return;
    }
    if (request.role != FCGI_RESPONDER) {
        refuse_role(request, fd);
        return;
    }
    const int status = streams.serve(request);
    FCGX_SetExitStatus(status, request.out);
    request.keepConnection = 0;
    FCGX_Finish_r(&request);
}

} // namespace

bool soap_is_fastcgi() {
    return FCGX_IsCGI() == 0;
}

int soap_fastcgi_serve() {
    if (FCGX_Init() != 0) {
        return 1;
    }
    // In place of the library's own handlers, which end only its own accept. The handlers' work
    // is done on the socket or in a flag; interrupted system calls go on.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_deadline;
    sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);

    soap_keep_connection(true);
    RequestStreams streams;
    FCGX_Request request;
    if (FCGX_InitRequest(&request, -1, 0) != 0) {
        return 1;
    }
    while (g_stop == 0) {
        const int fd = accept_connection();
        if (fd < 0) {
            break;
        }
        serve_connection(request, streams, fd);
    }
    return 0;
}
