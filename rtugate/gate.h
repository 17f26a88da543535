// rtugate's rules, apart from its sockets and its serial device: the command line, the client
// framings (Modbus/TCP with its MBAP header, RTU over TCP), the check of an answer from the line
// against its request, the exceptions the gateway answers by itself, the units' failure
// counting and isolation, and the line's timing.
//
// Everything here works on plain records the caller owns; nothing allocates, nothing touches a
// descriptor, and no function keeps state of its own. Client bytes and line bytes are outside
// input: every function reads only the `len` bytes it is given and writes only inside the
// records' fixed buffers.
#pragma once

#include "common/ser_dev.h"

#include <cstdint>
#include <ctime>

// Client framings (--client-framing).
inline constexpr int GATE_CLIENT_TCP = 0; // Modbus/TCP: MBAP header + unit + PDU
inline constexpr int GATE_CLIENT_RTU = 1; // RTU over TCP: unit + PDU + CRC

// Sizes of one Modbus message: a PDU (function code and data) of at most 253 bytes; the RTU
// frame around it adds the unit and the CRC, the Modbus/TCP frame the 7-byte MBAP header.
inline constexpr int GATE_PDU_MAX = 253;
inline constexpr int GATE_RTU_MAX = GATE_PDU_MAX + 3;
inline constexpr int GATE_TCP_MAX = GATE_PDU_MAX + 7;
inline constexpr int GATE_ADDRESS_SIZE = 64;

// GateOptions::gap_us without --gap: the silence that ends a frame (gate_silenceUs).
inline constexpr int GATE_GAP_RULE = -1;

// Exceptions the gateway answers by itself.
inline constexpr uint8_t GATE_PATH_UNAVAILABLE = 0x0A;
inline constexpr uint8_t GATE_TARGET_NO_ANSWER = 0x0B;

struct GateOptions {
    char device[SER_PATH_SIZE];      // device path (a port number is resolved to its path)
    char address[GATE_ADDRESS_SIZE]; // local IPv4 address to listen on; empty: all
    int port;                        // TCP port
    int speed;                       // baud
    char parity;                     // 'N', 'E' or 'O'
    int timeout_ms;                  // answer time-out of one attempt
    int retries;                     // further attempts after a failed one
    int max_clients;                 // connected clients
    int dead_after;                  // failed requests in a row that isolate a unit; 0 never
    int dead_for_s;                  // seconds a unit stays isolated
    int turnaround_ms;               // silence after a broadcast
    int gap_us;                      // silence kept before a request; GATE_GAP_RULE: 3.5 characters
    int rs485;                       // 1: kernel RS-485 direction control
    int client_framing;              // GATE_CLIENT_TCP or GATE_CLIENT_RTU
    int verbose;                     // 0, 1 (-v) or 2 (-vv)
};

// Results of gate_parseOptions.
inline constexpr int GATE_RUN = 0;   // options in `o`: start
inline constexpr int GATE_DONE = 1;  // --help or --version written to standard output: exit 0
inline constexpr int GATE_USAGE = 2; // usage error written to standard error: exit 2

// Reads the command line into `o` (defaults first). DEVICE made of digits only is a port number
// of the serial layer and resolved to its path (BAS_SERIAL_PORT_<n> applies).
int gate_parseOptions(int argc, char* const argv[], GateOptions* o);

// One request of a client, as parsed from its bytes.
struct GateRequest {
    uint16_t tid;              // MBAP transaction id (RTU clients: 0)
    uint8_t unit;              // unit address; 0 is broadcast
    int pdu_len;               // 1 to GATE_PDU_MAX
    uint8_t pdu[GATE_PDU_MAX]; // function code and data
    int consumed;              // bytes of the client's input the request took
};

// Parses the first request in the `len` client bytes at `buf`. Returns 1 with `rq` filled, 0
// while more bytes are needed, -1 for input that ends the connection (Modbus/TCP: protocol id
// not 0, a length field under 2 or over 254; RTU: a bad CRC, a frame beyond 256 bytes). For RTU
// frames whose length the function code does not tell, `quiet` says the client has paused: the
// frame is then the shortest run of the bytes with a good CRC.
int gate_parseClient(int framing, const uint8_t* buf, int len, bool quiet, GateRequest* rq);

