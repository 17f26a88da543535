// Modbus message layer: moves Modbus request and response messages over any byte channel in
// four framings (ASCII, RTU, DF1-style DLE framing, Modbus/TCP with its MBAP header), as master
// (encode requests, decode responses) or slave (decode requests, encode responses).
//
// Ownership: the caller owns every `mex` and `mxt`; the layer allocates nothing and keeps no
// mutable global state. It never touches a device: bytes leave through `mxt.tx_cb` and arrive
// through `mxt.rx_cb`, one at a time, and the callbacks' time-outs are the layer's only
// time-outs. Texts from `mod_errStr` are constants.
//
// Concurrency: one `mex`/`mxt` pair belongs to one thread at a time; channels with records of
// their own may run in parallel without locks.
//
// Byte order: multi-byte values inside `mex.data` are native integers of the host; the wire
// carries them most significant byte first.
//
// Bounds on outside input (frames and messages never overrun a buffer):
// - Receive space: a frame is collected in `msg` and on into `tx` (MOD_RX_SPACE = 1026 bytes).
//   A frame still incomplete when the space is full ends there and is a bad frame; so is a TCP
//   frame whose MBAP length announces more than the 512-byte message buffer holds (the frame
//   ends after its sixth byte, the rest is not read: the caller should drop such a stream).
// - Unframing rejects (-12) any frame whose message would not fit the 512-byte `msg` buffer,
//   and TCP frames shorter than 8 bytes or whose length field does not count exactly the bytes
//   after it.
// - Decoders read only the `len` bytes of the received message (512 when not given) and write
//   only inside the 512-byte `data` area. The master decoder answers a response whose fields,
//   items or strings (a string without its NUL inside the message) do not lie inside the message
//   or do not fit `data` with MOD_ERR_MASTER_CORRUPT (18), result -1; a code 104 block above 512
//   bytes keeps its code 7. The slave decoder answers such a request with exception 2 (-2), or
//   with exception 7 (-7) when it is a raw block (code 104, or code 105 with a negative count).
// - Encoders check that the items fit `data` and the message fits the 512-byte buffer, and that
//   each string ends inside `data`. When not, the master encoder marks the `mex` with exception
//   3 (Illegal Data Value) and the slave encoder with 4 (Slave Device Failure), result -1,
//   nothing is sent. Framing that would not fit the 514-byte `tx` buffer (long ASCII or DF1
//   frames) fails with -1, and the transaction steps report it as a transmit failure.
//
// ASCII check sum: the LRC is the two's complement of the 8-bit sum of the message bytes, as
// every Modbus ASCII peer computes it; a frame is good when the sum of its message bytes plus
// the LRC byte is 0 (mod 256).
#pragma once

#include <cstdint>

// Buffer sizes of the records.
inline constexpr int MOD_DATA_SIZE = 512;                       // items of one message (`mex.data`)
inline constexpr int MOD_MSG_SIZE = 512;                        // binary message (`mxt.msg`)
inline constexpr int MOD_TX_SIZE = 514;                         // transmit frame (`mxt.tx`)
inline constexpr int MOD_RX_SPACE = MOD_MSG_SIZE + MOD_TX_SIZE; // receive space, msg then tx

// One Modbus message in decoded form.
struct mex {
    uint16_t trans_id; // MBAP transaction id (TCP framing only)
    uint16_t proto_id; // MBAP protocol id (TCP framing only)
    uint16_t length;   // MBAP length field as received
    uint8_t node;      // unit address
    uint8_t fcn;       // function code; bit 7 marks an exception, code in data[0]
    uint16_t addr;     // start address counted from 1 (106/107: MOD_BY_OBJECT + item count)
    uint16_t qty;      // number of items (105: signed, negative = raw byte count)
    uint8_t data[MOD_DATA_SIZE];
};

// Byte callbacks. `handle` is passed through unchanged. The receive callback is asked for
// exactly one byte and returns -1 when none comes (time-out, closed channel, error); the
// transmit callback sends all `count` bytes and returns -1 on failure. Any other result is
// success.
typedef int (*mod_rx_fn)(void* handle, uint8_t* buf, int count);
typedef int (*mod_tx_fn)(void* handle, const uint8_t* buf, int count);

// Transfer state of one byte channel.
struct mxt {
    uint8_t protocol;  // framing selector MOD_PROTO_*
    uint8_t last_rx;   // byte received before the current one
    int32_t len;       // length of the message in msg (bytes received so far while receiving)
    int32_t tx_len;    // length of the frame in tx
    int16_t rx_expect; // expected frame length: 0 unknown, MOD_RX_UNTIL_SILENCE
    uint8_t msg[MOD_MSG_SIZE];
    uint8_t tx[MOD_TX_SIZE];
    void* handle;
    mod_rx_fn rx_cb;
    mod_tx_fn tx_cb;
};

