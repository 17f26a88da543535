// Modbus message layer without peers: CRC, error texts, framings, the receive state machine,
// master and slave coding and the transaction steps, over scripted byte callbacks.
#include "common/mod_rxtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
        snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

Bytes of(const uint8_t* p, int n) {
    return n > 0 ? Bytes(p, p + n) : Bytes{};
}

// A byte channel driven by a script: rx_cb hands out `input` one byte at a time and fails when
// it runs out (as a time-out would); tx_cb records what is sent or fails on request.
struct Script {
    Bytes input;
    size_t pos = 0;
    int rx_calls = 0;
    Bytes sent;
    int tx_calls = 0;
    bool tx_fails = false;

    static int rx(void* h, uint8_t* buf, int count) {
        auto* s = static_cast<Script*>(h);
        EXPECT_EQ(count, 1);
        ++s->rx_calls;
        if (s->pos >= s->input.size())
            return -1;
        *buf = s->input[s->pos++];
        return 1;
    }
    static int tx(void* h, const uint8_t* buf, int count) {
        auto* s = static_cast<Script*>(h);
        ++s->tx_calls;
        if (s->tx_fails)
            return -1;
        s->sent.insert(s->sent.end(), buf, buf + count);
        return count;
    }
};

// Records are zero-filled, as their owners create them.
struct Channel {
    Script script;
    mxt xt{};
    mex ex{};
    explicit Channel(int protocol) { mod_init(&xt, protocol, &script, Script::rx, Script::tx); }
};

Bytes frame_of(int protocol, const Bytes& msg) {
    uint8_t tx[MOD_TX_SIZE];
    const int n = mod_binToTx(protocol, static_cast<int>(msg.size()), msg.data(), tx);
    EXPECT_GE(n, 0);
    return of(tx, n);
}

void put16(mex& ex, int at, uint16_t v) {
    std::memcpy(ex.data + at, &v, 2);
}
uint16_t get16(const mex& ex, int at) {
    uint16_t v;
    std::memcpy(&v, ex.data + at, 2);
    return v;
}
uint32_t get32(const mex& ex, int at) {
    uint32_t v;
    std::memcpy(&v, ex.data + at, 4);
    return v;
}

// Straightforward bit-by-bit Modbus CRC, as the reference for the table-driven one.
uint16_t crc_bitwise(const Bytes& b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// --- records, errors, CRC -----------------------------------------------------------------------

TEST(ModCrc, KnownValuesAndReference) {
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(digits.data(), 9), 0x4B37);
    EXPECT_EQ((Bytes{aucCRCHi[0], aucCRCHi[1], aucCRCHi[2], aucCRCHi[3]}),
              (Bytes{0x00, 0xC1, 0x81, 0x40}));
    EXPECT_EQ((Bytes{aucCRCLo[0], aucCRCLo[1], aucCRCLo[2], aucCRCLo[3]}),
              (Bytes{0x00, 0xC0, 0xC1, 0x01}));
    // Every single byte value and a long pseudo-random run agree with the bitwise reference.
    Bytes run;
    uint32_t x = 12345;
    for (int i = 0; i < 256; ++i) {
        const Bytes one = {static_cast<uint8_t>(i)};
        ASSERT_EQ(crc16(one.data(), 1), crc_bitwise(one)) << i;
    }
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245 + 12345;
        run.push_back(static_cast<uint8_t>(x >> 16));
    }
    EXPECT_EQ(crc16(run.data(), static_cast<uint16_t>(run.size())), crc_bitwise(run));
}

