// Socket layer on loopback TCP/UDP, abstract local sockets, pipes and (as root) packet sockets.
#include "common/sock_cstyle.h"

#include "tests/common/stderr_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Makes unique_ptr end a Socket with sktClose instead of delete. The closer runs at reset() as
// well as at scope exit, so the tests below hang up one end of a connection simply by resetting
// its pointer.
struct SocketCloser {
    void operator()(Socket* s) const { sktClose(s); }
};
using SocketPtr = std::unique_ptr<Socket, SocketCloser>;

// Local names are machine-wide (abstract namespace): make them ours with the process id.
std::string local_name(const std::string& what) {
    // For process 1234, "busy" becomes "/tmp/h_sys_test_1234_busy". It only looks like a path: the
    // name lives in the abstract namespace and no file appears.
    return "/tmp/h_sys_test_" + std::to_string(getpid()) + "_" + what;
}

// Servers in these tests are opened on port 0, which lets the kernel pick a free port. This asks
// which one it was and returns it in host byte order, as sktConnectHost and sktSetDest expect it.
// Only meaningful for AF_INET sockets.
int bound_port(const Socket* s) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    getsockname(s->m_fd, reinterpret_cast<sockaddr*>(&in), &len);
    return ntohs(in.sin_port);
}

// The abstract name a local socket is bound to (path bytes after the leading zero).
std::string abstract_name_of(const Socket* s, socklen_t* len_out = nullptr) {
    // Zeroed first, so that path bytes the kernel does not fill in read as zeros.
    sockaddr_un un{};
    socklen_t len = sizeof un;
    getsockname(s->m_fd, reinterpret_cast<sockaddr*>(&un), &len);
    if (len_out)
        *len_out = len;
    EXPECT_EQ(un.sun_path[0], '\0');
    // An abstract name may fill the path area with no closing zero, so the length is bounded: 108
    // bytes less the leading zero leaves at most 107 characters.
    return std::string(un.sun_path + 1, strnlen(un.sun_path + 1, sizeof un.sun_path - 1));
}

bool file_exists(const char* path) {
    return access(path, F_OK) == 0;
}

// A connected pair over an abstract local stream: {server side, client side}.
struct LocalPair {
    // Members are destroyed in reverse order: the accepted side first, then the client, then the
    // listener.
    SocketPtr listener, client, server;
};

// Runs both ends in one thread. This works because the kernel completes a connect as soon as the
// listener has queued it, before anyone accepts. The pair comes back incomplete when a step fails,
// so callers check p.server before using it.
LocalPair connect_local_pair(const std::string& name) {
    LocalPair p;
    p.listener.reset(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_SERVER, name.c_str()));
    // EXPECT and not ASSERT: the fatal macros return without a value and cannot be used in a
    // function that returns one. The explicit test below does the early return.
    EXPECT_NE(p.listener, nullptr);
    p.client.reset(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_CLIENT, "h_sys_client"));
    EXPECT_NE(p.client, nullptr);
    if (!p.listener || !p.client)
        return p;
    EXPECT_EQ(sktConnectHost(p.client.get(), name.c_str(), 0, 3), 0);
    p.server.reset(sktAcceptTimeout(p.listener.get(), 3));
    EXPECT_NE(p.server, nullptr);
    return p;
}

// ---- Creation ----------------------------------------------------------------------------

TEST(SockInit, AddressBuffersFollowTheFamily) {
    // The lengths are those of the whole address structures: 16 bytes for sockaddr_in, and 110 for
    // sockaddr_un, which is 2 bytes of family plus 108 of path.
    struct Case {
        int family, type;
        socklen_t addrlen;
        bool all_four;
    };
    const Case cases[] = {
        {AF_INET, SOCK_STREAM, 16, true},
        {AF_INET, SOCK_DGRAM, 16, true},
        {AF_LOCAL, SOCK_STREAM, 110, true},
        {AF_LOCAL, SOCK_DGRAM, 110, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family * 10 + c.type);
        SocketPtr s(sktNew(c.family, c.type));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->m_created, 1);
        EXPECT_EQ(s->m_connected, 0);
        // A new socket counts as a client until something makes it a server.
        EXPECT_EQ(s->m_mode, SKT_MODE_CLIENT);
        EXPECT_EQ(s->m_addrlen, c.addrlen);
        for (sockaddr* a : {s->m_sockaddr, s->m_peeraddr, s->m_fromaddr, s->m_destaddr}) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->sa_family, c.family);
        }
    }
}

