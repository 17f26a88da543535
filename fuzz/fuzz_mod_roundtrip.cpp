// Fuzzes the message layer's own two ends against each other: a request built from the input is
// encoded and framed by a master, received, unframed and decoded by a slave; the slave fills an
// answer from the rest of the input, encodes and frames it, and the master receives and decodes
// it. Every field must survive both ways, for every framing and function code, and a request
// within the slave's limits must be taken. The encoders, the framing of what we send and the
// frame-end rules of both receive roles are covered here, which the receive-only targets never
// reach with well-formed frames.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/mod_rxtx.h"

namespace {

// One direction of the byte channel: frames sent are appended, then received byte by byte; the
// end of what was sent is the silence that ends RTU frames of unknown length.
struct Wire {
    std::array<uint8_t, 2 * MOD_RX_SPACE> buf;
    int len = 0;
    int pos = 0;
};

int wire_tx(void* h, const uint8_t* b, int n) {
    auto* w = static_cast<Wire*>(h);
    if (n < 0 || n > static_cast<int>(w->buf.size()) - w->len)
        return -1;
    std::memcpy(w->buf.data() + w->len, b, static_cast<size_t>(n));
    w->len += n;
    return n;
}

int wire_rx(void* h, uint8_t* b, int) {
    auto* w = static_cast<Wire*>(h);
    if (w->pos >= w->len)
        return -1;
    *b = w->buf[static_cast<size_t>(w->pos++)];
    return 1;
}

constexpr std::array<uint8_t, 15> handled_codes{1,   2,   3,   4,   5,   6,   15, 16,
                                                100, 101, 102, 104, 105, 106, 107};

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool same(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

// Bytes taken by `count` NUL-terminated strings from `at` in a data area; -1 when they do not
// end inside it.
int strings_span(const uint8_t* data, int at, unsigned count) {
    int p = at;
    for (unsigned i = 0; i < count; ++i) {
        const void* nul = std::memchr(data + p, 0, static_cast<size_t>(MOD_DATA_SIZE - p));
        if (nul == nullptr)
            return -1;
        p = static_cast<int>(static_cast<const uint8_t*>(nul) - data) + 1;
    }
    return p - at;
}

// Bytes of the items of a code 107 request: each a 16-bit identifier and a string.
int property_items_span(const uint8_t* data, unsigned count) {
    int p = 4;
    for (unsigned i = 0; i < count; ++i) {
        if (p + 2 > MOD_DATA_SIZE)
            return -1;
        const int n = strings_span(data, p + 2, 1);
        if (n < 0)
            return -1;
        p += 2 + n;
    }
    return p;
}

bool is_negative16(uint16_t v) {
    return (v & 0x8000) != 0;
}

// The request as the slave decoded it against the request the master encoded.
void check_request(int protocol, const mex& asked, const mex& sent, const mex& got) {
    check(got.node == sent.node && got.fcn == sent.fcn && got.addr == sent.addr);
    if (protocol == MOD_PROTO_TCP)
        check(got.trans_id == sent.trans_id && got.proto_id == sent.proto_id);
    const unsigned qty = sent.qty;
    switch (sent.fcn) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 100:
        check(got.qty == qty);
        break;
    case 5:
        check(got.data[0] == (asked.data[0] == 1 ? 1 : 0));
        break;
    case 6:
        check(same(got.data, asked.data, 2));
        break;
    case 15:
        check(got.qty == qty);
        for (unsigned i = 0; i < qty; ++i)
            check(got.data[i] == (asked.data[i] != 0 ? 1 : 0));
        break;
    case 16:
    case 102:
        check(got.qty == qty && same(got.data, asked.data, 2 * qty));
        break;
    case 101: {
        const int n = strings_span(asked.data, 0, qty);
        check(got.qty == qty && n >= 0 && same(got.data, asked.data, static_cast<size_t>(n)));
        break;
    }
    case 104:
        check(got.qty == qty && same(got.data, asked.data, qty));
        break;
    case 105:
        check(got.qty == qty);
        check(same(got.data, asked.data, is_negative16(sent.qty) ? 0x10000u - qty : 4u * qty));
        break;
    case 106:
        check(got.qty == (sent.addr & 0x7FFF) && same(got.data, asked.data, 4 + 2 * got.qty));
        break;
    case 107: {
        const int n = property_items_span(asked.data, got.qty);
        check(got.qty == (sent.addr & 0x7FFF) && n >= 0 &&
              same(got.data, asked.data, static_cast<size_t>(n)));
        break;
    }
    default:
        check(false);
    }
}

// Requests the slave must take: within its item limits (the encoder has checked the rest).
bool within_slave_limits(const mex& sent) {
    switch (sent.fcn) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 16:
        return sent.qty <= 32;
    default:
        return true;
    }
}