TEST(ModErrStr, Texts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Unknown Error"},
        {1, "Illegal Function"},
        {2, "Illegal Data Address"},
        {7, "Negative Acknowledge"},
        {12, "Data Receive Error"},
        {13, "Data Transmit Error"},
        {14, "Illegal Object Instance"},
        {15, "Unknown Error"},
        {16, "Unknown Error"},
        {18, "Unknown Error"},
        {-1, "Unknown Error"},
        {1000, "Unknown Error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(mod_errStr(c.code), c.text) << c.code;
}

TEST(ModInit, TouchesOnlyItsMembers) {
    mxt xt{};
    xt.rx_expect = 77;
    xt.tx_len = 33;
    xt.len = 9;
    xt.last_rx = 5;
    xt.msg[0] = 0xAA;
    xt.tx[513] = 0xBB;
    int h = 0;
    mod_init(&xt, MOD_PROTO_TCP, &h, Script::rx, Script::tx);
    EXPECT_EQ(xt.protocol, MOD_PROTO_TCP);
    EXPECT_EQ(xt.handle, &h);
    EXPECT_EQ(xt.rx_cb, &Script::rx);
    EXPECT_EQ(xt.tx_cb, &Script::tx);
    EXPECT_EQ(xt.len, 0);
    EXPECT_EQ(xt.last_rx, 0);
    EXPECT_EQ(xt.rx_expect, 77);
    EXPECT_EQ(xt.tx_len, 33);
    EXPECT_EQ(xt.msg[0], 0xAA);
    EXPECT_EQ(xt.tx[513], 0xBB);
    mod_rxReset(&xt);
    EXPECT_EQ(xt.rx_expect, 0);
}

// --- framing and unframing ----------------------------------------------------------------------

TEST(ModFraming, FramesAndBack) {
    const struct {
        const char* name;
        int protocol;
        Bytes msg;
        Bytes frame;
    } cases[] = {
        // Standard LRC: two's complement of the byte sum 0x04.
        {"ascii 01 03",
         MOD_PROTO_ASCII,
         {0x01, 0x03},
         {0x3A, 0x30, 0x31, 0x30, 0x33, 0x46, 0x43, 0x0D, 0x0A}},
        {"ascii empty", MOD_PROTO_ASCII, {}, {0x3A, 0x30, 0x30, 0x0D, 0x0A}},
        {"ascii read",
         MOD_PROTO_ASCII,
         {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
         {':', '1', '1', '0', '3', '0', '0', '6', 'B', '0', '0', '0', '3', '7', 'E', 0x0D, 0x0A}},
        // CRC low byte first: 0x4B37 goes out as 37 4B.
        {"rtu digits",
         MOD_PROTO_RTU,
         {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
         {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x37, 0x4B}},
        {"rtu read",
         MOD_PROTO_RTU,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        {"df1 doubled",
         MOD_PROTO_DF1,
         {0x01, 0x10, 0x02, 0x10},
         {0x10, 0x02, 0x01, 0x10, 0x10, 0x02, 0x10, 0x10, 0x10, 0x03}},
        {"df1 empty", MOD_PROTO_DF1, {}, {0x10, 0x02, 0x10, 0x03}},
        {"tcp as is", MOD_PROTO_TCP, {0, 1, 0, 0, 0, 2, 9, 3}, {0, 1, 0, 0, 0, 2, 9, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(frame_of(c.protocol, c.msg)), hex(c.frame));
        uint8_t out[MOD_MSG_SIZE];
        const int n =
            mod_rxToBin(c.protocol, static_cast<int>(c.frame.size()), c.frame.data(), out);
        EXPECT_EQ(hex(of(out, n)), hex(c.msg));
        // In place, as the transaction steps unframe.
        uint8_t buf[MOD_TX_SIZE];
        std::memcpy(buf, c.frame.data(), c.frame.size());
        EXPECT_EQ(mod_rxToBin(c.protocol, static_cast<int>(c.frame.size()), buf, buf),
                  static_cast<int>(c.msg.size()));
        EXPECT_EQ(hex(of(buf, static_cast<int>(c.msg.size()))), hex(c.msg));
    }
}

TEST(ModFraming, UnknownSelectorAndOversize) {
    uint8_t src[MOD_MSG_SIZE] = {1, 3};
    uint8_t dst[MOD_TX_SIZE];
    EXPECT_EQ(mod_binToTx(4, 2, src, dst), 0);
    EXPECT_EQ(mod_binToTx(255, 2, src, dst), 0);
    EXPECT_EQ(mod_rxToBin(4, 2, src, dst), 0);
    EXPECT_EQ(mod_binToTx(MOD_PROTO_RTU, MOD_MSG_SIZE + 1, src, dst), -1);
    EXPECT_EQ(mod_binToTx(MOD_PROTO_RTU, -1, src, dst), -1);
    // The transmit buffer holds 514 bytes: an ASCII frame of 254 bytes fits (513), 255 does not;
    // a DF1 frame of 512 bytes fits only without DLE bytes to double.
    EXPECT_EQ(mod_binToTx(MOD_PROTO_ASCII, 254, src, dst), 513);
    EXPECT_EQ(mod_binToTx(MOD_PROTO_ASCII, 255, src, dst), -1);
    EXPECT_EQ(mod_binToTx(MOD_PROTO_RTU, 512, src, dst), 514);
    EXPECT_EQ(mod_binToTx(MOD_PROTO_DF1, 510, src, dst), 514);
    src[0] = 0x10;
    EXPECT_EQ(mod_binToTx(MOD_PROTO_DF1, 510, src, dst), -1);
}

TEST(ModFraming, BadFramesRejected) {
    const struct {
        const char* name;
        int protocol;
        Bytes frame;
    } cases[] = {
        {"ascii even length", MOD_PROTO_ASCII, {0x3A, 0x30, 0x31, 0x30, 0x33, 0x46, 0x0D, 0x0A}},
        {"ascii wrong lrc",
         MOD_PROTO_ASCII,
         {0x3A, 0x30, 0x31, 0x30, 0x33, 0x46, 0x44, 0x0D, 0x0A}},
        // An LRC over the hex characters, as some broken peers send it, is not accepted.
        {"ascii lrc of chars",
         MOD_PROTO_ASCII,
         {0x3A, 0x30, 0x31, 0x30, 0x33, 0x33, 0x43, 0x0D, 0x0A}},
        {"ascii lone lf", MOD_PROTO_ASCII, {0x0A}},
        {"ascii four bytes", MOD_PROTO_ASCII, {0x3A, 0x30, 0x0D, 0x0A}},
        {"rtu crc swapped", MOD_PROTO_RTU, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5}},
        {"rtu crc wrong", MOD_PROTO_RTU, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCE}},
        {"rtu four bytes", MOD_PROTO_RTU, {0x01, 0x81, 0x90, 0x7E}},
        {"rtu empty", MOD_PROTO_RTU, {}},
        {"df1 no start", MOD_PROTO_DF1, {0x02, 0x10, 0x01, 0x10, 0x03}},
        {"df1 dle then other", MOD_PROTO_DF1, {0x10, 0x02, 0x01, 0x10, 0x41, 0x10, 0x03}},
        {"df1 no end", MOD_PROTO_DF1, {0x10, 0x02, 0x01, 0x02}},
        {"df1 trailing dle", MOD_PROTO_DF1, {0x10, 0x02, 0x01, 0x10}},
        {"df1 end not last", MOD_PROTO_DF1, {0x10, 0x02, 0x01, 0x10, 0x03, 0x05}},
        {"df1 one byte", MOD_PROTO_DF1, {0x10}},
        {"tcp too short", MOD_PROTO_TCP, {0, 0, 0, 0, 0, 1, 9}},
        {"tcp length too big", MOD_PROTO_TCP, {0, 0, 0, 0, 0, 3, 9, 3}},
        {"tcp length too small", MOD_PROTO_TCP, {0, 0, 0, 0, 0, 1, 9, 3}},
    };
    for (const auto& c : cases) {
        uint8_t out[MOD_MSG_SIZE];
        EXPECT_EQ(mod_rxToBin(c.protocol, static_cast<int>(c.frame.size()), c.frame.data(), out),
                  -12)
            << c.name;
    }
}

// A message longer than the 512-byte buffer never comes out of unframing.
TEST(ModFraming, MessageBeyondBufferRejected) {
    std::vector<uint8_t> frame(600, 0x41);
    uint8_t out[MOD_MSG_SIZE];
    const uint16_t crc = crc16(frame.data(), 598);
    frame[598] = static_cast<uint8_t>(crc);
    frame[599] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(mod_rxToBin(MOD_PROTO_RTU, 600, frame.data(), out), -12);
    frame.assign(520, 0x41);
    frame[0] = 0x10;
    frame[1] = 0x02;
    frame[518] = 0x10;
    frame[519] = 0x03;
    EXPECT_EQ(mod_rxToBin(MOD_PROTO_DF1, 520, frame.data(), out), -12);
    frame.assign(600, 0);
    frame[4] = static_cast<uint8_t>(594 >> 8);
    frame[5] = static_cast<uint8_t>(594 & 0xFF);
    EXPECT_EQ(mod_rxToBin(MOD_PROTO_TCP, 600, frame.data(), out), -12);
}

// --- receive state machine ----------------------------------------------------------------------

struct RxCase {
    const char* name;
    int protocol;
    Bytes stream;  // bytes the channel offers
    int frame_len; // what mod_waitPacket returns
    int consumed;  // bytes taken from the channel (no byte beyond the frame is asked for)
};

void check_wait(const RxCase& c, bool slave) {
    SCOPED_TRACE(c.name);
    Channel ch(c.protocol);
    ch.script.input = c.stream;
    const int n = slave ? mod_slaveWaitPacket(&ch.xt) : mod_waitPacket(&ch.xt);
    EXPECT_EQ(n, c.frame_len);
    EXPECT_EQ(static_cast<int>(ch.script.pos), c.consumed);
}

TEST(ModReceive, ResponseFrameEnds) {
    const Bytes exc = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    const Bytes echo = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
    const Bytes read = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32};
    auto plus = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes more = {0xEE, 0xEE, 0xEE};
    const RxCase cases[] = {
        {"rtu exception after 5", MOD_PROTO_RTU, plus(exc, more), 5, 5},
        {"rtu write echo after 8", MOD_PROTO_RTU, plus(echo, more), 8, 8},
        {"rtu fc15 after 8", MOD_PROTO_RTU, {1, 15, 0, 0, 0, 9, 0, 0, 0xEE}, 8, 8},
        {"rtu fc16 after 8", MOD_PROTO_RTU, {1, 16, 0, 0, 0, 9, 0, 0, 0xEE}, 8, 8},
        {"rtu read count 4 after 9", MOD_PROTO_RTU, plus(read, more), 9, 9},
        {"rtu read count 0 after 5", MOD_PROTO_RTU, {1, 3, 0, 0, 0, 0xEE}, 5, 5},
        // Codes of our own end only by silence: every byte offered is taken.
        {"rtu fc106 until silence", MOD_PROTO_RTU, {1, 106, 1, 'x', 0, 0x11, 0x22}, 7, 7},
        {"rtu cut short", MOD_PROTO_RTU, {1, 3, 4, 0}, -1, 4},
        {"rtu nothing", MOD_PROTO_RTU, {}, -1, 0},
        {"ascii at line feed",
         MOD_PROTO_ASCII,
         {':', '0', '1', '0', '3', 'F', 'C', 0x0D, 0x0A, ':'},
         9,
         9},
        {"ascii without line feed", MOD_PROTO_ASCII, {':', '0', '1'}, -1, 3},
        // MBAP length 10: 16 bytes, and nothing after them is read.
        {"tcp length 10",
         MOD_PROTO_TCP,
         {0, 7, 0, 0, 0, 10, 0xFF, 0x6A, 1, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0xEE, 0xEE},
         16,
         16},
        {"tcp cut short", MOD_PROTO_TCP, {0, 7, 0, 0, 0, 10, 0xFF}, -1, 7},
        // DF1: garbage before DLE STX is dropped, doubled DLE is data, DLE ETX ends.
        {"df1 resync",
         MOD_PROTO_DF1,
         {0x55, 0x10, 0x41, 0x02, 0x10, 0x02, 0x01, 0x10, 0x10, 0x10, 0x03, 0xEE},
         7,
         11},
        {"df1 dle dle dle etx", MOD_PROTO_DF1, {0x10, 0x02, 0x10, 0x10, 0x10, 0x03}, 6, 6},
        {"df1 no end", MOD_PROTO_DF1, {0x10, 0x02, 0x01, 0x10, 0x10, 0x03}, -1, 6},
        {"unknown selector never ends", 9, {1, 2, 3}, -1, 3},
    };
    for (const auto& c : cases)
        check_wait(c, false);
}

// Requests of the serial line: slaves know their length from the code or the byte count.
TEST(ModReceive, RequestFrameEnds) {
    const RxCase cases[] = {
        {"fc3 request", MOD_PROTO_RTU, {1, 3, 0, 0, 0, 10, 0xC5, 0xCD, 0xEE}, 8, 8},
        {"fc1 request", MOD_PROTO_RTU, {1, 1, 0, 0, 0, 10, 0, 0, 0xEE}, 8, 8},
        {"fc5 request", MOD_PROTO_RTU, {1, 5, 0, 0, 0xFF, 0, 0, 0, 0xEE}, 8, 8},
        {"fc16 two registers",
         MOD_PROTO_RTU,
         {1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2, 0, 0, 0xEE},
         13,
         13},
        {"fc15 ten coils", MOD_PROTO_RTU, {1, 15, 0, 0, 0, 10, 2, 0xFF, 0x03, 0, 0, 0xEE}, 11, 11},
        {"fc106 by silence", MOD_PROTO_RTU, {1, 106, 0, 0, 0, 0, 0, 5, 0, 85, 0, 0}, 12, 12},
        {"tcp same rules", MOD_PROTO_TCP, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 0xEE}, 12, 12},
    };
    for (const auto& c : cases)
        check_wait(c, true);
}

TEST(ModReceive, RxCharByHand) {
    mxt xt{};
    mod_init(&xt, MOD_PROTO_RTU, nullptr, nullptr, nullptr);
    mod_rxReset(&xt);
    const Bytes frame = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        EXPECT_EQ(mod_rxChar(&xt, frame[i]), 0);
    EXPECT_EQ(xt.rx_expect, 5);
    EXPECT_EQ(xt.last_rx, 0xC0);
    EXPECT_EQ(mod_rxChar(&xt, frame.back()), 5);
    EXPECT_EQ(hex(of(xt.msg, 5)), hex(frame));
}

// Oversized input: the receive space ends at 1026 bytes and the frame is a bad one, for every
// framing, through the master's and the slave's transaction; nothing is written past tx.
TEST(ModReceive, OversizedFramesAreBad) {
    const struct {
        const char* name;
        int protocol;
        Bytes stream;
        int consumed;
    } cases[] = {
        {"ascii without line feed", MOD_PROTO_ASCII, Bytes(3000, '0'), MOD_RX_SPACE},
        {"rtu endless by silence", MOD_PROTO_RTU,
         [] {
             Bytes b(3000, 0x41);
             b[1] = 106;
             return b;
         }(),
         MOD_RX_SPACE},
        {"df1 without end", MOD_PROTO_DF1,
         [] {
             Bytes b(3000, 0x41);
             b[0] = 0x10;
             b[1] = 0x02;
             return b;
         }(),
         MOD_RX_SPACE},
        // The length field announces more than the buffer holds: the frame ends at once.
        {"tcp length 0xFFFF", MOD_PROTO_TCP,
         [] {
             Bytes b(3000, 0x41);
             b[4] = 0xFF;
             b[5] = 0xFF;
             return b;
         }(),
         6},
        {"tcp length 507", MOD_PROTO_TCP,
         [] {
             Bytes b(3000, 0x41);
             b[4] = 0x01;
             b[5] = 0xFB;
             return b;
         }(),
         6},
        {"tcp length 0", MOD_PROTO_TCP, Bytes(3000, 0), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel m(c.protocol);
        m.script.input = c.stream;
        EXPECT_EQ(mod_masterRx(&m.xt, &m.ex, 0), -1);
        EXPECT_EQ(m.ex.data[0], MOD_ERR_MASTER_CORRUPT);
        EXPECT_EQ(static_cast<int>(m.script.pos), c.consumed);

        Channel s(c.protocol);
        s.script.input = c.stream;
        EXPECT_EQ(mod_slaveRx(&s.xt, &s.ex, 0), -1);
        EXPECT_EQ(s.ex.data[0], MOD_ERR_SLAVE_CORRUPT);
        EXPECT_EQ(s.ex.fcn & 0x80, 0x80);
    }
}

// A frame longer than msg but inside the receive space is collected and unframed in place.
TEST(ModReceive, LongAsciiFrameRunsIntoTx) {
    Bytes msg = {1, 104, 0, 0, 1, 0}; // raw block of 256 bytes
    for (int i = 0; i < 256; ++i)
        msg.push_back(static_cast<uint8_t>(i));
    msg.resize(262);
    Bytes frame = {':'};
    unsigned sum = 0;
    char buf[3];
    for (uint8_t b : msg) {
        snprintf(buf, sizeof buf, "%02X", b);
        frame.push_back(buf[0]);
        frame.push_back(buf[1]);
        sum += b;
    }
    snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    frame.insert(frame.end(),
                 {static_cast<uint8_t>(buf[0]), static_cast<uint8_t>(buf[1]), 0x0D, 0x0A});
    ASSERT_GT(frame.size(), 512u);
    Channel ch(MOD_PROTO_ASCII);
    ch.script.input = frame;
    ASSERT_EQ(mod_masterRx(&ch.xt, &ch.ex, 0), 0);
    EXPECT_EQ(ch.xt.len, 262);
    EXPECT_EQ(ch.ex.qty, 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(ch.ex.data[i], i);
}

// --- master encoding ----------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    int protocol;
    mex ex;
    Bytes wire; // expected message; empty when the encoder must fail
};

mex request(uint8_t node, uint8_t fcn, uint16_t addr, uint16_t qty, const Bytes& data = {}) {
    mex ex{};
    ex.node = node;
    ex.fcn = fcn;
    ex.addr = addr;
    ex.qty = qty;
    if (!data.empty())
        std::memcpy(ex.data, data.data(), data.size());
    return ex;
}

Bytes native16(std::initializer_list<uint16_t> vals) {
    Bytes b;
    for (uint16_t v : vals) {
        uint8_t t[2];
        std::memcpy(t, &v, 2);
        b.insert(b.end(), t, t + 2);
    }
    return b;
}

Bytes native32(uint32_t v) {
    uint8_t t[4];
    std::memcpy(t, &v, 4);
    return Bytes(t, t + 4);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(ModMasterEncode, Requests) {
    mex tcp_prop = request(0xFF, 106, 1, 0, cat({native32(5), native16({85})}));
    const EncodeCase cases[] = {
        {"read coils", MOD_PROTO_RTU, request(1, 1, 1, 10), {1, 1, 0, 0, 0, 10}},
        {"read inputs", MOD_PROTO_RTU, request(1, 2, 0x100, 3), {1, 2, 0, 0xFF, 0, 3}},
        {"read holding", MOD_PROTO_ASCII, request(17, 3, 108, 3), {17, 3, 0, 107, 0, 3}},
        {"read input regs", MOD_PROTO_DF1, request(2, 4, 9, 1), {2, 4, 0, 8, 0, 1}},
        {"address 0 wraps", MOD_PROTO_RTU, request(1, 3, 0, 1), {1, 3, 0xFF, 0xFF, 0, 1}},
        {"coil on", MOD_PROTO_RTU, request(1, 5, 3, 0, {1}), {1, 5, 0, 2, 0xFF, 0}},
        {"coil other", MOD_PROTO_RTU, request(1, 5, 3, 0, {2}), {1, 5, 0, 2, 0, 0}},
        {"register",
         MOD_PROTO_RTU,
         request(1, 6, 2, 0, native16({0x1234})),
         {1, 6, 0, 1, 0x12, 0x34}},
        {"coils 8",
         MOD_PROTO_RTU,
         request(1, 15, 1, 8, {1, 0, 1, 1, 0, 0, 0, 1}),
         {1, 15, 0, 0, 0, 8, 1, 0x8D}},
        {"coils 9",
         MOD_PROTO_RTU,
         request(1, 15, 1, 9, {1, 0, 1, 1, 0, 0, 0, 1, 7}),
         {1, 15, 0, 0, 0, 9, 2, 0x8D, 0x01}},
        {"coils 0", MOD_PROTO_RTU, request(1, 15, 1, 0), {1, 15, 0, 0, 0, 0, 0}},
        {"registers",
         MOD_PROTO_RTU,
         request(1, 16, 1, 2, native16({0x0102, 0xA0B0})),
         {1, 16, 0, 0, 0, 2, 4, 1, 2, 0xA0, 0xB0}},
        {"read strings", MOD_PROTO_RTU, request(1, 100, 5, 2), {1, 100, 0, 4, 0, 2}},
        {"write strings",
         MOD_PROTO_RTU,
         request(1, 101, 1, 2, {'a', 'b', 0, 0, 'c', 0}),
         {1, 101, 0, 0, 0, 2, 'a', 'b', 0, 0}},
        {"words to strings",
         MOD_PROTO_RTU,
         request(1, 102, 1, 2, native16({1, 0x0203})),
         {1, 102, 0, 0, 0, 2, 0, 1, 2, 3}},
        {"raw block",
         MOD_PROTO_RTU,
         request(1, 104, 1, 3, {9, 8, 7, 6}),
         {1, 104, 0, 0, 0, 3, 9, 8, 7}},
        {"longs",
         MOD_PROTO_RTU,
         request(1, 105, 1, 1, native32(0x01020304)),
         {1, 105, 0, 0, 0, 1, 1, 2, 3, 4}},
        {"longs raw",
         MOD_PROTO_RTU,
         request(1, 105, 1, 0xFFFE, {9, 8, 7}),
         {1, 105, 0, 0, 0xFF, 0xFE, 9, 8}},
        // Property read of index 5, property 85: the 16-byte message of the data server.
        {"property read tcp",
         MOD_PROTO_TCP,
         tcp_prop,
         {0, 0, 0, 0, 0, 10, 0xFF, 0x6A, 0, 0, 0, 0, 0, 5, 0, 0x55}},
        {"property read by object",
         MOD_PROTO_RTU,
         request(1, 106, 0x8001, 99, cat({native32(0x01020304), native16({77})})),
         {1, 106, 0x80, 0x00, 1, 2, 3, 4, 0, 77}},
        {"property write",
         MOD_PROTO_TCP,
         request(0xFF, 107, 2, 0,
                 cat({native32(7), native16({85}), {'1', '.', '5', 0}, native16({28}), {'x', 0}})),
         {0, 0, 0, 0,  0,   0x12, 0xFF, 107, 0, 1,  0,   0,
          0, 7, 0, 85, '1', '.',  '5',  0,   0, 28, 'x', 0}},
        {"unknown code", MOD_PROTO_RTU, request(1, 7, 1, 1), {}},
        {"code 103", MOD_PROTO_RTU, request(1, 103, 1, 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mex ex = c.ex;
        uint8_t out[MOD_MSG_SIZE];
        const int n = mod_masterMexToBin(c.protocol, &ex, out);
        if (c.wire.empty()) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(ex.fcn, c.ex.fcn | 0x80);
            EXPECT_EQ(ex.data[0], MOD_ERR_ILLEGAL_FUNCTION);
        } else {
            EXPECT_EQ(hex(of(out, n)), hex(c.wire));
        }
    }
}

TEST(ModMasterEncode, WritesBackIntoTheMex) {
    uint8_t out[MOD_MSG_SIZE];
    mex coil = request(1, 5, 1, 0, {2, 0x55});
    mod_masterMexToBin(MOD_PROTO_RTU, &coil, out);
    EXPECT_EQ(get16(coil, 0), 0);
    coil.data[0] = 1;
    mod_masterMexToBin(MOD_PROTO_RTU, &coil, out);
    EXPECT_EQ(get16(coil, 0), 0xFF00);

    mex prop = request(1, 106, 0x8001, 40, cat({native32(1), native16({85})}));
    EXPECT_EQ(mod_masterMexToBin(MOD_PROTO_RTU, &prop, out), 10);
    EXPECT_EQ(prop.qty, 1);

    mex regs = request(1, 16, 1, 130);
    EXPECT_EQ(mod_masterMexToBin(MOD_PROTO_RTU, &regs, out), 7 + 260);
    EXPECT_EQ(out[6], 4); // low 8 bits of 260
}

// Requests that do not fit the message buffer or whose strings have no end inside data.
TEST(ModMasterEncode, OversizedRequestsFail) {
    Bytes no_nul(MOD_DATA_SIZE, 'a');
    const struct {
        const char* name;
        mex ex;
    } cases[] = {
        {"registers beyond data", request(1, 16, 1, 257)},
        {"registers beyond message", request(1, 16, 1, 253)},
        {"coils beyond data", request(1, 15, 1, 513)},
        {"raw block beyond data", request(1, 104, 1, 513)},
        {"longs beyond data", request(1, 105, 1, 129)},
        {"raw longs beyond data", request(1, 105, 1, static_cast<uint16_t>(-513))},
        {"string without end", request(1, 101, 1, 1, no_nul)},
        {"property ids beyond data", request(1, 106, 300, 0)},
        {"property string without end", request(1, 107, 1, 0, no_nul)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mex ex = c.ex;
        uint8_t out[MOD_MSG_SIZE];
        EXPECT_EQ(mod_masterMexToBin(MOD_PROTO_TCP, &ex, out), -1);
        EXPECT_EQ(ex.fcn, c.ex.fcn | 0x80);
        EXPECT_EQ(ex.data[0], MOD_ERR_ILLEGAL_VALUE);
    }
    // 249 registers fit: the TCP prefix, 7 header bytes and 498 data bytes make 511.
    mex fits = request(1, 16, 1, 249);
    uint8_t out[MOD_MSG_SIZE];
    EXPECT_EQ(mod_masterMexToBin(MOD_PROTO_TCP, &fits, out), 6 + 7 + 498);
}

// --- master decoding ----------------------------------------------------------------------------

TEST(ModMasterDecode, Responses) {
    {
        // Read Coils for 10: two data bytes, whatever the byte count says.
        mex ex = request(1, 1, 1, 10);
        const Bytes in = {1, 1, 7, 0xA5, 0x02};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 5), 0);
        EXPECT_EQ(ex.qty, 10);
        EXPECT_EQ(hex(of(ex.data, 10)), hex({1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
    }
    {
        mex ex = request(1, 3, 1, 9);
        const Bytes in = {1, 3, 5, 0x12, 0x34, 0xAB, 0xCD, 0xEF};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 8), 0);
        EXPECT_EQ(ex.qty, 2);
        EXPECT_EQ(get16(ex, 0), 0x1234);
        EXPECT_EQ(get16(ex, 2), 0xABCD);
    }
    {
        mex ex = request(9, 3, 1, 1);
        const Bytes in = {0xFF, 0x83, 0x02};
        EXPECT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 3), -1);
        EXPECT_EQ(ex.fcn, 0x83);
        EXPECT_EQ(ex.node, 0xFF);
        EXPECT_EQ(ex.data[0], 2);
    }
    {
        // TCP: the prefix is stored; addr is never changed.
        mex ex = request(1, 106, 0x1234, 1);
        const Bytes in = {0, 9, 0, 1, 0, 9, 0xFF, 106, 2, '1', '2', 0, 'x', 0};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_TCP, &ex, in.data(), 14), 0);
        EXPECT_EQ(ex.trans_id, 9);
        EXPECT_EQ(ex.proto_id, 1);
        EXPECT_EQ(ex.length, 9);
        EXPECT_EQ(ex.addr, 0x1234);
        EXPECT_EQ(ex.qty, 2);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ex.data), 5), std::string("12\0x", 5));
    }
    {
        mex ex{};
        const Bytes in = {1, 100, 0, 0, 0, 2, 'a', 0, 'b', 'c', 0};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 11), 0);
        EXPECT_EQ(ex.qty, 2);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ex.data), 5), std::string("a\0bc\0", 5));
    }
    {
        mex ex{};
        ex.data[0] = 0x77;
        const Bytes in = {1, 102, 0, 0, 0, 0};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 6), 0);
        EXPECT_EQ(ex.qty, 0);
        EXPECT_EQ(ex.data[0], 0x77); // nothing copied for count 0
    }
    {
        mex ex{};
        const Bytes in = {1, 104, 0x12, 0x34, 0, 3, 7, 8, 9};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 9), 0);
        EXPECT_EQ(ex.qty, 3);
        EXPECT_EQ(hex(of(ex.data, 3)), hex({7, 8, 9}));
    }
    {
        mex ex{};
        const Bytes in = {1, 104, 0, 0, 0x02, 0x01};
        EXPECT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 6), -1);
        EXPECT_EQ(ex.fcn, 104 | 0x80);
        EXPECT_EQ(ex.data[0], MOD_ERR_NAK);
    }
    {
        mex ex{};
        const Bytes in = {1, 105, 0, 0, 0, 2, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 14), 0);
        EXPECT_EQ(ex.qty, 2);
        EXPECT_EQ(get32(ex, 0), 0x01020304u);
        EXPECT_EQ(get32(ex, 4), 0xFFFFFFFEu);
    }
    {
        mex ex{};
        const Bytes in = {1, 105, 0, 0, 0xFF, 0xFD, 5, 6, 7};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 9), 0);
        EXPECT_EQ(ex.qty, 0xFFFD);
        EXPECT_EQ(hex(of(ex.data, 3)), hex({5, 6, 7}));
    }
    {
        mex ex{};
        const Bytes in = {1, 107, 3};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 3), 0);
        EXPECT_EQ(ex.qty, 3);
    }
    {
        // A code we do not know: node and fcn only.
        mex ex = request(0, 0, 5, 6, {0x42});
        const Bytes in = {4, 43, 1, 2, 3};
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &ex, in.data(), 5), 0);
        EXPECT_EQ(ex.node, 4);
        EXPECT_EQ(ex.fcn, 43);
        EXPECT_EQ(ex.qty, 6);
        EXPECT_EQ(ex.data[0], 0x42);
    }
}