TEST(SockInit, RefusedFamiliesAndTypes) {
    struct Case {
        int family, type;
        const char* message;
    };
    // AF_INET6 is 10 on Linux, hence the number in the text. It draws two lines, the unknown
    // family and then the missing address buffer, while AF_PACKET draws only the second.
    const Case cases[] = {
        {AF_INET6, SOCK_STREAM,
         "Socket::Init():Illegal family: 10\nSocket::Init():Error:'m_sockaddr == 0'\n"},
        {AF_PACKET, SOCK_DGRAM, "Socket::Init():Error:'m_sockaddr == 0'\n"},
    };
    for (const Case& c : cases) {
        // A non-null start value proves that the null checked below came from the call. It must
        // stay a raw pointer: a SocketPtr would hand the invented address to sktClose.
        Socket* s = reinterpret_cast<Socket*>(1);
        std::string err = stderr_of([&] { s = sktInit(c.family, c.type, 0); });
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, c.message);
    }
}

TEST(SockInit, CloseOfNullDoesNothing) {
    // There is nothing to compare; the test passes when the call returns.
    sktClose(nullptr);
}

// ---- Local names -------------------------------------------------------------------------

TEST(SockLocal, NullOrEmptyNameGivesNullSilently) {
    // The cast gives both list elements the type const char*; a bare nullptr next to "" would
    // leave the list without a common type.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        for (int mode : {SKT_MODE_CLIENT, SKT_MODE_SERVER}) {
            Socket* s = reinterpret_cast<Socket*>(1);
            std::string err = stderr_of([&] { s = sktNew_LOCAL(SOCK_STREAM, mode, name); });
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(err, "");
        }
    }
}

TEST(SockLocal, ClientNamesAreUniqueAndLeaveNoFile) {
    SocketPtr a(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_CLIENT, "h_sys_client"));
    SocketPtr b(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_CLIENT, "h_sys_client"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string prefix = "/tmp/h_sys_client_";
    for (const Socket* s : {a.get(), b.get()}) {
        std::string name = s->m_localname;
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        // The six extra characters are the part that makes the name unique: 18 characters of
        // prefix plus 6 give 24.
        EXPECT_EQ(name.size(), prefix.size() + 6) << name;
        EXPECT_FALSE(file_exists(s->m_localname)) << name;
        // Bound with the whole 108-byte path area: the name is the path text.
        socklen_t len = 0;
        EXPECT_EQ(abstract_name_of(s, &len), name);
        // 2 bytes of family plus the 108-byte path area. For an abstract address the kernel
        // compares the full given length, trailing zeros included, so a peer has to use the same
        // length and padding to reach the name.
        EXPECT_EQ(len, 110u);
    }
    EXPECT_STRNE(a->m_localname, b->m_localname);
}

TEST(SockLocal, NameLengthLimits) {
    // Abstract names are machine-wide: the process id keeps parallel runs apart.
    std::string n107 = local_name("long");
    // Pads behind the process id, so the name stays unique and is exactly 107 characters long: the
    // 108-byte path area less the leading zero.
    n107.resize(107, 'a');
    const std::string n108(108, 'b');
    const std::string n200(200, 'c');

    // 107 characters: used whole, and a client reaches the server by that name.
    SocketPtr server(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_SERVER, n107.c_str()));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(abstract_name_of(server.get()), n107);
    // Made with sktNew and left without a name of its own; a stream client needs none to connect.
    SocketPtr client(sktNew(AF_LOCAL, SOCK_STREAM));
    ASSERT_EQ(sktConnectHost(client.get(), n107.c_str(), 0, 3), 0);
    SocketPtr accepted(sktAcceptTimeout(server.get(), 3));
    EXPECT_NE(accepted, nullptr);

    // Longer names are refused, never cut to a name that may belong to someone else.
    for (const std::string* name : {&n108, &n200}) {
        Socket* s = reinterpret_cast<Socket*>(1);
        std::string err =
            stderr_of([&] { s = sktNew_LOCAL(SOCK_STREAM, SKT_MODE_SERVER, name->c_str()); });
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, "sktBind_LOCAL():Name too long\n");

        // The same limit holds on the two paths that name a peer, connecting and setting a
        // destination. Each reports under its own prefix, so the texts are checked separately.
        SocketPtr other(sktNew(AF_LOCAL, SOCK_STREAM));
        int r = 0;
        err = stderr_of([&] { r = sktConnectHost(other.get(), name->c_str(), 0, 1); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, "sktConnectHost():Name too long\n");
        err = stderr_of([&] { r = sktSetDest(other.get(), name->c_str(), 0); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, "SetDestAddr:Name too long\n");
    }

    // Client names: "/tmp/" + name + "_XXXXXX" must be a whole abstract name.
    const std::string c95(95, 'd');
    const std::string c96(96, 'e');
    // 5 characters of "/tmp/", 95 of name and 7 of "_XXXXXX" make 107, the longest name that fits.
    // With 96 the total is 108 and the call further down is refused.
    SocketPtr ok(sktNew_LOCAL(SOCK_DGRAM, SKT_MODE_CLIENT, c95.c_str()));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(strlen(ok->m_localname), 107u);
    Socket* s = reinterpret_cast<Socket*>(1);
    std::string err =
        stderr_of([&] { s = sktNew_LOCAL(SOCK_DGRAM, SKT_MODE_CLIENT, c96.c_str()); });
    EXPECT_EQ(s, nullptr);
    // The report shows the template with its six X still in place, not a finished name.
    EXPECT_EQ(err, "Socket::Socket():Bad client name: /tmp/" + c96 + "_XXXXXX\n");
}

