// Modbus message layer: records, CRC, master and slave coding, the four framings, the receive
// state machine and the transaction steps. See mod_rxtx.h for the interface and its bounds.
#include "common/mod_rxtx.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

// CRC-16 tables of the Modbus serial line: aucCRCHi[i] is the low byte and aucCRCLo[i] the high
// byte of the reflected 0xA001 remainder of byte i (the names follow the published tables).
const uint8_t aucCRCHi[256] = {
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
};
const uint8_t aucCRCLo[256] = {
    0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2, 0xC6, 0x06, 0x07, 0xC7, 0x05, 0xC5, 0xC4, 0x04,
    0xCC, 0x0C, 0x0D, 0xCD, 0x0F, 0xCF, 0xCE, 0x0E, 0x0A, 0xCA, 0xCB, 0x0B, 0xC9, 0x09, 0x08, 0xC8,
    0xD8, 0x18, 0x19, 0xD9, 0x1B, 0xDB, 0xDA, 0x1A, 0x1E, 0xDE, 0xDF, 0x1F, 0xDD, 0x1D, 0x1C, 0xDC,
    0x14, 0xD4, 0xD5, 0x15, 0xD7, 0x17, 0x16, 0xD6, 0xD2, 0x12, 0x13, 0xD3, 0x11, 0xD1, 0xD0, 0x10,
    0xF0, 0x30, 0x31, 0xF1, 0x33, 0xF3, 0xF2, 0x32, 0x36, 0xF6, 0xF7, 0x37, 0xF5, 0x35, 0x34, 0xF4,
    0x3C, 0xFC, 0xFD, 0x3D, 0xFF, 0x3F, 0x3E, 0xFE, 0xFA, 0x3A, 0x3B, 0xFB, 0x39, 0xF9, 0xF8, 0x38,
    0x28, 0xE8, 0xE9, 0x29, 0xEB, 0x2B, 0x2A, 0xEA, 0xEE, 0x2E, 0x2F, 0xEF, 0x2D, 0xED, 0xEC, 0x2C,
    0xE4, 0x24, 0x25, 0xE5, 0x27, 0xE7, 0xE6, 0x26, 0x22, 0xE2, 0xE3, 0x23, 0xE1, 0x21, 0x20, 0xE0,
    0xA0, 0x60, 0x61, 0xA1, 0x63, 0xA3, 0xA2, 0x62, 0x66, 0xA6, 0xA7, 0x67, 0xA5, 0x65, 0x64, 0xA4,
    0x6C, 0xAC, 0xAD, 0x6D, 0xAF, 0x6F, 0x6E, 0xAE, 0xAA, 0x6A, 0x6B, 0xAB, 0x69, 0xA9, 0xA8, 0x68,
    0x78, 0xB8, 0xB9, 0x79, 0xBB, 0x7B, 0x7A, 0xBA, 0xBE, 0x7E, 0x7F, 0xBF, 0x7D, 0xBD, 0xBC, 0x7C,
    0xB4, 0x74, 0x75, 0xB5, 0x77, 0xB7, 0xB6, 0x76, 0x72, 0xB2, 0xB3, 0x73, 0xB1, 0x71, 0x70, 0xB0,
    0x50, 0x90, 0x91, 0x51, 0x93, 0x53, 0x52, 0x92, 0x96, 0x56, 0x57, 0x97, 0x55, 0x95, 0x94, 0x54,
    0x9C, 0x5C, 0x5D, 0x9D, 0x5F, 0x9F, 0x9E, 0x5E, 0x5A, 0x9A, 0x9B, 0x5B, 0x99, 0x59, 0x58, 0x98,
    0x88, 0x48, 0x49, 0x89, 0x4B, 0x8B, 0x8A, 0x4A, 0x4E, 0x8E, 0x8F, 0x4F, 0x8D, 0x4D, 0x4C, 0x8C,
    0x44, 0x84, 0x85, 0x45, 0x87, 0x47, 0x46, 0x86, 0x82, 0x42, 0x43, 0x83, 0x41, 0x81, 0x80, 0x40,
};

// The records keep the member order and widths of their interface, without padding.
static_assert(offsetof(mex, node) == 6 && offsetof(mex, data) == 12 && sizeof(mex) == 524);
static_assert(offsetof(mxt, tx) == offsetof(mxt, msg) + MOD_MSG_SIZE);

namespace {

constexpr uint8_t DLE = 0x10;
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr int BAD_FRAME = -12;

// Requests that a slave limits (items of read requests and of Write Multiple Registers).
constexpr unsigned SLAVE_MAX_ITEMS = 32;

constexpr std::array<std::string_view, 15> err_texts = {
    "Unknown Error",           // 0
    "Illegal Function",        // 1
    "Illegal Data Address",    // 2
    "Illegal Data Value",      // 3
    "Slave Device Failure",    // 4
    "Acknowledge",             // 5
    "Slave Device Busy",       // 6
    "Negative Acknowledge",    // 7
    "Memory Parity Error",     // 8
    "Receive Packet Corrupt",  // 9
    "Not Our Address",         // 10
    "Response Timeout",        // 11
    "Data Receive Error",      // 12
    "Data Transmit Error",     // 13
    "Illegal Object Instance", // 14
};

// Marks `ex` as an exception carrying `code` and returns -1.
int mark(mex* ex, int code) {
    ex->fcn |= 0x80;
    ex->data[0] = static_cast<uint8_t>(code);
    return -1;
}

// Bounded writer: stops writing at the end of its buffer and remembers that it had to.
struct Out {
    uint8_t* buf;
    int cap;
    int pos = 0;
    bool ok = true;