// Responses that do not lie inside the message or would overflow data: corrupt (18).
TEST(ModMasterDecode, MalformedResponsesAreCorrupt) {
    Bytes long_string = {1, 106, 1};
    long_string.insert(long_string.end(), 600, 'z');
    long_string.push_back(0);
    Bytes many_strings = {1, 100, 0, 0, 0x01, 0x00};
    for (int i = 0; i < 256; ++i)
        many_strings.insert(many_strings.end(), {'a', 'b', 0});
    Bytes many_longs = {1, 105, 0, 0, 0, 129};
    many_longs.resize(many_longs.size() + 129 * 4, 1);
    const struct {
        const char* name;
        int protocol;
        uint16_t qty;
        Bytes in;
    } cases[] = {
        {"empty", MOD_PROTO_RTU, 1, {}},
        {"node only", MOD_PROTO_RTU, 1, {1}},
        {"tcp prefix only", MOD_PROTO_TCP, 1, {0, 0, 0, 0, 0, 2}},
        {"exception without code", MOD_PROTO_RTU, 1, {1, 0x83}},
        {"coils beyond message", MOD_PROTO_RTU, 10, {1, 1, 2, 0xFF}},
        {"coils beyond data", MOD_PROTO_RTU, 600, Bytes(200, 0xFF)},
        {"registers beyond message", MOD_PROTO_RTU, 0, {1, 3, 4, 0, 1}},
        {"string without nul", MOD_PROTO_RTU, 0, {1, 106, 1, 'a', 'b'}},
        {"fewer strings than count", MOD_PROTO_RTU, 0, {1, 100, 0, 0, 0, 3, 'a', 0}},
        {"string beyond data", MOD_PROTO_RTU, 0, long_string},
        {"strings beyond data", MOD_PROTO_RTU, 0, many_strings},
        {"raw block beyond message", MOD_PROTO_RTU, 0, {1, 104, 0, 0, 0, 10, 1, 2}},
        {"longs beyond message", MOD_PROTO_RTU, 0, {1, 105, 0, 0, 0, 2, 1, 2, 3, 4}},
        {"longs beyond data", MOD_PROTO_RTU, 0, many_longs},
        {"raw longs beyond message", MOD_PROTO_RTU, 0, {1, 105, 0, 0, 0xFF, 0xF0, 1}},
        {"property write without count", MOD_PROTO_RTU, 0, {1, 107}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mex ex{};
        ex.fcn = 3;
        ex.qty = c.qty;
        Bytes in = c.in;
        if (c.name == std::string("coils beyond data")) {
            in[0] = 1;
            in[1] = 1;
        }
        EXPECT_EQ(mod_masterBinToMex(c.protocol, &ex, in.data(), static_cast<int>(in.size())), -1);
        EXPECT_EQ(ex.fcn & 0x80, 0x80);
        EXPECT_EQ(ex.data[0], MOD_ERR_MASTER_CORRUPT);
    }
}

// --- master transactions ------------------------------------------------------------------------

TEST(ModMasterTransaction, RoundTripAndFailures) {
    {
        Channel ch(MOD_PROTO_RTU);
        ch.ex = request(1, 3, 1, 2);
        ch.script.input = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32};
        ASSERT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), 0);
        EXPECT_EQ(hex(ch.script.sent), hex({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
        EXPECT_EQ(ch.ex.qty, 2);
        EXPECT_EQ(get16(ch.ex, 0), 1);
        EXPECT_EQ(get16(ch.ex, 2), 2);
    }
    {
        Channel ch(MOD_PROTO_TCP);
        ch.ex = request(1, 3, 1, 2);
        ch.script.tx_fails = true;
        EXPECT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), MOD_ERR_MASTER_TX);
        EXPECT_EQ(ch.ex.fcn, 0x83);
        EXPECT_EQ(ch.script.rx_calls, 0);
    }
    {
        Channel ch(MOD_PROTO_TCP);
        ch.ex = request(1, 3, 1, 2);
        EXPECT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), MOD_ERR_MASTER_NO_REPLY);
        EXPECT_EQ(ch.script.rx_calls, 1);
    }
    {
        Channel ch(MOD_PROTO_RTU);
        ch.ex = request(1, 3, 1, 2);
        ch.script.input = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x32, 0x2A};
        EXPECT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), MOD_ERR_MASTER_CORRUPT);
    }
    {
        Channel ch(MOD_PROTO_RTU);
        ch.ex = request(1, 3, 1, 2);
        ch.script.input = {0x01, 0x83, 0x02, 0xC0, 0xF1};
        EXPECT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), 2);
        EXPECT_EQ(ch.ex.fcn, 0x83);
    }
    {
        // Encoder failure: nothing framed, nothing sent, code 1.
        Channel ch(MOD_PROTO_RTU);
        ch.ex = request(1, 9, 1, 2);
        EXPECT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), MOD_ERR_ILLEGAL_FUNCTION);
        EXPECT_EQ(ch.script.tx_calls, 0);
    }
    {
        // Encoded but the frame does not fit tx (ASCII doubles it): a transmit failure.
        Channel ch(MOD_PROTO_ASCII);
        ch.ex = request(1, 104, 1, 300);
        EXPECT_EQ(mod_masterTxRx(&ch.xt, &ch.ex), MOD_ERR_MASTER_TX);
        EXPECT_EQ(ch.script.tx_calls, 0);
    }
}

