// rtu_peer: a Modbus RTU master or slave on a serial device, built on libmodbus, to exercise
// a serial line end to end (the tests, demo and benchmarks of ttyferry and rtugate).
//
//   rtu_peer slave  DEVICE UNIT [FAULT]...   answers requests for UNIT until it is killed
//   rtu_peer master DEVICE UNIT              runs a fixed set of exchanges with UNIT, prints
//                                            each one, exits 0 when every answer was right
//
// The line runs at 57600 baud, 8 data bits, no parity, 1 stop bit. The slave holds 100 coils,
// 200 holding registers (starting at 0, written by the master), 200 input registers with the
// values 1000 + address, and 100 discrete inputs set on the odd addresses.
//
// Faults of the slave, each NAME=VALUE; COUNT is how many answers from the first one get the
// fault (-1: every answer):
//   delay=MS        every answer waits MS ms
//   late=MS         the first answer waits MS ms (an answer after the master's time-out)
//   silent=COUNT    requests left unanswered
//   badcrc=COUNT    answers with a corrupted CRC (reads of holding registers)
//   wrongunit=COUNT answers from unit UNIT + 1 (reads of holding registers)
//   stray=COUNT     after the answer, 7 bytes of noise 20 ms later
//   linetime=BAUD   each answer waits as long as the request and the answer take on a line of
//                   BAUD baud (10 bits per byte): the line simulated on a pseudo-terminal

#include <modbus.h>
#include <unistd.h>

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
constexpr int REGISTER_TABLE_SIZE = 200; // room for a read of 125 registers, the longest answer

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

// The slave's faults, from the command line.
struct Faults {
    int delay_ms = 0;
    int late_ms = 0;
    int silent = 0;
    int badcrc = 0;
    int wrongunit = 0;
    int stray = 0;
    int linetime_baud = 0;
};

struct FaultRow {
    const char* name;
    int Faults::*member;
};
constexpr std::array<FaultRow, 7> FAULT_ROWS = {{
    {"delay", &Faults::delay_ms},
    {"late", &Faults::late_ms},
    {"silent", &Faults::silent},
    {"badcrc", &Faults::badcrc},
    {"wrongunit", &Faults::wrongunit},
    {"stray", &Faults::stray},
    {"linetime", &Faults::linetime_baud},
}};

bool parse_fault(std::string_view arg, Faults& f) {
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos)
        return false;
    for (const FaultRow& row : FAULT_ROWS) {
        if (arg.substr(0, eq) == row.name) {
            f.*row.member = text_to_int32(arg.substr(eq + 1));
            return true;
        }
    }
    return false;
}

// Takes one answer's share of a fault: true while its count lasts (-1 lasts for ever).
bool take(int& count) {
    if (count == 0)
        return false;
    if (count > 0)
        --count;
    return true;
}

void sleep_ms(long ms) {
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms * 1000));
}

// Length of the answer to an RTU request of the standard codes (others: an exception's 5).
int answer_length(const uint8_t* req) {
    const int qty = (req[4] << 8) | req[5];
    switch (req[1]) {
    case 1:
    case 2:
        return 5 + (qty + 7) / 8;
    case 3:
    case 4:
        return 5 + 2 * qty;
    case 5:
    case 6:
    case 15:
    case 16:
        return 8;
    default:
        return 5;
    }
}

// A read of holding registers answered by hand, with the unit or the CRC spoiled.
void write_spoiled_answer(modbus_t* ctx, const uint8_t* req, const modbus_mapping_t* map,
                          bool wrong_unit, bool bad_crc) {
    const int addr = (req[2] << 8) | req[3];
    const int qty = (req[4] << 8) | req[5];
    if (addr + qty > REGISTER_TABLE_SIZE || qty > 125)
        return;
    std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> ans{};
    int n = 0;
    ans[n++] = static_cast<uint8_t>(req[0] + (wrong_unit ? 1 : 0));
    ans[n++] = 3;
    ans[n++] = static_cast<uint8_t>(2 * qty);
    for (int i = 0; i < qty; ++i) {
        ans[n++] = static_cast<uint8_t>(map->tab_registers[addr + i] >> 8);
        ans[n++] = static_cast<uint8_t>(map->tab_registers[addr + i]);
    }
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= ans[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    if (bad_crc)
        crc ^= 0x5A5A;
    ans[n++] = static_cast<uint8_t>(crc);
    ans[n++] = static_cast<uint8_t>(crc >> 8);
    if (write(modbus_get_socket(ctx), ans.data(), static_cast<size_t>(n)) != n)
        std::fprintf(stderr, "rtu_peer slave: short write\n");
}

int run_slave(modbus_t* ctx, Faults faults) {
    // libmodbus lets a request for another unit hold the slave for its response time-out (the
    // other unit's answer time): keep that short, as a unit on a busy bus must.
    modbus_set_response_timeout(ctx, 0, 20'000);
    modbus_mapping_t* map =
        modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, REGISTER_TABLE_SIZE, REGISTER_TABLE_SIZE);
    if (map == nullptr)
        return 1;
    for (int i = 0; i < REGISTER_TABLE_SIZE; ++i)
        map->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
    for (int i = 0; i < TABLE_SIZE; ++i)
        map->tab_input_bits[i] = static_cast<uint8_t>(i % 2);
    // Runs until killed: libmodbus resumes its wait for a request after a signal.
    std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> req{};
    for (;;) {
        int n = modbus_receive(ctx, req.data());
        if (n < 0 && errno != EINTR && errno != EMBBADCRC && errno != ETIMEDOUT)
            std::fprintf(stderr, "rtu_peer slave: %s\n", modbus_strerror(errno));
        if (n <= 0)
            continue; // another unit's request
        if (req[0] == 0) { // a broadcast: carried out, never answered
            modbus_reply(ctx, req.data(), n, map);
            continue;
        }
        if (take(faults.silent))
            continue;
        if (faults.linetime_baud > 0)
            usleep(static_cast<useconds_t>((n + answer_length(req.data())) * 10'000'000LL /
                                           faults.linetime_baud));
        sleep_ms(faults.delay_ms);
        sleep_ms(faults.late_ms);
        faults.late_ms = 0;
        const bool spoil = req[1] == 3;
        const bool wrong_unit = spoil && take(faults.wrongunit);
        const bool bad_crc = spoil && take(faults.badcrc);
        if (wrong_unit || bad_crc)
            write_spoiled_answer(ctx, req.data(), map, wrong_unit, bad_crc);
        else
            modbus_reply(ctx, req.data(), n, map);
        if (take(faults.stray)) {
            sleep_ms(20);
            const uint8_t noise[7] = {0xFF, 0x00, 0x55, 0xAA, 0x03, 0x02, 0x01};
            if (write(modbus_get_socket(ctx), noise, sizeof noise) != sizeof noise)
                std::fprintf(stderr, "rtu_peer slave: short write\n");
        }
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
    const bool slave = argc >= 4 && std::string_view(argv[1]) == "slave";
    Faults faults;
    bool usage = argc < 4 || (!slave && (argc != 4 || std::string_view(argv[1]) != "master"));
    for (int i = 4; i < argc && !usage; ++i)
        usage = !parse_fault(argv[i], faults);
    if (usage) {
        std::fprintf(stderr, "usage: rtu_peer slave DEVICE UNIT [FAULT=VALUE]...\n"
                             "       rtu_peer master DEVICE UNIT\n");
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
    int rc = slave ? run_slave(ctx, faults) : run_master(ctx);
    modbus_close(ctx);
    modbus_free(ctx);
    return rc;
}
