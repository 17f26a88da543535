// rtugate's rules: options, client framings, answer checks, the gateway's own exceptions, unit
// isolation and line timing. See gate.h.
#include "rtugate/gate.h"

#include "common/mod_rxtx.h"
#include "common/ser_dev.h"
#include "common/text_field.h"

#include <getopt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Turns the command line into options and holds the decisions a gateway makes for each request,
// with no socket or serial I/O of its own. A client's bytes become a GateRequest, which is routed
// to the line or refused with an exception code; its line frame is built, the answer is searched
// for in the received bytes, and the PDU is framed for the client. The state kept between requests
// is the caller's GateUnit: routing may mark a probe in it and settling clears that mark, so a
// request sent to the line must be settled afterwards. The parsers and framers work on the
// caller's buffers.
constexpr char VERSION[] = "rtugate 1.0";

// The defaults and ranges here repeat those of OPTION_ROWS by hand, so a change in one needs the
// same change in the other.
constexpr char USAGE[] =
    "Usage: rtugate [OPTION]... DEVICE\n"
    "Modbus/TCP (or RTU over TCP) to Modbus RTU gateway on the serial device DEVICE\n"
    "(a path such as /dev/ttyUSB0, or a serial port number of the serial layer).\n"
    "\n"
    "  -p, --port N             TCP port to listen on (default 502)\n"
    "  -a, --address ADDR       local IPv4 address to listen on (default: all)\n"
    "  -s, --speed BAUD         1200 to 115200 (default 19200)\n"
    "      --parity N|E|O       parity (default E); 8 data bits; 1 stop bit, 2 with N\n"
    "  -t, --timeout MS         answer time-out of one attempt (default 1000)\n"
    "  -r, --retries N          further attempts after a time-out or a bad frame (default 1)\n"
    "  -c, --max-clients N      connected TCP clients (default 32)\n"
    "      --dead-after N       failed requests in a row that isolate a unit (default 3; 0 never)\n"
    "      --dead-for S         seconds an isolated unit is answered 0x0B at once (default 10)\n"
    "      --turnaround MS      silence after a broadcast (default 100)\n"
    "      --gap MS             silence before each request, 0 to 1000, e.g. 0.5 (default:\n"
    "                           3.5 characters, 1.75 above 19200 baud); 0: none, for one unit\n"
    "                           on a point-to-point line only\n"
    "      --rs485              kernel RS-485 direction control; refuse to start without it\n"
    "      --client-framing tcp|rtu  Modbus/TCP clients (default) or RTU-over-TCP clients\n"
    "  -v, -vv                  each request on standard error; -vv also a hex trace\n"
    "      --help               this text\n"
    "      --version            the version\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot start, 2 on a usage error.\n";

// One row per option: its names, what it takes and where it goes.
enum class Kind { number, millis, speed, parity, framing, address, flag, verbose, help, version };
// Parsing, defaults and range checks all read this row, so a plain number option needs only a new
// row and its GateOptions field.
struct OptionRow {
    const char* name;
    char short_name; // 0: long name only
    Kind kind;
    // Null where the option has no int field to fill; such rows get no fallback from the table and
    // take() handles them by kind.
    int GateOptions::*member; // numbers and flags
    int min, max;             // Kind::millis: in microseconds
    // Written before parsing starts, in the unit of the field: microseconds for Kind::millis.
    int fallback;
};
// clang-format off
constexpr std::array<OptionRow, 17> OPTION_ROWS = {{
    {"port",           'p', Kind::number,  &GateOptions::port,          1, 65535,   502},
    {"address",        'a', Kind::address, nullptr,                     0, 0,       0},
    {"speed",          's', Kind::speed,   &GateOptions::speed,         1200, 115200, 19200},
    {"parity",         0,   Kind::parity,  nullptr,                     0, 0,       0},
    {"timeout",        't', Kind::number,  &GateOptions::timeout_ms,    1, 600000,  1000},
    {"retries",        'r', Kind::number,  &GateOptions::retries,       0, 100,     1},
    {"max-clients",    'c', Kind::number,  &GateOptions::max_clients,   1, 1000,    32},
    {"dead-after",     0,   Kind::number,  &GateOptions::dead_after,    0, 1000000, 3},
    {"dead-for",       0,   Kind::number,  &GateOptions::dead_for_s,    1, 86400,   10},
    {"turnaround",     0,   Kind::number,  &GateOptions::turnaround_ms, 0, 60000,   100},
    {"gap",            0,   Kind::millis,  &GateOptions::gap_us,        0, 1000000, GATE_GAP_RULE},
    {"rs485",          0,   Kind::flag,    &GateOptions::rs485,         0, 1,       0},
    {"client-framing", 0,   Kind::framing, &GateOptions::client_framing, 0, 1,      GATE_CLIENT_TCP},
    {"verbose",        'v', Kind::verbose, &GateOptions::verbose,       0, 2,       0},
    {"help",           0,   Kind::help,    nullptr,                     0, 0,       0},
    {"version",        0,   Kind::version, nullptr,                     0, 0,       0},
    {nullptr,          0,   Kind::flag,    nullptr,                     0, 0,       0},
}};
// clang-format on
constexpr size_t OPTION_COUNT = OPTION_ROWS.size() - 1;

