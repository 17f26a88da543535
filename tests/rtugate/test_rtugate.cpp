// rtugate: its rules on their own (options, client framings, answer checks, the gateway's own
// exceptions, isolation), then the program between real peers: a libmodbus RTU unit
// (tools/rtu_peer, with injected faults) on one end of a socat pseudo-terminal pair and
// Modbus/TCP masters (libmodbus, pymodbus, mbpoll) or RTU-over-TCP masters in front.
#include "common/mod_rxtx.h"
#include "common/resource.h"
#include "rtugate/gate.h"
#include "tests/support/process_harness.h"

#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
// Upper limit for waits on other processes and sockets. wait_until polls its condition, so a
// passing test goes on as soon as the condition holds, and the full 20 seconds are spent only when
// something fails.
constexpr auto BOUND = 20s;
// Address of the rtu_peer slave behind every Rig and of the frames in the rule tests. The tests
// use 6, 9 and 250 as addresses that are not this unit, so a new value must stay clear of those.
constexpr int UNIT = 5;

// Turns unit and PDU into an RTU frame. The CRC covers every byte passed in and goes out low byte
// first, as Modbus RTU orders it, so 6 bytes in give 8 out. Pass the bytes without a CRC; damage
// for a bad-CRC case is done to the result.
Bytes with_crc(Bytes b) {
    const uint16_t crc = crc16(b.data(), static_cast<uint16_t>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// A Modbus/TCP frame: MBAP header (length counted) + unit + PDU.
Bytes mbap(uint16_t tid, uint8_t unit, const Bytes& pdu, uint16_t proto = 0) {
    // The length field counts the unit byte and the PDU but not the six bytes before them. A
    // 5-byte read request gives length 6 and a frame of 7 + 5 = 12 bytes.
    const size_t len = pdu.size() + 1;
    Bytes b = {
        uint8_t(tid >> 8),   uint8_t(tid), uint8_t(proto >> 8), uint8_t(proto), uint8_t(len >> 8),
        uint8_t(len & 0xFF), unit};
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

// Builds a request as if a client had sent it, without going through gate_parseClient. Unit and
// PDU are set and the other fields stay zero. The copy has no length check, so the PDU must fit
// rq.pdu.
GateRequest request_of(uint8_t unit, const Bytes& pdu) {
    GateRequest rq{};
    rq.unit = unit;
    rq.pdu_len = static_cast<int>(pdu.size());
    std::memcpy(rq.pdu, pdu.data(), pdu.size());
    return rq;
}

// ---- the rules ----------------------------------------------------------------------------

TEST(RtugateRules, ClientFramesTakenOrRefused) {
    const Bytes read10 = {3, 0, 0, 0, 10};
    // A PDU of the greatest length under a function code with no length rule. In TCP framing the
    // header gives the length, so the code does not matter: the case expects 7 + 253 = 260 bytes
    // consumed.
    Bytes longest(GATE_PDU_MAX, 0x11);
    longest[0] = 0x41;
    // A result of 1 means a whole frame was taken, 0 that more bytes are needed and -1 that the
    // client must be refused. `quiet` tells the parser that the client has stopped sending, which
    // decides the frames whose end only silence can show.
    struct Case {
        const char* name;
        int framing;
        Bytes input;
        bool quiet;
        int result;
        int consumed;
        int pdu_len;
    };
    // Two 12-byte requests back to back. The cases also cut prefixes from it: 6 bytes end before
    // the unit byte, and 11 bytes are one short of the first frame.
    const Bytes two = [&] {
        Bytes b = mbap(7, UNIT, read10);
        Bytes c = mbap(8, UNIT, read10);
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }();
    // Five bytes and the CRC make 7, of which the PDU is 4 (0x41, 1, 2, 3). With no length rule
    // for 0x41, the parser has to wait for silence and then find the end by a matching CRC, so of
    // two such frames in a row it takes the first 7 bytes.
    Bytes rtu_unknown = with_crc({UNIT, 0x41, 1, 2, 3});
    Bytes rtu_two_unknown = rtu_unknown;
    rtu_two_unknown.insert(rtu_two_unknown.end(), rtu_unknown.begin(), rtu_unknown.end());
    Bytes bad_crc = with_crc({UNIT, 3, 0, 0, 0, 10});
    bad_crc.back() ^= 1;
    // Expected sizes follow from the frames. The register write is unit, 10 bytes of PDU and CRC,
    // so 13. The one with byte count 255 would need 7 + 255 + 2 = 264 bytes and is refused on the
    // count alone, before its data arrives. An MBAP length of 1 leaves no function code, and 255
    // means a 254-byte PDU, one over the limit.
    const Case cases[] = {
        {"mbap read", GATE_CLIENT_TCP, mbap(7, UNIT, read10), false, 1, 12, 5},
        {"mbap first of two", GATE_CLIENT_TCP, two, false, 1, 12, 5},
        {"mbap header only", GATE_CLIENT_TCP, Bytes(two.begin(), two.begin() + 6), false, 0, 0, 0},
        {"mbap cut short", GATE_CLIENT_TCP, Bytes(two.begin(), two.begin() + 11), false, 0, 0, 0},
        {"mbap longest", GATE_CLIENT_TCP, mbap(1, UNIT, longest), false, 1, 260, 253},
        {"mbap protocol 1", GATE_CLIENT_TCP, mbap(7, UNIT, read10, 1), false, -1, 0, 0},
        {"mbap length 1", GATE_CLIENT_TCP, {0, 7, 0, 0, 0, 1, UNIT}, false, -1, 0, 0},
        {"mbap length 255", GATE_CLIENT_TCP, {0, 7, 0, 0, 0, 255, UNIT}, false, -1, 0, 0},
        {"rtu read", GATE_CLIENT_RTU, with_crc({UNIT, 3, 0, 0, 0, 10}), false, 1, 8, 5},
        {"rtu read cut", GATE_CLIENT_RTU, {UNIT, 3, 0, 0, 0}, false, 0, 0, 0},
        {"rtu bad crc", GATE_CLIENT_RTU, bad_crc, false, -1, 0, 0},
        {"rtu write registers", GATE_CLIENT_RTU, with_crc({UNIT, 16, 0, 1, 0, 2, 4, 0, 1, 0, 2}),
         false, 1, 13, 10},
        {"rtu count past 256 bytes",
         GATE_CLIENT_RTU,
         {UNIT, 16, 0, 1, 0, 125, 255},
         false,
         -1,
         0,
         0},
        {"rtu unknown code, client busy", GATE_CLIENT_RTU, rtu_unknown, false, 0, 0, 0},
        {"rtu unknown code, client quiet", GATE_CLIENT_RTU, rtu_unknown, true, 1, 7, 4},
        {"rtu two unknown, quiet", GATE_CLIENT_RTU, rtu_two_unknown, true, 1, 7, 4},
        {"rtu noise, quiet", GATE_CLIENT_RTU, {UNIT, 0x41, 9, 9, 9, 9}, true, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateRequest rq{};
        EXPECT_EQ(gate_parseClient(c.framing, c.input.data(), static_cast<int>(c.input.size()),
                                   c.quiet, &rq),
                  c.result);
        // The sizes and the unit are compared only for a frame that was taken; for 0 and -1 the
        // table's zeros are fillers.
        if (c.result == 1) {
            EXPECT_EQ(rq.consumed, c.consumed);
            EXPECT_EQ(rq.pdu_len, c.pdu_len);
            EXPECT_EQ(rq.unit, UNIT);
        }
    }
    // What goes back: the transaction id and unit of the request, the answer's PDU unchanged.
    GateRequest rq{};
    // Parses just the first request of `two`, so rq holds transaction id 7 for the frames built
    // below.
    ASSERT_EQ(gate_parseClient(GATE_CLIENT_TCP, two.data(), 12, false, &rq), 1);
    uint8_t out[GATE_TCP_MAX];
    // An exception answer is the request's function code with the top bit set, then the exception
    // code: 3 becomes 0x83. TCP framing repeats the transaction id, while RTU framing has none and
    // ends in a CRC instead.
    int n = gate_exceptionFrame(GATE_CLIENT_TCP, &rq, GATE_TARGET_NO_ANSWER, out);
    EXPECT_EQ(Bytes(out, out + n), mbap(7, UNIT, {0x83, 0x0B}));
    n = gate_exceptionFrame(GATE_CLIENT_RTU, &rq, GATE_PATH_UNAVAILABLE, out);
    EXPECT_EQ(Bytes(out, out + n), with_crc({UNIT, 0x83, 0x0A}));
    // The line gets the same RTU frame whichever framing the client used: this request came in
    // with an MBAP header and leaves as unit, unchanged PDU and CRC.
    n = gate_lineFrame(&rq, out);
    EXPECT_EQ(Bytes(out, out + n), with_crc({UNIT, 3, 0, 0, 0, 10}));
}

TEST(RtugateRules, AnswersCheckedAgainstTheirRequest) {
    // Each request fixes what a matching answer looks like: 10 registers need 20 data bytes, 9
    // coils need (9 + 7) / 8 = 2 bytes, and a single write is echoed whole. Code 0x41 has no such
    // rule, so its answer can be judged by CRC, unit and code alone.
    const GateRequest read10 = request_of(UNIT, {3, 0, 0, 0, 10});
    const GateRequest coils = request_of(UNIT, {1, 0, 0, 0, 9});
    const GateRequest write = request_of(UNIT, {6, 0, 4, 0xBE, 0xEF});
    const GateRequest other = request_of(UNIT, {0x41, 1});
    // The three leading bytes are unit, code and the byte count 20; filling up to 23 adds the 20
    // data bytes. With its CRC the answer is 25 bytes long, the length the search cases below
    // expect.
    Bytes regs10 = {UNIT, 3, 20};
    regs10.resize(23, 0x42);
    Bytes bad = with_crc(regs10);
    // One data bit is flipped after the CRC was computed, so unit, code and count still look right
    // and the CRC is what gives the frame away.
    bad[5] ^= 0x10;
    struct Case {
        const char* name;
        // A reference, so the request must outlive the table. The requests are locals declared
        // ahead of it for that reason; a temporary built in place here would not do.
        const GateRequest& rq;
        Bytes answer;
        int result;
    };
    // The bad cases carry a correct CRC unless the CRC or the length is the point, so each one
    // reaches the check it is named after. An answer of 2 data bytes to a read of 10 registers is
    // well formed but belongs to some other read, and counts as a bad echo.
    const Case cases[] = {
        {"read answer", read10, with_crc(regs10), GATE_ANSWER_OK},
        {"exception", read10, with_crc({UNIT, 0x83, 2}), GATE_ANSWER_OK},
        {"bad crc", read10, bad, GATE_ANSWER_BAD_CRC},
        {"too short", read10, {UNIT, 3}, GATE_ANSWER_BAD_CRC},
        {"longer than any frame", other,
         [] {
             // With the two CRC bytes this is GATE_RTU_MAX + 1 long. The CRC is right, so the
             // length is the reason for refusing it.
             Bytes b(GATE_RTU_MAX - 1, 0x41);
             b[0] = UNIT;
             return with_crc(b);
         }(),
         GATE_ANSWER_BAD_CRC},
        {"another unit", read10, with_crc([&] {
             // The unit is changed before the CRC is added, so the frame is intact and just comes
             // from the wrong address.
             Bytes b = regs10;
             b[0] = 6;
             return b;
         }()),
         GATE_ANSWER_BAD_UNIT},
        {"another code", read10, with_crc({UNIT, 4, 2, 0, 1}), GATE_ANSWER_BAD_FCN},
        {"another read's answer", read10, with_crc({UNIT, 3, 2, 0, 1}), GATE_ANSWER_BAD_ECHO},
        {"coil bytes", coils, with_crc({UNIT, 1, 2, 0xFF, 0x01}), GATE_ANSWER_OK},
        {"coil bytes short", coils, with_crc({UNIT, 1, 1, 0xFF}), GATE_ANSWER_BAD_ECHO},
        {"write echoed", write, with_crc({UNIT, 6, 0, 4, 0xBE, 0xEF}), GATE_ANSWER_OK},
        {"write echo differs", write, with_crc({UNIT, 6, 0, 5, 0xBE, 0xEF}), GATE_ANSWER_BAD_ECHO},
        {"exception too long", read10, with_crc({UNIT, 0x83, 2, 0}), GATE_ANSWER_BAD_ECHO},
        {"unknown code passes", other, with_crc({UNIT, 0x41, 7, 7, 7}), GATE_ANSWER_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gate_checkAnswer(&c.rq, c.answer.data(), static_cast<int>(c.answer.size())),
                  c.result);
    }

    // The answer among what the line brought: behind noise or another read's answer, with stray
    // bytes after it; a frame that only silence ends is taken once the line is quiet.
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Bytes answer = with_crc(regs10);
    // Holds the unit's address and function code 3 in the middle, which looks like the start of
    // the wanted answer. The search must pass over this false start and still find the real frame
    // at offset 5.
    const Bytes noise = {0xFF, 0x00, UNIT, 3, 0x55};
    const Bytes silence_ended = with_crc({UNIT, 0x41, 7, 7, 7});
    struct Found {
        const char* name;
        const GateRequest& rq;
        Bytes line;
        bool quiet;
        int result, start, len;
    };
    // A frame with a known length is taken as soon as it is complete, even on a busy line. On a
    // quiet line -1 means the attempt failed, as with a damaged answer or one for another read,
    // while 0 means keep waiting, as with noise or a frame of another unit. The answer behind a
    // 7-byte frame (5 + CRC) is expected at offset 7.
    const Found found[] = {
        {"clean", read10, answer, false, 1, 0, 25},
        {"behind noise", read10, cat({noise, answer}), false, 1, 5, 25},
        {"behind another read's answer", read10, cat({with_crc({UNIT, 3, 2, 0, 1}), answer}), false,
         1, 7, 25},
        {"stray bytes after", read10, cat({answer, noise}), false, 1, 0, 25},
        {"not all there", read10, Bytes(answer.begin(), answer.end() - 1), false, 0, 0, 0},
        {"bad crc, line busy", read10, bad, false, 0, 0, 0},
        {"bad crc, quiet: failed", read10, bad, true, -1, 0, 0},
        {"another read's answer, quiet: failed", read10, with_crc({UNIT, 3, 2, 0, 1}), true, -1, 0,
         0},
        {"noise only, quiet: waited out", read10, noise, true, 0, 0, 0},
        {"another unit only", read10, with_crc([&] {
             Bytes b = regs10;
             b[0] = 6;
             return b;
         }()),
         true, 0, 0, 0},
        {"by silence, line busy", other, silence_ended, false, 0, 0, 0},
        {"by silence, no good crc: failed", other, Bytes{UNIT, 0x41, 1, 2, 3}, true, -1, 0, 0},
        {"by silence, quiet", other, cat({noise, silence_ended, noise}), true, 1, 5, 7},
    };
    for (const Found& f : found) {
        SCOPED_TRACE(f.name);
        // Preset to values no found frame can have, so a result of 1 that leaves them unset fails
        // the comparison.
        int start = -1, len = -1;
        EXPECT_EQ(gate_findAnswer(&f.rq, f.line.data(), static_cast<int>(f.line.size()), f.quiet,
                                  &start, &len),
                  f.result);
        if (f.result == 1) {
            EXPECT_EQ(start, f.start);
            EXPECT_EQ(len, f.len);
        }
    }
}

// Drives the isolation state by hand. The time is passed to gate_route and gate_settle in
// milliseconds, so the whole life of an isolated unit is tested at exact instants without
// sleeping.
TEST(RtugateRules, RoutesIsolationAndProbes) {
    GateOptions o{};
    o.dead_after = 2;
    o.dead_for_s = 10;
    // One zeroed record per address byte, indexed by the unit address. Zero means not isolated and
    // nothing counted.
    std::array<GateUnit, 256> u{};
    // Reserved units and a missing device are refused with 0x0A, before anything else.
    EXPECT_EQ(gate_route(&u[248], 248, true, 0, &o), GATE_PATH_UNAVAILABLE);
    EXPECT_EQ(gate_route(&u[255], 255, true, 0, &o), GATE_PATH_UNAVAILABLE);
    EXPECT_EQ(gate_route(&u[5], 5, false, 0, &o), GATE_PATH_UNAVAILABLE);
    // 247 is the last address a Modbus unit may have; 248 to 255 are reserved.
    EXPECT_EQ(gate_route(&u[247], 247, true, 0, &o), GATE_TO_LINE);

    // Two failed requests in a row isolate; an answer between them resets the count.
    EXPECT_EQ(gate_settle(&u[5], false, 0, 0, &o), 0);
    // This answer clears the first failure. Without the reset, the failure that follows would be
    // the second in a row and would isolate the unit already, where 0 is expected.
    EXPECT_EQ(gate_settle(&u[5], true, 0, 1, &o), 0);
    EXPECT_EQ(gate_settle(&u[5], false, 0, 0, &o), 0);
    EXPECT_EQ(gate_route(&u[5], 5, true, 0, &o), GATE_TO_LINE);
    // gate_settle returns 1 on the call that isolates the unit. The term runs from the time given
    // here: 1000 + 10 * 1000 = 11000, so a request at 10999 is still refused and one at 11000 goes
    // to the line.
    EXPECT_EQ(gate_settle(&u[5], false, 1000, 0, &o), 1);
    EXPECT_EQ(u[5].isolations, 1u);
    EXPECT_EQ(gate_route(&u[5], 5, true, 1000, &o), GATE_TARGET_NO_ANSWER);
    EXPECT_EQ(gate_route(&u[5], 5, true, 10999, &o), GATE_TARGET_NO_ANSWER);
    // After --dead-for exactly one request probes; the others are still refused meanwhile.
    EXPECT_EQ(gate_route(&u[5], 5, true, 11000, &o), GATE_TO_LINE);
    // Refused because the probe let through at 11000 has not been settled yet. Otherwise a queue
    // of requests for a dead unit would each cost a time-out on the line.
    EXPECT_EQ(gate_route(&u[5], 5, true, 11001, &o), GATE_TARGET_NO_ANSWER);
    // A failed probe isolates again at once; a good one ends the isolation.
    EXPECT_EQ(gate_settle(&u[5], false, 11500, 0, &o), 1);
    // One failed probe is enough, although dead_after is 2. The new term counts from the time the
    // probe was settled, 11500, and so ends at 21500.
    EXPECT_EQ(gate_route(&u[5], 5, true, 12000, &o), GATE_TARGET_NO_ANSWER);
    EXPECT_EQ(gate_route(&u[5], 5, true, 21500, &o), GATE_TO_LINE);
    EXPECT_EQ(gate_settle(&u[5], true, 21600, 7, &o), 0);
    EXPECT_EQ(gate_route(&u[5], 5, true, 21601, &o), GATE_TO_LINE);
    // The isolations at 1000 and at 11500. The good probe adds none, and its fourth argument, 7,
    // is what last_answer now holds.
    EXPECT_EQ(u[5].isolations, 2u);
    EXPECT_EQ(u[5].last_answer, 7);

    // --dead-after 0 never isolates; broadcasts are never refused for isolation.
    o.dead_after = 0;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(gate_settle(&u[6], false, 0, 0, &o), 0);
    EXPECT_EQ(gate_route(&u[6], 6, true, 0, &o), GATE_TO_LINE);
    // Set by hand to show that gate_route does not look at isolation for address 0. A broadcast
    // gets no answer, so silence says nothing about it.
    u[0].isolated = 1;
    EXPECT_EQ(gate_route(&u[0], 0, true, 0, &o), GATE_TO_LINE);

    // The two good settles appear as answers. Requests and time-outs stay 0 because this test
    // calls neither the code that receives a request nor the code that waits on the line. Only the
    // start of the line is compared, since the text after "last answer" depends on the time.
    char line[256];
    gate_unitLine(5, &u[5], line, sizeof line);
    EXPECT_EQ(std::string(line).rfind("unit 5: requests 0 answers 2 exceptions 0 timeouts 0 bad "
                                      "frames 0 isolations 2 last answer ",
                                      0),
              0u)
        << line;
}

TEST(RtugateRules, CommandLine) {
    struct Case {
        std::vector<const char*> args;
        int result;
        const char* device; // expected device when the result is GATE_RUN
        // Left out of a row, this expects the value that stands for no --gap on the command line.
        int gap_us = GATE_GAP_RULE;
    };
    // Gives port number 21 a device path through the environment, which the row "21" expects to
    // get back. The variable stays set for the rest of this process.
    setenv("BAS_SERIAL_PORT_21", "/dev/pts/77", 1);
    // The long row sets the options together, with --gap 0.25 given in milliseconds and stored as
    // 250 microseconds. The refused values sit just outside a range where there is one: ports 0
    // and 65536, a gap of 1000.001. "1200x" checks that digits followed by other text are not
    // accepted, and "-t" alone that a missing value is.. refused.
    const Case cases[] = {
        {{"/dev/ttyUSB0"}, GATE_RUN, "/dev/ttyUSB0"},
        {{"-p",           "1502", "-a",           "127.0.0.1", "-s",         "57600",
          "--parity",     "N",    "-t",           "50",        "-r",         "0",
          "-c",           "2",    "--dead-after", "0",         "--dead-for", "1",
          "--turnaround", "5",    "--gap",        "0.25",      "--rs485",    "--client-framing",
          "rtu",          "-vv",  "/dev/x"},
         GATE_RUN,
         "/dev/x",
         250},
        {{"21"}, GATE_RUN, "/dev/pts/77"},
        {{"11"}, GATE_RUN, "/dev/ttyUSB1"},
        {{"--help"}, GATE_DONE, nullptr},
        {{"--version"}, GATE_DONE, nullptr},
        {{}, GATE_USAGE, nullptr},
        {{"a", "b"}, GATE_USAGE, nullptr},
        {{"9"}, GATE_USAGE, nullptr},
        {{"-s", "300", "/dev/x"}, GATE_USAGE, nullptr},
        {{"-s", "1200x", "/dev/x"}, GATE_USAGE, nullptr},
        {{"--parity", "X", "/dev/x"}, GATE_USAGE, nullptr},
        {{"--client-framing", "udp", "/dev/x"}, GATE_USAGE, nullptr},
        {{"-p", "0", "/dev/x"}, GATE_USAGE, nullptr},
        {{"-p", "65536", "/dev/x"}, GATE_USAGE, nullptr},
        {{"--gap", "1000.001", "/dev/x"}, GATE_USAGE, nullptr},
        {{"--frobnicate", "/dev/x"}, GATE_USAGE, nullptr},
        {{"-t"}, GATE_USAGE, nullptr},
    };
    for (const Case& c : cases) {
        // Laid out as main receives it, with the program name first and a null pointer last. The
        // null is not counted, so the count passed to the parser is the size less one.
        std::vector<char*> argv = {const_cast<char*>("rtugate")};
        std::string shown;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
            shown += std::string(a) + " ";
        }
        argv.push_back(nullptr);
        SCOPED_TRACE(shown);
        GateOptions o{};
        // The parser prints help, version and usage errors itself. Both captures are ended in the
        // same round, because googletest allows one capture of each stream at a time.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(gate_parseOptions(static_cast<int>(argv.size()) - 1, argv.data(), &o), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result == GATE_USAGE) {
            EXPECT_NE(err.find("Try 'rtugate --help'."), std::string::npos) << err;
        }
        if (c.result == GATE_RUN) {
            EXPECT_STREQ(o.device, c.device);
            EXPECT_EQ(o.gap_us, c.gap_us);
        }
    }
    GateOptions o{};
    char* defaults[] = {const_cast<char*>("rtugate"), const_cast<char*>("/dev/x"), nullptr};
    ASSERT_EQ(gate_parseOptions(2, defaults, &o), GATE_RUN);
    EXPECT_EQ(o.port, 502);
    EXPECT_EQ(o.speed, 19200);
    EXPECT_EQ(o.parity, 'E');
    EXPECT_EQ(o.timeout_ms, 1000);
    EXPECT_EQ(o.retries, 1);
    EXPECT_EQ(o.max_clients, 32);
    EXPECT_EQ(o.dead_after, 3);
    EXPECT_EQ(o.dead_for_s, 10);
    EXPECT_EQ(o.turnaround_ms, 100);
    EXPECT_EQ(o.client_framing, GATE_CLIENT_TCP);
    // With no --gap the pause follows from the speed. At 9600 baud it is 3.5 character times,
    // written as 7 / 2 to stay in integers; at 57600 it is the fixed 1750 microseconds that Modbus
    // uses above 19200 baud.
    EXPECT_EQ(gate_gapUs(&o), gate_silenceUs(o.speed));
    EXPECT_EQ(gate_silenceUs(57600), 1750);
    EXPECT_EQ(gate_silenceUs(9600), 7 * gate_charUs(9600) / 2);
}

// ---- the program between peers ------------------------------------------------------------

void close_libmodbus(modbus_t* ctx) {
    // modbus_free releases the context but does not close its socket, so the connection has to be
    // closed first.
    modbus_close(ctx);
    modbus_free(ctx);
}
using LibmodbusContext = UniqueRecord<modbus_t, close_libmodbus>;

// A line with a unit on it and the gateway in front: socat joins two pseudo-terminals, the
// unit (rtu_peer slave, unit 5, with faults) sits on one, rtugate on the other.
struct Rig {
    // Declared first because the device paths below are built from it. It is also destroyed last,
    // so the directory outlives the three process objects whose devices are linked in it.
    harness::TempDir dir;
    harness::Background socat, unit, gate;
    std::string gate_dev = dir.file("gate-dev"), unit_dev = dir.file("unit-dev");
    // Chosen once per rig, so a second gateway started later in a test can be given the same port.
    int port = harness::free_local_port();

    // Creates the two joined pseudo-terminals and returns once both links exist, since the unit
    // and the gateway open them by name. It may be called again after socat was stopped, and the
    // same names then lead to new devices.
    bool start_line() {
        return socat.start("/usr/bin/socat", {"PTY,link=" + gate_dev + ",rawer",
                                              "PTY,link=" + unit_dev + ",rawer"}) &&
               harness::wait_until([&] { return fs::exists(gate_dev) && fs::exists(unit_dev); },
                                   BOUND);
    }
    // Faults are passed to rtu_peer as trailing arguments such as "badcrc=1"; with none given the
    // unit behaves normally.
    bool start_unit(const std::vector<std::string>& faults = {}) {
        std::vector<std::string> args = {"slave", unit_dev, std::to_string(UNIT)};
        args.insert(args.end(), faults.begin(), faults.end());
        return unit.start(BAS_BIN_DIR "/rtu_peer", args);
    }
    // Speed and parity are set here for all rigs, the test's own options follow, and the device
    // comes last as the positional argument. True means the gateway is accepting connections, so a
    // test can connect at once.
    bool start_gate(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"-p",    std::to_string(port), "-s",
                                         "57600", "--parity",           "N"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(gate_dev);
        return gate.start(BAS_BIN_DIR "/rtugate", args) && harness::wait_for_port(port, BOUND);
    }
    // All three with the gateway's time-out `timeout_ms` and further options.
    bool start(const std::vector<std::string>& faults, const std::vector<std::string>& options) {
        // The order matters: the devices must exist before the unit and the gateway open them, and
        // the gateway is last so that a unit is on the line before clients can connect. The first
        // step that fails stops the rest.
        return start_line() && start_unit(faults) && start_gate(options);
    }
    // Returns an empty context when libmodbus cannot create or connect one, so callers check for
    // null before use. The default time-out of 3 s is longer than the gateway's default of 1 s
    // with one retry, so the gateway's exception arrives before the master gives up.
    LibmodbusContext master(int unit_address = UNIT, int timeout_ms = 3000) const {
        LibmodbusContext c(modbus_new_tcp("127.0.0.1", port));
        if (c == nullptr)
            return c;
        modbus_set_slave(c.get(), unit_address);
        // libmodbus takes seconds and microseconds apart and wants the second part below one
        // million: 1500 ms becomes 1 s and 500000 us.
        modbus_set_response_timeout(c.get(), timeout_ms / 1000,
                                    static_cast<uint32_t>(timeout_ms % 1000) * 1000);
        if (modbus_connect(c.get()) != 0)
            c.reset();
        return c;
    }
    // The gateway's per-unit lines after SIGUSR1.
    std::string stats(int unit_address) {
        const std::string head = "unit " + std::to_string(unit_address) + ": ";
        // The search starts behind what was already printed, so a repeated call returns the new
        // report and not an older line for the same unit.
        const size_t before = gate.output().size();
        kill(gate.pid(), SIGUSR1);
        std::string line;
        harness::wait_until(
            [&] {
                const std::string err = gate.output();
                const size_t at = err.find(head, before);
                // The output is read while the gateway is still writing, so a line counts only
                // when its newline is there. If none comes within BOUND, the result is an empty
                // string and the caller's comparison fails.
                if (at == std::string::npos || err.find('\n', at) == std::string::npos)
                    return false;
                line = err.substr(at, err.find('\n', at) - at);
                return true;
            },
            BOUND);
        return line;
    }
};

// A raw TCP client: sends bytes, reads exactly n bytes within the bound ("" on close).
struct RawClient {
    UniqueFd fd;
    explicit RawClient(int port) : fd(harness::connect_local(port)) {}
    bool send_all(const Bytes& b) const {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test program. A partial send also counts as failure.
        return send(fd.get(), b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Collects up to n bytes and leaves anything beyond them in the socket for the next call,
    // which is how the tests read pipelined answers one by one. On close, error or time limit it
    // returns what has come so far, so a short answer shows up as a failed comparison.
    Bytes read_n(size_t n, std::chrono::milliseconds limit = BOUND) const {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            // Waits in slices of 50 ms so that the time limit is checked even when nothing
            // arrives.
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[512];
            const ssize_t r = recv(fd.get(), buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // true once the gateway has closed the connection (bounded wait).
    bool closed_by_peer() const {
        return harness::wait_until(
            [&] {
                uint8_t b;
                const ssize_t r = recv(fd.get(), &b, 1, MSG_DONTWAIT);
                // End of stream and errors such as a reset both count as closed; a reset is what a
                // client can see when the other side closes with input unread. EAGAIN means still
                // open, and any byte received is dropped before the next try.
                return r == 0 || (r < 0 && errno != EAGAIN);
            },
            BOUND);
    }
};

// An RTU unit's reads and writes through the gateway, one master after another.
TEST(RtugatePeers, StandardCodesPassThrough) {
    Rig rig;
    ASSERT_TRUE(rig.start({}, {"-t", "1000"}));
    LibmodbusContext m = rig.master();
    ASSERT_NE(m, nullptr);
    // Values with unlike bytes and with the extremes of the range, so swapped bytes or a lost top
    // bit would show. The 11 coils further down spill into a second byte for the same kind of
    // reason.
    const std::array<uint16_t, 4> regs = {0x0102, 0xFFFF, 0, 0x8000};
    std::array<uint16_t, 4> back{};
    EXPECT_EQ(modbus_write_registers(m.get(), 10, 4, regs.data()), 4);
    EXPECT_EQ(modbus_read_registers(m.get(), 10, 4, back.data()), 4);
    EXPECT_EQ(back, regs);
    EXPECT_EQ(modbus_write_register(m.get(), 3, 0xBEEF), 1);
    uint16_t one = 0;
    EXPECT_EQ(modbus_read_registers(m.get(), 3, 1, &one), 1);
    EXPECT_EQ(one, 0xBEEF);
    const std::array<uint8_t, 11> coils = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1};
    std::array<uint8_t, 11> coils_back{};
    EXPECT_EQ(modbus_write_bits(m.get(), 2, 11, coils.data()), 11);
    EXPECT_EQ(modbus_write_bit(m.get(), 20, 1), 1);
    EXPECT_EQ(modbus_read_bits(m.get(), 2, 11, coils_back.data()), 11);
    EXPECT_EQ(coils_back, coils);
    std::array<uint8_t, 9> inputs{};
    EXPECT_EQ(modbus_read_input_bits(m.get(), 0, 9, inputs.data()), 9);
    EXPECT_EQ(inputs[1], 1);
    EXPECT_EQ(inputs[2], 0);
    // The longest answer: 125 registers, an MBAP length of 253.
    std::array<uint16_t, 125> many{};
    EXPECT_EQ(modbus_read_input_registers(m.get(), 50, 125, many.data()), 125);
    // The unit's input register n reads 1000 + n, so the 125 registers from 50 run from 1050 to
    // 1174. Later tests rely on the same pattern to tell whose answer they got.
    EXPECT_EQ(many[0], 1050);
    EXPECT_EQ(many[124], 1174);
    // The unit's exception passes through unchanged.
    EXPECT_EQ(modbus_read_registers(m.get(), 199, 2, back.data()), -1);
    EXPECT_EQ(errno, EMBXILADD);
    // A code the layer has no length rule for (report server id) ends by silence both ways.
    uint8_t id[64];
    EXPECT_GT(modbus_report_slave_id(m.get(), sizeof id, id), 0) << modbus_strerror(errno);
    // An unknown function code reaches the unit, whose "illegal function" comes back.
    RawClient raw(rig.port);
    ASSERT_TRUE(raw.send_all(mbap(0x1234, UNIT, {0x41})));
    // Nine bytes are the 7-byte header and a two-byte exception: 0x41 with its top bit set is
    // 0xC1, and 1 is "illegal function".
    EXPECT_EQ(raw.read_n(9), mbap(0x1234, UNIT, {0xC1, 1}));
    // The exceptions sent by the unit are proper answers, so they must leave the error counters at
    // zero.
    EXPECT_NE(rig.stats(UNIT).find("timeouts 0 bad frames 0 isolations 0"), std::string::npos);
}

// pymodbus and mbpoll as the masters.
TEST(RtugatePeers, PymodbusAndMbpollMasters) {
    Rig rig;
    ASSERT_TRUE(rig.start({}, {}));
    const std::string script = BAS_SOURCE_DIR "/tests/rtugate/peers/pymodbus_master.py";
    harness::RunResult py = harness::run_program(
        "/usr/bin/python3", {script, "127.0.0.1", std::to_string(rig.port), std::to_string(UNIT)},
        harness::test_environment(), "", BOUND);
    EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
    // The pymodbus half has run by now, so a machine without mbpoll still checks that much.
    if (access("/usr/bin/mbpoll", X_OK) != 0)
        GTEST_SKIP() << "mbpoll missing (scripts/install-deps.sh installs it)";
    // mbpoll numbers registers from 1, so -r 51 reads address 50 and the value 1050. Type 3 is
    // input registers, and -1 polls once instead of repeating.
    harness::RunResult mb = harness::run_program("/usr/bin/mbpoll",
                                                 {"-m", "tcp", "-p", std::to_string(rig.port), "-a",
                                                  std::to_string(UNIT), "-t", "3", "-r", "51", "-c",
                                                  "3", "-1", "127.0.0.1"},
                                                 harness::test_environment(), "", BOUND);
    EXPECT_EQ(mb.exit_code, 0) << mb.out << mb.err;
    EXPECT_NE(mb.out.find("[51]: \t1050"), std::string::npos) << mb.out;
    EXPECT_NE(mb.out.find("[53]: \t1052"), std::string::npos) << mb.out;
    // A unit the gateway has no path to: mbpoll names exception 0x0A.
    mb = harness::run_program("/usr/bin/mbpoll",
                              {"-m", "tcp", "-p", std::to_string(rig.port), "-a", "250", "-t", "3",
                               "-r", "1", "-1", "127.0.0.1"},
                              harness::test_environment(), "", BOUND);
    EXPECT_NE((mb.out + mb.err).find("Gateway path unavailable"), std::string::npos)
        << mb.out << mb.err;
}

// Faults of the unit and the line, one rig each, with short time-outs: what the client gets
// and what the unit's counters say.
TEST(RtugatePeers, FaultsOnTheLine) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        std::vector<std::string> options;
        int reads;          // reads of 10 input registers at 0
        int good_reads;     // of them answered with the unit's values
        const char* counts; // in the unit's SIGUSR1 line
    };
    // The counts follow from the default of one retry. A single fault costs one attempt and the
    // retry succeeds. With a bad CRC every time, 2 reads make 2 * 2 = 4 bad frames; --dead-after 0
    // keeps isolation out of it, so the second read also reaches the line.
    const Case cases[] = {
        {"bad crc once: retried", {"badcrc=1"}, {"-t", "200"}, 1, 1, "bad frames 1"},
        {"wrong unit once: retried", {"wrongunit=1"}, {"-t", "200"}, 1, 1, "bad frames 1"},
        {"silent once: retried", {"silent=1"}, {"-t", "200"}, 1, 1, "timeouts 1"},
        {"bad crc always: 0x0B",
         {"badcrc=-1"},
         {"-t", "200", "--dead-after", "0"},
         2,
         0,
         "bad frames 4"},
        {"stray bytes after answers: flushed", {"stray=-1"}, {"-t", "200"}, 3, 3, "bad frames 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.start(c.faults, c.options));
        LibmodbusContext m = rig.master();
        ASSERT_NE(m, nullptr);
        int good = 0;
        for (int i = 0; i < c.reads; ++i) {
            std::array<uint16_t, 10> v{};
            // Read holding registers (the faults spoil those), written first with known values.
            const int n = modbus_read_registers(m.get(), 0, 10, v.data());
            if (n == 10) {
                ++good;
            } else {
                // EMBXGTAR is how libmodbus reports exception 0x0B. A read that fails in another
                // way, such as the master's own time-out, is caught here.
                EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
            }
            std::this_thread::sleep_for(30ms); // room for the stray bytes
        }
        EXPECT_EQ(good, c.good_reads);
        EXPECT_NE(rig.stats(UNIT).find(c.counts), std::string::npos) << rig.stats(UNIT);
    }
}

// An answer that comes after its request has timed out is never given to the next request.
TEST(RtugatePeers, LateAnswerNotHandedOn) {
    Rig rig;
    // The answer delay of 600 is beyond the 400 ms time-out, so the first answer arrives while the
    // second request is waiting. No retries and no isolation, so that each request makes exactly
    // one attempt on the line.
    ASSERT_TRUE(rig.start({"late=600"}, {"-t", "400", "-r", "0", "--dead-after", "0"}));
    RawClient c(rig.port);
    // The first read times out; its answer (20 bytes of data) comes while the second read (4
    // registers at 60) waits, and must not be taken for the second's.
    ASSERT_TRUE(c.send_all(mbap(1, UNIT, {4, 0, 0, 0, 10})));
    EXPECT_EQ(c.read_n(9), mbap(1, UNIT, {0x84, 0x0B}));
    ASSERT_TRUE(c.send_all(mbap(2, UNIT, {4, 0, 60, 0, 4})));
    // Nine bytes are a whole exception frame but only the start of a good answer, which is 7 + 10
    // = 17 bytes. Byte 7 is the function code and tells which of the two it is; the other 8 bytes
    // are then read separately.
    const Bytes second = c.read_n(9);
    const Bytes good = mbap(2, UNIT, {4, 8, 0x04, 0x24, 0x04, 0x25, 0x04, 0x26, 0x04, 0x27});
    // Timing decides whether the second read is answered or times out, so both outcomes pass. What
    // fails is the first request's data under the second's transaction id. The good values are
    // registers 60 to 63, so 1060 (0x0424) to 1063.
    if (second.size() == 9 && second[7] == 0x84) {
        EXPECT_EQ(second, mbap(2, UNIT, {0x84, 0x0B}));
    } else {
        const Bytes rest = c.read_n(good.size() - second.size());
        Bytes all = second;
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_EQ(all, good);
    }
    // Once the line is quiet the next read is answered with its own values.
    ASSERT_TRUE(c.send_all(mbap(3, UNIT, {4, 0, 60, 0, 4})));
    const Bytes third = mbap(3, UNIT, {4, 8, 0x04, 0x24, 0x04, 0x25, 0x04, 0x26, 0x04, 0x27});
    EXPECT_EQ(c.read_n(third.size()), third);
}

// The gateway's own exceptions: 0x0B after the retries, at once while the unit is isolated,
// one probe after --dead-for; 0x0A for the reserved units.
TEST(RtugatePeers, GatewayExceptionsAndIsolation) {
    Rig rig;
    ASSERT_TRUE(
        rig.start({}, {"-t", "100", "-r", "1", "--dead-after", "2", "--dead-for", "1", "-v"}));
    RawClient c(rig.port);
    const int absent = 9;
    // Each request waits for its answer before the next is sent, so the first two fail one after
    // the other and isolate the unit ahead of the third. On the wire the three answers look alike;
    // the log lines below tell them apart.
    for (uint16_t tid = 1; tid <= 3; ++tid) {
        ASSERT_TRUE(c.send_all(mbap(tid, absent, {3, 0, 0, 0, 1})));
        EXPECT_EQ(c.read_n(9), mbap(tid, absent, {0x83, 0x0B}));
    }
    EXPECT_TRUE(rig.gate.wait_output("tid 1 unit 9 fcn 3: 0x0B: no answer"));
    EXPECT_TRUE(rig.gate.wait_output("tid 2 unit 9 fcn 3: 0x0B: no answer"));
    // The third came while the unit was isolated: answered without the line.
    EXPECT_NE(rig.gate.output().find("tid 3 unit 9 fcn 3: 0x0B: unit isolated"), std::string::npos)
        << rig.gate.output();
    const std::string stats = rig.stats(absent);
    // Two requests with one retry each make 2 * 2 = 4 time-outs. The third was refused without
    // being sent and adds an exception but no time-out.
    EXPECT_NE(stats.find("requests 3 answers 0 exceptions 3 timeouts 4 bad frames 0 isolations 1"),
              std::string::npos)
        << stats;
    // The live unit is served all along.
    ASSERT_TRUE(c.send_all(mbap(4, UNIT, {4, 0, 1, 0, 1})));
    // Register 1 holds 1001, which is 0x03E9. Isolation belongs to one address and must not hold
    // up the others.
    EXPECT_EQ(c.read_n(11), mbap(4, UNIT, {4, 2, 0x03, 0xE9}));
    // After --dead-for one request probes the line again.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(c.send_all(mbap(5, absent, {3, 0, 0, 0, 1})));
    EXPECT_EQ(c.read_n(9), mbap(5, absent, {0x83, 0x0B}));
    // "no answer" and not "unit isolated" shows that this request did go out on the line.
    EXPECT_TRUE(rig.gate.wait_output("tid 5 unit 9 fcn 3: 0x0B: no answer"));
    for (uint8_t reserved : {248, 255}) {
        ASSERT_TRUE(c.send_all(mbap(6, reserved, {3, 0, 0, 0, 1})));
        EXPECT_EQ(c.read_n(9), mbap(6, reserved, {0x83, 0x0A}));
    }
}

// Broadcast: carried out by the unit, never answered, and the next request follows after the
// turnaround instead of the answer time-out.
TEST(RtugatePeers, BroadcastIsSentAndNotAnswered) {
    Rig rig;
    // The answer time-out is made longer than the 4 s allowed below, so a gateway that waited for
    // an answer to the broadcast could not pass.
    ASSERT_TRUE(rig.start({}, {"-t", "5000", "--turnaround", "50"}));
    RawClient c(rig.port);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send_all(mbap(1, 0, {6, 0, 7, 0x12, 0x34})));
    // Sent without waiting, straight behind the broadcast. The first bytes to come back must carry
    // id 2, which shows the broadcast got no answer, and the value read shows the unit carried it
    // out.
    ASSERT_TRUE(c.send_all(mbap(2, UNIT, {3, 0, 7, 0, 1})));
    EXPECT_EQ(c.read_n(11), mbap(2, UNIT, {3, 2, 0x12, 0x34}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "the broadcast waited for a time-out";
}

// 32 clients, each with its requests pipelined: every answer carries its request's id and
// payload, in the order the client sent them.
TEST(RtugatePeers, PipelinedClientsGetTheirOwnAnswersInOrder) {
    Rig rig;
    ASSERT_TRUE(rig.start({}, {"-c", "32"}));
    constexpr int CLIENTS = 32, EACH = 8;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<RawClient>(rig.port));
        ASSERT_GE(clients.back()->fd.get(), 0);
    }
    // Address and quantity vary with client and request, so an answer given to the wrong one
    // differs in length or values. Client 2, request 3 reads from (10 + 9) % 150 = 19, with 1 + 5
    // % 10 = 6 registers: 12 data bytes, values 1019 to 1024. Both results fit the single bytes
    // they are written into.
    auto addr_of = [](int client, int k) { return (client * 5 + k * 3) % 150; };
    auto qty_of = [](int client, int k) { return 1 + (client + k) % 10; };
    for (int i = 0; i < CLIENTS; ++i) {
        Bytes all;
        for (int k = 0; k < EACH; ++k) {
            const Bytes one = mbap(static_cast<uint16_t>(i * 100 + k), UNIT,
                                   {4, 0, uint8_t(addr_of(i, k)), 0, uint8_t(qty_of(i, k))});
            all.insert(all.end(), one.begin(), one.end());
        }
        // Every client sends its eight requests in one piece before any answer is read, so all 256
        // compete for the line.
        ASSERT_TRUE(clients[static_cast<size_t>(i)]->send_all(all));
    }
    for (int i = 0; i < CLIENTS; ++i) {
        for (int k = 0; k < EACH; ++k) {
            Bytes pdu = {4, uint8_t(2 * qty_of(i, k))};
            for (int r = 0; r < qty_of(i, k); ++r) {
                const int v = 1000 + addr_of(i, k) + r;
                pdu.push_back(uint8_t(v >> 8));
                pdu.push_back(uint8_t(v));
            }
            const Bytes want = mbap(static_cast<uint16_t>(i * 100 + k), UNIT, pdu);
            // Stops at the first mismatch, because the stream would be out of step and every later
            // comparison would fail too.
            ASSERT_EQ(clients[static_cast<size_t>(i)]->read_n(want.size()), want)
                << "client " << i << " request " << k;
        }
    }
    // One more than --max-clients is accepted and closed at once.
    RawClient extra(rig.port);
    // The 32 clients are still connected here, held open by the vector, so this one is over the
    // limit.
    EXPECT_TRUE(extra.closed_by_peer());
}

// Input no client may send closes its connection without touching the line; a client killed
// while its request is on the line wedges nothing.
TEST(RtugatePeers, BadClientsAreDropped) {
    Rig rig;
    // The delay keeps a request on the line long enough for its client to be killed meanwhile, and
    // the verbose log supplies the "line>" entries the test looks for.
    ASSERT_TRUE(rig.start({"delay=300"}, {"-vv"}));
    const Bytes cases[] = {
        mbap(1, UNIT, {3, 0, 0, 0, 1}, 1), // protocol id 1
        {0, 1, 0, 0, 0, 1, UNIT},          // length 1
        {0, 1, 0, 0, 1, 0, UNIT},          // length 256
    };
    for (const Bytes& input : cases) {
        RawClient c(rig.port);
        ASSERT_TRUE(c.send_all(input));
        EXPECT_TRUE(c.closed_by_peer());
    }
    // Has to come before the next part, which puts a request on the line itself. Each bad client
    // has been closed by now, so anything their input caused would already be in the log.
    EXPECT_EQ(rig.gate.output().find("line>"), std::string::npos) << rig.gate.output();

    // A separate process, so that SIGKILL ends the client with no chance to shut down and the
    // kernel closes its socket.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RawClient doomed(rig.port);
        doomed.send_all(mbap(9, UNIT, {3, 0, 0, 0, 5}));
        pause();
        // The child holds copies of the rig's objects. It must not return into the test, where
        // their destructors would run a second time.
        _exit(0);
    }
    // Killing the client earlier could drop the request before it is sent, and the case of an
    // orphaned answer would go untested.
    ASSERT_TRUE(rig.gate.wait_output("line>"));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    LibmodbusContext m = rig.master();
    ASSERT_NE(m, nullptr);
    uint16_t v = 0;
    EXPECT_EQ(modbus_read_input_registers(m.get(), 7, 1, &v), 1) << modbus_strerror(errno);
    EXPECT_EQ(v, 1007);
}

// The serial device goes (socat ends, the pseudo-terminals with it) and comes back.
TEST(RtugatePeers, DeviceLostAndReopened) {
    Rig rig;
    ASSERT_TRUE(rig.start({}, {"-t", "300"}));
    LibmodbusContext m = rig.master();
    ASSERT_NE(m, nullptr);
    uint16_t v = 0;
    ASSERT_EQ(modbus_read_input_registers(m.get(), 1, 1, &v), 1);
    rig.unit.stop();
    rig.socat.stop();
    ASSERT_TRUE(rig.gate.wait_output("serial device lost"));
    // The same client connection outlives the loss of the device, and its request is answered with
    // 0x0A, which libmodbus reports as EMBXGPATH.
    EXPECT_EQ(modbus_read_input_registers(m.get(), 1, 1, &v), -1);
    EXPECT_EQ(errno, EMBXGPATH) << modbus_strerror(errno);
    // socat makes its links under the old names, so the gateway can open the device again by the
    // path it was started with.
    ASSERT_TRUE(rig.start_line());
    ASSERT_TRUE(rig.start_unit());
    ASSERT_TRUE(rig.gate.wait_output("serial device back", 10s));
    // Repeated because the new unit may not be answering yet when the gateway reports the device
    // back. Register 2 is read, not 1, so the value left in v from before cannot pass.
    EXPECT_TRUE(harness::wait_until(
        [&] { return modbus_read_input_registers(m.get(), 2, 1, &v) == 1 && v == 1002; }, BOUND));
    EXPECT_TRUE(rig.gate.running());
}

// RTU-over-TCP clients: rtu_peer's master on a pseudo-terminal that socat joins to the gateway;
// a frame with a bad CRC closes the connection.
TEST(RtugatePeers, RtuOverTcpClients) {
    Rig rig;
    ASSERT_TRUE(rig.start({}, {"--client-framing", "rtu"}));
    harness::Background bridge, master;
    const std::string master_dev = rig.dir.file("master-dev");
    ASSERT_TRUE(
        bridge.start("/usr/bin/socat", {"PTY,link=" + master_dev + ",rawer",
                                        "TCP:127.0.0.1:" + std::to_string(rig.port) + ",nodelay"}));
    ASSERT_TRUE(harness::wait_until([&] { return fs::exists(master_dev); }, BOUND));
    ASSERT_TRUE(
        master.start(BAS_BIN_DIR "/rtu_peer", {"master", master_dev, std::to_string(UNIT)}));
    ASSERT_TRUE(master.wait_end(60s));
    EXPECT_EQ(master.exit_code(), 0) << master.output();
    EXPECT_EQ(master.output().find("FAILED"), std::string::npos) << master.output();

    RawClient raw(rig.port);
    ASSERT_TRUE(raw.send_all(with_crc({UNIT, 4, 0, 3, 0, 1})));
    // Register 3 holds 1003, or 0x03EB. The 7 bytes are unit, code, count, two data bytes and the
    // CRC, with no MBAP header in this framing.
    EXPECT_EQ(raw.read_n(7), with_crc({UNIT, 4, 2, 0x03, 0xEB}));
    Bytes bad = with_crc({UNIT, 4, 0, 3, 0, 1});
    bad.back() ^= 0xFF;
    ASSERT_TRUE(raw.send_all(bad));
    EXPECT_TRUE(raw.closed_by_peer());
}

// Exit statuses: 0 after SIGTERM or SIGINT, 1 when it cannot start, 2 on a usage error.
TEST(RtugatePeers, ExitStatuses) {
    harness::RunResult r = harness::run_program(BAS_BIN_DIR "/rtugate", {"--bogus", "x"}, {}, "");
    EXPECT_EQ(r.exit_code, 2);
    r = harness::run_program(BAS_BIN_DIR "/rtugate", {"--help"}, {}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--dead-after"), std::string::npos);
    r = harness::run_program(BAS_BIN_DIR "/rtugate", {"-p", "1", "/nonexistent/tty"}, {}, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("/nonexistent/tty: cannot open"), std::string::npos) << r.err;

    Rig rig;
    // Only the pseudo-terminals are needed: these runs end or are stopped without sending a
    // request, so no unit is started.
    ASSERT_TRUE(rig.start_line());
    // A pseudo-terminal has no RS-485 direction control, so asking for it must make the start fail
    // and not be ignored.
    r = harness::run_program(BAS_BIN_DIR "/rtugate", {"--rs485", rig.gate_dev}, {}, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("RS-485 direction control refused"), std::string::npos) << r.err;
    // This gateway stays up to hold the port while the next run tries to listen on it.
    ASSERT_TRUE(rig.start_gate({}));
    r = harness::run_program(BAS_BIN_DIR "/rtugate", {"-p", std::to_string(rig.port), rig.gate_dev},
                             {}, "");
    EXPECT_EQ(r.exit_code, 1) << "port in use";
    r = harness::run_program(BAS_BIN_DIR "/rtugate",
                             {"-a", "192.0.2.1", "-p", "1502", rig.gate_dev}, {}, "");
    EXPECT_EQ(r.exit_code, 1) << "an address that is not local";
    EXPECT_NE(r.err.find("cannot listen on 192.0.2.1 port 1502"), std::string::npos) << r.err;
    // The first gateway has to be gone before the next one takes over its port and device.
    EXPECT_EQ(rig.gate.stop(), 0);
    harness::Background again;
    ASSERT_TRUE(
        again.start(BAS_BIN_DIR "/rtugate", {"-p", std::to_string(rig.port), rig.gate_dev}));
    // Waiting for the port makes sure that SIGINT meets a gateway that is up and serving, not one
    // still starting.
    ASSERT_TRUE(harness::wait_for_port(rig.port, BOUND));
    kill(again.pid(), SIGINT);
    ASSERT_TRUE(again.wait_end(BOUND));
    EXPECT_EQ(again.exit_code(), 0);
}

} // namespace