// The RTU frame of a request for the line into `out` (GATE_RTU_MAX bytes); returns its length.
int gate_lineFrame(const GateRequest* rq, uint8_t* out);

// The client's frame of an answer PDU (`pdu_len` bytes) to `rq` into `out` (GATE_TCP_MAX
// bytes); returns its length.
int gate_clientFrame(int framing, const GateRequest* rq, const uint8_t* pdu, int pdu_len,
                     uint8_t* out);

// The client's frame of the gateway's own exception `code` to `rq`; returns its length.
int gate_exceptionFrame(int framing, const GateRequest* rq, uint8_t code, uint8_t* out);

// Results of gate_checkAnswer: 0 a good answer (normal or exception); below 0 a failed attempt.
inline constexpr int GATE_ANSWER_OK = 0;
inline constexpr int GATE_ANSWER_BAD_CRC = -1;  // too short, too long or the CRC does not match
inline constexpr int GATE_ANSWER_BAD_UNIT = -2; // another unit answered
inline constexpr int GATE_ANSWER_BAD_FCN = -3;  // another function code
inline constexpr int GATE_ANSWER_BAD_ECHO = -4; // count or echo does not fit the request

// Checks the `len`-byte RTU frame from the line against the request it should answer: CRC,
// unit, function code (or its exception, 5 bytes), and for the standard codes the byte count
// (codes 1 to 4) or the echoed fields (5, 6, 15, 16) that the request decides.
int gate_checkAnswer(const GateRequest* rq, const uint8_t* frame, int len);

// Looks in the `len` bytes received from the line since the request for its answer: a frame that
// passes gate_checkAnswer, at any position (bytes before it are noise or a late answer of another
// request, bytes after it stray). A frame whose length only silence tells is looked for only when
// `quiet` (the line has been silent for the frame gap), as the shortest run with a good CRC.
// Returns 1 with its position and length; -1 once the line is quiet after a whole frame of the
// request's unit and code that did not pass (a bad CRC, a count or echo that does not fit): the
// attempt has failed; 0 while none is there (noise and other units' frames are waited out until
// the time-out).
int gate_findAnswer(const GateRequest* rq, const uint8_t* buf, int len, bool quiet, int* start,
                    int* frame_len);

// What happens to a request before the line is asked: GATE_TO_LINE, or the exception the
// gateway answers at once (0x0A for units 248 to 255 and while the device is gone, 0x0B while
// the unit is isolated).
inline constexpr int GATE_TO_LINE = 0;

// Counters and isolation of one unit.
struct GateUnit {
    uint32_t requests, answers, exceptions, timeouts, bad_frames, isolations;
    int fails_in_row;    // failed requests in a row
    int isolated;        // 1 while isolated
    int probing;         // 1 while one request probes an isolated unit whose time is up
    int64_t isolated_ms; // when the isolation began (monotonic ms)
    time_t last_answer;  // wall time of the last answer, 0 for none
};

// The route of a request to `unit` at `now_ms`: GATE_TO_LINE or an exception code. An isolated
// unit whose --dead-for has passed lets exactly one request through (marked as probing).
int gate_route(GateUnit* u, uint8_t unit, bool line_up, int64_t now_ms, const GateOptions* o);

// Counts the end of a request that went to the line: answered or failed. Returns 1 when the
// failure isolated the unit (a failed probe isolates it again), else 0.
int gate_settle(GateUnit* u, bool answered, int64_t now_ms, time_t wall, const GateOptions* o);

// One line per unit that has seen requests, as SIGUSR1 writes it: "unit N: requests ...".
// Writes at most `size` bytes (terminated) into `out`; returns the length.
int gate_unitLine(int unit, const GateUnit* u, char* out, int size);

// Line timing in microseconds at `baud` (11 bits per character with the parity or the second
// stop bit): one character, and the silence that ends a frame (3.5 characters; 1750 us above
// 19200 baud).
int64_t gate_charUs(int baud);
int64_t gate_silenceUs(int baud);

// The silence kept on the line before a request is sent: --gap, or by default the silence that
// ends a frame at the options' speed. Only the sending side waits for it; the end of an answer is
// still told by gate_silenceUs.
int64_t gate_gapUs(const GateOptions* o);