// The limit of 9 digits keeps the value at 999999999 or less, which fits an int32, so callers can
// convert without an overflow check. Signs, spaces and empty text are refused.
bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Milliseconds with at most three decimals ("2", "0.5", "1.75") in microseconds; -1 otherwise.
int millis_to_us(std::string_view text) {
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view decimals = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Six whole digits give at most 999999000 microseconds, still within int. A dot needs digits
    // on both sides, so ".5" and "2." are refused.
    if (!all_digits(whole) || whole.size() > 6 || decimals.size() > 3 ||
        (dot != std::string_view::npos && decimals.empty()))
        return -1;
    int us = text_to_int32(whole) * 1000;
    // The first decimal is worth 100 microseconds, the next 10, the last 1: "1.75" gives 1000 +
    // 700 + 50 = 1750.
    int scale = 100;
    for (char c : decimals) {
        if (c < '0' || c > '9')
            return -1;
        us += (c - '0') * scale;
        scale /= 10;
    }
    return us;
}

// Returns the exit code so that a caller can report and leave in one statement. A null `arg` drops
// the colon and the argument from the message.
int usage_error(const char* what, const char* arg) {
    std::fprintf(stderr, "rtugate: %s%s%s\nTry 'rtugate --help'.\n", what, arg ? ": " : "",
                 arg ? arg : "");
    return GATE_USAGE;
}

// Stores the argument of `row`; GATE_RUN or a usage error.
int take(const OptionRow& row, const char* arg, GateOptions* o) {
    const std::string_view text = arg != nullptr ? arg : "";
    char what[80];
    std::snprintf(what, sizeof what, "--%s", row.name);
    switch (row.kind) {
    case Kind::number:
    case Kind::millis:
    case Kind::speed: {
        // Malformed text becomes -1, which lies below the minimum of the number and millis rows
        // and so fails the same range test as a value that is too small.
        const int value = row.kind == Kind::millis ? millis_to_us(text)
                          : all_digits(text)       ? text_to_int32(text)
                                                   : -1;
        bool ok = value >= row.min && value <= row.max;
        // For a speed the serial layer's table decides, replacing the range test: 1201 lies
        // between the limits but is no usable rate.
        if (speed_t code = 0; row.kind == Kind::speed)
            ok = serSpeedCode(value, &code) == 0;
        if (!ok) {
            char range[200];
            if (row.kind == Kind::speed)
                std::snprintf(range, sizeof range,
                              "%s takes 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200",
                              what);
            else if (row.kind == Kind::millis)
                std::snprintf(range, sizeof range,
                              "%s takes milliseconds from %d to %d with at most 3 decimals", what,
                              row.min / 1000, row.max / 1000);
            else
                std::snprintf(range, sizeof range, "%s takes a whole number from %d to %d", what,
                              row.min, row.max);
            return usage_error(range, arg);
        }
        // Reached only with an accepted value, so a refused argument leaves the field as it was.
        o->*row.member = value;
        return GATE_RUN;
    }
    case Kind::parity:
        if (text != "N" && text != "E" && text != "O")
            return usage_error("--parity takes N, E or O", arg);
        o->parity = text[0];
        return GATE_RUN;
    case Kind::framing:
        if (text != "tcp" && text != "rtu")
            return usage_error("--client-framing takes tcp or rtu", arg);
        o->client_framing = text == "rtu" ? GATE_CLIENT_RTU : GATE_CLIENT_TCP;
        return GATE_RUN;
    case Kind::address:
        if (!copy_if_fits(o->address, text) || text.empty())
            return usage_error("--address takes a local IPv4 address", arg);
        return GATE_RUN;
    case Kind::flag:
        o->*row.member = 1;
        return GATE_RUN;
    case Kind::verbose:
        // Stops at 2, so -vvv means the same as -vv.
        if (o->verbose < 2)
            ++o->verbose;
        return GATE_RUN;
    case Kind::help:
        std::fputs(USAGE, stdout);
        // GATE_DONE ends the parse at once: later options are not looked at and DEVICE may be
        // missing.
        return GATE_DONE;
    case Kind::version:
        std::puts(VERSION);
        return GATE_DONE;
    }
    return GATE_USAGE;
}

