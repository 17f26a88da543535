// Fuzzes rtugate's side of the line: the first byte gives the length of a request PDU taken
// from the input, the rest arrives from the line as an answer. The answer ends where the
// function code's length rules say (or with all the bytes, as silence would end it), is
// checked against the request, and a good one is framed for the client: the unit's PDU must
// reach the client unchanged, with the request's transaction id and unit.
#include "common/mod_rxtx.h"
#include "rtugate/gate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t pdu_len = 1 + data[0] % GATE_PDU_MAX;
    if (size < 2 + pdu_len)
        return 0;
    GateRequest rq{};
    rq.tid = 0x4242;
    rq.unit = data[1];
    rq.pdu_len = static_cast<int>(pdu_len);
    std::memcpy(rq.pdu, data + 2, pdu_len);
    const uint8_t* answer = data + 2 + pdu_len;
    int len = static_cast<int>(size - 2 - pdu_len);
    if (len > 512)
        len = 512;

    int end = 0;
    for (int k = 0; k <= len && end == 0; ++k)
        end = mod_rtuFrameLength(MOD_RTU_RESPONSE, answer, k);
    if (end == 0 || end == MOD_RX_UNTIL_SILENCE || end > len)
        end = len;
    if (gate_checkAnswer(&rq, answer, end) != GATE_ANSWER_OK)
        return 0;
    if (end < 4 || answer[0] != rq.unit)
        std::abort();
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