// Fills the slave's answer to the decoded request from the input.
void fill_answer(FuzzedDataProvider& in, mex& m) {
    if (in.ConsumeBool()) {
        m.fcn |= 0x80;
        m.data[0] = in.ConsumeIntegral<uint8_t>();
        return;
    }
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(MOD_DATA_SIZE);
    switch (m.fcn) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 104:
    case 105:
        std::memset(m.data, 0, sizeof m.data);
        std::memcpy(m.data, bytes.data(), bytes.size());
        if (m.fcn == 104 || m.fcn == 105)
            m.qty = in.ConsumeIntegral<uint16_t>();
        break;
    case 100:
    case 102:
    case 106:
        std::memset(m.data, 0, sizeof m.data);
        std::memcpy(m.data, bytes.data(), bytes.size());
        // Code 106 carries its count in one byte.
        m.qty = m.fcn == 106 ? in.ConsumeIntegral<uint8_t>() : in.ConsumeIntegralInRange(0, 600);
        break;
    case 107:
        m.qty = in.ConsumeIntegral<uint8_t>();
        break;
    default: // 5, 6, 15, 16, 101: the request is echoed
        break;
    }
}

// The answer as the master decoded it against the answer the slave encoded.
void check_answer(int protocol, const mex& sent_request, const mex& answer, const mex& got,
                  int rc) {
    check(got.node == answer.node && got.fcn == answer.fcn);
    if (protocol == MOD_PROTO_TCP)
        check(got.trans_id == answer.trans_id && got.proto_id == answer.proto_id);
    if (answer.fcn & 0x80) {
        check(rc == -1 && got.data[0] == answer.data[0]);
        return;
    }
    check(rc == 0);
    const unsigned qty = answer.qty;
    switch (answer.fcn) {
    case 1:
    case 2:
        for (unsigned i = 0; i < sent_request.qty; ++i)
            check(got.data[i] == (answer.data[i] != 0 ? 1 : 0));
        break;
    case 3:
    case 4:
        check(got.qty == qty && same(got.data, answer.data, 2 * qty));
        break;
    case 100:
    case 102:
    case 106: {
        const int n = strings_span(answer.data, 0, qty);
        check(got.qty == qty && n >= 0 && same(got.data, answer.data, static_cast<size_t>(n)));
        break;
    }
    case 104:
        check(got.qty == qty && same(got.data, answer.data, qty));
        break;
    case 105:
        check(got.qty == qty);
        check(same(got.data, answer.data, is_negative16(answer.qty) ? 0x10000u - qty : 4u * qty));
        break;
    case 107:
        check(got.qty == (qty & 0xFF));
        break;
    default: // echoes: nothing more is decoded
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int protocol = in.ConsumeIntegralInRange(0, 3);
    mex asked{};
    asked.trans_id = in.ConsumeIntegral<uint16_t>();
    asked.proto_id = in.ConsumeIntegral<uint16_t>();
    asked.node = in.ConsumeIntegral<uint8_t>();
    asked.fcn = in.PickValueInArray(handled_codes);
    asked.addr = in.ConsumeIntegral<uint16_t>();
    asked.qty = in.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> items =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, MOD_DATA_SIZE));
    std::memcpy(asked.data, items.data(), items.size());

    static Wire to_slave, to_master;
    to_slave = Wire{};
    to_master = Wire{};
    // Each end's handle is the wire it uses next: the master first sends into to_slave, then
    // receives from to_master; the slave receives from to_slave, then sends into to_master.
    static mxt master, slave;
    mod_init(&master, protocol, &to_slave, wire_rx, wire_tx);
    mod_init(&slave, protocol, &to_slave, wire_rx, wire_tx);

    mex sent = asked;
    if (mod_masterTx(&master, &sent, 0) != 0) {
        // Refused by the encoder (code not handled, items do not fit) or by the framing (a
        // frame longer than the transmit buffer): nothing went out.
        check((sent.fcn & 0x80) != 0 && to_slave.len == 0);
        return 0;
    }
    master.handle = &to_master;

    mex request{};
    const int rx = mod_slaveRx(&slave, &request, 0);
    if (!within_slave_limits(sent)) {
        check(rx != 0);
        return 0;
    }
    check(rx == 0);
    check(to_slave.pos == to_slave.len); // the whole frame was taken, no byte more
    check_request(protocol, asked, sent, request);

    mex answer = request;
    fill_answer(in, answer);
    slave.handle = &to_master;
    mex encoded = answer;
    if (mod_slaveTx(&slave, &encoded, 0) != 0)
        return 0; // an answer the slave's buffers do not hold is refused, not sent in part

    mex got = sent;
    const int rc = mod_masterRx(&master, &got, 0);
    check(to_master.pos == to_master.len);
    check_answer(protocol, sent, answer, got, rc);
    return 0;
}
