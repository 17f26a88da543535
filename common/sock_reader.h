// Buffered reading of one connection for consumers that take a byte at a time, above all the
// Modbus message layer, whose receive callback is asked for exactly one byte per call: each
// arrival costs one poll and one recv into the connection's own buffer, and the bytes are then
// handed out one by one from memory. Bytes beyond the frame being received stay in the buffer
// for the next frame of that connection; they go with the connection (sktReaderDrop or a new
// sktReaderInit) when its stream can no longer be trusted, after a bad frame or a time-out.
//
// Why a reader beside the socket layer rather than a bulk feed into the receive state machine:
// the layer finds the end of a frame byte by byte and its receive steps (mod_waitPacket,
// mod_masterRx, mod_slaveRx) own the frame state; a reader keeps that contract as it is, so
// every framing, frame-length rule and receive-space bound stays in one place, and the same
// reader serves a blocking client (through sktReaderRx) and a poll-driven server (sktReaderFill
// when poll reports input, then the buffered bytes to mod_slaveRxChar) alike.
//
// Time bounds: with a deadline set, waiting for a byte ends when the deadline passes, however
// the peer trickles its bytes; without one, a wait lasts as long as the socket's own receive
// time-out (sktSetTimeouts) allows. A wait is a single blocking recv under a receive time-out
// that never reaches past the deadline (no poll before it: one system call per arrival); the
// reader sets that time-out on the socket only when the one in force would reach past the
// deadline or ends before half of the time left, so a client whose deadlines are alike sets it
// once, and the socket's own time-out (as it was at the reader's first wait with a deadline:
// set it with sktSetTimeouts before that) is put back before a wait without a deadline. A
// non-blocking descriptor is waited for with poll instead.
//
// There is no gap timer: an RTU frame that ends only by silence (the system's own function
// codes) ends at the deadline, so the reader suits framings whose frames carry their end (TCP,
// ASCII, DF1, RTU of known length); serial lines keep a callback that reports the silence
// itself.
//
// Ownership: the caller owns the SktReader (a plain record, no allocation) and the Socket it
// reads; the reader never closes the socket. Concurrency: one thread at a time per reader.
#pragma once

#include <cstdint>

#include "common/sock_cstyle.h"

// Room for a whole Modbus frame of the largest kind and the start of the next one.
inline constexpr int SKT_READER_SIZE = 1024;

struct SktReader {
    Socket* skt;           // the connection read
    int head;              // next byte to hand out
    int tail;              // end of the bytes received
    long long deadline_ms; // on the sktReaderNow clock; 0: none
    int timeout_ms;        // receive time-out the reader has set on the socket; -1: its own
    int own_timeout_ms;    // the socket's own receive time-out (0: none); -1: not read yet
    int blocking;          // 1: a blocking descriptor, 0: non-blocking, -1: not known yet
    std::uint8_t buf[SKT_READER_SIZE];
};

// Binds the reader to a connection with an empty buffer and no deadline.
void sktReaderInit(SktReader* r, Socket* s);
// Forgets the bytes buffered (the connection is given up or starts over).
void sktReaderDrop(SktReader* r);
// Bytes received and not yet handed out.
int sktReaderBuffered(const SktReader* r);

// Milliseconds of a monotonic clock, for deadlines.
long long sktReaderNow();
// Waiting for bytes ends at this time (sktReaderNow clock); 0 removes the deadline.
void sktReaderSetDeadline(SktReader* r, long long deadline_ms);

// One recv into the free room of the buffer, waiting at most wait_ms for bytes (0: no wait, for
// a caller whose poll has reported input; negative: as long as the socket's own receive
// time-out allows; a signal does not end such a wait). Returns the bytes added, 0 when none
// came within the wait (or a signal ended a wait of wait_ms, or the buffer is full), -1 when
// the peer closed the connection or the receive failed.
int sktReaderFill(SktReader* r, int wait_ms);
// The next byte: from the buffer, or waiting for an arrival within the deadline. 0, or -1 when
// no byte comes (deadline passed, time-out, connection closed, failure).
int sktReaderByte(SktReader* r, std::uint8_t* byte);
// Copies up to max buffered bytes out (no wait); returns the count.
int sktReaderTake(SktReader* r, void* out, int max);

// Byte callbacks of the Modbus layer (mod_rx_fn / mod_tx_fn) with the SktReader as the handle:
// the receive takes count bytes through sktReaderByte (count, or -1); the transmit sends all
// count bytes on the reader's socket (count, or -1).
int sktReaderRx(void* reader, std::uint8_t* buf, int count);
int sktReaderTx(void* reader, const std::uint8_t* buf, int count);