TEST(ModMasterTransaction, SkipFlags) {
    Channel ch(MOD_PROTO_RTU);
    ch.ex = request(1, 6, 1, 0, native16({0x0304}));
    // Encode and frame only: the frame stays in tx.
    ASSERT_EQ(mod_masterTx(&ch.xt, &ch.ex, MOD_SKIP_SEND), 0);
    EXPECT_EQ(ch.script.tx_calls, 0);
    EXPECT_EQ(ch.xt.len, 6);
    EXPECT_EQ(ch.xt.tx_len, 8);
    // Send the frame already built, without coding or framing again.
    ch.xt.tx[5] = 0x99; // visible if it were rebuilt
    ASSERT_EQ(mod_masterTx(&ch.xt, &ch.ex, MOD_SKIP_CODE | MOD_SKIP_FRAME), 0);
    EXPECT_EQ(ch.script.sent[5], 0x99);
    // Receive a frame placed by hand into msg: no wait, unframe and decode.
    const Bytes frame = {0x01, 0x06, 0x00, 0x00, 0x03, 0x04, 0x88, 0xF9};
    std::memcpy(ch.xt.msg, frame.data(), frame.size());
    ch.xt.len = 8;
    ASSERT_EQ(mod_masterRx(&ch.xt, &ch.ex, MOD_SKIP_WAIT), 0);
    EXPECT_EQ(ch.xt.len, 6);
    EXPECT_EQ(ch.script.rx_calls, 0);
    // Wait and unframe, but leave the mex alone.
    ch.ex.fcn = 0x42;
    ch.script.input = frame;
    ASSERT_EQ(mod_masterRx(&ch.xt, &ch.ex, MOD_SKIP_CODE), 0);
    EXPECT_EQ(ch.ex.fcn, 0x42);
    EXPECT_EQ(ch.xt.len, 6);
    // A length set by hand beyond the buffers is a bad frame, never an overrun.
    ch.xt.len = 5000;
    EXPECT_EQ(mod_masterRx(&ch.xt, &ch.ex, MOD_SKIP_WAIT), -1);
    EXPECT_EQ(ch.ex.data[0], MOD_ERR_MASTER_CORRUPT);
    ch.xt.tx_len = 5000;
    EXPECT_EQ(mod_masterTx(&ch.xt, &ch.ex, MOD_SKIP_CODE | MOD_SKIP_FRAME), -1);
    EXPECT_EQ(ch.ex.data[0], MOD_ERR_MASTER_TX);
}