// Framing selectors (`mxt.protocol`); 0 to 2 match the configuration's "ASCII", "RTU", "DF1".
inline constexpr int MOD_PROTO_ASCII = 0; // ':' hex digits, LRC, CR LF
inline constexpr int MOD_PROTO_RTU = 1;   // bytes + CRC-16, low byte first
inline constexpr int MOD_PROTO_DF1 = 2;   // DLE STX, bytes with DLE doubled, DLE ETX
inline constexpr int MOD_PROTO_TCP = 3;   // MBAP header + PDU

// `rx_expect` when the frame ends only when the byte source fails (RTU).
inline constexpr int16_t MOD_RX_UNTIL_SILENCE = 32767;

// Function codes.
inline constexpr int MOD_FCN_READ_COILS = 1;
inline constexpr int MOD_FCN_READ_DISCRETE = 2;
inline constexpr int MOD_FCN_READ_HOLDING = 3;
inline constexpr int MOD_FCN_READ_INPUT = 4;
inline constexpr int MOD_FCN_WRITE_COIL = 5;
inline constexpr int MOD_FCN_WRITE_REGISTER = 6;
inline constexpr int MOD_FCN_WRITE_COILS = 15;
inline constexpr int MOD_FCN_WRITE_REGISTERS = 16;
inline constexpr int MOD_FCN_READ_STRINGS = 100;     // read strings
inline constexpr int MOD_FCN_WRITE_STRINGS = 101;    // write strings
inline constexpr int MOD_FCN_WORDS_TO_STRINGS = 102; // 16-bit values in, strings out
inline constexpr int MOD_FCN_RAW_BLOCK = 104;        // raw byte block
inline constexpr int MOD_FCN_LONGS = 105;            // 32-bit values or raw bytes
inline constexpr int MOD_FCN_READ_PROPERTY = 106;    // read object properties
inline constexpr int MOD_FCN_WRITE_PROPERTY = 107;   // write object properties

// Codes 106/107: bit 15 of `addr` selects the object index space; the low 15 bits count items.
inline constexpr uint16_t MOD_BY_OBJECT = 0x8000;

// Error codes stored in data[0] of a `mex` whose fcn has bit 7 set.
inline constexpr int MOD_ERR_ILLEGAL_FUNCTION = 1;  // function code not handled
inline constexpr int MOD_ERR_ILLEGAL_ADDRESS = 2;   // too many items / request does not fit
inline constexpr int MOD_ERR_ILLEGAL_VALUE = 3;     // request does not fit (master encoder)
inline constexpr int MOD_ERR_DEVICE_FAILURE = 4;    // response does not fit (slave encoder)
inline constexpr int MOD_ERR_ACKNOWLEDGE = 5;       // received only
inline constexpr int MOD_ERR_DEVICE_BUSY = 6;       // received only
inline constexpr int MOD_ERR_NAK = 7;               // raw block above 512 bytes
inline constexpr int MOD_ERR_PARITY = 8;            // received only
inline constexpr int MOD_ERR_RX_CORRUPT = 9;        // for users of the layer
inline constexpr int MOD_ERR_NOT_OUR_ADDRESS = 10;  // for users of the layer
inline constexpr int MOD_ERR_TIMEOUT = 11;          // for users of the layer
inline constexpr int MOD_ERR_SLAVE_CORRUPT = 12;    // slave: request frame failed unframing
inline constexpr int MOD_ERR_SLAVE_NO_REQUEST = 13; // slave: no request frame received
inline constexpr int MOD_ERR_SLAVE_TX = 14;         // slave: sending the response failed
inline constexpr int MOD_ERR_MASTER_TX = 16;        // master: sending the request failed
inline constexpr int MOD_ERR_MASTER_NO_REPLY = 17;  // master: no response frame received
inline constexpr int MOD_ERR_MASTER_CORRUPT = 18;   // master: response frame bad or corrupt

// Transfer flags of the transaction steps: each set bit skips one stage.
inline constexpr int MOD_SKIP_WAIT = 0x01;  // use the frame already in msg/len
inline constexpr int MOD_SKIP_FRAME = 0x02; // use tx/tx_len (send) or msg/len (receive) as they are
inline constexpr int MOD_SKIP_SEND = 0x04;  // do not call the transmit callback
inline constexpr int MOD_SKIP_CODE = 0x08;  // do not encode (send) or decode (receive) the mex

// The Modbus CRC-16 tables (high and low bytes), 256 entries each.
extern const uint8_t aucCRCHi[256];
extern const uint8_t aucCRCLo[256];

// --- Records, errors and CRC ------------------------------------------------------------------

// Text of an error code: "Unknown Error" for every code outside 0 to 14.
const char* mod_errStr(int code);

// Modbus CRC-16 (0xA001 reflected, start 0xFFFF); the low byte goes first on the wire.
uint16_t crc16(const uint8_t* data, uint16_t length);

// Binds `xt` to a framing and a channel; sets len and last_rx to 0 and touches nothing else.
void mod_init(mxt* xt, int protocol, void* handle, mod_rx_fn rx_cb, mod_tx_fn tx_cb);

