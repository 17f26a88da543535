// The data-server stand-in as a program: reached through the data-server client (a real peer of
// it) and through raw connections, several at once, with its log and its ending by SIGTERM.
#include <gtest/gtest.h>

#include "common/data_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/bas_xml.h"
#include "soapgate/data_client.h"
#include "tests/support/process_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A raw connection to the data server's socket.
class RawConnection {
public:
    RawConnection() {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path + 1, DATA_SERVER_NAME, sizeof a.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{5, 0}; // a missing answer fails the test instead of hanging it
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { close(fd_); }
    bool connected() const { return connected_; }
    bool send_bytes(const Bytes& b) {
        return send(fd_, b.data(), b.size(), 0) == ssize_t(b.size());
    }
    // One whole answer frame (MBAP length), or what arrived before the peer closed.
    Bytes receive_frame() {
        Bytes f;
        std::uint8_t byte;
        while (recv(fd_, &byte, 1, 0) == 1) {
            f.push_back(byte);
            if (f.size() >= 6 && f.size() == 6u + (f[4] << 8 | f[5])) {
                break;
            }
        }
        return f;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A read request of one property in TCP framing, with a transaction id of its own.
Bytes read_frame(std::uint16_t trans_id, bool by_object, std::int32_t index,
                 std::uint16_t property) {
    return {static_cast<std::uint8_t>(trans_id >> 8),
            static_cast<std::uint8_t>(trans_id),
            0,
            0,
            0,
            10,
            0xFF,
            0x6A,
            static_cast<std::uint8_t>(by_object ? 0x80 : 0),
            0,
            static_cast<std::uint8_t>(index >> 24),
            static_cast<std::uint8_t>(index >> 16),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(property >> 8),
            static_cast<std::uint8_t>(property)};
}

Bytes text_answer(std::uint16_t trans_id, const std::string& text) {
    const std::size_t len = 3 + text.size() + 1;
    Bytes f{static_cast<std::uint8_t>(trans_id >> 8),
            static_cast<std::uint8_t>(trans_id),
            0,
            0,
            static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len),
            0xFF,
            0x6A,
            1};
    f.insert(f.end(), text.begin(), text.end());
    f.push_back(0);
    return f;
}

class DataserverStandin : public ::testing::Test {
protected:
    void SetUp() override {
        sktClose(client_skt);
        client_skt = nullptr;
        bac_obj_qty = -1;
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
    }
    void TearDown() override {
        sktClose(client_skt);
        client_skt = nullptr;
        if (standin.pid() > 0) {
            EXPECT_EQ(standin.stop(), 0) << standin.output();
        }
    }
    void reopen() {
        sktClose(client_skt);
        client_skt = nullptr;
        ASSERT_EQ(clientOpen(), 0);
    }
    harness::Background standin;
};

TEST_F(DataserverStandin, AnswersTheDataClient) {
    ASSERT_EQ(clientOpen(), 0);
    EXPECT_EQ(bac_obj_qty, 10);
    char text[64];
    EXPECT_EQ(clientGetDevName(text), 26);
    EXPECT_STREQ(text, "Default Configuration Name");
    EXPECT_EQ(clientGetDevInstance(), 2749);
    std::uint16_t port = 0;
    EXPECT_EQ(clientGetUdpPort(&port), 0);
    EXPECT_EQ(port, 47808);
    std::uint32_t bbmd = 1;
    EXPECT_EQ(clientGetBbmdIpAddress(&bbmd), 0);
    EXPECT_EQ(bbmd, 0u);
    std::int32_t ttl = 0;
    EXPECT_EQ(clientGetTTL(&ttl), 0);
    EXPECT_EQ(ttl, 100);
    EXPECT_EQ(clientGetObjName(9, text), 8);
    EXPECT_STREQ(text, "Time Set");
    EXPECT_EQ(clientGetObjType(6), 4);
    EXPECT_EQ(clientGetObjUnits(0), 5);
    EXPECT_EQ(clientGetObjInstance(8), 840001);
    EXPECT_EQ(clientGetObjIndex(840001), 8);
    float low = -1, high = -1;
    EXPECT_EQ(clientGetObjRange(0, &low, &high), 0);
    EXPECT_EQ(low, 0.0f);
    EXPECT_EQ(high, 10.0f);
    EXPECT_EQ(clientGetObjIndex(12345), -1); // no such channel: an exception answer
}

TEST_F(DataserverStandin, WrittenValuesOutliveTheirConnection) {
    ASSERT_EQ(clientOpen(), 0);
    const float value = 42.25f;
    ASSERT_EQ(clientSetObjData(4, &value), 0);          // object 4 is channel 5
    ASSERT_EQ(clientWriteStr(0, 7, 85, "1.000000"), 0); // channel 7, a relay
    reopen();
    float got = 0;
    EXPECT_EQ(clientGetObjData(4, &got), 0);
    EXPECT_EQ(got, 42.25f);
    char text[16];
    EXPECT_EQ(clientReadStr(0, 5, 85, text), 0);
    EXPECT_STREQ(text, "42.250000");
    EXPECT_EQ(clientReadStr(1, 6, 85, text), 0);
    EXPECT_STREQ(text, "1.000000");
    EXPECT_EQ(clientWriteStr(1, 0, 77, "renamed"), -1); // only present values are written
}

TEST_F(DataserverStandin, ServesSeveralClientsAtOnce) {
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 3; ++i) {
        conns.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(conns.back()->connected());
    }
    // Every client sends the first half of its request, then every client the rest: the
    // stand-in must keep the halves apart and answer each client its own question.
    std::vector<Bytes> requests{read_frame(1, true, 9, 77), read_frame(2, false, 840001, 0xFF06),
                                read_frame(3, true, 0, 0xFF00)};
    for (std::size_t i = 0; i < conns.size(); ++i) {
        ASSERT_TRUE(conns[i]->send_bytes(Bytes(requests[i].begin(), requests[i].begin() + 7)));
    }
    for (std::size_t i = conns.size(); i-- > 0;) {
        ASSERT_TRUE(conns[i]->send_bytes(Bytes(requests[i].begin() + 7, requests[i].end())));
    }
    EXPECT_EQ(conns[2]->receive_frame(), text_answer(3, "10"));
    EXPECT_EQ(conns[1]->receive_frame(), text_answer(2, "8"));
    EXPECT_EQ(conns[0]->receive_frame(), text_answer(1, "Time Set"));
    // Two requests in one send on one connection are two answers.
    Bytes two = read_frame(4, true, 0, 0xFF02);
    const Bytes second = read_frame(5, true, 0, 0xFF03);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(conns[0]->send_bytes(two));
    EXPECT_EQ(conns[0]->receive_frame(), text_answer(4, "2749"));
    EXPECT_EQ(conns[0]->receive_frame(), text_answer(5, "47808"));
}

TEST_F(DataserverStandin, LogsOneLinePerRequestAndDropsBrokenStreams) {
    {
        RawConnection c;
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send_bytes(read_frame(1, true, 0, 0xFF00)));
        EXPECT_EQ(c.receive_frame(), text_answer(1, "10"));
        ASSERT_TRUE(c.send_bytes(read_frame(2, false, 0, 85)));
        const Bytes exception{0, 2, 0, 0, 0, 3, 0xFF, 0xEA, 2};
        EXPECT_EQ(c.receive_frame(), exception);
        // A frame announcing more than a message holds: the connection is closed.
        ASSERT_TRUE(c.send_bytes({0, 3, 0, 0, 0x7F, 0xFF, 0xFF, 0x6A}));
        EXPECT_EQ(c.receive_frame(), Bytes{});
    }
    RawConnection after; // the stand-in goes on serving others
    ASSERT_TRUE(after.connected());
    ASSERT_TRUE(after.send_bytes(read_frame(9, true, 9, 77)));
    EXPECT_EQ(after.receive_frame(), text_answer(9, "Time Set"));

