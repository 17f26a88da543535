// Fuzzes the master's receive side: the first byte picks the framing, the second and third give
// the request's item count (read coils/inputs decode that many bits), the rest arrives byte by
// byte through the receive callback and is unframed and decoded. The public unframing and
// decoding entry points also get the raw bytes directly.
#include "common/mod_rxtx.h"
#include "tests/support/byte_source.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const int protocol = data[0] % 4;
    const uint16_t qty = static_cast<uint16_t>((data[1] << 8) | data[2]);
    ByteSource src{data + 3, size - 3, 0};

    static mxt xt;
    static mex ex;
    std::memset(&ex, 0, sizeof ex);
    ex.qty = qty;
    mod_init(&xt, protocol, &src, byte_source_rx, discard_tx);
    mod_masterRx(&xt, &ex, 0);

    // The same bytes as a ready frame and as a ready message.
    uint8_t frame[MOD_RX_SPACE];
    const int n = src.size < sizeof frame ? static_cast<int>(src.size) : MOD_RX_SPACE;
    if (n > 0)
        std::memcpy(frame, src.data, static_cast<size_t>(n));
    uint8_t msg[MOD_MSG_SIZE];
    mod_rxToBin(protocol, n, frame, msg);
    std::memset(&ex, 0, sizeof ex);
    ex.qty = qty;
    mod_masterBinToMex(protocol, &ex, frame, n < MOD_MSG_SIZE ? n : MOD_MSG_SIZE);
    return 0;
}