// --- slave decoding and encoding ----------------------------------------------------------------

TEST(ModSlaveDecode, Requests) {
    const struct {
        const char* name;
        int protocol;
        Bytes in;
        int result;
        uint8_t fcn;
        uint16_t addr;
        uint16_t qty;
        Bytes data; // expected start of data
    } cases[] = {
        {"read 32", MOD_PROTO_RTU, {1, 3, 0, 0, 0, 32}, 0, 3, 1, 32, {}},
        {"read 33", MOD_PROTO_RTU, {1, 3, 0, 0, 0, 33}, -2, 0x83, 1, 33, {2}},
        {"coils 33", MOD_PROTO_RTU, {1, 1, 0, 9, 0, 33}, -2, 0x81, 10, 33, {2}},
        {"coil on", MOD_PROTO_RTU, {1, 5, 0, 4, 0xFF, 0x00}, 0, 5, 5, 1, {1, 0xEE}},
        {"coil other", MOD_PROTO_RTU, {1, 5, 0, 4, 0xFF, 0x01}, 0, 5, 5, 1, {0, 0xEE}},
        {"register", MOD_PROTO_RTU, {1, 6, 0, 4, 0x12, 0x34}, 0, 6, 5, 1, native16({0x1234})},
        {"coils 10",
         MOD_PROTO_RTU,
         {1, 15, 0, 0, 0, 10, 9, 0xA5, 0x02},
         0,
         15,
         1,
         10,
         {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0xEE}},
        {"registers 2",
         MOD_PROTO_RTU,
         {1, 16, 0, 1, 0, 2, 4, 0, 7, 0xFF, 0xFE},
         0,
         16,
         2,
         2,
         native16({7, 0xFFFE})},
        {"registers 33", MOD_PROTO_RTU, {1, 16, 0, 1, 0, 33, 66}, -2, 0x90, 2, 33, {2}},
        {"read strings", MOD_PROTO_RTU, {1, 100, 0, 1, 0, 7}, 0, 100, 2, 7, {}},
        {"write strings",
         MOD_PROTO_RTU,
         {1, 101, 0, 0, 0, 2, 'a', 0, 'b', 'c', 0},
         0,
         101,
         1,
         2,
         {'a', 0, 'b', 'c', 0}},
        {"words",
         MOD_PROTO_RTU,
         {1, 102, 0, 0, 0, 1, 0xAB, 0xCD},
         0,
         102,
         1,
         1,
         native16({0xABCD})},
        {"raw block", MOD_PROTO_RTU, {1, 104, 0, 0, 0, 2, 9, 8}, 0, 104, 1, 2, {9, 8}},
        {"raw block 513", MOD_PROTO_RTU, {1, 104, 0, 0, 0x02, 0x01}, -7, 104 | 0x80, 1, 513, {7}},
        {"longs",
         MOD_PROTO_RTU,
         {1, 105, 0, 0, 0, 1, 1, 2, 3, 4},
         0,
         105,
         1,
         1,
         native32(0x01020304)},
        {"raw longs", MOD_PROTO_RTU, {1, 105, 0, 0, 0xFF, 0xFE, 5, 6}, 0, 105, 1, 0xFFFE, {5, 6}},
        {"property by object",
         MOD_PROTO_RTU,
         {1, 106, 0x80, 0x00, 0, 0, 0, 5, 0, 85},
         0,
         106,
         0x8001,
         1,
         cat({native32(5), native16({85})})},
        {"property",
         MOD_PROTO_TCP,
         {0, 3, 0, 0, 0, 10, 0xFF, 106, 0, 0, 0, 0, 1, 0, 0, 85},
         0,
         106,
         1,
         1,
         cat({native32(256), native16({85})})},
        {"property write",
         MOD_PROTO_RTU,
         {1, 107, 0, 1, 0, 0, 0, 9, 0, 85, '4', '2', 0, 0, 28, 0},
         0,
         107,
         2,
         2,
         cat({native32(9), native16({85}), {'4', '2', 0}, native16({28}), {0}})},
        {"unknown", MOD_PROTO_RTU, {1, 7, 0, 0}, -1, 0x87, 0, 0, {1}},
        {"exception code as request", MOD_PROTO_RTU, {1, 0x83, 0, 0, 0, 1}, -1, 0x83, 0, 0, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mex ex{};
        std::memset(ex.data, 0xEE, sizeof ex.data);
        EXPECT_EQ(mod_slaveBinToMex(c.protocol, &ex, c.in.data(), static_cast<int>(c.in.size())),
                  c.result);
        EXPECT_EQ(ex.fcn, c.fcn);
        EXPECT_EQ(ex.node, c.protocol == MOD_PROTO_TCP ? 0xFF : 1);
        if (c.result == 0 || c.result == -2) {
            EXPECT_EQ(ex.addr, c.addr);
            EXPECT_EQ(ex.qty, c.qty);
        }
        EXPECT_EQ(hex(of(ex.data, static_cast<int>(c.data.size()))), hex(c.data));
    }
}

// Requests that do not lie inside the message or do not fit data.
TEST(ModSlaveDecode, MalformedRequests) {
    Bytes big_coils = {1, 15, 0, 0, 0x10, 0x00, 0};
    big_coils.resize(big_coils.size() + 512, 0xFF);
    Bytes long_string = {1, 101, 0, 0, 0, 1};
    long_string.insert(long_string.end(), 505, 'q');
    Bytes many_ids = {0, 0, 0, 0, 0, 0, 1, 106, 0x01, 0x00, 0, 0, 0, 1};
    many_ids.resize(512, 0);
    const struct {
        const char* name;
        int protocol;
        Bytes in;
        int result;
    } cases[] = {
        {"empty", MOD_PROTO_RTU, {}, -2},
        {"no address", MOD_PROTO_RTU, {1, 3, 0}, -2},
        {"no quantity", MOD_PROTO_RTU, {1, 3, 0, 0, 0}, -2},
        {"short tcp prefix", MOD_PROTO_TCP, {0, 0, 0}, -2},
        {"coils beyond message", MOD_PROTO_RTU, {1, 15, 0, 0, 0, 10, 2, 0xFF}, -2},
        {"coils beyond data", MOD_PROTO_RTU, big_coils, -2},
        {"registers beyond message", MOD_PROTO_RTU, {1, 16, 0, 0, 0, 2, 4, 0, 1, 0}, -2},
        {"string without nul", MOD_PROTO_RTU, {1, 101, 0, 0, 0, 1, 'a', 'b'}, -2},
        {"string beyond data", MOD_PROTO_RTU, long_string, -2},
        {"words beyond message", MOD_PROTO_RTU, {1, 102, 0, 0, 0, 2, 0, 1}, -2},
        {"raw block beyond message", MOD_PROTO_RTU, {1, 104, 0, 0, 0, 4, 1, 2}, -7},
        {"raw longs beyond message", MOD_PROTO_RTU, {1, 105, 0, 0, 0xFF, 0xF0, 1}, -7},
        {"raw longs beyond data", MOD_PROTO_RTU, {1, 105, 0, 0, 0xFD, 0xFF, 1}, -7},
        {"longs beyond data", MOD_PROTO_RTU, {1, 105, 0, 0, 0x01, 0x00, 1}, -2},
        {"property without index", MOD_PROTO_RTU, {1, 106, 0, 0, 0, 0}, -2},
        {"property ids beyond data", MOD_PROTO_TCP, many_ids, -2},
        {"property value without nul", MOD_PROTO_RTU, {1, 107, 0, 0, 0, 0, 0, 1, 0, 85, 'a'}, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mex ex{};
        EXPECT_EQ(mod_slaveBinToMex(c.protocol, &ex, c.in.data(), static_cast<int>(c.in.size())),
                  c.result);
        EXPECT_EQ(ex.fcn & 0x80, 0x80);
        EXPECT_EQ(ex.data[0], -c.result);
    }
}

TEST(ModSlaveEncode, Responses) {
    auto with = [](mex ex, std::initializer_list<std::pair<int, Bytes>> parts) {
        for (const auto& [at, b] : parts)
            std::memcpy(ex.data + at, b.data(), b.size());
        return ex;
    };
    mex exc = request(1, 0x83, 1, 33, {2});
    exc.trans_id = 0x1234;
    mex tcp_read = request(0xFF, 3, 1, 1, native16({0x0A0B}));
    tcp_read.trans_id = 7;
    tcp_read.proto_id = 0;
    const EncodeCase cases[] = {
        {"exception rtu", MOD_PROTO_RTU, exc, {1, 0x83, 2}},
        {"exception tcp", MOD_PROTO_TCP, exc, {0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 2}},
        {"coils 10",
         MOD_PROTO_RTU,
         request(1, 1, 1, 10, {1, 0, 1, 0, 0, 1, 0, 5, 0, 1}),
         {1, 1, 2, 0xA5, 0x02}},
        {"coils 8", MOD_PROTO_RTU, request(1, 2, 1, 8, {1, 1, 1, 1, 1, 1, 1, 1}), {1, 2, 1, 0xFF}},
        {"registers", MOD_PROTO_TCP, tcp_read, {0, 7, 0, 0, 0, 5, 0xFF, 3, 2, 0x0A, 0x0B}},
        {"coil echo on", MOD_PROTO_RTU, request(1, 5, 5, 1, {3}), {1, 5, 0, 4, 0xFF, 0}},
        {"coil echo off", MOD_PROTO_RTU, request(1, 5, 5, 1, {0}), {1, 5, 0, 4, 0, 0}},
        {"register echo",
         MOD_PROTO_RTU,
         request(1, 6, 5, 1, native16({0x0102})),
         {1, 6, 0, 4, 1, 2}},
        {"coils echo", MOD_PROTO_RTU, request(1, 15, 1, 10), {1, 15, 0, 0, 0, 10}},
        {"registers echo", MOD_PROTO_RTU, request(1, 16, 3, 2), {1, 16, 0, 2, 0, 2}},
        {"strings echo", MOD_PROTO_RTU, request(1, 101, 3, 2), {1, 101, 0, 2, 0, 2}},
        {"read strings",
         MOD_PROTO_RTU,
         request(1, 100, 3, 2, {'a', 0, 'b', 0}),
         {1, 100, 0, 2, 0, 2, 'a', 0, 'b', 0}},
        {"words to strings",
         MOD_PROTO_RTU,
         request(1, 102, 1, 1, {'7', 0}),
         {1, 102, 0, 0, 0, 1, '7', 0}},
        {"raw block", MOD_PROTO_RTU, request(1, 104, 9, 2, {4, 5}), {1, 104, 0, 0, 0, 2, 4, 5}},
        {"longs keep addr",
         MOD_PROTO_RTU,
         request(1, 105, 9, 1, native32(0x0A0B0C0D)),
         {1, 105, 0, 9, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"raw longs",
         MOD_PROTO_TCP,
         request(1, 105, 9, 0xFFFE, {1, 2}),
         {0, 0, 0, 0, 0, 8, 1, 105, 0, 9, 0xFF, 0xFE, 1, 2}},
        {"property read",
         MOD_PROTO_RTU,
         with(request(1, 106, 1, 1), {{0, {'x', 0}}}),
         {1, 106, 1, 'x', 0}},
        {"property write", MOD_PROTO_RTU, request(1, 107, 1, 2), {1, 107, 2}},
        {"unknown", MOD_PROTO_RTU, request(1, 8, 1, 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mex ex = c.ex;
        uint8_t out[MOD_MSG_SIZE];
        const int n = mod_slaveMexToBin(c.protocol, &ex, out);
        if (c.wire.empty()) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(ex.fcn, c.ex.fcn | 0x80);
            EXPECT_EQ(ex.data[0], MOD_ERR_ILLEGAL_FUNCTION);
            // Sending it again now gives the exception response.
            EXPECT_EQ(mod_slaveMexToBin(c.protocol, &ex, out), 3);
        } else {
            EXPECT_EQ(hex(of(out, n)), hex(c.wire));
        }
    }
}

TEST(ModSlaveEncode, OversizedResponsesFail) {
    const mex cases[] = {
        request(1, 3, 1, 300),
        request(1, 1, 1, 600),
        request(1, 104, 1, 600),
        request(1, 100, 1, 1, Bytes(MOD_DATA_SIZE, 'a')),
        request(1, 102, 1, 1, Bytes(511, 'a')), // 511 characters and a NUL overrun the message
    };
    for (const mex& c : cases) {
        mex ex = c;
        uint8_t out[MOD_MSG_SIZE];
        EXPECT_EQ(mod_slaveMexToBin(MOD_PROTO_TCP, &ex, out), -1) << int(c.fcn);
        EXPECT_EQ(ex.data[0], MOD_ERR_DEVICE_FAILURE);
    }
}

TEST(ModSlaveTransaction, Steps) {
    {
        Channel ch(MOD_PROTO_RTU);
        EXPECT_EQ(mod_slaveRx(&ch.xt, &ch.ex, 0), -13);
        EXPECT_EQ(ch.ex.data[0], MOD_ERR_SLAVE_NO_REQUEST);
        EXPECT_EQ(ch.ex.fcn & 0x80, 0x80);
    }
    {
        Channel ch(MOD_PROTO_RTU);
        ch.ex = request(1, 3, 1, 1, native16({5}));
        ch.script.tx_fails = true;
        EXPECT_EQ(mod_slaveTx(&ch.xt, &ch.ex, 0), -14);
        EXPECT_EQ(ch.ex.data[0], MOD_ERR_SLAVE_TX);
    }
    {
        Channel ch(MOD_PROTO_RTU);
        ch.script.input = {1, 3, 0, 0, 0, 10, 0xC5, 0xCE};
        EXPECT_EQ(mod_slaveRx(&ch.xt, &ch.ex, 0), -1);
        EXPECT_EQ(ch.ex.data[0], MOD_ERR_SLAVE_CORRUPT);
    }
    {
        // Read 33 registers: decoded as exception 2, and answered with it.
        Channel ch(MOD_PROTO_RTU);
        ch.script.input = frame_of(MOD_PROTO_RTU, {1, 3, 0, 0, 0, 33});
        EXPECT_EQ(mod_slaveRx(&ch.xt, &ch.ex, 0), -2);
        ASSERT_EQ(mod_slaveTx(&ch.xt, &ch.ex, 0), 0);
        EXPECT_EQ(hex(ch.script.sent), hex(frame_of(MOD_PROTO_RTU, {1, 0x83, 2})));
    }
    {
        Channel ch(MOD_PROTO_RTU);
        ch.ex = request(1, 99, 1, 1);
        EXPECT_EQ(mod_slaveTx(&ch.xt, &ch.ex, 0), -1);
        EXPECT_EQ(ch.script.tx_calls, 0);
    }
}

// Master request -> slave decode -> slave answer -> master decode, for every code and framing.
TEST(ModRoundTrip, EveryCodeEveryFraming) {
    struct Case {
        const char* name;
        mex req;
        void (*serve)(mex& ex); // what the application does with the decoded request
        void (*check)(const mex& ex);
    };
    const Case cases[] = {
        {"coils", request(1, 1, 10, 11),
         [](mex& ex) {
             for (int i = 0; i < ex.qty; ++i)
                 ex.data[i] = static_cast<uint8_t>(i % 3 == 0);
         },
         [](const mex& ex) {
             EXPECT_EQ(ex.qty, 11);
             for (int i = 0; i < 11; ++i)
                 EXPECT_EQ(ex.data[i], i % 3 == 0) << i;
         }},
        {"holding", request(1, 3, 100, 3),
         [](mex& ex) {
             EXPECT_EQ(ex.addr, 100);
             for (uint16_t i = 0; i < ex.qty; ++i)
                 put16(ex, 2 * i, 0x1010 * (i + 1));
         },
         [](const mex& ex) {
             EXPECT_EQ(ex.qty, 3);
             EXPECT_EQ(get16(ex, 4), 0x3030);
         }},
        {"write coil", request(7, 5, 3, 0, {1}), [](mex& ex) { EXPECT_EQ(ex.data[0], 1); },
         [](const mex& ex) { EXPECT_EQ(ex.fcn, 5); }},
        {"write registers", request(1, 16, 1, 2, native16({0x1010, 0x1020})),
         [](mex& ex) { EXPECT_EQ(get16(ex, 2), 0x1020); },
         [](const mex& ex) { EXPECT_EQ(ex.fcn, 16); }},
        {"read strings", request(1, 100, 1, 2), [](mex& ex) { std::memcpy(ex.data, "on\0off", 7); },
         [](const mex& ex) {
             EXPECT_EQ(ex.qty, 2);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(ex.data), 7),
                       std::string("on\0off", 7));
         }},
        {"raw block with dle", request(1, 104, 1, 4, {0x10, 0x10, 0x03, 0x0A}),
         [](mex& ex) { EXPECT_EQ(ex.data[1], 0x10); },
         [](const mex& ex) {
             EXPECT_EQ(hex(of(ex.data, 4)), hex({0x10, 0x10, 0x03, 0x0A}));
         }},
        {"property read", request(0xFF, 106, 1, 0, cat({native32(5), native16({85})})),
         [](mex& ex) {
             EXPECT_EQ(get32(ex, 0), 5u);
             EXPECT_EQ(get16(ex, 4), 85);
             std::memcpy(ex.data, "21.5", 5);
         },
         [](const mex& ex) {
             EXPECT_EQ(ex.qty, 1);
             EXPECT_STREQ(reinterpret_cast<const char*>(ex.data), "21.5");
         }},
        {"property write",
         request(0xFF, 107, MOD_BY_OBJECT | 1, 0, cat({native32(2), native16({85}), {'9', 0}})),
         [](mex& ex) {
             EXPECT_EQ(ex.addr, MOD_BY_OBJECT | 1);
             EXPECT_STREQ(reinterpret_cast<const char*>(ex.data + 6), "9");
         },
         [](const mex& ex) { EXPECT_EQ(ex.qty, 1); }},
    };
    for (int protocol = MOD_PROTO_ASCII; protocol <= MOD_PROTO_TCP; ++protocol) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " protocol " + std::to_string(protocol));
            Channel master(protocol), slave(protocol);
            master.ex = c.req;
            master.ex.trans_id = 0x4242;
            ASSERT_EQ(mod_masterTx(&master.xt, &master.ex, 0), 0);
            slave.script.input = master.script.sent;
            ASSERT_EQ(mod_slaveRx(&slave.xt, &slave.ex, 0), 0);
            // Codes that end by silence consume everything; the others stop at the frame end.
            EXPECT_EQ(slave.script.pos, master.script.sent.size());
            c.serve(slave.ex);
            ASSERT_EQ(mod_slaveTx(&slave.xt, &slave.ex, 0), 0);
            master.script.input = slave.script.sent;
            ASSERT_EQ(mod_masterRx(&master.xt, &master.ex, 0), 0);
            EXPECT_EQ(master.ex.node, c.req.node);
            if (protocol == MOD_PROTO_TCP) {
                EXPECT_EQ(master.ex.trans_id, 0x4242);
            }
            c.check(master.ex);
        }
    }
}

