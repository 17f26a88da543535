// Fuzzes the data-server client's handling of answers: the first byte picks an operation, the
// rest is what the "server" sends back, all of it at once, before the connection's end. The
// operation runs twice on one connection, so that the second takes what the first left. Checked
// against a plain reading of the protocol: an operation succeeds exactly when the next frame is
// the answer to its request (transaction identifier, protocol 0, unit 255, function code, one
// item, a read's string ending inside the frame), and what it returns comes from that string
// alone, never from the request's own bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "soapgate/data_client.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The reading of one answer frame at `at` of the bytes: its end, and for a valid answer of the
// expected function code and transaction, its string (reads).
struct Answer {
    bool valid = false;
    std::string text;
    size_t end = 0; // where the next frame begins; 0 when the frame is incomplete
};

Answer read_answer(const std::vector<uint8_t>& b, size_t at, uint16_t trans_id, uint8_t fcn) {
    Answer a;
    if (b.size() - at < 6)
        return a;
    const size_t len = 6 + (b[at + 4] << 8 | b[at + 5]);
    if (len > 512 || b.size() - at < len)
        return a; // a frame the client cannot hold, or cut short by the end of the connection
    a.end = at + len;
    const uint8_t* m = b.data() + at;
    if (len < 9 || (m[0] << 8 | m[1]) != trans_id || (m[2] << 8 | m[3]) != 0 || m[6] != 0xFF ||
        m[7] != fcn || m[8] != 1)
        return a;
    if (fcn == MOD_FCN_READ_PROPERTY) {
        const void* nul = std::memchr(m + 9, 0, len - 9);
        if (nul == nullptr)
            return a;
        a.text.assign(reinterpret_cast<const char*>(m + 9));
    }
    a.valid = true;
    return a;
}

enum class Op { read_text, read_float, read_int, write_text, bbmd };

struct Outcome {
    int rc;
    std::string text; // a read's text
    float value;
};

Outcome run(Op op, int turn) {
    Outcome o{-1, {}, 0};
    char out[64] = "untouched";
    switch (op) {
    case Op::read_text:
        o.rc = clientReadStr(0, 49 + turn, PROP_PRESENT_VALUE, out);
        o.text = out;
        break;
    case Op::read_float:
        o.rc = clientGetObjData(12345, &o.value);
        break;
    case Op::read_int:
        o.rc = clientGetObjIndex(7);
        break;
    case Op::write_text:
        o.rc = clientWriteStr(1, 3, PROP_PRESENT_VALUE, "75.500000");
        break;
    case Op::bbmd: {
        std::uint32_t addr = 0xAAAAAAAA;
        o.rc = clientGetBbmdIpAddress(&addr);
        if (o.rc != 0)
            check(addr == 0xAAAAAAAA);
        break;
    }
    }
    if (op == Op::read_text && o.rc != 0)
        check(o.text == "untouched");
    return o;
}

// Checks an operation's outcome against the answer it was given. An integer read reports its
// failure as -1, which a valid answer "-1" gives as well.
void check_outcome(Op op, const Outcome& o, const Answer& a) {
    if (!a.valid) {
        check(op == Op::read_int ? o.rc == -1 : o.rc != 0);
        return;
    }
    switch (op) {
    case Op::read_text:
        check(o.rc == 0 && o.text == a.text.substr(0, 63));
        break;
    case Op::read_float: {
        const float want = static_cast<float>(std::strtod(a.text.c_str(), nullptr));
        check(o.rc == 0 && (o.value == want || (std::isnan(o.value) && std::isnan(want))));
        break;
    }
    case Op::read_int:
        check(o.rc == static_cast<int>(std::strtol(a.text.c_str(), nullptr, 10)));
        break;
    case Op::write_text:
        check(o.rc == 0);
        break;
    case Op::bbmd: {
        in_addr addr{};
        const bool address =
            a.text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, a.text.c_str(), &addr) == 1;
        check((o.rc == 0) == address);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    constexpr Op ops[] = {Op::read_text, Op::read_float, Op::read_int, Op::write_text, Op::bbmd};
    const Op op = ops[data[0] % (sizeof ops / sizeof ops[0])];
    const std::vector<uint8_t> answer(data + 1, data + size);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    if (!answer.empty() &&
        write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR); // the answer is all the client will get
    clientAttach(sktNew_PSEUDO(fds[0]));

    const uint8_t fcn = op == Op::write_text ? MOD_FCN_WRITE_PROPERTY : MOD_FCN_READ_PROPERTY;
    size_t at = 0;
    for (int turn = 0; turn < 2 && client_skt != nullptr; ++turn) {
        const Answer a = read_answer(answer, at, static_cast<uint16_t>(turn), fcn);
        const Outcome o = run(op, turn);
        check_outcome(op, o, a);
        if (a.end == 0)
            break;
        at = a.end;
    }
    clientClose();
    close(fds[1]);
    return 0;
}
