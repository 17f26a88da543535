// Fuzzes rtugate's client side: the first byte picks the framing (Modbus/TCP or RTU over TCP)
// and whether the client has paused; the rest is a client's byte stream, taken request by
// request as the gateway does. Each request must lie inside what was given, be a PDU of 1 to
// 253 bytes, and come back unchanged through the frames the gateway builds from it: the RTU
// frame for the line and the client's answer frame.
#include "common/mod_rxtx.h"
#include "rtugate/gate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int framing = data[0] & 1 ? GATE_CLIENT_RTU : GATE_CLIENT_TCP;
    const bool quiet = (data[0] & 2) != 0;
    const uint8_t* in = data + 1;
    int left = static_cast<int>(size - 1);
    GateRequest rq;
    for (int got; left > 0 && (got = gate_parseClient(framing, in, left, quiet, &rq)) == 1;) {
        if (rq.consumed < 1 || rq.consumed > left || rq.pdu_len < 1 || rq.pdu_len > GATE_PDU_MAX)
            std::abort();
        // The line's frame: unit, PDU, CRC.
        uint8_t frame[GATE_TCP_MAX];
        const int n = gate_lineFrame(&rq, frame);
        const uint16_t crc = crc16(frame, static_cast<uint16_t>(n - 2));
        if (n != rq.pdu_len + 3 || frame[0] != rq.unit ||
            std::memcmp(frame + 1, rq.pdu, static_cast<size_t>(rq.pdu_len)) != 0 ||
            frame[n - 2] != (crc & 0xFF) || frame[n - 1] != (crc >> 8))
            std::abort();
        // The client's frame of the same PDU reads back as it was (an RTU frame whose length
        // only silence tells may read back shorter: the first CRC that fits ends it).
        const int m = gate_clientFrame(framing, &rq, rq.pdu, rq.pdu_len, frame);
        GateRequest again;
        if (gate_parseClient(framing, frame, m, true, &again) != 1 || again.unit != rq.unit ||
            again.tid != rq.tid || again.pdu_len > rq.pdu_len ||
            std::memcmp(again.pdu, rq.pdu, static_cast<size_t>(again.pdu_len)) != 0)
            std::abort();
        if (framing == GATE_CLIENT_TCP && again.pdu_len != rq.pdu_len)
            std::abort();
        in += rq.consumed;
        left -= rq.consumed;
    }
    return 0;
}
