// soapgate as a persistent FastCGI responder: the web server starts the program once with a
// listening socket as standard input (lighttpd's mod_fastcgi with bin-path, or spawn-fcgi), and
// the program answers request after request on it. Each request goes through the same handling
// as a CGI request (soap_cgi), so that its answer is byte for byte the CGI's: CONTENT_LENGTH
// comes from the request's parameters, the body from its input stream, the answers go to its
// output stream, and the CGI's exit status becomes the request's application status.
//
// One request per connection: the program accepts a connection, reads one request from it,
// answers it and closes the connection (a web server's wish to keep it is not followed). Only
// the responder role is served; a request for another role (authorizer, filter) is ended with
// the protocol's "unknown role" status and nothing is performed.
//
// Between requests nothing is kept but the data-server connection (see soap_keep_connection):
// the request fields and flags are cleared before each request.
//
// Concurrency: none; one request at a time, on one thread. The request's time bound is kept
// with SIGALRM (see soap_fastcgi_serve), which this module owns while it serves.
#pragma once

// How long a connection may take to deliver its request, from its acceptance to the last byte
// of the body (the request's beginning, its parameters and its body together): a client that
// stops part-way, in a record header, in the parameters or in the body, must not hold the
// requests behind it. When the time is up during the beginning or the parameters, the
// connection is closed unanswered; during the body, the body is what has arrived, as when a
// CGI's input ends early. The body is taken as soon as CONTENT_LENGTH bytes are in; the
// closing of the input stream is not waited for.
inline constexpr int SOAP_REQUEST_WAIT_MS = 3000;

// true when the program was started as a FastCGI application (standard input is a listening
// socket), false when it was started as a CGI program.
bool soap_is_fastcgi();

// Answers FastCGI requests on standard input's listening socket until the web server closes it
// (or the program is told to stop). Returns the exit status: 0, or 1 when the FastCGI library
// cannot be set up.
int soap_fastcgi_serve();
