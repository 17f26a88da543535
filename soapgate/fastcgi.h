// soapgate as a persistent FastCGI responder: the web server starts the program once with a
// listening socket as standard input (lighttpd's mod_fastcgi with bin-path, or spawn-fcgi), and
// the program answers request after request on it. Each request goes through the same handling
// as a CGI request (soap_cgi), so that its answer is byte for byte the CGI's: CONTENT_LENGTH
// comes from the request's parameters, the body from its input stream, the answers go to its
// output stream, and the CGI's exit status becomes the request's application status.
//
// Between requests nothing is kept but the data-server connection (see soap_keep_connection):
// the request fields and flags are cleared before each request.
//
// Concurrency: none; one request at a time, on one thread. The body wait is bounded with
// SIGALRM (see soap_fastcgi_serve), which this module owns while it serves.
#pragma once

// How long a request's body may take to arrive: a client that sends less than its
// CONTENT_LENGTH must not hold the requests behind it for longer than the request-wide
// deadline. When the time is up, the body is what has arrived, as when a CGI's input ends
// early.
inline constexpr int SOAP_BODY_WAIT_MS = 3000;

// true when the program was started as a FastCGI application (standard input is a listening
// socket), false when it was started as a CGI program.
bool soap_is_fastcgi();

// Answers FastCGI requests on standard input's listening socket until the web server closes it
// (or the program is told to stop). Returns the exit status: 0, or 1 when the FastCGI library
// cannot be set up.
int soap_fastcgi_serve();
