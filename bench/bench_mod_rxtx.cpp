// Modbus message layer throughput: per framing, requests encoded and framed, and responses
// received byte by byte, unframed and decoded (items = frames); crc16 in bytes per second beside
// a bit-by-bit CRC-16 as the reference.
#include "common/mod_rxtx.h"
#include "tests/support/byte_source.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

uint16_t crc_bitwise(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> sample(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 1;
    for (auto& c : v) {
        x = x * 1664525 + 1013904223;
        c = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

void BM_Crc16Table(benchmark::State& state) {
    const auto buf = sample(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc16(buf.data(), static_cast<uint16_t>(buf.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16Table)->Arg(8)->Arg(256)->Arg(4096);

void BM_Crc16Bitwise(benchmark::State& state) {
    const auto buf = sample(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc_bitwise(buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16Bitwise)->Arg(8)->Arg(256)->Arg(4096);

// A request of 16 registers to write: encode, then frame.
void BM_EncodeFrame(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(0));
    mex ex{};
    ex.node = 1;
    ex.fcn = MOD_FCN_WRITE_REGISTERS;
    ex.addr = 100;
    ex.qty = 16;
    for (int i = 0; i < 32; ++i)
        ex.data[i] = static_cast<uint8_t>(i * 7);
    mxt xt{};
    mod_init(&xt, protocol, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        xt.len = mod_masterMexToBin(protocol, &ex, xt.msg);
        xt.tx_len = mod_binToTx(protocol, xt.len, xt.msg, xt.tx);
        benchmark::DoNotOptimize(xt.tx_len);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The response of 16 registers: received byte by byte, unframed, decoded. RTU frames of the
// standard codes end by their length, so no silence is needed.
void BM_ReceiveDecode(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(0));
    mex resp{};
    resp.node = 1;
    resp.fcn = MOD_FCN_READ_HOLDING;
    resp.qty = 16;
    for (int i = 0; i < 32; ++i)
        resp.data[i] = static_cast<uint8_t>(i * 7);
    uint8_t msg[MOD_MSG_SIZE], frame[MOD_TX_SIZE];
    const int n = mod_slaveMexToBin(protocol, &resp, msg);
    const int frame_len = mod_binToTx(protocol, n, msg, frame);
    ByteSource feed{frame, static_cast<std::size_t>(frame_len), 0};
    mxt xt{};
    mex ex{};
    mod_init(&xt, protocol, &feed, byte_source_rx, nullptr);
    for (auto _ : state) {
        feed.pos = 0;
        if (mod_masterRx(&xt, &ex, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(ex.data[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void framings(benchmark::internal::Benchmark* b) {
    b->ArgNames({"framing"});
    for (int p : {MOD_PROTO_ASCII, MOD_PROTO_RTU, MOD_PROTO_DF1, MOD_PROTO_TCP})
        b->Arg(p);
}
BENCHMARK(BM_EncodeFrame)->Apply(framings);
BENCHMARK(BM_ReceiveDecode)->Apply(framings);

} // namespace

BENCHMARK_MAIN();