TEST(SockLocal, ServerNameInUseIsRefused) {
    const std::string name = local_name("busy");
    // Has to stay open during the second attempt: an abstract name is free again as soon as its
    // socket closes, with no file left to remove.
    SocketPtr first(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_SERVER, name.c_str()));
    ASSERT_NE(first, nullptr);
    Socket* second = reinterpret_cast<Socket*>(1);
    std::string err =
        stderr_of([&] { second = sktNew_LOCAL(SOCK_STREAM, SKT_MODE_SERVER, name.c_str()); });
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err, "bind(): Address already in use\n");
}

TEST(SockLocal, StreamRoundTripAndPeerClose) {
    LocalPair p = connect_local_pair(local_name("stream"));
    ASSERT_NE(p.server, nullptr);
    EXPECT_EQ(p.client->m_connected, 1);
    EXPECT_EQ(p.server->m_connected, 1);
    // The accepted end is in client mode although it sits on the server's side; only the listener
    // is a server.
    EXPECT_EQ(p.server->m_mode, SKT_MODE_CLIENT);
    // A successful connect leaves the descriptor blocking, as it was.
    EXPECT_EQ(fcntl(p.client->m_fd, F_GETFL) & O_NONBLOCK, 0);

    // sktSendS sends the 7 characters without the closing zero. The comparison as a string below
    // works because buf starts out zeroed.
    EXPECT_EQ(sktSendS(p.client.get(), "request"), 7);
    char buf[32] = {};
    EXPECT_EQ(sktRecv(p.server.get(), buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "request");
    // The leading zero byte shows that sktSendN goes by the given count, where a string send would
    // stop at once.
    const unsigned char bin[] = {0x00, 0xFF, 0x10};
    EXPECT_EQ(sktSendN(p.server.get(), bin, 3), 3);
    unsigned char got[8] = {};
    EXPECT_EQ(sktRecv(p.client.get(), got, sizeof got), 3);
    EXPECT_EQ(memcmp(got, bin, 3), 0);

    // Hanging up the server side makes the client's next receive return -1 with nothing on stderr.
    // Callers thus see an orderly close as -1, unlike on a pseudo socket, where the end of the
    // data gives 0.
    p.server.reset();
    int r = 0;
    std::string err = stderr_of([&] { r = sktRecv(p.client.get(), buf, sizeof buf); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "");
}

TEST(SockLocal, RefusedConnectReturnsAtOnceWithFlagsUnchanged) {
    SocketPtr s(sktNew_LOCAL(SOCK_STREAM, SKT_MODE_CLIENT, "h_sys_client"));
    ASSERT_NE(s, nullptr);
    const int before = fcntl(s->m_fd, F_GETFL);
    int r = 0;
    int cause = 0;
    std::string err = stderr_of([&] {
        r = sktConnectHost(s.get(), local_name("nobody").c_str(), 0, 30);
        // Copied inside the lambda, directly after the call, because the end of the stderr capture
        // may itself change errno.
        cause = errno;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cause, ECONNREFUSED); // kept for the caller although the report may change errno
    EXPECT_EQ(err, "fcntl( F_SETFL , O_NONBLOCK ): Connection refused\n");
    // The whole flag word is compared, so a connect that fails must put back exactly what it
    // found, not merely clear O_NONBLOCK.
    EXPECT_EQ(fcntl(s->m_fd, F_GETFL), before);
    EXPECT_EQ(before & O_NONBLOCK, 0);
    EXPECT_EQ(s->m_connected, 0);
}

// One unconnected server serves two clients. Each receive makes the sender the target of the
// server's next send, and the second round proves it: "pong" must now reach c2, no longer c1. The
// clients are bound to names because a local datagram from an unnamed socket carries no address to
// answer to.
TEST(SockLocal, DatagramServerAnswersLastSender) {
    const std::string name = local_name("dgram");
    SocketPtr server(sktNew_LOCAL(SOCK_DGRAM, SKT_MODE_SERVER, name.c_str()));
    SocketPtr c1(sktNew_LOCAL(SOCK_DGRAM, SKT_MODE_CLIENT, "h_sys_c1"));
    SocketPtr c2(sktNew_LOCAL(SOCK_DGRAM, SKT_MODE_CLIENT, "h_sys_c2"));
    ASSERT_TRUE(server && c1 && c2);
    for (Socket* c : {c1.get(), c2.get()})
        ASSERT_EQ(sktSetDest(c, name.c_str(), 0), 0);
    char buf[32] = {};
    for (Socket* c : {c1.get(), c2.get()}) {
        ASSERT_EQ(sktSendS(c, "ping"), 4);
        ASSERT_EQ(sktRecv(server.get(), buf, sizeof buf), 4);
        ASSERT_EQ(sktSendS(server.get(), "pong"), 4);
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(sktRecv(c, buf, sizeof buf), 4);
        EXPECT_STREQ(buf, "pong");
        // A client learns who sent it the datagram.
        auto* from = reinterpret_cast<sockaddr_un*>(c->m_fromaddr);
        // The leading zero that marks an abstract name is skipped; the rest is the server's name
        // as text.
        EXPECT_STREQ(from->sun_path + 1, name.c_str());
    }
}

// ---- IPv4 --------------------------------------------------------------------------------

TEST(SockInet, TcpServerClientPeerAddressAndPeerClose) {
    SocketPtr server(CreateAfInetServer(SOCK_STREAM, 0));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->m_mode, SKT_MODE_SERVER);
    const int port = bound_port(server.get());
    SocketPtr client(sktNew(AF_INET, SOCK_STREAM));
    ASSERT_EQ(sktConnectHost(client.get(), "127.0.0.1", port, 3), 0);
    EXPECT_EQ(fcntl(client->m_fd, F_GETFL) & O_NONBLOCK, 0);
    // No time-out is needed here: the connect above has succeeded, so a finished connection
    // already waits in the listener's queue.
    SocketPtr conn(sktAccept(server.get()));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->m_connected, 1);
    EXPECT_EQ(sktSetTcpNodelay(conn.get(), 1), 0);

    // Addresses are returned in network byte order, hence htonl on the expected side. Both ends
    // see the loopback address as their peer.
    EXPECT_EQ(sktGetPeerAddr(conn.get()), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sktGetPeerAddr(client.get()), htonl(INADDR_LOOPBACK));
    // The accepted socket holds the peer's address.
    auto* peer = reinterpret_cast<sockaddr_in*>(conn->m_sockaddr);
    EXPECT_EQ(peer->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    char buf[8] = {};
    ASSERT_EQ(sktSendN(conn.get(), "x", 1), 1);
    ASSERT_EQ(sktRecv(client.get(), buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'x');

    conn.reset();
    int r = 0;
    std::string err = stderr_of([&] { r = sktRecv(client.get(), buf, sizeof buf); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "");
}

TEST(SockInet, SecondServerOnTheSamePortFails) {
    SocketPtr first(CreateAfInetServer(SOCK_STREAM, 0));
    ASSERT_NE(first, nullptr);
    Socket* second = reinterpret_cast<Socket*>(1);
    // The port is read back from the first server while that one is still listening, so the clash
    // is certain on any machine.
    std::string err =
        stderr_of([&] { second = CreateAfInetServer(SOCK_STREAM, bound_port(first.get())); });
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err, "bind(): Address already in use\n");
}

TEST(SockInet, AcceptWithoutClient) {
    SocketPtr server(CreateAfInetServer(SOCK_STREAM, 0));
    ASSERT_NE(server, nullptr);
    // Time-out 0 polls.
    Socket* got = reinterpret_cast<Socket*>(1);
    std::string err = stderr_of([&] { got = sktAcceptTimeout(server.get(), 0); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(err, "");
    // A non-blocking listener: accept fails with EAGAIN, which is not reported.
    ASSERT_EQ(sktSetNonblocking(server.get(), 1), 0);
    err = stderr_of([&] { got = sktAccept(server.get()); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(err, "");
}

// Programs started at boot run with standard input closed; connections then still work.
TEST(SockInet, AcceptWithStandardInputClosed) {
    // The lowest free descriptor is handed out first, so with 0 closed the next one opened gets
    // number 0. Code that took 0 for "no descriptor" would fail from here on. The copy allows
    // standard input to be put back at the end.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    SocketPtr server(CreateAfInetServer(SOCK_STREAM, 0));
    SocketPtr client(sktNew(AF_INET, SOCK_STREAM));
    ASSERT_TRUE(server && client);
    ASSERT_EQ(sktConnectHost(client.get(), "127.0.0.1", bound_port(server.get()), 3), 0);
    SocketPtr a(sktAcceptTimeout(server.get(), 3));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(sktSendS(client.get(), "hi"), 2);
    char buf[4] = {};
    EXPECT_EQ(sktRecv(a.get(), buf, sizeof buf), 2);
    // All sockets go before standard input comes back. Otherwise dup2 would close the socket that
    // holds descriptor 0, and that socket's later sktClose would close the restored input.
    server.reset();
    client.reset();
    a.reset();
    dup2(saved, 0);
    close(saved);
}

TEST(SockInet, ConnectTimesOutOnAnUnansweredAddress) {
    // A listener whose queue is full drops further connection requests: the connect stays
    // pending until its time-out, as with an address that never answers.
    SocketPtr server(sktNew(AF_INET, SOCK_STREAM));
    ASSERT_EQ(sktBind_IFE_PORT(server.get(), "127.0.0.1", 0), 0);
    // Bound and set listening in separate steps so that the test can choose the backlog itself:
    // with 0, Linux still queues one connection.
    ASSERT_EQ(listen(server->m_fd, 0), 0);
    const int port = bound_port(server.get());
    std::vector<SocketPtr> fillers;
    // The first filler takes the single place in the queue and the second finds it full. The
    // vector keeps both open until the test ends, so the place is not given up meanwhile.
    for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(sktNew(AF_INET, SOCK_STREAM));
        // Non-blocking, so that the plain connect below returns at once even when its request gets
        // no answer. Its result is ignored on purpose; a pending connect reports an error here.
        sktSetNonblocking(fillers.back().get(), 1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fillers.back()->m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    SocketPtr s(sktNew(AF_INET, SOCK_STREAM));
    const int before = fcntl(s->m_fd, F_GETFL);
    int r = 0;
    std::string err = stderr_of([&] { r = sktConnectHost(s.get(), "127.0.0.1", port, 1); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "sktConnectAddr(): select : Nothing ready within timeout period\r\n");
    // The time-out path restores the descriptor flags too, as the refused connect does for local
    // sockets.
    EXPECT_EQ(fcntl(s->m_fd, F_GETFL), before);
    EXPECT_EQ(s->m_connected, 0);
}

TEST(SockInet, UdpServerAnswersTheLastSender) {
    SocketPtr server(CreateAfInetServer(SOCK_DGRAM, 0));
    ASSERT_NE(server, nullptr);
    const int port = bound_port(server.get());
    // Neither client is bound. The kernel gives each a port at its first send, and that is the
    // address the server answers to.
    SocketPtr a(sktNew(AF_INET, SOCK_DGRAM));
    SocketPtr b(sktNew(AF_INET, SOCK_DGRAM));
    for (Socket* c : {a.get(), b.get()}) {
        ASSERT_EQ(sktSetDest(c, "127.0.0.1", port), 0);
        ASSERT_EQ(sktSendS(c, "q"), 1);
        char buf[8] = {};
        ASSERT_EQ(sktRecv(server.get(), buf, sizeof buf), 1);
        ASSERT_EQ(sktSendS(server.get(), "answer"), 6);
        ASSERT_EQ(sktRecv(c, buf, sizeof buf), 6);
        // The text is built from the 6 received bytes, as no closing zero is sent.
        EXPECT_EQ(std::string(buf, 6), "answer");
        auto* from = reinterpret_cast<sockaddr_in*>(c->m_fromaddr);
        EXPECT_EQ(ntohs(from->sin_port), port);
    }
}

TEST(SockInet, DestinationsMustBeDotted) {
    struct Case {
        const char* host;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, ""},
        {"localhost", -1, "SetDestAddr:getaddrinfo(): Invalid argument\n"},
        {"not an address", -1, "SetDestAddr:getaddrinfo(): Invalid argument\n"},
    };
    SocketPtr s(sktNew(AF_INET, SOCK_DGRAM));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // 9 is neither of the expected results, so the value compared below must come from the
        // call.
        int r = 9;
        std::string err = stderr_of([&] { r = sktSetDest(s.get(), c.host, 15123); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(err, c.message);
    }
    // The accepted address came first and the refused hosts after it, so this also shows that a
    // failed sktSetDest leaves the earlier destination in place.
    auto* dest = reinterpret_cast<sockaddr_in*>(s->m_destaddr);
    EXPECT_EQ(dest->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(dest->sin_port), 15123);
    sktSetDest_PORT(s.get(), 15124);
    // dest still points into the socket, so the new port shows without fetching the pointer again:
    // sktSetDest_PORT changes the port in place.
    EXPECT_EQ(ntohs(dest->sin_port), 15124);
}

// ---- Refusals of the wrong kind of socket ------------------------------------------------

TEST(SockRefusals, WrongSocketForTheOperation) {
    SocketPtr inet_stream(sktNew(AF_INET, SOCK_STREAM));
    SocketPtr inet_dgram(sktNew(AF_INET, SOCK_DGRAM));
    SocketPtr local(sktNew(AF_LOCAL, SOCK_STREAM));
    char buf[4];
    struct Case {
        const char* what;
        // The lambdas hold references to the sockets and the buffer above, which is fine as they
        // run before the test returns.
        std::function<int()> call;
        const char* message;
    };
    // Each case must return -1 and print exactly its text. Listening on a datagram socket is
    // refused without a word, and the last message has no line end.
    const Case cases[] = {
        {"send unconnected", [&] { return sktSendN(inet_stream.get(), "x", 1); },
         "Socket::Send():Socket not connected\n"},
        {"recv unconnected", [&] { return sktRecv(inet_stream.get(), buf, 4); },
         "Socket::Recv():Socket not connected\n"},
        {"port bind on local", [&] { return sktBind_PORT(local.get(), 15123); },
         "Socket::Bind(): Must be AF_INET socket\n"},
        {"address bind on local", [&] { return sktBind_IFE_PORT(local.get(), "127.0.0.1", 1); },
         "Socket::Bind(): Must be AF_INET socket\n"},
        {"bad dotted address", [&] { return sktBind_IFE_PORT(inet_dgram.get(), "1.2.3.x", 0); },
         "inet_aton(): Invalid argument\n"},
        {"local bind on inet", [&] { return sktBind_LOCAL(inet_stream.get(), "x"); },
         "sktBind_LOCAL(): Must be AF_LOCAL socket\n"},
        {"null local name", [&] { return sktBind_LOCAL(local.get(), nullptr); },
         "sktBind_LOCAL():Null hostname\n"},
        {"listen on datagram", [&] { return sktListen(inet_dgram.get()); }, ""},
        {"connect datagram", [&] { return sktConnectHost(inet_dgram.get(), "127.0.0.1", 1, 1); },
         "sktConnectAddr():Socket must be SOCK_STREAM\n"},
        {"broadcast on stream", [&] { return sktSetBcast(inet_stream.get(), 1); },
         "Socket::SetBcast():Operation attempted on TCP socket...\n"},
        {"promiscuous without interface", [&] { return sktSetPromiscuous(inet_dgram.get(), 1); },
         "Socket::SetPromiscuous():no interface specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        std::string err = stderr_of([&] { r = c.call(); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, c.message);
    }
}

// ---- Waiting, time-outs, options ---------------------------------------------------------

TEST(SockWait, ReceiveTimeOutAndNonBlockingGiveMinusTwo) {
    LocalPair p = connect_local_pair(local_name("timeout"));
    ASSERT_NE(p.server, nullptr);
    char buf[4];
    // The values are milliseconds, for receiving and for sending. Without them the receive below
    // would wait forever, as the server sends nothing.
    ASSERT_EQ(sktSetTimeouts(p.client.get(), 200, 200), 0);
    int r = 0;
    std::string err = stderr_of([&] { r = sktRecv(p.client.get(), buf, sizeof buf); });
    // -2 says that nothing has arrived yet and the connection still stands; -1 is kept for errors
    // and a closed peer. A caller that polls has to tell the two apart.
    EXPECT_EQ(r, -2);
    EXPECT_EQ(err, "");

    ASSERT_EQ(sktSetNonblocking(p.server.get(), 1), 0);
    EXPECT_NE(fcntl(p.server->m_fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(sktRecv(p.server.get(), buf, sizeof buf), -2);
    ASSERT_EQ(sktSetNonblocking(p.server.get(), 0), 0);
    EXPECT_EQ(fcntl(p.server->m_fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SockWait, SelectMarksTheReadableSockets) {
    LocalPair p = connect_local_pair(local_name("select"));
    ASSERT_NE(p.server, nullptr);
    SocketPtr udp(CreateAfInetServer(SOCK_DGRAM, 0));
    ASSERT_NE(udp, nullptr);
    ASSERT_EQ(sktSendS(p.client.get(), "data"), 4);

    // Only the second socket has data. The call returns how many are ready, 1, and the m_readable
    // flags say which.
    Socket* set[] = {udp.get(), p.server.get()};
    udp->m_readable = 1; // stale flags are cleared
    EXPECT_EQ(sktSelectRd(2, set, 1500), 1);
    EXPECT_EQ(udp->m_readable, 0);
    EXPECT_EQ(p.server->m_readable, 1);

    // Nothing waiting: the wait runs out and every flag is 0.
    char buf[8];
    // The 4 bytes must be read first: a socket stays readable as long as data is left in it, and
    // the next wait would return 1 again.
    ASSERT_EQ(sktRecv(p.server.get(), buf, sizeof buf), 4);
    EXPECT_EQ(sktSelectRd(2, set, 50), 0);
    EXPECT_EQ(p.server->m_readable, 0);
    // No sockets at all: a plain sleep.
    EXPECT_EQ(sktSelectRd(0, nullptr, 20), 0);
}

TEST(SockOptions, SettersOnSuitableSockets) {
    SocketPtr udp(sktNew(AF_INET, SOCK_DGRAM));
    ASSERT_NE(udp, nullptr);
    int value = 0;
    socklen_t len = sizeof value;

    EXPECT_EQ(sktSetBcast(udp.get(), 1), 0);
    getsockopt(udp->m_fd, SOL_SOCKET, SO_BROADCAST, &value, &len);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sktReuse(udp.get(), 1), 0);
    getsockopt(udp->m_fd, SOL_SOCKET, SO_REUSEADDR, &value, &len);
    EXPECT_EQ(value, 1);

    // Milliseconds are split into seconds and microseconds: 1500 becomes 1 s and 500000 us, 200
    // becomes 0 s and 200000 us.
    EXPECT_EQ(sktSetTimeouts(udp.get(), 1500, 200), 0);
    timeval tv{};
    // getsockopt reads the buffer size from len and writes back the size used, so it is set anew
    // for the larger type.
    len = sizeof tv;
    getsockopt(udp->m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    getsockopt(udp->m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 200000);
}

// ---- Pseudo sockets ----------------------------------------------------------------------

TEST(SockPseudo, PipeCarriesBytesThroughWriteAndRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // From here the pseudo sockets own the descriptors, so the test does not close them itself.
    // fds[0] is the reading end of the pipe, fds[1] the writing end.
    SocketPtr rd(sktNew_PSEUDO(fds[0]));
    SocketPtr wr(sktNew_PSEUDO(fds[1]));
    ASSERT_TRUE(rd && wr);
    EXPECT_EQ(rd->m_mode, SKT_MODE_PSEUDO);
    EXPECT_EQ(rd->m_fd, fds[0]);
    EXPECT_EQ(sktSendS(wr.get(), "abc"), 3);
    char buf[8] = {};
    EXPECT_EQ(sktRecv(rd.get(), buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    // Closing the pseudo socket closes the wrapped descriptor: the reader sees the end.
    wr.reset();
    // The end of the data gives 0 here, where a connected socket whose peer has closed gives -1.
    EXPECT_EQ(sktRecv(rd.get(), buf, sizeof buf), 0);
    // A read on a write end fails as a receive.
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    SocketPtr bad(sktNew_PSEUDO(other[1]));
    int r = 0;
    std::string err = stderr_of([&] { r = sktRecv(bad.get(), buf, sizeof buf); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "Socket::Recv():recvfrom(): Bad file descriptor\n");
    // Only other[1] was handed to a pseudo socket; the reading end is still the test's to close.
    close(other[0]);
}

// ---- Interface queries -------------------------------------------------------------------

std::vector<unsigned char> mac_of(const char* ifname) {
    // The file holds six hex pairs with a separator between them, so "0a" yields 10 and "ff" 255.
    // Each pair is read as a number, since reading into a char would take a single character. An
    // interface without such a file gives an empty vector.
    std::ifstream in(std::string("/sys/class/net/") + ifname + "/address");
    std::vector<unsigned char> mac;
    unsigned v;
    char sep;
    while (mac.size() < 6 && (in >> std::hex >> v)) {
        mac.push_back(static_cast<unsigned char>(v));
        in >> sep;
    }
    return mac;
}

TEST(SockIfe, LoopbackInterface) {
    ife_info info{};
    int r = 0;
    std::string err = stderr_of([&] { r = get_ife_info("lo", &info); });
    // Address and netmask are checked before the branch because they must be filled in even when
    // the hardware address query fails and the call returns -1.
    EXPECT_EQ(info.ip_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(info.netmask, htonl(0xFF000000u));
    if (if_nametoindex("eth0") != 0) {
        // The hardware address is that of "eth0", whatever the name asked.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(err, "");
        std::vector<unsigned char> mac = mac_of("eth0");
        ASSERT_EQ(mac.size(), 6u);
        EXPECT_EQ(memcmp(info.hw_addr, mac.data(), 6), 0);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, "ioctl:SIOCGIFHWADDR: No such device\n");
    }

    // An unknown interface gives 1, distinct from the -1 of a failed hardware address query. info
    // still holds the loopback data from above, so the zero address checked next shows that the
    // call cleared it.
    EXPECT_EQ(get_ife_info("nosuch0", &info), 1);
    EXPECT_EQ(info.ip_addr, 0u);
    // Linux interface names have at most 15 characters plus the closing zero; a longer one is
    // treated like an unknown name.
    EXPECT_EQ(get_ife_info("a-name-longer-than-15", &info), 1);

    EXPECT_EQ(ife_to_in_addr("lo"), htonl(INADDR_LOOPBACK));
    // 0 stands for "no address"; it is cast only to reuse r.
    err = stderr_of([&] { r = static_cast<int>(ife_to_in_addr("nosuch0")); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, "ioctl: No such device\n");
}

TEST(SockIfe, AddressTextConversions) {
    struct Case {
        const char* text;
        in_addr_t addr;
    };
    const Case cases[] = {
        {"127.0.0.1", htonl(0x7F000001)},
        {"192.0.2.255", htonl(0xC00002FF)},
        {"0.0.0.0", 0},
        {"host.example", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_to_in_addr(c.text), c.addr);
    }
    EXPECT_STREQ(in_addr_to_string(htonl(0xC00002FF)), "192.0.2.255");
}

// ---- Packet sockets (need CAP_NET_RAW) ---------------------------------------------------

TEST(SockPacket, RawAndPacketSocketsOnLoopback) {
    if (geteuid() != 0)
        GTEST_SKIP() << "packet sockets need root";
    SocketPtr raw(sktNew_RAW("lo", ETH_P_ALL));
    ASSERT_NE(raw, nullptr);
    // The size of sockaddr_ll, the address structure of packet sockets.
    EXPECT_EQ(raw->m_addrlen, 20u);
    EXPECT_STREQ(raw->m_ifname, "lo");
    auto* ll = reinterpret_cast<sockaddr_ll*>(raw->m_destaddr);
    EXPECT_EQ(ll->sll_family, AF_PACKET);
    EXPECT_EQ(ll->sll_ifindex, static_cast<int>(if_nametoindex("lo")));
    // The protocol is passed in host byte order and kept in network byte order.
    EXPECT_EQ(raw->m_protocol, htons(ETH_P_ALL));

    Socket* none = reinterpret_cast<Socket*>(1);
    std::string err = stderr_of([&] { none = sktNew_RAW("nosuch0", ETH_P_ALL); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err, "ioctl: No such device\n");
    // 16 characters, one more than an interface name can have, so it is refused by its length with
    // a message of its own, before any "No such device".
    err = stderr_of([&] { none = sktNew_RAW("sixteen-chars-xx", ETH_P_ALL); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err, "sktNew_RAW():Bad interface name: sixteen-chars-xx\n");

    SocketPtr pkt(sktNew_ARCNET("lo"));
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->m_destaddr->sa_family, 7);
    // The interface is named by text inside the generic address here, not by an index as in the
    // raw socket's sockaddr_ll.
    EXPECT_STREQ(pkt->m_destaddr->sa_data, "lo");
    // sa_data has 14 bytes and the name needs a closing zero, so 13 characters is the longest that
    // fits. This one has 14.
    err = stderr_of([&] { none = sktNew_ARCNET("fourteen-chars"); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err, "sktNew_ARCNET():Bad interface name: fourteen-chars\n");
}

} // namespace