    EXPECT_EQ(standin.stop(), 0);
    const std::string log = standin.output();
    // The readiness probes of the test harness are clients too (they send nothing): the first
    // raw connection has some number n, the one after it n + 1.
    const std::size_t at = log.find("client ");
    ASSERT_NE(at, std::string::npos) << log;
    const int n = std::atoi(log.c_str() + at + 7);
    const std::string c1 = "client " + std::to_string(n) + ": ";
    const std::string c2 = "client " + std::to_string(n + 1) + ": ";
    const std::vector<std::string> lines{
        "dataserver-standin: 10 objects on /var/tmp/server\n",
        c1 + "read object 0 property 65280=\"10\": ok\n",
        c1 + "read channel 0 property: exception 2\n",
        c1 + "broken frame, connection closed\n",
        c2 + "read object 9 property 77=\"Time Set\": ok\n",
        "dataserver-standin: stopped\n",
    };
    std::string expected;
    for (const auto& l : lines) {
        expected += l;
    }
    EXPECT_EQ(log, expected);
}

struct CfgDeleter {
    void operator()(bas_cfg* c) const { del_bas_cfg(c); }
};

TEST(DataserverStandinDocument, ServesTheChannelsOfAConfigurationDocument) {
    // A document written by the configuration writer, from the default configuration with a
    // few values of its own.
    std::unique_ptr<bas_cfg, CfgDeleter> cfg(
        static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
    ASSERT_EQ(make_default_bas_cfg(cfg.get()), 0);
    std::snprintf(cfg->name, sizeof cfg->name, "%s", "Test Plant");
    std::snprintf(cfg->bac_bbmd_ip, sizeof cfg->bac_bbmd_ip, "%s", "10.1.2.3");
    chn_cfg* first = cfg->units->channels;
    std::snprintf(first->name, sizeof first->name, "%s", "Supply air");
    std::snprintf(first->initial_val, sizeof first->initial_val, "%s", "18.5");
    harness::TempDir dir;
    const std::string path = dir.file("gateway.xml");
    ASSERT_EQ(write_xml_cfg(cfg.get(), path.c_str()), 0);

    sktClose(client_skt);
    client_skt = nullptr;
    bac_obj_qty = -1;
    harness::Background standin;
    ASSERT_TRUE(harness::start_standin(standin, {path})) << standin.output();
    ASSERT_EQ(clientOpen(), 0);
    EXPECT_EQ(bac_obj_qty, 10);
    char text[64];
    EXPECT_EQ(clientGetDevName(text), 10);
    EXPECT_STREQ(text, "Test Plant");
    std::uint32_t bbmd = 0;
    ASSERT_EQ(clientGetBbmdIpAddress(&bbmd), 0);
    const std::uint8_t expected_bbmd[4] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(&bbmd, expected_bbmd, 4), 0);
    EXPECT_EQ(clientGetObjName(0, text), 10);
    EXPECT_STREQ(text, "Supply air");
    EXPECT_EQ(clientReadStr(0, 1, 85, text), 0);
    EXPECT_STREQ(text, "18.5");
    sktClose(client_skt);
    client_skt = nullptr;
    EXPECT_EQ(standin.stop(), 0) << standin.output();
}

TEST(DataserverStandinArguments, RefusesBadArguments) {
    const std::string program = std::string(BAS_BIN_DIR) + "/dataserver-standin";
    const harness::RunResult usage = harness::run_program(program, {"-x"}, {}, "");
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("usage: dataserver-standin"), std::string::npos);
    const harness::RunResult missing =
        harness::run_program(program, {"/nonexistent/gateway.xml"}, {}, "");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("cannot read the configuration /nonexistent/gateway.xml"),
              std::string::npos)
        << missing.err;
}

} // namespace