// Every row of the layer's code table, from the table itself: the master's request reaches the
// slave whole and the slave's answer reaches the master whole, and the RTU length rules of both
// directions give the length of the frames the encoders make (codes 100 and up: silence). A code
// added to the table without a sample here fails this test.
TEST(ModFcnRows, EveryRowRoundTripsAndMeasuresItsFrames) {
    struct Sample {
        mex req;      // what the master sends
        Bytes seen;   // the slave's items after decoding it
        uint16_t qty; // the slave's answer: item count and items
        Bytes answer; //
        Bytes back;   // the master's items after decoding the answer (empty: none carried)
    };
    const Bytes bits11 = {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1};
    const Bytes bits13 = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1};
    const Bytes strings("on\0off\0", "on\0off\0" + 7);
    const Bytes raw = {0x10, 0x10, 0x03, 0x0A};
    const Bytes props = cat({native32(5), native16({85})});
    const Bytes prop_write = cat({native32(2), native16({85}), {'9', 0}});
    const Sample samples[] = {
        {request(1, 1, 10, 11), {}, 11, bits11, bits11},
        {request(2, 2, 1, 11), {}, 11, bits11, bits11},
        {request(3, 3, 100, 3),
         {},
         3,
         native16({1, 0x8000, 0xFFFF}),
         native16({1, 0x8000, 0xFFFF})},
        {request(4, 4, 1, 2), {}, 2, native16({0x0D0A, 42}), native16({0x0D0A, 42})},
        {request(5, 5, 3, 0, {1}), {1}, 1, {1}, {}},
        {request(6, 6, 9, 0, native16({0xBEEF})), native16({0xBEEF}), 1, native16({0xBEEF}), {}},
        {request(7, 15, 3, 13, bits13), bits13, 13, {}, {}},
        {request(8, 16, 1, 2, native16({0x1010, 0x1020})), native16({0x1010, 0x1020}), 2, {}, {}},
        {request(9, 100, 1, 2), {}, 2, strings, strings},
        {request(9, 101, 1, 2, strings), strings, 2, {}, {}},
        {request(9, 102, 1, 2, native16({7, 8})), native16({7, 8}), 2, strings, strings},
        {request(9, 104, 1, 4, raw), raw, 4, raw, raw},
        {request(9, 105, 1, 1, native32(0x01020304)), native32(0x01020304), 1, native32(7),
         native32(7)},
        {request(0xFF, 106, 1, 0, props), props, 1, Bytes{'2', '1', 0}, Bytes{'2', '1', 0}},
        {request(0xFF, 107, MOD_BY_OBJECT | 1, 0, prop_write), prop_write, 1, {}, {}},
    };
    // The rule for the frame `f` seen through every prefix: 0 until it can tell, then one value.
    auto measured = [](int direction, const Bytes& f) {
        int told = 0;
        for (size_t k = 0; k <= f.size(); ++k) {
            const int n = mod_rtuFrameLength(direction, f.data(), static_cast<int>(k));
            if (k < 2) {
                EXPECT_EQ(n, 0) << k;
            }
            if (told != 0) {
                EXPECT_EQ(n, told) << "prefix " << k << " changed its mind";
            }
            told = n != 0 ? n : told;
        }
        return told;
    };
    int rows = 0;
    for (int fcn; (fcn = mod_fcnAt(rows)) >= 0; ++rows) {
        SCOPED_TRACE("code " + std::to_string(fcn));
        const Sample* s = nullptr;
        for (const Sample& c : samples)
            s = c.req.fcn == fcn ? &c : s;
        ASSERT_NE(s, nullptr) << "no sample for this row";
        const int known = fcn < MOD_FCN_READ_STRINGS ? 1 : 0;

        mex req = s->req;
        uint8_t msg[MOD_MSG_SIZE];
        const int req_len = mod_masterMexToBin(MOD_PROTO_RTU, &req, msg);
        ASSERT_GT(req_len, 0);
        const Bytes req_frame = frame_of(MOD_PROTO_RTU, of(msg, req_len));
        EXPECT_EQ(measured(MOD_RTU_REQUEST, req_frame),
                  known ? static_cast<int>(req_frame.size()) : MOD_RX_UNTIL_SILENCE);

        mex got{};
        ASSERT_EQ(mod_slaveBinToMex(MOD_PROTO_RTU, &got, msg, req_len), 0);
        EXPECT_EQ(got.node, s->req.node);
        EXPECT_EQ(got.fcn, fcn);
        EXPECT_EQ(got.addr, s->req.addr);
        EXPECT_EQ(hex(of(got.data, static_cast<int>(s->seen.size()))), hex(s->seen));

        got.qty = s->qty;
        std::copy(s->answer.begin(), s->answer.end(), got.data);
        const int ans_len = mod_slaveMexToBin(MOD_PROTO_RTU, &got, msg);
        ASSERT_GT(ans_len, 0);
        const Bytes ans_frame = frame_of(MOD_PROTO_RTU, of(msg, ans_len));
        EXPECT_EQ(measured(MOD_RTU_RESPONSE, ans_frame),
                  known ? static_cast<int>(ans_frame.size()) : MOD_RX_UNTIL_SILENCE);

        mex back = s->req;
        std::memset(back.data, 0xEE, sizeof back.data);
        ASSERT_EQ(mod_masterBinToMex(MOD_PROTO_RTU, &back, msg, ans_len), 0);
        EXPECT_EQ(back.fcn, fcn);
        EXPECT_EQ(hex(of(back.data, static_cast<int>(s->back.size()))), hex(s->back));

        const Bytes exception = frame_of(MOD_PROTO_RTU, {s->req.node, uint8_t(fcn | 0x80), 2});
        EXPECT_EQ(measured(MOD_RTU_RESPONSE, exception), 5);
    }
    EXPECT_EQ(rows, static_cast<int>(std::size(samples))) << "a sample without its row";

    // Codes without a row end with silence in both directions; their exceptions still have 5.
    for (uint8_t fcn : {0x07, 0x08, 0x11, 0x2B, 0x41}) {
        SCOPED_TRACE("code " + std::to_string(fcn));
        const Bytes f = frame_of(MOD_PROTO_RTU, {1, fcn, 0, 0, 0, 1});
        EXPECT_EQ(measured(MOD_RTU_REQUEST, f), MOD_RX_UNTIL_SILENCE);
        EXPECT_EQ(measured(MOD_RTU_RESPONSE, f), MOD_RX_UNTIL_SILENCE);
        EXPECT_EQ(measured(MOD_RTU_RESPONSE, frame_of(MOD_PROTO_RTU, {1, uint8_t(fcn | 0x80), 1})),
                  5);
    }
}

} // namespace
