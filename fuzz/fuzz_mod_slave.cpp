// Fuzzes the slave side: the first byte picks the framing, the rest arrives through the receive
// callback as one request, which is unframed, decoded and answered as decoded (the response is
// encoded and framed but not sent). The raw bytes also go to the decoder directly.
#include "common/mod_rxtx.h"
#include "tests/support/byte_source.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int protocol = data[0] % 4;
    ByteSource src{data + 1, size - 1, 0};

    static mxt xt;
    static mex ex;
    std::memset(&ex, 0, sizeof ex);
    mod_init(&xt, protocol, &src, byte_source_rx, discard_tx);
    const int rc = mod_slaveRx(&xt, &ex, 0);
    if (rc != -MOD_ERR_SLAVE_NO_REQUEST)
        mod_slaveTx(&xt, &ex, MOD_SKIP_SEND);

    std::memset(&ex, 0, sizeof ex);
    const int n = src.size < MOD_MSG_SIZE ? static_cast<int>(src.size) : MOD_MSG_SIZE;
    uint8_t msg[MOD_MSG_SIZE];
    if (n > 0)
        std::memcpy(msg, src.data, static_cast<size_t>(n));
    if (mod_slaveBinToMex(protocol, &ex, msg, n) == 0) {
        uint8_t out[MOD_MSG_SIZE];
        mod_slaveMexToBin(protocol, &ex, out);
    }
    return 0;
}
