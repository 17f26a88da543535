// Fuzzes rtugate's side of the line: the first byte gives the length of a request PDU taken
// from the input (and, in its top bit, whether the line has gone quiet), the rest arrives from
// the line. The answer is looked for among those bytes as the gateway does; one that is found
// must lie inside them and pass the check against the request, and it is framed for the client:
// the unit's PDU must reach the client unchanged, with the request's transaction id and unit.
#include "common/mod_rxtx.h"
#include "rtugate/gate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t pdu_len = 1 + (data[0] & 0x7F);
    if (size < 2 + pdu_len)
        return 0;
    GateRequest rq{};
    rq.tid = 0x4242;
    rq.unit = data[1];
    rq.pdu_len = static_cast<int>(pdu_len);
    std::memcpy(rq.pdu, data + 2, pdu_len);
    const uint8_t* line = data + 2 + pdu_len;
    int len = static_cast<int>(size - 2 - pdu_len);
    if (len > 512)
        len = 512;

    // As the gateway looks for it: at any position, once the line is quiet.
    int start = 0, end = 0;
    if (gate_findAnswer(&rq, line, len, (data[0] & 0x80) != 0, &start, &end) != 1)
        return 0;
    if (start < 0 || end < 4 || start + end > len ||
        gate_checkAnswer(&rq, line + start, end) != GATE_ANSWER_OK)
        std::abort();
    const uint8_t* answer = line + start;
    const int answer_pdu = end - 3;
    if (answer_pdu > GATE_PDU_MAX)
        std::abort(); // no Modbus PDU is that long: the check must refuse it
    uint8_t frame[GATE_TCP_MAX];
    int n = gate_clientFrame(GATE_CLIENT_TCP, &rq, answer + 1, answer_pdu, frame);
    GateRequest seen;
    if (gate_parseClient(GATE_CLIENT_TCP, frame, n, true, &seen) != 1 || seen.tid != rq.tid ||
        seen.unit != rq.unit || seen.pdu_len != answer_pdu ||
        std::memcmp(seen.pdu, answer + 1, static_cast<size_t>(answer_pdu)) != 0)
        std::abort();
    // RTU over TCP: the unit's frame passes unchanged.
    n = gate_clientFrame(GATE_CLIENT_RTU, &rq, answer + 1, answer_pdu, frame);
    if (n != end || std::memcmp(frame, answer, static_cast<size_t>(end)) != 0)
        std::abort();
    return 0;
}