// High byte first, the order of Modbus header and data fields; the CRC goes the other way round
// and is written by add_crc.
void put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

unsigned get16(const uint8_t* p) {
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// Appends the CRC to the `len` bytes at `frame`; returns the new length.
int add_crc(uint8_t* frame, int len) {
    // The CRC goes out low byte first. `frame` needs room for two bytes beyond `len`.
    const uint16_t crc = crc16(frame, static_cast<uint16_t>(len));
    frame[len] = static_cast<uint8_t>(crc & 0xFF);
    frame[len + 1] = static_cast<uint8_t>(crc >> 8);
    return len + 2;
}

bool crc_good(const uint8_t* frame, int len) {
    // Unit, function code and two CRC bytes are the shortest frame; the test also keeps `len - 2`
    // from going negative.
    if (len < 4)
        return false;
    const uint16_t crc = crc16(frame, static_cast<uint16_t>(len - 2));
    return frame[len - 2] == (crc & 0xFF) && frame[len - 1] == (crc >> 8);
}

// How an answer of the standard codes is tied to its request beyond unit and function code.
enum class Echo { none, bit_count, word_count, whole, head };
struct EchoRow {
    uint8_t fcn;
    Echo echo;
};
constexpr std::array<EchoRow, 8> ECHO_ROWS = {{
    {MOD_FCN_READ_COILS, Echo::bit_count},
    {MOD_FCN_READ_DISCRETE, Echo::bit_count},
    {MOD_FCN_READ_HOLDING, Echo::word_count},
    {MOD_FCN_READ_INPUT, Echo::word_count},
    {MOD_FCN_WRITE_COIL, Echo::whole},     // address and value come back
    {MOD_FCN_WRITE_REGISTER, Echo::whole}, //
    {MOD_FCN_WRITE_COILS, Echo::head},     // address and quantity come back
    {MOD_FCN_WRITE_REGISTERS, Echo::head}, //
}};

// A function code outside the table gives Echo::none, so its answer is accepted on CRC, unit and
// function code alone.
Echo echo_of(uint8_t fcn) {
    for (const EchoRow& row : ECHO_ROWS) {
        if (row.fcn == fcn)
            return row.echo;
    }
    return Echo::none;
}

// The answer's PDU `a` (`n` bytes, no exception) against the request's PDU `q`.
bool echo_fits(const GateRequest* rq, const uint8_t* a, int n) {
    const uint8_t* q = rq->pdu;
    const Echo echo = echo_of(q[0]);
    if (echo == Echo::none)
        return true;
    // The tests below read the quantity at q[3] and q[4] and the byte count at a[1]; shorter PDUs
    // would leave those bytes undefined.
    if (rq->pdu_len < 5 || n < 2)
        return false;
    const unsigned qty = get16(q + 3);
    switch (echo) {
    case Echo::bit_count:
        // Bits are packed eight to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 data bytes,
        // so the PDU is 4 bytes long. The count is compared unnarrowed, so an oversized quantity
        // cannot wrap round to a match.
        return a[1] == (qty + 7) / 8 && n == 2 + a[1];
    case Echo::word_count:
        return a[1] == 2 * qty && n == 2 + a[1];
    case Echo::whole:
    case Echo::head:
        // One test serves both: the four bytes after the code are all that remains of a 5-byte
        // single write, and the address and quantity of a multiple write, whose data is not
        // echoed.
        return n == 5 && std::memcmp(a + 1, q + 1, 4) == 0;
    case Echo::none:
        break;
    }
    return true;
}

// The gateway's own exceptions, in the order they are tried: the first that applies wins.
enum class Cause { unit_out_of_range, line_down, unit_isolated };
struct RefusalRow {
    Cause cause;
    uint8_t code;
};
constexpr std::array<RefusalRow, 3> REFUSALS = {{
    {Cause::unit_out_of_range, GATE_PATH_UNAVAILABLE}, // units 248 to 255 have no line
    {Cause::line_down, GATE_PATH_UNAVAILABLE},         // the serial device is gone
    {Cause::unit_isolated, GATE_TARGET_NO_ANSWER},     // failed too often; tried again later
}};
constexpr int FIRST_RESERVED_UNIT = 248;

// True when the isolated unit `u` still refuses at `now_ms`; lets one probe through otherwise.
bool still_isolated(GateUnit* u, int64_t now_ms, const GateOptions* o) {
    if (!u->isolated)
        return false;
    // With dead_for_s at 10, a unit isolated at 1000 ms is refused up to 10999 ms and may be
    // probed from 11000 ms on. While a probe is out, other requests are still refused, so only one
    // waits for the time-out.
    if (u->probing || now_ms - u->isolated_ms < int64_t{o->dead_for_s} * 1000)
        return true;
    // The mark stays until gate_settle clears it; a probe that is never settled would keep the
    // unit refused for good.
    u->probing = 1;
    return false;
}

} // namespace