// Clears the receive state (rx_expect, last_rx, len) before feeding mod_rxChar by hand.
void mod_rxReset(mxt* xt);

// --- Master encoding and decoding ---------------------------------------------------------------

// Encodes the request in `ex` into `out` (512 bytes); with MOD_PROTO_TCP the MBAP prefix comes
// first. Returns the message length, or -1 with `ex` marked (1: code not handled, 3: request
// does not fit). Codes 5, 106 and 107 write to `ex` as well (value of 5, qty of 106/107).
int mod_masterMexToBin(int protocol, mex* ex, uint8_t* out);

// Decodes the response message of `len` bytes in `in` into `ex`. Returns 0, or -1 with `ex`
// marked: the received exception code, 7 for a code 104 block above 512 bytes, 18 for a
// response that does not lie inside the message or does not fit `data`.
int mod_masterBinToMex(int protocol, mex* ex, const uint8_t* in, int len = MOD_MSG_SIZE);

// --- Framing, receiving and transactions --------------------------------------------------------

// Frames `len` (0 to 512) bytes of `src` into `dst` (514 bytes). Returns the frame length, 0 for
// an unknown selector, -1 when the frame would not fit `dst` or `len` is out of range.
int mod_binToTx(int protocol, int len, const uint8_t* src, uint8_t* dst);

// Checks and strips the framing of the `len`-byte frame in `src`, writing the message to `dst`
// (512 bytes; may be `src` itself). Returns the message length, -12 for a bad frame, 0 for an
// unknown selector.
int mod_rxToBin(int protocol, int len, const uint8_t* src, uint8_t* dst);

// Which message an RTU frame carries, for mod_rtuFrameLength.
inline constexpr int MOD_RTU_REQUEST = 0;  // master to unit
inline constexpr int MOD_RTU_RESPONSE = 1; // unit to master

// Length in bytes, CRC included, of the RTU frame whose first `len` bytes are at `head`, from
// the function code's length rules (the same rules that end frames in mod_rxChar and
// mod_slaveRxChar): the length; 0 while too few bytes are there to tell (fewer than 2, or the
// byte count not yet); MOD_RX_UNTIL_SILENCE when only line silence ends the frame (the
// system's own codes and every code the layer has no row for). A response with bit 7 of its
// function code set is an exception of 5 bytes.
int mod_rtuFrameLength(int direction, const uint8_t* head, int len);

// The function code of row `row` of the layer's code table (0 up), -1 past the last row: every
// code the layer encodes and decodes in both roles.
int mod_fcnAt(int row);

// Stores one received byte of a response frame. Returns 0 while the frame is incomplete, or
// the frame length when this byte completed it (or filled the receive space).
int mod_rxChar(mxt* xt, uint8_t byte);

// Receives one response frame through rx_cb; returns its length or -1.
int mod_waitPacket(mxt* xt);

// As mod_rxChar / mod_waitPacket, for request frames: with RTU the lengths of requests of
// codes 1 to 6 (8 bytes) and 15, 16 (9 + byte count) are known; other framings are the same.
int mod_slaveRxChar(mxt* xt, uint8_t byte);
int mod_slaveWaitPacket(mxt* xt);

// Master transaction steps. mod_masterTx: 0, or -1 (encoder failed: nothing sent; transmit
// failed: code 16). mod_masterRx: 0, or -1 with `ex` marked (17 no reply, 18 bad frame, or the
// decoder's code). mod_masterTxRx: both with flags 0; 0 or the code in data[0] (0 to 255).
int mod_masterTx(mxt* xt, mex* ex, int flags);
int mod_masterRx(mxt* xt, mex* ex, int flags);
int mod_masterTxRx(mxt* xt, mex* ex);

// --- Slave decoding and encoding ----------------------------------------------------------------

// Decodes the request message of `len` bytes in `in` into `ex` (addr = wire address + 1).
// Returns 0, or with `ex` marked as the exception response: -1 (1: code not handled), -2 (2:
// more than 32 items for codes 1 to 4 and 16, or a request that does not fit), -7 (7: raw block
// above 512 bytes or not inside the message).
int mod_slaveBinToMex(int protocol, mex* ex, const uint8_t* in, int len = MOD_MSG_SIZE);

// Encodes the response in `ex` into `out` (512 bytes). Returns the message length, or -1 with
// `ex` marked (1: code not handled, 4: response does not fit); sending that `ex` again gives
// the exception response.
int mod_slaveMexToBin(int protocol, mex* ex, uint8_t* out);

// Slave transaction steps. mod_slaveRx: 0, the decoder's negative result, -13 (code 13: no
// request) or -1 (code 12: bad frame). mod_slaveTx: 0, -1 (encoder failed, nothing sent) or
// -14 (code 14: transmit failed).
int mod_slaveRx(mxt* xt, mex* ex, int flags);
int mod_slaveTx(mxt* xt, mex* ex, int flags);
