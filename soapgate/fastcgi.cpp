#include "soapgate/fastcgi.h"

#include <fcgiapp.h>
#include <sys/time.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>

#include "common/resource.h"
#include "soapgate/soapgate.h"

// One request through the CGI handling:
//
//   web server --FCGI_PARAMS--> CONTENT_LENGTH --+
//              --FCGI_STDIN---> read_body -------+--> soap_cgi --> write_answer --FCGI_STDOUT-->
//                               (bounded wait)                     exit status --END_REQUEST-->
//
// The two streams are stdio streams over the request's FastCGI streams (fopencookie), so the
// code that reads the body and prints the answers is the CGI's own.

namespace {

using Clock = std::chrono::steady_clock;

// A blocked read of the request's input ends when SIGALRM arrives: the handler does nothing,
// and it is installed without SA_RESTART, so the read returns EINTR and the FastCGI library
// marks the input stream as failed (the body ends there). The timer repeats after it first
// fires, so that a signal that lands just before the read begins is followed by another one.
void on_alarm(int) {}

constexpr long ALARM_REPEAT_US = 20'000;

class BodyAlarm {
public:
    explicit BodyAlarm(std::chrono::microseconds left) {
        itimerval t{};
        t.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
        t.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
        t.it_interval.tv_usec = ALARM_REPEAT_US;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~BodyAlarm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    BodyAlarm(const BodyAlarm&) = delete;
    BodyAlarm& operator=(const BodyAlarm&) = delete;
};

struct BodySource {
    FCGX_Stream* in;
    Clock::time_point deadline;
};

// Cookie read function of the body stream: what the web server has sent of the body, waiting
// at most until the request's body deadline; 0 (the end of the body) after it.
ssize_t read_body(void* cookie, char* buffer, std::size_t size) {
    auto* source = static_cast<BodySource*>(cookie);
    const auto left = std::chrono::ceil<std::chrono::microseconds>(source->deadline - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    const int want = size < INT_MAX ? static_cast<int>(size) : INT_MAX;
    const BodyAlarm alarm(left);
    const int n = FCGX_GetStr(buffer, want, source->in);
    return n > 0 ? n : 0;
}

// Cookie write function of the answer stream.
ssize_t write_answer(void* cookie, const char* buffer, std::size_t size) {
    auto* out = static_cast<FCGX_Stream*>(cookie);
    const int n = size < INT_MAX ? static_cast<int>(size) : INT_MAX;
    const int written = FCGX_PutStr(buffer, n, out);
    return written < 0 ? -1 : written;
}

// One request; returns the CGI's exit status for it.
int serve_request(FCGX_Request& request) {
    BodySource source{request.in, Clock::now() + std::chrono::milliseconds(SOAP_BODY_WAIT_MS)};
    const UniqueFile in(fopencookie(&source, "r", {read_body, nullptr, nullptr, nullptr}));
    const UniqueFile out(fopencookie(request.out, "w", {nullptr, write_answer, nullptr, nullptr}));
    if (in == nullptr || out == nullptr) {
        return 1; // like a body buffer that cannot be allocated: nothing printed
    }
    return soap_cgi(FCGX_GetParam("CONTENT_LENGTH", request.envp), in.get(), out.get());
}

} // namespace

bool soap_is_fastcgi() {
    return FCGX_IsCGI() == 0;
}

int soap_fastcgi_serve() {
    if (FCGX_Init() != 0) {
        return 1;
    }
    struct sigaction alarm {};
    alarm.sa_handler = on_alarm;
    sigemptyset(&alarm.sa_mask);
    alarm.sa_flags = 0; // no SA_RESTART: the signal ends a blocked read
    sigaction(SIGALRM, &alarm, nullptr);

    soap_keep_connection(true);
    FCGX_Request request;
    if (FCGX_InitRequest(&request, 0, 0) != 0) {
        return 1;
    }
    while (FCGX_Accept_r(&request) == 0) {
        const int status = serve_request(request);
        FCGX_SetExitStatus(status, request.out);
        FCGX_Finish_r(&request);
    }
    return 0;
}
