// Client of the gateway's data server: reads and writes one property of a channel or an object
// over the local stream socket "/var/tmp/server", speaking Modbus/TCP framing with the system's
// own function codes 106 (read property) and 107 (write property). Values travel as text.
//
// Ownership: the client keeps one connection per process in the module globals below; the
// socket belongs to the module (an earlier connection is closed when clientOpen makes a new
// one, the last one lives until the process ends). Texts copied out go into the caller's arrays,
// never past the size given; the answer left at mex.data is valid until the next operation.
//
// Answers: the requests of a connection carry the transaction identifiers 0, 1, 2, ...; an
// answer counts only when its transaction and protocol identifiers, unit, function code and
// item count are those of the request. Any other answer, a broken one, none in time, or a failed
// send fails the operation with code 18 (17 no answer, 16 send) and closes the connection:
// client_skt is null afterwards, and the operations fail at once until clientOpen connects
// again. An exception answer with a code fails the operation and keeps the connection.
//
// Concurrency: none. Every operation shares mex, mxt, client_skt and bac_obj_qty; one
// operation runs at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/data_server.h"
#include "common/mod_rxtx.h"
#include "common/sock_cstyle.h"

// How long the client waits for the data server (DATA_SERVER_NAME, common/data_server.h).
inline constexpr int DATA_SERVER_CONNECT_SECONDS = 3;
// A server that accepts a request and never answers (or sends a byte now and then) must not hold
// the client for ever: the answer of each transaction must be complete this long after the
// transaction began, else the transaction reports code 17 (no reply). Sends on the connection
// give up after the same time.
inline constexpr int DATA_SERVER_REPLY_MS = 3000;

// How the last operation that asks the data server ended (clientOpen included), for callers
// that tell their clients why an operation failed:
//   ok             the data server answered as asked
//   unreachable    no connection (not connected, the connect failed, the data server is not
//                  listening), or the connection broke: a failed send, closed before the answer
//   refused        the data server answered with an exception (an unknown channel or property)
//   no_answer      no complete answer within the reply time-out (or the caller's deadline)
//   bad_answer     an answer that is broken or not the answer to the request
//   value_refused  the client refused the request itself: a write text too long for a request
enum class ClientResult : std::uint8_t {
    ok,
    unreachable,
    refused,
    no_answer,
    bad_answer,
    value_refused
};
ClientResult clientLastResult();

// Index spaces of the read and write requests (the addr member of the request).
inline constexpr std::uint16_t CLIENT_ADDR_OBJECT = MOD_BY_OBJECT + 1; // 0x8001: one property
inline constexpr std::uint16_t CLIENT_ADDR_CHANNEL = 1;                // channel space

// Longest value text a write request can carry: the request must stay within the 512-byte
// message (7 MBAP bytes, function code, address, index, property identifier and the NUL).
inline constexpr std::size_t CLIENT_MAX_WRITE_TEXT = 495;
// Longest answer text: the 512-byte data area less its terminator.
inline constexpr std::size_t CLIENT_MAX_ANSWER_TEXT = 511;

// Module globals: one connection per process.
extern struct mex mex;           // the request, and after a transaction the response
extern struct mxt mxt;           // transfer state of the connection
extern std::uint8_t protocol;    // framing given to mod_init: MOD_PROTO_TCP
extern Socket* client_skt;       // null until clientOpen has created a socket
extern std::int32_t bac_obj_qty; // objects of the data server, -1 while unknown

// Connection. 0 or -1. The object count is asked once per process (after a success).
int clientOpen();
// Takes a connected socket as the connection (closing an earlier one): the client owns it from
// now on, its receive buffer starts empty and its requests are numbered from 0. Nothing is
// asked. For callers that connect by other means, and for tests. 0, or -1 for a null socket.
int clientAttach(Socket* s);
// Closes the connection and forgets its buffered bytes; the operations fail until the next
// clientOpen or clientAttach.
void clientClose();
// For a program that keeps its connection from one request to the next: 1 when the connection
// is open, has the object count and holds nothing unread, else 0. Between requests nothing is
// due from a sound data server; a server that closed the connection or was restarted has left
// the end of the stream (or stray bytes) there, and the connection is then not to be used again.
int clientConnectionIdle();