// Fills in defaults, builds getopt's tables from OPTION_ROWS, then stores each option through
// take(). A result other than GATE_RUN means stop, and `o` may then be partly filled.
int gate_parseOptions(int argc, char* const argv[], GateOptions* o) {
    *o = GateOptions{};
    // Parity is a character with no member pointer in its row, so the loop below cannot set it.
    o->parity = 'E';
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        if (OPTION_ROWS[i].member != nullptr)
            o->*OPTION_ROWS[i].member = OPTION_ROWS[i].fallback;
    }
    // One entry more than there are options: the last stays zeroed, which is the end mark
    // getopt_long needs.
    std::array<option, OPTION_ROWS.size()> longs{};
    // Room for the leading colon, two characters per row and the terminator. The leading colon
    // makes getopt return ':' for a missing argument instead of '?'.
    char shorts[2 * OPTION_ROWS.size() + 2] = ":";
    size_t s = 1;
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& row = OPTION_ROWS[i];
        const bool has_arg = row.kind != Kind::flag && row.kind != Kind::verbose &&
                             row.kind != Kind::help && row.kind != Kind::version;
        // Options without a short letter get 0x100 plus their row index, above any character code,
        // so they cannot collide with a letter: --parity, row 3, is 0x103.
        longs[i] = {row.name, has_arg ? required_argument : no_argument, nullptr,
                    row.short_name != 0 ? row.short_name : 0x100 + static_cast<int>(i)};
        if (row.short_name != 0) {
            shorts[s++] = row.short_name;
            if (has_arg)
                shorts[s++] = ':';
        }
    }
    shorts[s] = '\0';
    // getopt keeps its position in globals; resetting it lets the function be called again in one
    // process. Its own messages are turned off because usage_error prints them.
    optind = 1;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, shorts, longs.data(), nullptr);
        if (c == -1)
            break;
        if (c == '?') {
            const char short_option[3] = {'-', static_cast<char>(optopt), '\0'};
            // An unknown short option leaves its letter in optopt; an unknown long one leaves 0,
            // and then the word just passed in argv is shown.
            return usage_error("unknown option", optopt != 0 ? short_option : argv[optind - 1]);
        }
        if (c == ':')
            return usage_error("option needs an argument", argv[optind - 1]);
        const OptionRow* row = nullptr;
        for (size_t i = 0; i < OPTION_COUNT; ++i) {
            const OptionRow& r = OPTION_ROWS[i];
            if ((r.short_name != 0 && c == r.short_name) || c == 0x100 + static_cast<int>(i))
                row = &r;
        }
        if (row == nullptr)
            return usage_error("unknown option", nullptr);
        if (const int rc = take(*row, optarg, o); rc != GATE_RUN)
            return rc;
    }
    // GNU getopt_long moves operands behind the options, so DEVICE may stand before them; exactly
    // one word must remain.
    if (argc - optind != 1)
        return usage_error(argc - optind == 0 ? "DEVICE missing" : "one DEVICE only", nullptr);
    const std::string_view device = argv[optind];
    // A name of up to nine digits is taken as a port number, not as a file; anything else is kept
    // as a path.
    if (all_digits(device)) {
        if (serPortPath(text_to_int32(device), o->device) != 0)
            return usage_error("DEVICE is not a serial port number", argv[optind]);
    } else if (device.empty() || !copy_if_fits(o->device, device)) {
        return usage_error("DEVICE path empty or too long", argv[optind]);
    }
    return GATE_RUN;
}

