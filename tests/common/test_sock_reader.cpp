// The buffered reader under the Modbus layer's receive steps, over a connected pair of local
// stream sockets: answers split across many arrivals, several answers in one arrival (for each
// framing), the bytes of a closed peer, and a peer that trickles bytes still bounded by the
// deadline.
#include "common/sock_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/mod_rxtx.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SocketCloser {
    void operator()(Socket* s) const { sktClose(s); }
};
using SocketPtr = std::unique_ptr<Socket, SocketCloser>;

// Our end of a connected stream pair (a Socket) and the peer's plain descriptor.
struct Pair {
    SocketPtr ours;
    int peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(sktNew_PSEUDO(fds[0]));
        peer = fds[1];
    }
    ~Pair() { close_peer(); }
    void send(const Bytes& b) const {
        ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void close_peer() {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }
};

// A response of `count` holding registers (value 100 + i), framed for the protocol, with the
// MBAP transaction identifier `trans_id` under the TCP framing.
Bytes registers_answer(int protocol, int count, uint16_t trans_id = 0) {
    mex ex{};
    ex.trans_id = trans_id;
    ex.node = 1;
    ex.fcn = MOD_FCN_READ_HOLDING;
    ex.qty = static_cast<uint16_t>(count);
    for (int i = 0; i < count; ++i) {
        const auto v = static_cast<uint16_t>(100 + i);
        std::memcpy(ex.data + 2 * i, &v, 2);
    }
    uint8_t msg[MOD_MSG_SIZE];
    uint8_t tx[MOD_TX_SIZE];
    const int len = mod_slaveMexToBin(protocol, &ex, msg);
    const int n = mod_binToTx(protocol, len, msg, tx);
    EXPECT_GT(n, 0);
    return Bytes(tx, tx + n);
}

// Our master over the reader.
struct Master {
    SktReader reader{};
    mxt xt{};
    mex ex{};
    Master(Socket* s, int protocol) {
        sktReaderInit(&reader, s);
        mod_init(&xt, protocol, &reader, sktReaderRx, sktReaderTx);
    }
    // Receives one answer within ms; 0 or the failure code.
    int receive(int ms) {
        sktReaderSetDeadline(&reader, sktReaderNow() + ms);
        ex = mex{};
        return mod_masterRx(&xt, &ex, 0) == 0 ? 0 : ex.data[0];
    }
    uint16_t reg(int i) const {
        uint16_t v;
        std::memcpy(&v, ex.data + 2 * i, 2);
        return v;
    }
};

TEST(SockReader, OneReceiveTakesAWholeArrival) {
    Pair p;
    SktReader r{};
    sktReaderInit(&r, p.ours.get());
    p.send(Bytes(300, 0x5A));
    EXPECT_EQ(sktReaderFill(&r, 1000), 300);
    EXPECT_EQ(sktReaderBuffered(&r), 300);
    EXPECT_EQ(sktReaderFill(&r, 0), 0); // nothing more has arrived
    uint8_t out[512];
    EXPECT_EQ(sktReaderTake(&r, out, 200), 200);
    EXPECT_EQ(sktReaderBuffered(&r), 100);
    p.close_peer();
    EXPECT_EQ(sktReaderFill(&r, 1000), -1); // the end of the stream
    EXPECT_EQ(sktReaderBuffered(&r), 100);  // what arrived before stays
    sktReaderDrop(&r);
    EXPECT_EQ(sktReaderBuffered(&r), 0);
}

