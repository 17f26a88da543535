// rtu_peer: a Modbus RTU master or slave on a serial device, built on libmodbus, to exercise
// a serial line end to end (ttyferry's tests and demo).
//
//   rtu_peer slave  DEVICE UNIT   answers requests for UNIT until it is killed
//   rtu_peer master DEVICE UNIT   runs a fixed set of exchanges with UNIT, prints each one,
//                                 exits 0 when every answer was right, 1 otherwise
//
// The line runs at 57600 baud, 8 data bits, no parity, 1 stop bit. The slave holds 100 coils
// and 100 holding registers (starting at 0, written by the master), 100 input registers with
// the values 1000 + address, and 100 discrete inputs set on the odd addresses.

#include <modbus.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/text_field.h"

namespace {

constexpr int BAUD = 57600;
constexpr int TABLE_SIZE = 100;

modbus_t* open_line(const char* device, int unit) {
    modbus_t* ctx = modbus_new_rtu(device, BAUD, 'N', 8, 1);
    if (ctx == nullptr) {
        std::fprintf(stderr, "rtu_peer: %s: %s\n", device, modbus_strerror(errno));
        return nullptr;
    }
    modbus_set_slave(ctx, unit);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "rtu_peer: %s: %s\n", device, modbus_strerror(errno));
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

int run_slave(modbus_t* ctx) {
    modbus_mapping_t* map = modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE);
    if (map == nullptr)
        return 1;
    for (int i = 0; i < TABLE_SIZE; ++i) {
        map->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
        map->tab_input_bits[i] = static_cast<uint8_t>(i % 2);
    }
    // Runs until killed: libmodbus resumes its wait for a request after a signal.
    std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> req{};
    for (;;) {
        int n = modbus_receive(ctx, req.data());
        if (n > 0)
            modbus_reply(ctx, req.data(), n, map);
        else if (n < 0 && errno != EINTR && errno != EMBBADCRC && errno != ETIMEDOUT)
            std::fprintf(stderr, "rtu_peer slave: %s\n", modbus_strerror(errno));
        // n == 0: a request for another unit, ignored.
    }
}

bool check(bool ok, const char* what) {
    std::printf("%-44s %s\n", what, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    return ok;
}

int run_master(modbus_t* ctx) {
    bool ok = true;

    constexpr std::array<uint16_t, 10> regs = {0,      1,      0x00ff, 0xff00, 0x1234,
                                               0xfffe, 0x8000, 0x0d0a, 0x7f7f, 42};
    std::array<uint16_t, regs.size()> back{};
    ok &= check(modbus_write_registers(ctx, 10, regs.size(), regs.data()) == regs.size(),
                "write 10 holding registers at 10");
    ok &= check(modbus_read_registers(ctx, 10, back.size(), back.data()) == back.size() &&
                    back == regs,
                "read them back");

    ok &= check(modbus_write_register(ctx, 99, 0xbeef) == 1, "write holding register 99");
    uint16_t one = 0;
    ok &= check(modbus_read_registers(ctx, 99, 1, &one) == 1 && one == 0xbeef,
                "read holding register 99");

    constexpr std::array<uint8_t, 13> coils = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1};
    std::array<uint8_t, coils.size()> coils_back{};
    ok &= check(modbus_write_bits(ctx, 3, coils.size(), coils.data()) == coils.size(),
                "write 13 coils at 3");
    ok &=
        check(modbus_read_bits(ctx, 3, coils_back.size(), coils_back.data()) == coils_back.size() &&
                  coils_back == coils,
              "read them back");

    std::array<uint16_t, 50> inputs{};
    bool inputs_ok =
        modbus_read_input_registers(ctx, 50, inputs.size(), inputs.data()) == inputs.size();
    for (size_t i = 0; i < inputs.size(); ++i)
        inputs_ok = inputs_ok && inputs[i] == 1000 + 50 + i;
    ok &= check(inputs_ok, "read 50 input registers at 50");

    std::array<uint8_t, 20> bits{};
    bool bits_ok = modbus_read_input_bits(ctx, 0, bits.size(), bits.data()) == bits.size();
    for (size_t i = 0; i < bits.size(); ++i)
        bits_ok = bits_ok && bits[i] == i % 2;
    ok &= check(bits_ok, "read 20 discrete inputs at 0");

    // A request outside the slave's tables comes back as an exception, not as silence.
    ok &= check(modbus_read_registers(ctx, 200, 1, &one) == -1 && errno == EMBXILADD,
                "read beyond the table: illegal data address");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 4 ||
        (std::string_view(argv[1]) != "slave" && std::string_view(argv[1]) != "master")) {
        std::fprintf(stderr, "usage: rtu_peer slave|master DEVICE UNIT\n");
        return 2;
    }
    const int32_t unit = text_to_int32(argv[3]);
    if (unit < 1 || unit > 247) {
        std::fprintf(stderr, "rtu_peer: unit must be 1 to 247\n");
        return 2;
    }
    modbus_t* ctx = open_line(argv[2], unit);
    if (ctx == nullptr)
        return 1;
    int rc = std::string_view(argv[1]) == "slave" ? run_slave(ctx) : run_master(ctx);
    modbus_close(ctx);
    modbus_free(ctx);
    return rc;
}