// Returns 1 with `rq` filled, 0 when more bytes are needed, and -1 when the bytes cannot be a
// request. The caller advances by `consumed`, so several requests may sit in one buffer.
int gate_parseClient(int framing, const uint8_t* buf, int len, bool quiet, GateRequest* rq) {
    if (framing == GATE_CLIENT_TCP) {
        if (len < 6)
            return 0;
        const unsigned length = get16(buf + 4);
        // The length field counts the unit byte plus the PDU, hence 2 as the minimum and one above
        // GATE_PDU_MAX as the maximum. Testing it before the body arrives refuses a bad header at
        // once instead of waiting for bytes that may never come.
        if (get16(buf + 2) != 0 || length < 2 || length > GATE_PDU_MAX + 1)
            return -1;
        if (len < 6 + static_cast<int>(length))
            return 0;
        rq->tid = static_cast<uint16_t>(get16(buf));
        rq->unit = buf[6];
        rq->pdu_len = static_cast<int>(length) - 1;
        std::memcpy(rq->pdu, buf + 7, static_cast<size_t>(rq->pdu_len));
        // Six header bytes precede what the length field counts: a length of 6 gives a 5-byte PDU
        // and 12 bytes consumed.
        rq->consumed = 6 + static_cast<int>(length);
        return 1;
    }
    const int avail = len < GATE_RTU_MAX ? len : GATE_RTU_MAX;
    int n = mod_rtuFrameLength(MOD_RTU_REQUEST, buf, avail);
    // The length cannot be told from the frame's content, so only a pause marks its end. Until
    // then the answer is "wait", unless more bytes have come than a frame can hold.
    if (n == MOD_RX_UNTIL_SILENCE) {
        if (!quiet)
            return len > GATE_RTU_MAX ? -1 : 0;
        n = 0;
        // Takes the shortest prefix whose CRC fits; bytes behind it stay in the buffer for the
        // next call.
        for (int k = 4; k <= avail && n == 0; ++k)
            n = crc_good(buf, k) ? k : 0;
        if (n == 0)
            return -1;
    }
    // No length can be told yet. Once a full frame's worth of bytes is there, waiting longer
    // cannot help.
    if (n == 0)
        return len >= GATE_RTU_MAX ? -1 : 0;
    if (n > GATE_RTU_MAX || n < 4)
        return -1;
    if (len < n)
        return 0;
    if (!crc_good(buf, n))
        return -1;
    // RTU frames carry no transaction id; 0 gives the field a defined value.
    rq->tid = 0;
    rq->unit = buf[0];
    rq->pdu_len = n - 3;
    std::memcpy(rq->pdu, buf + 1, static_cast<size_t>(rq->pdu_len));
    rq->consumed = n;
    return 1;
}

// The CRC is computed afresh, so requests from both client framings leave in the same form. `out`
// needs pdu_len + 3 bytes.
int gate_lineFrame(const GateRequest* rq, uint8_t* out) {
    out[0] = rq->unit;
    std::memcpy(out + 1, rq->pdu, static_cast<size_t>(rq->pdu_len));
    return add_crc(out, 1 + rq->pdu_len);
}

