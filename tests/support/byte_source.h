// Test support: callbacks of a Modbus byte channel (`mxt`) over a buffer in memory, for fuzz
// targets and benchmarks that feed a receive path without a device. Header only.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes still to be received.
struct ByteSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

// Receive callback: the next byte of the ByteSource behind `handle`, or -1 once all are taken.
inline int byte_source_rx(void* handle, std::uint8_t* buf, int) {
    auto* s = static_cast<ByteSource*>(handle);
    if (s->pos >= s->size)
        return -1;
    *buf = s->data[s->pos++];
    return 1;
}

// Transmit callback that takes every byte and keeps none.
inline int discard_tx(void*, const std::uint8_t*, int count) {
    return count;
}