    void u8(unsigned v) {
        if (ok && pos < cap) {
            buf[pos++] = static_cast<uint8_t>(v);
        } else {
            ok = false;
        }
    }
    void u16(unsigned v) { // most significant byte first
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void n16(uint16_t v) { // native order, for the data area
        uint8_t b[2];
        std::memcpy(b, &v, sizeof b);
        u8(b[0]);
        u8(b[1]);
    }
    void n32(uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, sizeof b);
        for (uint8_t c : b)
            u8(c);
    }
};

// Bounded reader: yields 0 past the end of its input and remembers that it had to.
struct In {
    const uint8_t* buf;
    int len;
    int pos = 0;
    bool ok = true;

    unsigned u8() {
        if (ok && pos < len)
            return buf[pos++];
        ok = false;
        return 0;
    }
    unsigned u16() {
        unsigned hi = u8();
        return (hi << 8) | u8();
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    uint16_t n16() {
        uint8_t b[2] = {static_cast<uint8_t>(u8()), static_cast<uint8_t>(u8())};
        uint16_t v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    uint32_t n32() {
        uint8_t b[4];
        for (uint8_t& c : b)
            c = static_cast<uint8_t>(u8());
        uint32_t v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    void skip(int n) {
        if (ok && len - pos >= n) {
            pos += n;
        } else {
            ok = false;
        }
    }
};

int clamp_msg_len(int len) {
    return len < 0 ? 0 : (len > MOD_MSG_SIZE ? MOD_MSG_SIZE : len);
}

// Copies one NUL-terminated string, NUL included; false when either side runs out first.
bool copy_string(In& from, Out& to) {
    for (;;) {
        unsigned c = from.u8();
        to.u8(c);
        if (!from.ok || !to.ok)
            return false;
        if (c == 0)
            return true;
    }
}

void copy_strings(In& from, Out& to, unsigned count) {
    for (unsigned i = 0; i < count && copy_string(from, to); ++i) {
    }
}

void copy_bytes(In& from, Out& to, unsigned count) {
    for (unsigned i = 0; i < count && from.ok && to.ok; ++i)
        to.u8(from.u8());
}

// Bit items, one byte each in `data`, packed least significant bit first on the wire.
void pack_bits(In& items, Out& wire, unsigned qty) {
    unsigned acc = 0;
    for (unsigned i = 0; i < qty && items.ok && wire.ok; ++i) {
        if (items.u8() != 0)
            acc |= 1u << (i % 8);
        if (i % 8 == 7) {
            wire.u8(acc);
            acc = 0;
        }
    }
    if (qty % 8 != 0)
        wire.u8(acc);
}

void unpack_bits(In& wire, Out& items, unsigned qty) {
    unsigned byte = 0;
    for (unsigned i = 0; i < qty && wire.ok && items.ok; ++i) {
        if (i % 8 == 0)
            byte = wire.u8();
        items.u8((byte >> (i % 8)) & 1u);
    }
}

constexpr bool is_negative16(uint16_t v) {
    return (v & 0x8000) != 0;
}
constexpr unsigned neg16(uint16_t v) {
    return 0x10000u - v;
} // -v for a negative 16-bit value

// The two directions a payload moves in: from the items of `data` (native order) to the wire
// (most significant byte first) when encoding, and back when decoding. The movers below serve
// both encoders and both decoders, so that each layout is written once.
struct ToWire {
    static void word(In& items, Out& wire) { wire.u16(items.n16()); }
    static void dword(In& items, Out& wire) { wire.u32(items.n32()); }
};
struct FromWire {
    static void word(In& wire, Out& items) { items.n16(static_cast<uint16_t>(wire.u16())); }
    static void dword(In& wire, Out& items) { items.n32(wire.u32()); }
};

template <class Dir> void move_words(In& from, Out& to, unsigned count) {
    for (unsigned i = 0; i < count && from.ok && to.ok; ++i)
        Dir::word(from, to);
}

// Code 105: `qty` 32-bit values, or with a negative `qty` that many raw bytes.
template <class Dir> void move_longs(In& from, Out& to, uint16_t qty) {
    if (is_negative16(qty)) {
        copy_bytes(from, to, neg16(qty));
        return;
    }
    for (unsigned i = 0; i < qty && from.ok && to.ok; ++i)
        Dir::dword(from, to);
}

// Codes 106/107 requests: the object id, then `count` property ids, each followed by its value
// string when the properties are written.
template <class Dir> void move_properties(In& from, Out& to, unsigned count, bool with_values) {
    Dir::dword(from, to);
    for (unsigned i = 0; i < count && from.ok && to.ok; ++i) {
        Dir::word(from, to);
        if (with_values)
            copy_string(from, to);
    }
}

// Writes the MBAP prefix with a placeholder length (filled by finish_tcp).
void start_tcp(int protocol, const mex* ex, Out& w) {
    if (protocol != MOD_PROTO_TCP)
        return;
    w.u16(ex->trans_id);
    w.u16(ex->proto_id);
    w.u16(0);
}

void finish_tcp(int protocol, Out& w) {
    if (protocol != MOD_PROTO_TCP)
        return;
    const unsigned n = static_cast<unsigned>(w.pos - 6);
    w.buf[4] = static_cast<uint8_t>(n >> 8);
    w.buf[5] = static_cast<uint8_t>(n);
}

// Reads the MBAP prefix into `ex`; false when the message is too short for it.
bool read_tcp(int protocol, mex* ex, In& r) {
    if (protocol != MOD_PROTO_TCP)
        return true;
    const unsigned t = r.u16(), p = r.u16(), l = r.u16();
    if (!r.ok)
        return false;
    ex->trans_id = static_cast<uint16_t>(t);
    ex->proto_id = static_cast<uint16_t>(p);
    ex->length = static_cast<uint16_t>(l);
    return true;
}

// --- function codes -----------------------------------------------------------------------------

// RTU frame lengths by function code: known from the code itself (`fixed`), from a byte count
// at position `count_at` plus `add`, or only from silence.
struct RtuLength {
    int fixed;
    int count_at;
    int add;
};

constexpr RtuLength RTU_SILENCE{MOD_RX_UNTIL_SILENCE, 0, 0};
constexpr RtuLength RTU_EXCEPTION{5, 0, 0};     // node, fcn | 0x80, code, CRC
constexpr RtuLength RTU_EIGHT{8, 0, 0};         // node, fcn, two words, CRC
constexpr RtuLength RTU_READ_ANSWER{0, 2, 5};   // node, fcn, count, data, CRC
constexpr RtuLength RTU_WRITE_REQUEST{0, 6, 9}; // node, fcn, address, quantity, count, data, CRC

// The four codings of a message body. Each starts after the fields that the callers handle for
// every code (node and function code, and the address of a request) and leaves its In and Out
// marked when the body did not fit. Decoders return 0, or the exception code the message is
// marked with.
using EncodeRequest = void (*)(mex* ex, In& items, Out& wire);        // master
using DecodeRequest = int (*)(mex* ex, In& wire, Out& items);         // slave
using EncodeResponse = void (*)(const mex* ex, In& items, Out& wire); // slave
using DecodeResponse = int (*)(mex* ex, In& wire, Out& items);        // master

// 0 when both sides of a coding stayed inside their buffers, `code` otherwise.
int fitted(const In& from, const Out& to, int code) {
    return from.ok && to.ok ? 0 : code;
}

unsigned byte_count_of_bits(unsigned qty) {
    return qty / 8 + (qty % 8 != 0 ? 1 : 0);
}

uint16_t wire_addr(const mex* ex) {
    return static_cast<uint16_t>(ex->addr - 1);
}

// Requests as the master encodes them.
void req_qty(mex* ex, In&, Out& w) {
    w.u16(ex->qty);
}
void req_coil(mex* ex, In&, Out& w) {
    // Only exactly 1 switches the coil on; the wire value is kept in data[0..1].
    const uint16_t v = ex->data[0] == 1 ? 0xFF00 : 0x0000;
    std::memcpy(ex->data, &v, sizeof v);
    w.u16(v);
}
void req_register(mex*, In& items, Out& w) {
    w.u16(items.n16());
}
void req_coils(mex* ex, In& items, Out& w) {
    w.u16(ex->qty);
    w.u8(byte_count_of_bits(ex->qty));
    pack_bits(items, w, ex->qty);
}
void req_registers(mex* ex, In& items, Out& w) {
    w.u16(ex->qty);
    w.u8(2u * ex->qty); // low 8 bits of the byte count
    move_words<ToWire>(items, w, ex->qty);
}
void req_words(mex* ex, In& items, Out& w) {
    w.u16(ex->qty);
    move_words<ToWire>(items, w, ex->qty);
}
void req_strings(mex* ex, In& items, Out& w) {
    w.u16(ex->qty);
    copy_strings(items, w, ex->qty);
}
void req_raw(mex* ex, In& items, Out& w) {
    w.u16(ex->qty);
    copy_bytes(items, w, ex->qty);
}
void req_longs(mex* ex, In& items, Out& w) {
    w.u16(ex->qty);
    move_longs<ToWire>(items, w, ex->qty);
}
template <bool with_values> void req_properties(mex* ex, In& items, Out& w) {
    ex->qty = ex->addr & 0x7FFF;
    move_properties<ToWire>(items, w, ex->qty, with_values);
}

// Requests as the slave decodes them; a request that does not fit is answered with exception 2
// (a raw block with 7).
constexpr int NOT_FITTING = MOD_ERR_ILLEGAL_ADDRESS;

int dreq_read(mex* ex, In& r, Out&) {
    ex->qty = static_cast<uint16_t>(r.u16());
    if (r.ok && ex->qty > SLAVE_MAX_ITEMS)
        return NOT_FITTING;
    return r.ok ? 0 : NOT_FITTING;
}
int dreq_coil(mex* ex, In& r, Out&) {
    const unsigned v = r.u16();
    if (!r.ok)
        return NOT_FITTING;
    ex->data[0] = v == 0xFF00 ? 1 : 0;
    ex->qty = 1;
    return 0;
}
int dreq_register(mex* ex, In& r, Out& items) {
    const uint16_t v = static_cast<uint16_t>(r.u16());
    if (!r.ok)
        return NOT_FITTING;
    items.n16(v);
    ex->qty = 1;
    return fitted(r, items, NOT_FITTING);
}
int dreq_coils(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    r.skip(1); // byte count, not needed
    if (r.ok)
        unpack_bits(r, items, ex->qty);
    return fitted(r, items, NOT_FITTING);
}
int dreq_registers(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    r.skip(1);
    if (!r.ok || ex->qty > SLAVE_MAX_ITEMS)
        return NOT_FITTING;
    move_words<FromWire>(r, items, ex->qty);
    return fitted(r, items, NOT_FITTING);
}
int dreq_qty(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    return fitted(r, items, NOT_FITTING);
}
int dreq_strings(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    if (r.ok)
        copy_strings(r, items, ex->qty);
    return fitted(r, items, NOT_FITTING);
}
int dreq_words(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    move_words<FromWire>(r, items, ex->qty);
    return fitted(r, items, NOT_FITTING);
}
int dreq_raw(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    if (r.ok && ex->qty > MOD_DATA_SIZE)
        return MOD_ERR_NAK;
    copy_bytes(r, items, ex->qty);
    return fitted(r, items, MOD_ERR_NAK);
}
int dreq_longs(mex* ex, In& r, Out& items) {
    ex->qty = static_cast<uint16_t>(r.u16());
    if (!r.ok)
        return NOT_FITTING;
    // A raw block that does not fit is refused as one.
    const int code = is_negative16(ex->qty) ? MOD_ERR_NAK : NOT_FITTING;
    move_longs<FromWire>(r, items, ex->qty);
    return fitted(r, items, code);
}
template <bool with_values> int dreq_properties(mex* ex, In& r, Out& items) {
    ex->qty = ex->addr & 0x7FFF;
    move_properties<FromWire>(r, items, ex->qty, with_values);
    return fitted(r, items, NOT_FITTING);
}

// Responses as the slave encodes them.
void ans_bits(const mex* ex, In& items, Out& w) {
    // The count byte is computed from the low 8 bits of qty, as peers of this layer expect; a
    // slave never answers more than 32 bits.
    const unsigned qty = ex->qty;
    w.u8(((qty & 0xFF) / 8 + (qty % 8 != 0 ? 1 : 0)) & 0xFF);
    pack_bits(items, w, qty);
}
void ans_words(const mex* ex, In& items, Out& w) {
    w.u8(2u * ex->qty);
    move_words<ToWire>(items, w, ex->qty);
}
void ans_coil(const mex* ex, In&, Out& w) {
    w.u16(wire_addr(ex));
    w.u16(ex->data[0] != 0 ? 0xFF00 : 0x0000);
}
void ans_register(const mex* ex, In& items, Out& w) {
    w.u16(wire_addr(ex));
    w.u16(items.n16());
}
void ans_addr_qty(const mex* ex, In&, Out& w) {
    w.u16(wire_addr(ex));
    w.u16(ex->qty);
}
void ans_strings(const mex* ex, In& items, Out& w) {
    w.u16(wire_addr(ex));
    w.u16(ex->qty);
    copy_strings(items, w, ex->qty);
}
void ans_raw(const mex* ex, In& items, Out& w) {
    w.u16(0);
    w.u16(ex->qty);
    copy_bytes(items, w, ex->qty);
}
void ans_longs(const mex* ex, In& items, Out& w) {
    w.u16(ex->addr); // the address itself, as peers of this code expect
    w.u16(ex->qty);
    move_longs<ToWire>(items, w, ex->qty);
}
void ans_property(const mex* ex, In& items, Out& w) {
    w.u8(ex->qty);
    copy_strings(items, w, ex->qty);
}
void ans_count(const mex* ex, In&, Out& w) {
    w.u8(ex->qty);
}

// Responses as the master decodes them; one that does not lie inside the message or does not
// fit `data` is corrupt.
constexpr int CORRUPT = MOD_ERR_MASTER_CORRUPT;

int rsp_none(mex*, In& r, Out& items) {
    return fitted(r, items, CORRUPT);
}
int rsp_bits(mex* ex, In& r, Out& items) {
    r.skip(1); // byte count: the request's qty decides
    unpack_bits(r, items, ex->qty);
    return fitted(r, items, CORRUPT);
}
int rsp_words(mex* ex, In& r, Out& items) {
    const unsigned count = r.u8();
    if (r.ok) {
        ex->qty = static_cast<uint16_t>(count / 2);
        move_words<FromWire>(r, items, ex->qty);
    }
    return fitted(r, items, CORRUPT);
}
// `count` strings after a count read from the wire.
int rsp_counted_strings(mex* ex, In& r, Out& items, unsigned count) {
    if (r.ok) {
        ex->qty = static_cast<uint16_t>(count);
        copy_strings(r, items, count);
    }
    return fitted(r, items, CORRUPT);
}
int rsp_strings(mex* ex, In& r, Out& items) {
    r.skip(2); // address, ignored
    return rsp_counted_strings(ex, r, items, r.u16());
}
int rsp_property(mex* ex, In& r, Out& items) {
    return rsp_counted_strings(ex, r, items, r.u8());
}
int rsp_raw(mex* ex, In& r, Out& items) {
    r.skip(2);
    const unsigned count = r.u16();
    if (!r.ok)
        return CORRUPT;
    if (count > MOD_DATA_SIZE)
        return MOD_ERR_NAK;
    ex->qty = static_cast<uint16_t>(count);
    copy_bytes(r, items, count);
    return fitted(r, items, CORRUPT);
}
int rsp_longs(mex* ex, In& r, Out& items) {
    r.skip(2);
    const unsigned count = r.u16();
    if (r.ok) {
        ex->qty = static_cast<uint16_t>(count);
        move_longs<FromWire>(r, items, ex->qty);
    }
    return fitted(r, items, CORRUPT);
}
int rsp_count(mex* ex, In& r, Out& items) {
    const unsigned count = r.u8();
    if (r.ok)
        ex->qty = static_cast<uint16_t>(count);
    return fitted(r, items, CORRUPT);
}

// Everything the layer knows of a function code, one row per code: the RTU lengths of its
// request and of its response (the Modbus serial line's codes; the system's own end with
// silence) and its four codings. A new code is one row. A code without a row is answered with
// exception 1 by a slave and by the master encoder, and decoded as node and code only by the
// master.
struct FcnFacts {
    uint8_t fcn;
    RtuLength request;
    RtuLength response;
    EncodeRequest encode_request;
    DecodeRequest decode_request;
    EncodeResponse encode_response;
    DecodeResponse decode_response;
};

// clang-format off
constexpr std::array<FcnFacts, 15> fcn_facts = {{
    {MOD_FCN_READ_COILS,       RTU_EIGHT,         RTU_READ_ANSWER, req_qty,               dreq_read,               ans_bits,     rsp_bits},
    {MOD_FCN_READ_DISCRETE,    RTU_EIGHT,         RTU_READ_ANSWER, req_qty,               dreq_read,               ans_bits,     rsp_bits},
    {MOD_FCN_READ_HOLDING,     RTU_EIGHT,         RTU_READ_ANSWER, req_qty,               dreq_read,               ans_words,    rsp_words},
    {MOD_FCN_READ_INPUT,       RTU_EIGHT,         RTU_READ_ANSWER, req_qty,               dreq_read,               ans_words,    rsp_words},
    {MOD_FCN_WRITE_COIL,       RTU_EIGHT,         RTU_EIGHT,       req_coil,              dreq_coil,               ans_coil,     rsp_none},
    {MOD_FCN_WRITE_REGISTER,   RTU_EIGHT,         RTU_EIGHT,       req_register,          dreq_register,           ans_register, rsp_none},
    {MOD_FCN_WRITE_COILS,      RTU_WRITE_REQUEST, RTU_EIGHT,       req_coils,             dreq_coils,              ans_addr_qty, rsp_none},
    {MOD_FCN_WRITE_REGISTERS,  RTU_WRITE_REQUEST, RTU_EIGHT,       req_registers,         dreq_registers,          ans_addr_qty, rsp_none},
    {MOD_FCN_READ_STRINGS,     RTU_SILENCE,       RTU_SILENCE,     req_qty,               dreq_qty,                ans_strings,  rsp_strings},
    {MOD_FCN_WRITE_STRINGS,    RTU_SILENCE,       RTU_SILENCE,     req_strings,           dreq_strings,            ans_addr_qty, rsp_none},
    {MOD_FCN_WORDS_TO_STRINGS, RTU_SILENCE,       RTU_SILENCE,     req_words,             dreq_words,              ans_strings,  rsp_strings},
    {MOD_FCN_RAW_BLOCK,        RTU_SILENCE,       RTU_SILENCE,     req_raw,               dreq_raw,                ans_raw,      rsp_raw},
    {MOD_FCN_LONGS,            RTU_SILENCE,       RTU_SILENCE,     req_longs,             dreq_longs,              ans_longs,    rsp_longs},
    {MOD_FCN_READ_PROPERTY,    RTU_SILENCE,       RTU_SILENCE,     req_properties<false>, dreq_properties<false>,  ans_property, rsp_property},
    {MOD_FCN_WRITE_PROPERTY,   RTU_SILENCE,       RTU_SILENCE,     req_properties<true>,  dreq_properties<true>,   ans_count,    rsp_count},
}};
// clang-format on

// Row of each code plus one (0: no row), so that the receive path looks a code up in one step.
constexpr std::array<uint8_t, 256> fcn_row = [] {
    std::array<uint8_t, 256> rows{};
    for (size_t i = 0; i < fcn_facts.size(); ++i)
        rows[fcn_facts[i].fcn] = static_cast<uint8_t>(i + 1);
    return rows;
}();

const FcnFacts* facts_of(unsigned fcn) {
    const unsigned row = fcn_row[fcn & 0xFF];
    return row != 0 ? &fcn_facts[row - 1] : nullptr;
}

enum class Role { master, slave }; // which frames are awaited: responses or requests

// Responses (master) or requests (slave) of `fcn`; every exception response is 5 bytes.
RtuLength rtu_length(unsigned fcn, Role role) {
    if (role == Role::master && (fcn & 0x80))
        return RTU_EXCEPTION;
    const FcnFacts* facts = facts_of(fcn);
    if (facts == nullptr)
        return RTU_SILENCE;
    return role == Role::master ? facts->response : facts->request;
}

// --- framings ---------------------------------------------------------------------------------

// A received frame that may run from `msg` on into `tx`: read through two pieces so that no
// pointer ever leaves the array it belongs to.
struct Frame {
    const uint8_t* head;
    int head_len;
    const uint8_t* tail;
    int len;

    uint8_t operator[](int i) const { return i < head_len ? head[i] : tail[i - head_len]; }
};

constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr uint8_t hex_value(uint8_t c) {
    return static_cast<uint8_t>(c > 0x40 ? c - 0x37 : c - 0x30);
}

void put_hex(Out& w, unsigned b) {
    w.u8(hex_digits[(b >> 4) & 0xF]);
    w.u8(hex_digits[b & 0xF]);
}

void crc_step(unsigned& lo, unsigned& hi, uint8_t b) {
    const unsigned i = (lo ^ b) & 0xFF;
    lo = hi ^ aucCRCHi[i];
    hi = aucCRCLo[i];
}

void frame_ascii(const uint8_t* src, int len, Out& w) {
    unsigned sum = 0;
    w.u8(':');
    for (int i = 0; i < len; ++i) {
        put_hex(w, src[i]);
        sum += src[i];
    }
    put_hex(w, (0x100 - (sum & 0xFF)) & 0xFF);
    w.u8(CR);
    w.u8(LF);
}

void frame_rtu(const uint8_t* src, int len, Out& w) {
    unsigned lo = 0xFF, hi = 0xFF;
    for (int i = 0; i < len; ++i) {
        w.u8(src[i]);
        crc_step(lo, hi, src[i]);
    }
    w.u8(lo);
    w.u8(hi);
}

void frame_df1(const uint8_t* src, int len, Out& w) {
    w.u8(DLE);
    w.u8(STX);
    for (int i = 0; i < len; ++i) {
        w.u8(src[i]);
        if (src[i] == DLE)
            w.u8(DLE);
    }
    w.u8(DLE);
    w.u8(ETX);
}

void frame_tcp(const uint8_t* src, int len, Out& w) {
    for (int i = 0; i < len; ++i)
        w.u8(src[i]);
}

// Unframers write the message to `dst` (at most MOD_MSG_SIZE bytes). They never write a byte
// before reading every frame byte at or below its position, so `dst` may be the frame's head.
int unframe_ascii(const Frame& f, uint8_t* dst) {
    if (f.len < 5 || f.len % 2 == 0)
        return BAD_FRAME;
    const int n = (f.len - 5) / 2;
    if (n > MOD_MSG_SIZE)
        return BAD_FRAME;
    auto byte_at = [&f](int i) {
        return static_cast<uint8_t>((hex_value(f[i]) << 4) + hex_value(f[i + 1]));
    };
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = byte_at(1 + 2 * i);
        sum += b;
        dst[i] = b;
    }
    sum += byte_at(1 + 2 * n);
    return (sum & 0xFF) == 0 ? n : BAD_FRAME;
}

int unframe_rtu(const Frame& f, uint8_t* dst) {
    if (f.len <= 4)
        return BAD_FRAME;
    const int n = f.len - 2;
    if (n > MOD_MSG_SIZE)
        return BAD_FRAME;
    unsigned lo = 0xFF, hi = 0xFF;
    for (int i = 0; i < n; ++i)
        crc_step(lo, hi, f[i]);
    if (lo != f[n] || hi != f[n + 1])
        return BAD_FRAME;
    for (int i = 0; i < n; ++i)
        dst[i] = f[i];
    return n;
}

int unframe_df1(const Frame& f, uint8_t* dst) {
    if (f.len < 2 || f[0] != DLE || f[1] != STX)
        return BAD_FRAME;
    int n = 0;
    for (int i = 2; i < f.len;) {
        uint8_t c = f[i];
        if (c == DLE) {
            if (i + 1 >= f.len)
                return BAD_FRAME;
            const uint8_t next = f[i + 1];
            if (next == ETX)
                return i + 2 == f.len ? n : BAD_FRAME;
            if (next != DLE)
                return BAD_FRAME;
            i += 2;
        } else {
            ++i;
        }
        if (n >= MOD_MSG_SIZE)
            return BAD_FRAME;
        dst[n++] = c;
    }
    return BAD_FRAME; // no DLE ETX
}

// The MBAP length field must count exactly the bytes after it, node and function code at least.
int unframe_tcp(const Frame& f, uint8_t* dst) {
    if (f.len < 8 || f.len > MOD_MSG_SIZE)
        return BAD_FRAME;
    if (((f[4] << 8) | f[5]) != f.len - 6)
        return BAD_FRAME;
    for (int i = 0; i < f.len; ++i)
        dst[i] = f[i];
    return f.len;
}

// --- receive state machine ----------------------------------------------------------------------

// The byte at position `i` of the receive space (msg, then tx).
uint8_t& rx_at(mxt* xt, int i) {
    return i < MOD_MSG_SIZE ? xt->msg[i] : xt->tx[i - MOD_MSG_SIZE];
}

// Each step sees the byte already stored at position len - 1; true when it completed the frame.
bool rx_ascii(mxt* xt, uint8_t byte, Role) {
    if (byte == LF)
        return true;
    xt->last_rx = byte;
    return false;
}

bool rx_rtu(mxt* xt, uint8_t byte, Role role) {
    if (xt->rx_expect == 0) {
        const unsigned fcn = xt->len >= 2 ? rx_at(xt, 1) : 0;
        const RtuLength rule = rtu_length(fcn, role);
        if (xt->len == 2) {
            xt->rx_expect = static_cast<int16_t>(rule.fixed);
        } else if (xt->len > 2 && rule.count_at > 0 && xt->len == rule.count_at + 1) {
            xt->rx_expect = static_cast<int16_t>(byte + rule.add);
        }
        xt->last_rx = byte;
        return false;
    }
    if (xt->len >= xt->rx_expect)
        return true;
    xt->last_rx = byte;
    return false;
}

bool rx_df1(mxt* xt, uint8_t byte, Role) {
    const uint8_t want = xt->len == 1 ? DLE : STX;
    if (xt->len <= 2) {
        if (byte != want) { // not the start of a frame: search again
            xt->len = 0;
            xt->last_rx = 0;
        } else {
            xt->last_rx = byte;
        }
        return false;
    }
    if (xt->last_rx == DLE && byte == ETX)
        return true;
    xt->last_rx = (xt->last_rx == DLE && byte == DLE) ? 0 : byte; // DLE DLE: a literal 0x10
    return false;
}

bool rx_tcp(mxt* xt, uint8_t byte, Role) {
    if (xt->len == 6) {
        // Length field plus the six bytes before it; a frame the message buffer cannot hold
        // ends here, and unframing rejects it.
        const int expect = ((rx_at(xt, 4) << 8) | rx_at(xt, 5)) + 6;
        xt->rx_expect = static_cast<int16_t>(expect <= MOD_MSG_SIZE ? expect : 6);
    }
    if (xt->len >= 6 && xt->len == xt->rx_expect)
        return true;
    xt->last_rx = byte;
    return false;
}

// One row per framing, in the order of the selectors.
struct Framing {
    void (*frame)(const uint8_t* src, int len, Out& w);
    int (*unframe)(const Frame& f, uint8_t* dst);
    bool (*rx)(mxt* xt, uint8_t byte, Role role);
};

constexpr std::array<Framing, 4> framings = {{
    {frame_ascii, unframe_ascii, rx_ascii}, // MOD_PROTO_ASCII
    {frame_rtu, unframe_rtu, rx_rtu},       // MOD_PROTO_RTU
    {frame_df1, unframe_df1, rx_df1},       // MOD_PROTO_DF1
    {frame_tcp, unframe_tcp, rx_tcp},       // MOD_PROTO_TCP
}};

const Framing* framing_of(int protocol) {
    return protocol >= 0 && protocol < static_cast<int>(framings.size()) ? &framings[protocol]
                                                                         : nullptr;
}

int rx_char(mxt* xt, uint8_t byte, Role role) {
    if (xt->len < 0)
        xt->len = 0;
    if (xt->len >= MOD_RX_SPACE)
        return xt->len; // space full: the frame has ended
    rx_at(xt, xt->len++) = byte;
    const Framing* f = framing_of(xt->protocol);
    if (f != nullptr) {
        if (f->rx(xt, byte, role))
            return xt->len;
    } else {
        xt->last_rx = byte;
    }
    // A frame still incomplete when the receive space is full is cut here; unframing rejects it
    // (an ASCII frame of even length, an RTU or DF1 frame whose message exceeds msg, or a DF1
    // frame without its closing DLE ETX).
    return xt->len >= MOD_RX_SPACE ? xt->len : 0;
}

int wait_packet(mxt* xt, Role role) {
    mod_rxReset(xt);
    if (xt->rx_cb == nullptr)
        return -1;
    for (;;) {
        uint8_t byte = 0;
        if (xt->rx_cb(xt->handle, &byte, 1) < 0)
            break;
        if (const int n = rx_char(xt, byte, role); n > 0)
            return n;
    }
    if (xt->protocol == MOD_PROTO_RTU && xt->rx_expect == MOD_RX_UNTIL_SILENCE)
        return xt->len;
    return -1;
}

// Unframes the received frame in place: from msg (and on into tx) to msg.
int unframe_received(mxt* xt) {
    const Framing* f = framing_of(xt->protocol);
    if (f == nullptr)
        return 0;
    if (xt->len < 0 || xt->len > MOD_RX_SPACE)
        return BAD_FRAME;
    const Frame frame{xt->msg, xt->len < MOD_MSG_SIZE ? xt->len : MOD_MSG_SIZE, xt->tx, xt->len};
    return f->unframe(frame, xt->msg);
}

// Frames msg/len into tx/tx_len; false when it does not fit.
bool frame_message(mxt* xt) {
    xt->tx_len = mod_binToTx(xt->protocol, xt->len, xt->msg, xt->tx);
    if (xt->tx_len >= 0)
        return true;
    xt->tx_len = 0;
    return false;
}

bool send_frame(mxt* xt) {
    if (xt->tx_cb == nullptr || xt->tx_len < 0 || xt->tx_len > MOD_TX_SIZE)
        return false;
    return xt->tx_cb(xt->handle, xt->tx, xt->tx_len) >= 0;
}

// The transmit steps after encoding, as the flags allow: frame msg/len, send tx/tx_len. False
// when either step fails.
bool frame_and_send(mxt* xt, int flags) {
    return ((flags & MOD_SKIP_FRAME) || frame_message(xt)) &&
           ((flags & MOD_SKIP_SEND) || send_frame(xt));
}

// The receive steps before decoding, as the flags allow: wait for a frame, unframe it in place.
enum class RxStep { done, no_frame, bad_frame };

RxStep receive_message(mxt* xt, int flags, Role role) {
    if (!(flags & MOD_SKIP_WAIT)) {
        xt->len = wait_packet(xt, role);
        if (xt->len < 0)
            return RxStep::no_frame;
    }
    if (!(flags & MOD_SKIP_FRAME)) {
        xt->len = unframe_received(xt);
        if (xt->len < 0)
            return RxStep::bad_frame;
    }
    return RxStep::done;
}

} // namespace

// --- records, errors and CRC --------------------------------------------------------------------

const char* mod_errStr(int code) {
    if (code < 0 || code >= static_cast<int>(err_texts.size()))
        code = 0;
    return err_texts[static_cast<size_t>(code)].data();
}

uint16_t crc16(const uint8_t* data, uint16_t length) {
    unsigned lo = 0xFF, hi = 0xFF;
    for (unsigned i = 0; i < length; ++i)
        crc_step(lo, hi, data[i]);
    return static_cast<uint16_t>((hi << 8) | lo);
}

void mod_init(mxt* xt, int protocol, void* handle, mod_rx_fn rx_cb, mod_tx_fn tx_cb) {
    xt->protocol = static_cast<uint8_t>(protocol);
    xt->handle = handle;
    xt->rx_cb = rx_cb;
    xt->tx_cb = tx_cb;
    xt->len = 0;
    xt->last_rx = 0;
}

void mod_rxReset(mxt* xt) {
    xt->rx_expect = 0;
    xt->last_rx = 0;
    xt->len = 0;
}

// --- master encoding and decoding ---------------------------------------------------------------

int mod_masterMexToBin(int protocol, mex* ex, uint8_t* out) {
    Out w{out, MOD_MSG_SIZE};
    In items{ex->data, MOD_DATA_SIZE};
    start_tcp(protocol, ex, w);
    w.u8(ex->node);
    w.u8(ex->fcn);
    w.u16(wire_addr(ex));
    const FcnFacts* facts = facts_of(ex->fcn);
    if (facts == nullptr)
        return mark(ex, MOD_ERR_ILLEGAL_FUNCTION);
    facts->encode_request(ex, items, w);
    if (!w.ok || !items.ok)
        return mark(ex, MOD_ERR_ILLEGAL_VALUE);
    finish_tcp(protocol, w);
    return w.pos;
}

int mod_masterBinToMex(int protocol, mex* ex, const uint8_t* in, int len) {
    In r{in, clamp_msg_len(len)};
    if (!read_tcp(protocol, ex, r))
        return mark(ex, MOD_ERR_MASTER_CORRUPT);
    const unsigned node = r.u8(), fcn = r.u8();
    if (!r.ok)
        return mark(ex, MOD_ERR_MASTER_CORRUPT);
    ex->node = static_cast<uint8_t>(node);
    ex->fcn = static_cast<uint8_t>(fcn);
    if (fcn & 0x80) {
        const unsigned code = r.u8();
        return r.ok ? mark(ex, static_cast<int>(code)) : mark(ex, MOD_ERR_MASTER_CORRUPT);
    }
    const FcnFacts* facts = facts_of(fcn);
    if (facts == nullptr) // not a code of ours: node and fcn only
        return 0;
    Out items{ex->data, MOD_DATA_SIZE};
    const int code = facts->decode_response(ex, r, items);
    return code != 0 ? mark(ex, code) : 0;
}

// --- framing, receiving and transactions --------------------------------------------------------

int mod_binToTx(int protocol, int len, const uint8_t* src, uint8_t* dst) {
    const Framing* f = framing_of(protocol);
    if (f == nullptr)
        return 0;
    if (len < 0 || len > MOD_MSG_SIZE)
        return -1;
    Out w{dst, MOD_TX_SIZE};
    f->frame(src, len, w);
    return w.ok ? w.pos : -1;
}

int mod_rxToBin(int protocol, int len, const uint8_t* src, uint8_t* dst) {
    const Framing* f = framing_of(protocol);
    if (f == nullptr)
        return 0;
    if (len < 0)
        return BAD_FRAME;
    return f->unframe(Frame{src, len, nullptr, len}, dst);
}

int mod_rtuFrameLength(int direction, const uint8_t* head, int len) {
    if (head == nullptr || len < 2)
        return 0;
    const RtuLength rule =
        rtu_length(head[1], direction == MOD_RTU_RESPONSE ? Role::master : Role::slave);
    if (rule.fixed != 0)
        return rule.fixed;
    return len > rule.count_at ? head[rule.count_at] + rule.add : 0;
}

int mod_fcnAt(int row) {
    return row >= 0 && row < static_cast<int>(fcn_facts.size())
               ? fcn_facts[static_cast<size_t>(row)].fcn
               : -1;
}

int mod_rxChar(mxt* xt, uint8_t byte) {
    return rx_char(xt, byte, Role::master);
}

int mod_waitPacket(mxt* xt) {
    return wait_packet(xt, Role::master);
}

int mod_slaveRxChar(mxt* xt, uint8_t byte) {
    return rx_char(xt, byte, Role::slave);
}

int mod_slaveWaitPacket(mxt* xt) {
    return wait_packet(xt, Role::slave);
}

int mod_masterTx(mxt* xt, mex* ex, int flags) {
    if (!(flags & MOD_SKIP_CODE)) {
        xt->len = mod_masterMexToBin(xt->protocol, ex, xt->msg);
        if (xt->len < 0)
            return -1;
    }
    return frame_and_send(xt, flags) ? 0 : mark(ex, MOD_ERR_MASTER_TX);
}

int mod_masterRx(mxt* xt, mex* ex, int flags) {
    switch (receive_message(xt, flags, Role::master)) {
    case RxStep::no_frame:
        return mark(ex, MOD_ERR_MASTER_NO_REPLY);
    case RxStep::bad_frame:
        return mark(ex, MOD_ERR_MASTER_CORRUPT);
    case RxStep::done:
        break;
    }
    if (!(flags & MOD_SKIP_CODE))
        return mod_masterBinToMex(xt->protocol, ex, xt->msg, xt->len);
    return 0;
}

int mod_masterTxRx(mxt* xt, mex* ex) {
    if (mod_masterTx(xt, ex, 0) != 0)
        return ex->data[0];
    if (mod_masterRx(xt, ex, 0) != 0)
        return ex->data[0];
    return 0;
}

// --- slave decoding and encoding ----------------------------------------------------------------

int mod_slaveBinToMex(int protocol, mex* ex, const uint8_t* in, int len) {
    auto fail = [ex](int code) {
        mark(ex, code);
        return -code;
    };
    In r{in, clamp_msg_len(len)};
    if (!read_tcp(protocol, ex, r))
        return fail(MOD_ERR_ILLEGAL_ADDRESS);
    const unsigned node = r.u8(), fcn = r.u8();
    if (!r.ok)
        return fail(MOD_ERR_ILLEGAL_ADDRESS);
    ex->node = static_cast<uint8_t>(node);
    ex->fcn = static_cast<uint8_t>(fcn);
    const FcnFacts* facts = facts_of(fcn);
    if (facts == nullptr)
        return fail(MOD_ERR_ILLEGAL_FUNCTION);
    const unsigned addr = r.u16();
    if (!r.ok)
        return fail(MOD_ERR_ILLEGAL_ADDRESS);
    ex->addr = static_cast<uint16_t>(addr + 1);
    Out items{ex->data, MOD_DATA_SIZE};
    const int code = facts->decode_request(ex, r, items);
    return code != 0 ? fail(code) : 0;
}

int mod_slaveMexToBin(int protocol, mex* ex, uint8_t* out) {
    Out w{out, MOD_MSG_SIZE};
    In items{ex->data, MOD_DATA_SIZE};
    start_tcp(protocol, ex, w);
    w.u8(ex->node);
    w.u8(ex->fcn);
    if (ex->fcn & 0x80) {
        w.u8(ex->data[0]);
    } else if (const FcnFacts* facts = facts_of(ex->fcn); facts != nullptr) {
        facts->encode_response(ex, items, w);
    } else {
        return mark(ex, MOD_ERR_ILLEGAL_FUNCTION);
    }
    if (!w.ok || !items.ok)
        return mark(ex, MOD_ERR_DEVICE_FAILURE);
    finish_tcp(protocol, w);
    return w.pos;
}

int mod_slaveRx(mxt* xt, mex* ex, int flags) {
    switch (receive_message(xt, flags, Role::slave)) {
    case RxStep::no_frame:
        mark(ex, MOD_ERR_SLAVE_NO_REQUEST);
        return -MOD_ERR_SLAVE_NO_REQUEST;
    case RxStep::bad_frame:
        return mark(ex, MOD_ERR_SLAVE_CORRUPT);
    case RxStep::done:
        break;
    }
    if (!(flags & MOD_SKIP_CODE))
        return mod_slaveBinToMex(xt->protocol, ex, xt->msg, xt->len);
    return 0;
}

int mod_slaveTx(mxt* xt, mex* ex, int flags) {
    if (!(flags & MOD_SKIP_CODE)) {
        xt->len = mod_slaveMexToBin(xt->protocol, ex, xt->msg);
        if (xt->len < 0)
            return -1;
    }
    if (!frame_and_send(xt, flags)) {
        mark(ex, MOD_ERR_SLAVE_TX);
        return -MOD_ERR_SLAVE_TX;
    }
    return 0;
}