// The transaction id and unit come from the request, the PDU from the caller, so unit answers and
// the gateway's exceptions share this path. A PDU length out of range returns 0 and writes
// nothing.
int gate_clientFrame(int framing, const GateRequest* rq, const uint8_t* pdu, int pdu_len,
                     uint8_t* out) {
    if (pdu_len < 1 || pdu_len > GATE_PDU_MAX)
        return 0;
    if (framing == GATE_CLIENT_RTU) {
        out[0] = rq->unit;
        std::memcpy(out + 1, pdu, static_cast<size_t>(pdu_len));
        return add_crc(out, 1 + pdu_len);
    }
    put16(out, rq->tid);
    put16(out + 2, 0);
    // The length field includes the unit byte: a 5-byte PDU gives 6 here and a frame of 12 bytes.
    put16(out + 4, static_cast<unsigned>(pdu_len + 1));
    out[6] = rq->unit;
    std::memcpy(out + 7, pdu, static_cast<size_t>(pdu_len));
    return 7 + pdu_len;
}

int gate_exceptionFrame(int framing, const GateRequest* rq, uint8_t code, uint8_t* out) {
    // An exception answers with the request's function code and its top bit set, then the code: a
    // refused 0x03 gives 0x83.
    const uint8_t pdu[2] = {static_cast<uint8_t>(rq->pdu[0] | 0x80), code};
    return gate_clientFrame(framing, rq, pdu, 2, out);
}

int gate_checkAnswer(const GateRequest* rq, const uint8_t* frame, int len) {
    // The CRC comes first so that the later verdicts speak of an intact frame, not of line noise.
    if (len > GATE_RTU_MAX || !crc_good(frame, len))
        return GATE_ANSWER_BAD_CRC;
    if (frame[0] != rq->unit)
        return GATE_ANSWER_BAD_UNIT;
    const uint8_t fcn = rq->pdu[0];
    // An exception frame is exactly unit, code, exception code and two CRC bytes, and has no echo
    // to compare.
    if (frame[1] == (fcn | 0x80))
        return len == 5 ? GATE_ANSWER_OK : GATE_ANSWER_BAD_ECHO;
    if (frame[1] != fcn)
        return GATE_ANSWER_BAD_FCN;
    return echo_fits(rq, frame + 1, len - 3) ? GATE_ANSWER_OK : GATE_ANSWER_BAD_ECHO;
}

// Tries each position as the frame's start, so noise before the answer is skipped. Returns 1 with
// the place found, -1 when the line is quiet and a candidate failed, and otherwise 0.
int gate_findAnswer(const GateRequest* rq, const uint8_t* buf, int len, bool quiet, int* start,
                    int* frame_len) {
    const uint8_t fcn = rq->pdu[0];
    bool failed = false; // a whole frame of the request's unit and code that did not pass
    for (int s = 0; s + 4 <= len; ++s) {
        if (buf[s] != rq->unit || (buf[s + 1] != fcn && buf[s + 1] != (fcn | 0x80)))
            continue;
        const int avail = len - s < GATE_RTU_MAX ? len - s : GATE_RTU_MAX;
        const int n = mod_rtuFrameLength(MOD_RTU_RESPONSE, buf + s, avail);
        if (n != MOD_RX_UNTIL_SILENCE) {
            // A length beyond the bytes at hand is not a failure: the frame may still be arriving,
            // or this start may be a chance match, so later starts are tried as well.
            if (n >= 4 && n <= avail) {
                if (gate_checkAnswer(rq, buf + s, n) == GATE_ANSWER_OK) {
                    *start = s;
                    *frame_len = n;
                    return 1;
                }
                failed = true;
            }
            continue;
        }
        if (!quiet)
            continue;
        // Set before the search: if no length passes below, the bytes count as a bad frame rather
        // than as no answer.
        failed = true;
        // Running CRC over the candidate: the first length whose last two bytes are its CRC.
        unsigned lo = 0xFF, hi = 0xFF;
        // After step k, lo and hi hold the CRC of the k + 1 bytes from `s`, and the next two bytes
        // are compared with it. One pass thus tests all lengths without starting the CRC again for
        // each.
        for (int k = 0; k + 2 < avail; ++k) {
            const unsigned i = (lo ^ buf[s + k]) & 0xFF;
            lo = hi ^ aucCRCHi[i];
            hi = aucCRCLo[i];
            // The bytes covered so far plus two for the CRC: k = 0 gives 3, too short for a frame,
            // so the first length tested is 4.
            const int n_here = k + 3;
            if (n_here >= 4 && buf[s + k + 1] == lo && buf[s + k + 2] == hi &&
                gate_checkAnswer(rq, buf + s, n_here) == GATE_ANSWER_OK) {
                *start = s;
                *frame_len = n_here;
                return 1;
            }
        }
    }
    // While bytes may still come, a failed candidate is not final, since the real answer can
    // follow it.
    return quiet && failed ? -1 : 0;
}