TEST(SockReader, AnswerSplitAcrossManyArrivals) {
    Pair p;
    Master m(p.ours.get(), MOD_PROTO_TCP);
    const Bytes answer = registers_answer(MOD_PROTO_TCP, 32);
    std::thread peer([&] {
        for (uint8_t b : answer) {
            p.send({b});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(m.receive(5000), 0);
    peer.join();
    EXPECT_EQ(m.ex.qty, 32);
    EXPECT_EQ(m.reg(0), 100);
    EXPECT_EQ(m.reg(31), 131);
    EXPECT_EQ(sktReaderBuffered(&m.reader), 0);
}

TEST(SockReader, TwoAnswersInOneArrivalAreReceivedInTurn) {
    for (int protocol : {MOD_PROTO_ASCII, MOD_PROTO_RTU, MOD_PROTO_DF1, MOD_PROTO_TCP}) {
        SCOPED_TRACE(protocol);
        Pair p;
        Master m(p.ours.get(), protocol);
        Bytes both = registers_answer(protocol, 10, 1);
        const Bytes second = registers_answer(protocol, 3, 2);
        both.insert(both.end(), second.begin(), second.end());
        p.send(both);
        p.close_peer(); // nothing arrives after the one arrival

        ASSERT_EQ(m.receive(1000), 0);
        EXPECT_EQ(m.ex.qty, 10);
        EXPECT_EQ(m.reg(9), 109);
        // The second answer was received with the first and waits in the buffer.
        EXPECT_EQ(sktReaderBuffered(&m.reader), static_cast<int>(second.size()));
        ASSERT_EQ(m.receive(1000), 0);
        EXPECT_EQ(m.ex.qty, 3);
        EXPECT_EQ(m.reg(2), 102);
        if (protocol == MOD_PROTO_TCP) {
            EXPECT_EQ(m.ex.trans_id, 2);
        }
        EXPECT_EQ(m.receive(1000), MOD_ERR_MASTER_NO_REPLY); // the peer has closed
    }
}

TEST(SockReader, TricklingPeerIsBoundedByTheDeadline) {
    Pair p;
    Master m(p.ours.get(), MOD_PROTO_TCP);
    // An MBAP header announcing 200 bytes, then a byte every 20 ms: never complete in time.
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        p.send({0, 0, 0, 0, 0, 200});
        while (!stop) {
            p.send({0x11});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.receive(300), MOD_ERR_MASTER_NO_REPLY);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    peer.join();
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// A wait is one blocking recv under a receive time-out the reader fits to the deadline: it must
// end at the deadline whatever time-out the socket had (none, a longer one) and on a
// non-blocking descriptor, and an answer that comes later than a first silence is still taken.
TEST(SockReader, SilentPeerIsBoundedByTheDeadlineOnEveryKindOfSocket) {
    struct Case {
        const char* name;
        int own_timeout_ms; // the socket's own receive time-out; 0: none
        bool nonblocking;
    };
    constexpr Case cases[] = {
        {"blocking, no time-out", 0, false},
        {"blocking, longer time-out", 5000, false},
        {"blocking, shorter time-out", 50, false},
        {"non-blocking", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        sktSetTimeouts(p.ours.get(), c.own_timeout_ms, 0);
        if (c.nonblocking)
            fcntl(p.ours->m_fd, F_SETFL, fcntl(p.ours->m_fd, F_GETFL) | O_NONBLOCK);
        Master m(p.ours.get(), MOD_PROTO_TCP);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.receive(300), MOD_ERR_MASTER_NO_REPLY);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(290));
        EXPECT_LT(took, std::chrono::milliseconds(2000));

        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            p.send(registers_answer(MOD_PROTO_TCP, 4));
        });
        EXPECT_EQ(m.receive(3000), 0);
        peer.join();
        EXPECT_EQ(m.reg(3), 103);
    }
}

// The time-out the reader sets for a deadline is its own business: a wait without a deadline
// lasts as long as the socket's own receive time-out again.
TEST(SockReader, WaitWithoutDeadlineKeepsTheSocketsOwnTimeout) {
    Pair p;
    sktSetTimeouts(p.ours.get(), 200, 0);
    Master m(p.ours.get(), MOD_PROTO_TCP);
    p.send(registers_answer(MOD_PROTO_TCP, 2));
    ASSERT_EQ(m.receive(10000), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sktReaderFill(&m.reader, -1), 0); // the socket's time-out, nothing came
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// A signal (the FastCGI responder's request timer is SIGALRM) ends the recv early. With a
// deadline the wait goes on to the deadline; without one it goes on as the socket's own
// time-out says (here none). Either way the answer that comes after the signals is received.
TEST(SockReader, SignalDuringTheWaitNeitherFailsNorExtendsIt) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0); // no SA_RESTART: recv returns EINTR
    Pair p;
    Master m(p.ours.get(), MOD_PROTO_TCP);
    // Each peer thread starts with SIGALRM blocked, so the signal interrupts this thread's wait.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    const auto answer_later = [&] {
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(180));
            p.send(registers_answer(MOD_PROTO_TCP, 4));
        });
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        return peer;
    };
    const itimerval every_50ms{{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every_50ms, nullptr);

    std::thread peer = answer_later();
    EXPECT_EQ(m.receive(3000), 0);
    peer.join();

    peer = answer_later();
    sktReaderSetDeadline(&m.reader, 0);
    m.ex = mex{};
    EXPECT_EQ(mod_masterRx(&m.xt, &m.ex, 0), 0);
    peer.join();
    EXPECT_EQ(m.reg(3), 103);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.receive(300), MOD_ERR_MASTER_NO_REPLY);
    const auto took = std::chrono::steady_clock::now() - start;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(SockReader, TransmitSendsTheWholeFrame) {
    Pair p;
    SktReader r{};
    sktReaderInit(&r, p.ours.get());
    const Bytes frame = registers_answer(MOD_PROTO_TCP, 32);
    EXPECT_EQ(sktReaderTx(&r, frame.data(), static_cast<int>(frame.size())),
              static_cast<int>(frame.size()));
    Bytes got(frame.size());
    EXPECT_EQ(read(p.peer, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, frame);
    std::signal(SIGPIPE, SIG_IGN); // a send to a closed peer is a failure, not an end
    p.close_peer();
    EXPECT_EQ(sktReaderTx(&r, frame.data(), static_cast<int>(frame.size())), -1);
}

} // namespace