// One bound on all waiting for the data server's answers, for a program that serves one request
// per process (soapgate): after clientSetDeadline(ms), every answer of every later operation
// must be complete once `ms` milliseconds from this call have passed, so that a request of
// several operations against a server that stops answering (or answers a byte at a time) still
// ends within one time-out. Without it, or after clientSetDeadline(0), each transaction has
// DATA_SERVER_REPLY_MS of its own.
void clientSetDeadline(int ms);

// Byte callbacks given to mod_init; socket is the connected Socket. 0, or -1 unless exactly
// count bytes moved.
int tx_callback(void* socket, const std::uint8_t* buffer, int count);
int rx_callback(void* socket, std::uint8_t* buffer, int count);

// One property in the object space; the answer of a read stays at mex.data. 0 or -1.
int clientReadProperty(std::int32_t object, std::uint16_t property);
int clientWriteProperty(std::int32_t object, std::uint16_t property, const char* text);

// One property in the object space (by_object 1) or the channel space (any other value).
// A read copies the answer into out (cut to out_size - 1 characters); out is untouched on
// failure. A write text longer than CLIENT_MAX_WRITE_TEXT is refused. 0 or -1.
int clientReadStr(int by_object, std::int32_t index, std::uint16_t property, char* out,
                  std::size_t out_size);
template <std::size_t N>
inline int clientReadStr(int by_object, std::int32_t index, std::uint16_t property,
                         char (&out)[N]) {
    return clientReadStr(by_object, index, property, out, N);
}
int clientWriteStr(int by_object, std::int32_t index, std::uint16_t property, const char* text);

// Object properties converted to numbers. 0 or -1; outputs are written only on success.
int clientSetObjData(std::int32_t object, const float* value);
int clientGetObjData(std::int32_t object, float* out);
int clientGetObjRelinquish(std::int32_t object, float* out);
int clientGetCovIncrement(std::int32_t object, float* out);
int clientGetObjRange(std::int32_t object, float* low_out, float* high_out);
int clientGetObjStatus(std::int32_t object, std::uint16_t* out);

// Object texts copied into out (cut to out_size - 1 characters): the copied length, or -1.
int clientGetObjDesc(std::int32_t object, char* out, std::size_t out_size);
int clientGetObjName(std::int32_t object, char* out, std::size_t out_size);
template <std::size_t N> inline int clientGetObjDesc(std::int32_t object, char (&out)[N]) {
    return clientGetObjDesc(object, out, N);
}
template <std::size_t N> inline int clientGetObjName(std::int32_t object, char (&out)[N]) {
    return clientGetObjName(object, out, N);
}

// Integer properties: the value, or -1 on failure (a value of -1 looks like a failure).
int clientGetObjUnits(std::int32_t object);
int clientGetObjType(std::int32_t object);
int clientGetObjInstance(std::int32_t object);
int clientGetObjIndex(std::int32_t channel);

// Device properties (object 0).
int clientGetObjQty();
int clientGetDevName(char* out, std::size_t out_size);
template <std::size_t N> inline int clientGetDevName(char (&out)[N]) {
    return clientGetDevName(out, N);
}
int clientGetDevInstance();
int clientGetUdpPort(std::uint16_t* out);
int clientGetTTL(std::int32_t* out);
// The four address bytes in network order (as written in the dotted text) in *out.
int clientGetBbmdIpAddress(std::uint32_t* out);

// Transfers on the open connection. clientModbusXfer runs any request the caller filled in (its
// transaction identifier becomes the connection's next, its protocol identifier 0; the answer
// is checked as above) and returns -1 without a connection, else the transaction's code (0 on
// success). clientRawXfer sends record->tx (tx_len bytes) and takes one receive of at most 512
// bytes into record->msg (count in record->len): the bytes already buffered on the connection,
// or else one arrival; 0 or -1.
int clientModbusXfer(struct mex* request);
int clientRawXfer(struct mxt* record);