// Returns an exception code for the client or GATE_TO_LINE. Isolation is tested last because that
// test may use up the probe, which must not happen when the line is down.
int gate_route(GateUnit* u, uint8_t unit, bool line_up, int64_t now_ms, const GateOptions* o) {
    for (const RefusalRow& row : REFUSALS) {
        bool applies = false;
        switch (row.cause) {
        case Cause::unit_out_of_range:
            applies = unit >= FIRST_RESERVED_UNIT;
            break;
        case Cause::line_down:
            applies = !line_up;
            break;
        case Cause::unit_isolated:
            // Unit 0 is broadcast, which no unit answers, so isolation does not apply to it.
            applies = unit != 0 && still_isolated(u, now_ms, o);
            break;
        }
        if (applies)
            return row.code;
    }
    return GATE_TO_LINE;
}

// Records the outcome of a request that went to the line. Returns 1 only when this failure starts
// an isolation or renews it after a failed probe.
int gate_settle(GateUnit* u, bool answered, int64_t now_ms, time_t wall, const GateOptions* o) {
    const bool was_probe = u->probing != 0;
    u->probing = 0;
    // One answer is enough to end an isolation and restart the failure count.
    if (answered) {
        ++u->answers;
        u->last_answer = wall;
        u->fails_in_row = 0;
        u->isolated = 0;
        return 0;
    }
    ++u->fails_in_row;
    // With dead_after at 3, the first two failures return 0 and the third isolates. A failed probe
    // isolates again whatever the count, and restarts the wait. Late failures of an already
    // isolated unit that are not probes neither extend the wait nor count as a new isolation.
    if (o->dead_after == 0 || (!was_probe && u->fails_in_row < o->dead_after) ||
        (u->isolated && !was_probe))
        return 0;
    u->isolated = 1;
    u->isolated_ms = now_ms;
    ++u->isolations;
    return 1;
}

int gate_unitLine(int unit, const GateUnit* u, char* out, int size) {
    char when[32] = "never";
    // A last_answer of 0 means no answer yet and leaves "never" in place; other times are printed
    // in local time.
    if (u->last_answer != 0) {
        tm t{};
        localtime_r(&u->last_answer, &t);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    }
    const int n = std::snprintf(
        out, static_cast<size_t>(size),
        "unit %d: requests %u answers %u exceptions %u timeouts %u bad frames %u isolations %u "
        "last answer %s",
        unit, u->requests, u->answers, u->exceptions, u->timeouts, u->bad_frames, u->isolations,
        when);
    // snprintf returns the length the full text would have had; when it was cut, the characters
    // actually stored are size - 1. `size` must be at least 1.
    return n < size ? n : size - 1;
}

int64_t gate_charUs(int baud) {
    // A character is 11 bits on the line: start, 8 data, then parity and one stop bit or two stop
    // bits. At 9600 baud that is 1145 microseconds, rounded down.
    return baud > 0 ? 11'000'000 / baud : 0;
}

int64_t gate_silenceUs(int baud) {
    // 3.5 characters are computed as 7 halves to stay in integers: at 9600 baud 7 * 1145 / 2 =
    // 4007 microseconds. Above 19200 baud the silence is a fixed 1750.
    return baud > 19200 ? 1750 : 7 * gate_charUs(baud) / 2;
}

int64_t gate_gapUs(const GateOptions* o) {
    // GATE_GAP_RULE is the fallback of --gap and stands for "derive it from the speed"; a gap
    // given on the command line is used as it is, in microseconds.
    return o->gap_us == GATE_GAP_RULE ? gate_silenceUs(o->speed) : o->gap_us;
}
