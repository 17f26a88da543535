// The data-server client against a scripted server: the exact request bytes, the object count
// asked once per process, the conversions of the answers and the failures (no connection,
// silence, exception answers, a closed connection).
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "soapgate/data_client.h"
#include "tests/support/fake_data_server.h"
#include "tests/support/process_harness.h"

using harness::FakeDataServer;
using harness::FakeRequest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the first part by value, so it can be extended and returned while the caller's vector
// stays as it was.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The request for the object count that every successful clientOpen sends first.
const Bytes OBJECT_COUNT_REQUEST{0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A,
                                 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00};

// Each test gets a new fixture object, but the client's state is process-wide: client_skt,
// bac_obj_qty, the deadline and the message buffers mex and mxt outlive a test. SetUp therefore
// resets them by hand. A test that loops over several servers must repeat the part of this reset
// that it depends on.
class DataClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh process state for every case (the client keeps one connection per process).
        sktClose(client_skt);
        client_skt = nullptr;
        // -1 means that the count is not known. It makes the next clientOpen send the object count
        // request, which open_with and later_requests expect to see first.
        bac_obj_qty = -1;
        // 0 lifts the deadline. One left over from an earlier case would make the answers of this
        // one fail as late.
        clientSetDeadline(0);
        std::memset(&mex, 0, sizeof mex);
        std::memset(&mxt, 0, sizeof mxt);
        std::signal(SIGPIPE, SIG_IGN); // a send to a closed peer is a failure, not an end
    }
    void TearDown() override {
        server.stop();
        // The pointer may already be null here, since the client gives its connection up after a
        // bad frame.
        sktClose(client_skt);
        client_skt = nullptr;
    }

    // Starts the server with the object count 10 and rest for everything else, and opens.
    void open_with(harness::FakeScript rest) {
        // A fatal assertion in a helper only leaves the helper. A test that must not go on without
        // a connection has to wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(server.start(harness::with_object_count("10", std::move(rest))));
        ASSERT_EQ(clientOpen(), 0);
    }

    // The requests after the object count.
    std::vector<FakeRequest> later_requests() {
        auto all = server.requests();
        // Only a leading request with exactly these bytes, transaction 0 included, is dropped. A
        // second object count request would stay in the list and upset the size checks of the
        // tests.
        if (!all.empty() && all.front().raw == OBJECT_COUNT_REQUEST) {
            all.erase(all.begin());
        }
        return all;
    }

    FakeDataServer server;
};

// The server is up and would answer everything, so the failures come from the missing clientOpen
// alone. Zero connections at the end shows that no operation connects by itself.
TEST_F(DataClient, EveryOperationFailsBeforeOpenAndSendsNothing) {
    ASSERT_TRUE(server.start([](const FakeRequest& r) { return harness::reply_text(r, "1"); }));
    // The start values differ from the "1" the server would answer, so an output written in spite
    // of the failure shows in the checks below.
    char text[64] = "untouched";
    float f = 7;
    std::uint16_t u16 = 7;
    std::int32_t i32 = 7;
    std::uint32_t u32 = 7;
    // The word struct is needed: mex and mxt are also the names of the client's global variables,
    // which hide the types.
    struct mex request {};
    struct mxt raw {};
    // The lambdas capture by reference, so the operations write into the very locals that are
    // checked after the loop.
    const std::vector<std::pair<const char*, std::function<int()>>> operations{
        {"clientReadStr", [&] { return clientReadStr(0, 5, 85, text); }},
        {"clientWriteStr", [&] { return clientWriteStr(0, 5, 85, "1"); }},
        {"clientReadProperty", [] { return clientReadProperty(0, 85); }},
        {"clientWriteProperty", [] { return clientWriteProperty(0, 85, "1"); }},
        {"clientSetObjData", [&] { return clientSetObjData(0, &f); }},
        {"clientGetObjData", [&] { return clientGetObjData(0, &f); }},
        {"clientGetObjRange", [&] { return clientGetObjRange(0, &f, &f); }},
        {"clientGetObjStatus", [&] { return clientGetObjStatus(0, &u16); }},
        {"clientGetObjName", [&] { return clientGetObjName(0, text); }},
        {"clientGetObjType", [] { return clientGetObjType(0); }},
        {"clientGetObjQty", [] { return clientGetObjQty(); }},
        {"clientGetDevName", [&] { return clientGetDevName(text); }},
        {"clientGetUdpPort", [&] { return clientGetUdpPort(&u16); }},
        {"clientGetTTL", [&] { return clientGetTTL(&i32); }},
        {"clientGetBbmdIpAddress", [&] { return clientGetBbmdIpAddress(&u32); }},
        {"clientGetObjIndex", [] { return clientGetObjIndex(5); }},
        {"clientModbusXfer", [&] { return clientModbusXfer(&request); }},
        {"clientRawXfer", [&] { return clientRawXfer(&raw); }},
    };
    for (const auto& [name, op] : operations) {
        EXPECT_EQ(op(), -1) << name;
    }
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(f, 7);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(DataClient, OpenFailsWithoutServer) {
    ASSERT_TRUE(harness::wait_data_server_free());
    EXPECT_EQ(clientOpen(), -1);
    // A failed open leaves the count unknown, so the next clientOpen asks for it again.
    EXPECT_EQ(bac_obj_qty, -1);
    char text[8] = "x";
    EXPECT_EQ(clientReadStr(0, 5, 85, text), -1); // the unconnected socket fails at its send
    EXPECT_STREQ(text, "x");
}

// How the last operation ended, as a caller reports it to its own clients: one case per kind.
TEST_F(DataClient, LastResultTellsHowTheOperationEnded) {
    ASSERT_TRUE(harness::wait_data_server_free());
    char unread[8] = "";
    EXPECT_EQ(clientReadStr(0, 5, 85, unread), -1);
    EXPECT_EQ(clientLastResult(), ClientResult::unreachable) << "before any connection";
    EXPECT_EQ(clientOpen(), -1);
    EXPECT_EQ(clientLastResult(), ClientResult::unreachable) << "no server";

    // One character over the limit, and all digits, so that the length is the only reason for a
    // refusal.
    const std::string too_long(CLIENT_MAX_WRITE_TEXT + 1, '1');
    // The flag write_too_long selects the operation: a write of the overlong text, else a read.
    // The expected return code is not listed, because it follows from the result.
    struct Case {
        const char* what;
        harness::FakeScript script;
        bool write_too_long;
        ClientResult result;
    };
    const std::vector<Case> cases{
        {"answered", [](const FakeRequest& r) { return harness::reply_text(r, "5"); }, false,
         ClientResult::ok},
        {"exception answer", [](const FakeRequest& r) { return harness::reply_exception(r, 2); },
         false, ClientResult::refused},
        {"no answer", [](const FakeRequest&) { return harness::stay_silent(); }, false,
         ClientResult::no_answer},
        {"closed instead of an answer",
         [](const FakeRequest&) { return harness::close_connection(); }, false,
         ClientResult::unreachable},
        {"answer of another transaction",
         [](const FakeRequest&) {
             // Well formed but for its transaction 0x1234: the length 5 covers the unit FF, 6A,
             // the count 1, '1' and the NUL. The read it answers has transaction 1, as the object
             // count took 0.
             return harness::reply_raw({0x12, 0x34, 0, 0, 0, 5, 0xFF, 0x6A, 1, '1', 0});
         },
         false, ClientResult::bad_answer},
        {"write text too long for a request",
         [](const FakeRequest& r) { return harness::reply_written(r); }, true,
         ClientResult::value_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(open_with(c.script));
        // The case before may have ended in a failure. A successful open must replace that result.
        EXPECT_EQ(clientLastResult(), ClientResult::ok) << "the open";
        // Set only after the open, so that the 300 ms are there for the operation alone. It keeps
        // the silent case short, and it is lifted again below because a deadline outlasts a
        // clientOpen and would hit the next case.
        clientSetDeadline(300);
        char text[8] = "";
        const int rc = c.write_too_long ? clientWriteStr(0, 5, 85, too_long.c_str())
                                        : clientReadStr(0, 5, 85, text);
        // Only ok comes with 0. The other kinds share the return code -1, and clientLastResult is
        // what tells them apart.
        EXPECT_EQ(rc, c.result == ClientResult::ok ? 0 : -1);
        EXPECT_EQ(clientLastResult(), c.result);
        clientSetDeadline(0);
        server.stop();
        // Without this the next clientOpen would take the count as known and skip its request.
        bac_obj_qty = -1;
    }
}

TEST_F(DataClient, RequestsAreSentByteForByte) {
    struct Case {
        const char* what;
        std::function<int()> op;
        Bytes expected;
    };
    // The requests after the object count (transaction 0): transactions 1 to 5.
    char text[64];
    // A read is 16 bytes: transaction, protocol 0, length, unit FF, function 6A (106), 00 00 for a
    // channel or 80 00 for an object, a four-byte index and a two-byte property, all high byte
    // first. The length counts from the unit on: 1 + 1 + 2 + 4 + 2 = 0x0A. A write (6B) adds its
    // text with the NUL: 10 + 9 = 0x13. Index 70000 is 00 01 11 70, and -2 is FF FF FF FE. The
    // order of the cases matters, as each expects the next transaction number.
    const std::vector<Case> cases{
        {"read channel 5 present value",
         [&] { return clientReadStr(0, 5, 85, text); },
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
          0x55}},
        {"read object 5 present value",
         [&] { return clientReadStr(1, 5, 85, text); },
         {0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A, 0x80, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
          0x55}},
        {"write 1.5 to channel 2", [] { return clientWriteStr(0, 2, 85, "1.500000"); },
         concat({0x00, 0x03, 0x00, 0x00, 0x00, 0x13, 0xFF, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                 0x00, 0x55},
                harness::bytes_of(std::string_view("1.500000\0", 9)))},
        {"object index of channel 70000",
         [] { return clientGetObjIndex(70000); },
         {0x00, 0x04, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70, 0xFF,
          0x06}},
        {"negative object index",
         [&] { return clientGetObjName(-2, text); },
         {0x00, 0x05, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x00,
          0x4D}},
    };
    open_with([](const FakeRequest& r) {
        // A write must be answered as a write and a read as a read, or the client rejects the
        // answer.
        return r.fcn == 107 ? harness::reply_written(r) : harness::reply_text(r, "1");
    });
    for (const Case& c : cases) {
        // The results differ in meaning: a status 0, an object index or a text length. Only a
        // negative one is a failure.
        EXPECT_GE(c.op(), 0) << c.what;
    }
    const auto sent = later_requests();
    // Fatal on purpose, because the loop below indexes sent by the position in cases.
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sent[i].raw, cases[i].expected) << cases[i].what;
    }
    EXPECT_EQ(server.requests().front().raw, OBJECT_COUNT_REQUEST);
}

// The second clientOpen makes a second connection but sends nothing on it, as the count is already
// known. The server therefore sees two connections and one request.
TEST_F(DataClient, ObjectCountIsAskedOncePerProcessAfterSuccess) {
    ASSERT_TRUE(server.start(harness::with_object_count(
        "42", [](const FakeRequest& r) { return harness::reply_text(r, "1"); })));
    ASSERT_EQ(clientOpen(), 0);
    ASSERT_EQ(clientOpen(), 0);
    EXPECT_EQ(clientGetObjQty(), 42);
    // A connect can complete before the server has accepted and counted it, so the second
    // connection is waited for.
    EXPECT_TRUE(server.wait_connections(2));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].property, 0xFF00);
}

TEST_F(DataClient, ObjectCountIsAskedAgainAfterFailure) {
    int asked = 0;
    // The script is given to the server directly, without with_object_count, so that it is the one
    // to answer the count requests: the first with an exception, the second with 3.
    ASSERT_TRUE(server.start([&asked](const FakeRequest& r) {
        return ++asked == 1 ? harness::reply_exception(r, 2) : harness::reply_text(r, "3");
    }));
    EXPECT_EQ(clientOpen(), -1);
    EXPECT_EQ(bac_obj_qty, -1);
    EXPECT_EQ(clientOpen(), 0);
    EXPECT_EQ(bac_obj_qty, 3);
    // One request for each open: the exception is not retried within the first clientOpen.
    EXPECT_EQ(server.requests().size(), 2u);
}

// An operation that fills *value and returns a status, as "status value"; the value starts
// at `start`, so that one left unchanged shows.
template <class T, class Get>
std::function<std::string()> status_and_value(Get get, T start = T{}) {
    // Captures by copy, since the returned function is called long after get and start have gone
    // out of scope.
    return [=] {
        T value = start;
        const int rc = get(&value);
        // std::to_string prints a float with six decimals, so status 0 with 23.5 becomes "0
        // 23.500000".
        return std::to_string(rc) + " " + std::to_string(value);
    };
}

// An operation that fills a text and returns its length, as "length text".
template <class Get> std::function<std::string()> length_and_text(Get get) {
    return [=] {
        char text[64];
        // Passes the array itself, not a pointer. The lambdas take it as auto&, which keeps its
        // size of 64 visible to the client call, and the client cuts texts to the size of the
        // caller's array.
        const int n = get(text);
        return std::to_string(n) + " " + text;
    };
}

// Each operation asks one property in one index space and converts the answer.
TEST_F(DataClient, OperationsAskTheirPropertyAndConvertTheAnswer) {
    // The fields property and by_object are what the server must have been asked; answer is the
    // text it sends back.
    struct Case {
        const char* what;
        std::uint16_t property;
        bool by_object;
        const char* answer;
        std::function<std::string()> op; // the result and outputs as text
    };
    const auto num = [](auto v) { return std::to_string(v); };
    const auto present_value = [](float* f) { return clientGetObjData(3, f); };
    // Number answers are converted leniently. "abc" counts as a success with the value 0, which
    // replaces the start value 9, and " 0.5xyz" gives 0.5: the leading blank is skipped and the
    // rest after the number ignored.
    const std::vector<Case> cases{
        {"present value", 85, true, "23.5", status_and_value<float>(present_value)},
        {"present value without a number", 85, true, "abc",
         status_and_value<float>(present_value, 9)},
        {"relinquish default", 104, true, "-4.25",
         status_and_value<float>([](float* f) { return clientGetObjRelinquish(3, f); })},
        {"COV increment", 22, true, " 0.5xyz",
         status_and_value<float>([](float* f) { return clientGetCovIncrement(3, f); })},
        {"status flags", 111, true, "65535", status_and_value<std::uint16_t>([](std::uint16_t* v) {
             return clientGetObjStatus(3, v);
         })},
        {"units", 117, true, "95", [&] { return num(clientGetObjUnits(3)); }},
        {"object type", 79, true, "4", [&] { return num(clientGetObjType(3)); }},
        {"instance", 75, true, "840001", [&] { return num(clientGetObjInstance(3)); }},
        {"description", 28, true, "Room temperature",
         length_and_text([](auto& t) { return clientGetObjDesc(3, t); })},
        {"name", 77, true, "AI-1", length_and_text([](auto& t) { return clientGetObjName(3, t); })},
        {"device name", 0xFF01, true, "Gateway",
         length_and_text([](auto& t) { return clientGetDevName(t); })},
        {"device instance", 0xFF02, true, "2749", [&] { return num(clientGetDevInstance()); }},
        {"UDP port", 0xFF03, true, "47808", status_and_value<std::uint16_t>(clientGetUdpPort)},
        {"TTL", 0xFF05, true, "100", status_and_value<std::int32_t>(clientGetTTL)},
        {"object index of a channel", 0xFF06, false, "7",
         [&] { return num(clientGetObjIndex(8)); }},
    };
    // Runs parallel to cases, one entry per case at the same position. A case added or moved there
    // needs the same change here.
    const std::vector<std::string> expected{"0 23.500000", "0 0.000000", "0 -4.250000",
                                            "0 0.500000",  "0 65535",    "95",
                                            "4",           "840001",     "16 Room temperature",
                                            "4 AI-1",      "7 Gateway",  "2749",
                                            "0 47808",     "0 100",      "7"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        server.stop();
        sktClose(client_skt);
        client_skt = nullptr;
        // With the count unknown again, the open of each round starts with the same request, which
        // later_requests then takes off.
        bac_obj_qty = -1;
        const std::string answer = c.answer;
        open_with([answer](const FakeRequest& r) { return harness::reply_text(r, answer); });
        EXPECT_EQ(c.op(), expected[i]);
        const auto sent = later_requests();
        // Exactly one request: an operation neither asks twice nor looks anything up first.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].fcn, 106);
        EXPECT_EQ(sent[0].property, c.property);
        EXPECT_EQ(sent[0].by_object, c.by_object);
    }
}

TEST_F(DataClient, SetObjDataWritesPresentValueAsDecimalText) {
    open_with([](const FakeRequest& r) { return harness::reply_written(r); });
    // Exactly representable as a float, so the decimal text has no rounding digits.
    const float value = -1234.5f;
    EXPECT_EQ(clientSetObjData(4, &value), 0);
    const auto sent = later_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fcn, 107);
    EXPECT_TRUE(sent[0].by_object);
    EXPECT_EQ(sent[0].index, 4);
    EXPECT_EQ(sent[0].property, 85);
    // Six decimals, as std::to_string or %f would print it. The value holds the text without its
    // NUL.
    EXPECT_EQ(sent[0].value, "-1234.500000");
}

TEST_F(DataClient, BbmdAddressIsStoredInNetworkOrder) {
    struct Case {
        const char* answer;
        int result;
        std::array<std::uint8_t, 4> bytes; // of *out afterwards
    };
    const std::vector<Case> cases{
        {"192.168.1.20", 0, {192, 168, 1, 20}},
        {"0.0.0.0", 0, {0, 0, 0, 0}},
        {"not an address", -1, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"1.2.3", -1, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"1.2.3.4 ", -1, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"255.255.255.255.255.255", -1, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        server.stop();
        sktClose(client_skt);
        client_skt = nullptr;
        bac_obj_qty = -1;
        const std::string answer = c.answer;
        open_with([answer](const FakeRequest& r) { return harness::reply_text(r, answer); });
        // Four equal bytes, so an untouched output reads the same on a machine of any byte order.
        std::uint32_t out = 0xAAAAAAAA;
        EXPECT_EQ(clientGetBbmdIpAddress(&out), c.result);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &out, 4);
        EXPECT_EQ(bytes, c.bytes);
        ASSERT_EQ(later_requests().size(), 1u);
        EXPECT_EQ(later_requests()[0].property, 0xFF04);
    }
}

TEST_F(DataClient, ObjRangeWritesBothOutputsOnlyWhenBothReadsSucceed) {
    struct Case {
        const char* what;
        bool low_fails, high_fails;
        int result;
        float low, high;
        std::size_t requests;
    };
    // The low limit is read first. When it succeeds with -10 and the high limit then fails, low
    // must still be 1: the first value is held back until the second is known. When the low limit
    // fails, the second request is not sent at all.
    const std::vector<Case> cases{
        {"both succeed", false, false, 0, -10.0f, 90.0f, 2},
        {"high limit fails", false, true, -1, 1.0f, 2.0f, 2},
        {"low limit fails: high not asked", true, false, -1, 1.0f, 2.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.stop();
        sktClose(client_skt);
        client_skt = nullptr;
        bac_obj_qty = -1;
        open_with([c](const FakeRequest& r) {
            if (r.property == 59) {
                return c.low_fails ? harness::reply_exception(r, 3) : harness::reply_text(r, "-10");
            }
            // Takes every property but 59 as the high limit. That it really was 45 is checked on
            // the recorded requests below.
            return c.high_fails ? harness::reply_exception(r, 3) : harness::reply_text(r, "90");
        });
        float low = 1.0f, high = 2.0f;
        EXPECT_EQ(clientGetObjRange(6, &low, &high), c.result);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
        const auto sent = later_requests();
        ASSERT_EQ(sent.size(), c.requests);
        EXPECT_EQ(sent[0].property, 59); // low limit first
        if (c.requests == 2) {
            EXPECT_EQ(sent[1].property, 45);
        }
    }
}

TEST_F(DataClient, FailedAnswersLeaveTheCallersArrayAlone) {
    struct Case {
        const char* what;
        harness::FakeScript script;
        int code; // in mex.data[0] afterwards
    };
    // An exception answer leaves the server's own code, here 2. The client's own failures have
    // other codes: 17 when no complete answer came, whether through silence, a closed connection
    // or slowness, and 16 when the request could not be sent.
    const std::vector<Case> cases{
        {"exception answer", [](const FakeRequest& r) { return harness::reply_exception(r, 2); },
         2},
        {"connection closed", [](const FakeRequest&) { return harness::close_connection(); }, 17},
        {"no answer within the time-out", [](const FakeRequest&) { return harness::stay_silent(); },
         17},
        {"an answer a byte at a time: bounded like no answer",
         [](const FakeRequest& r) {
             // The answer has 11 bytes, so at 700 ms a byte it takes about 7 seconds. A time-out
             // that started anew with every byte would let it through; the limit has to cover the
             // answer as a whole.
             return harness::drip(harness::reply_text(r, "1"), std::chrono::milliseconds(700));
         },
         17},
        {"input refused: the send fails",
         [](const FakeRequest& r) {
             auto a = harness::reply_text(r, "1");
             a.kind = harness::FakeAction::Kind::shut_then_reply;
             return a; // answers this one, refuses everything after it
         },
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.stop();
        sktClose(client_skt);
        client_skt = nullptr;
        bac_obj_qty = -1;
        // This script shuts its input with its first answer. It must therefore answer the object
        // count itself, so that the read afterwards is the request whose send fails.
        if (c.code == 16) {
            ASSERT_TRUE(server.start(c.script)); // the object count is the one answer
            ASSERT_EQ(clientOpen(), 0);
        } else {
            open_with(c.script);
        }
        char text[16] = "untouched";
        EXPECT_EQ(clientReadStr(0, 5, 85, text), -1);
        EXPECT_STREQ(text, "untouched");
        // The global mex holds the outcome also for failures that the client found itself, in the
        // form of an exception answer: the top bit set in the function code and the error code in
        // the first data byte.
        EXPECT_NE(mex.fcn & 0x80, 0);
        EXPECT_EQ(mex.data[0], c.code);
    }
}

TEST_F(DataClient, DeadlineBoundsAllLaterAnswersTogether) {
    int asked = 0;
    // The count request is answered before this script is reached, so asked counts the reads only.
    // The first one gets silence and any later one would get "5".
    open_with([&asked](const FakeRequest& r) {
        return ++asked == 1 ? harness::stay_silent() : harness::reply_text(r, "5");
    });
    // One budget for everything that follows, not 200 ms per call. The first read uses it up, and
    // the new clientOpen does not renew it.
    clientSetDeadline(200);
    char text[8] = "x";
    EXPECT_EQ(clientReadStr(0, 1, 85, text), -1); // no answer within the 200 ms
    EXPECT_EQ(mex.data[0], 17);
    ASSERT_EQ(clientOpen(), 0);                   // the count is known: nothing asked
    EXPECT_EQ(clientReadStr(0, 1, 85, text), -1); // the time is used up: not even waited for
    EXPECT_EQ(mex.data[0], 17);
    // Lifts the used-up deadline. The same read then succeeds, which shows that the time alone
    // made the one before it fail.
    clientSetDeadline(0);
    ASSERT_EQ(clientOpen(), 0);
    EXPECT_EQ(clientReadStr(0, 1, 85, text), 0);
    EXPECT_STREQ(text, "5");
}

TEST_F(DataClient, AnswersToAnotherRequestFailTheOperation) {
    // MBAP frame around a PDU, with the unit and identifiers given.
    const auto frame = [](std::uint16_t trans_id, std::uint16_t proto_id, std::uint8_t node,
                          Bytes pdu) {
        // The length field counts the unit byte too. For transaction 1 and the PDU 6A 00 it is 3,
        // and the frame is 00 01 00 00 00 03 FF 6A 00.
        const std::size_t len = pdu.size() + 1;
        Bytes f{static_cast<std::uint8_t>(trans_id >> 8),
                static_cast<std::uint8_t>(trans_id),
                static_cast<std::uint8_t>(proto_id >> 8),
                static_cast<std::uint8_t>(proto_id),
                static_cast<std::uint8_t>(len >> 8),
                static_cast<std::uint8_t>(len),
                node};
        return concat(f, pdu);
    };
    struct Case {
        const char* what;
        bool write;                                       // else a read
        std::function<Bytes(std::uint16_t trans_id)> pdu; // the whole answer frame
    };
    // Each case breaks one thing and is otherwise in order, with the request's own transaction
    // number unless that is the fault. 0xEA is the read function 0x6A with the exception bit 0x80,
    // but the code after it is 0.
    const std::vector<Case> cases{
        {"read answered with no strings", false,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0x6A, 0});
         }},
        {"read answered with two strings", false,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0x6A, 2, '7', 0, '8', 0});
         }},
        {"read answered as a write", false,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0x6B, 1});
         }},
        {"read answered with a code of no meaning", false,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0x41, 1, '7', 0});
         }},
        {"exception without a code", false,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0xEA, 0});
         }},
        {"answer to another transaction", false,
         [&](std::uint16_t t) {
             return frame(static_cast<std::uint16_t>(t + 1), 0, 0xFF, {0x6A, 1, '7', 0});
         }},
        {"answer of another protocol", false,
         [&](std::uint16_t t) {
             return frame(t, 1, 0xFF, {0x6A, 1, '7', 0});
         }},
        {"answer from another unit", false,
         [&](std::uint16_t t) {
             return frame(t, 0, 0x01, {0x6A, 1, '7', 0});
         }},
        {"write answered as a read", true,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0x6A, 1, '7', 0});
         }},
        {"write answered with count 0", true,
         [&](std::uint16_t t) {
             return frame(t, 0, 0xFF, {0x6B, 0});
         }},
        {"write answered with a code of no meaning", true,
         [&](std::uint16_t t) { return frame(t, 0, 0xFF, {0x07}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.stop();
        sktClose(client_skt);
        client_skt = nullptr;
        bac_obj_qty = -1;
        open_with([&c](const FakeRequest& r) { return harness::reply_raw(c.pdu(r.trans_id)); });
        // Channel 12345: the request's own index bytes 39 30 00 00 read as a text are "90".
        char text[16] = "untouched";
        // A client that took its own request bytes for the answer would deliver that "90", and the
        // check for "untouched" would catch it.
        const int rc =
            c.write ? clientWriteStr(0, 12345, 85, "1.5") : clientReadStr(0, 12345, 85, text);
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(text, "untouched");
        EXPECT_EQ(mex.data[0], MOD_ERR_MASTER_CORRUPT);
        // The connection is given up: its next bytes may be the real answer.
        EXPECT_EQ(client_skt, nullptr);
        // The next read must fail without sending anything, as the single recorded request
        // confirms. Only a new clientOpen brings the client back into use.
        EXPECT_EQ(clientReadStr(0, 1, 85, text), -1);
        EXPECT_EQ(later_requests().size(), 1u);
    }
}

// The answer to a read: MBAP frame with the request's transaction identifier and one string.
Bytes text_answer(std::uint16_t trans_id, const std::string& text) {
    // Only the transaction number is filled in; it is what ties the frame to its request. The
    // bytes are taken out of the action so that several frames can be joined into one arrival.
    FakeRequest r;
    r.trans_id = trans_id;
    return harness::reply_text(r, text).bytes;
}

TEST_F(DataClient, AnswersArriveInPiecesOrTogether) {
    // Split across many arrivals: one byte per arrival.
    open_with([](const FakeRequest& r) {
        return harness::drip(harness::reply_text(r, "23.5"), std::chrono::milliseconds(1));
    });
    char text[16] = "";
    EXPECT_EQ(clientReadStr(0, 5, 85, text), 0);
    EXPECT_STREQ(text, "23.5");

    // Two answers in one arrival: the second is kept for the next request of the connection,
    // which the server never answers itself. (Transaction 0 asks the object count.)
    server.stop();
    // Needed for the numbering as well: the count request takes transaction 0, so that the two
    // reads are 1 and 2, as the script below expects. With the count still known, the first read
    // would be 0 and get silence.
    bac_obj_qty = -1;
    open_with([](const FakeRequest& r) {
        if (r.trans_id == 1) {
            return harness::reply_raw(concat(text_answer(1, "11"), text_answer(2, "22")));
        }
        // Silence for transaction 2, so "22" can only come from the bytes kept after the first
        // answer.
        return harness::stay_silent();
    });
    EXPECT_EQ(clientReadStr(0, 5, 85, text), 0);
    EXPECT_STREQ(text, "11");
    EXPECT_EQ(clientReadStr(0, 6, 85, text), 0);
    EXPECT_STREQ(text, "22");
    // The second request went out all the same (the server takes it a moment later).
    harness::wait_until([&] { return later_requests().size() >= 2; }, std::chrono::seconds(2));
    EXPECT_EQ(later_requests().size(), 2u);
}

TEST_F(DataClient, IdleConnectionIsOneWithNothingUnread) {
    // A program that keeps its connection between requests uses it again only when it is idle.
    EXPECT_EQ(clientConnectionIdle(), 0) << "before the first open";
    // The index picks the behaviour: 8 gets an exception, 6 an answer with one byte too many, and
    // others a plain "5".
    open_with([](const FakeRequest& r) {
        if (r.index == 8) {
            return harness::reply_exception(r, 2);
        }
        if (r.index == 6) { // the answer, then a stray byte
            return harness::reply_raw(concat(text_answer(r.trans_id, "6"), Bytes{0x00}));
        }
        return harness::reply_text(r, "5");
    });
    EXPECT_EQ(clientConnectionIdle(), 1) << "after the object count";
    char text[16];
    EXPECT_EQ(clientReadStr(0, 5, 85, text), 0);
    EXPECT_EQ(clientConnectionIdle(), 1) << "after an answer";
    EXPECT_EQ(clientReadStr(0, 8, 85, text), -1);
    // The read failed, but its answer was complete and fully consumed, so the connection stays
    // usable. A malformed frame, by contrast, costs the connection.
    EXPECT_EQ(clientConnectionIdle(), 1) << "after an exception answer";
    EXPECT_EQ(clientReadStr(0, 6, 85, text), 0);
    EXPECT_EQ(clientConnectionIdle(), 0) << "with a stray byte after the answer";

    // The new connection starts with an empty buffer: the stray byte is dropped with the old one.
    ASSERT_EQ(clientOpen(), 0);
    EXPECT_EQ(clientConnectionIdle(), 1) << "a new connection";
    server.stop();
    // A close by the server has to be noticed without any request being sent.
    EXPECT_EQ(clientConnectionIdle(), 0) << "after the server closed it";

    ASSERT_TRUE(server.start([](const FakeRequest& r) { return harness::reply_exception(r, 2); }));
    bac_obj_qty = -1; // asked again, as a program does after a reconnect
    EXPECT_EQ(clientOpen(), -1);
    // Being connected is not enough: a program that trusted this connection would go on without a
    // valid object count.
    EXPECT_EQ(clientConnectionIdle(), 0) << "connected, but without the object count";
}

TEST_F(DataClient, BytesAfterABadFrameGoWithTheConnection) {
    // The first read is answered with a frame too short to be a message, and in the same
    // arrival a good answer to the next request; the next read, on a new connection, must get
    // its own answer and not the bytes of the old one.
    const Bytes bad{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFF};
    open_with([&bad](const FakeRequest& r) {
        if (r.connection == 1) {
            // Transaction 2 is what the next request on this connection would have had, so "666"
            // would pass as its answer if the client went on reading here.
            return harness::reply_raw(concat(bad, text_answer(2, "666")));
        }
        return harness::reply_text(r, "7");
    });
    char text[16] = "untouched";
    EXPECT_EQ(clientReadStr(0, 5, 85, text), -1);
    EXPECT_EQ(mex.data[0], MOD_ERR_MASTER_CORRUPT);
    EXPECT_STREQ(text, "untouched");
    // The count is still known, so this open sends nothing, and the read below is the first
    // request of connection 2.
    ASSERT_EQ(clientOpen(), 0);
    EXPECT_EQ(clientReadStr(0, 5, 85, text), 0);
    EXPECT_STREQ(text, "7");
}

TEST_F(DataClient, RequestsOfAConnectionAreNumbered) {
    open_with([](const FakeRequest& r) { return harness::reply_text(r, "4"); });
    char text[8];
    ASSERT_EQ(clientReadStr(0, 1, 85, text), 0);
    ASSERT_EQ(clientReadStr(0, 2, 85, text), 0);
    ASSERT_EQ(clientOpen(), 0); // a new connection counts from 0 again
    ASSERT_EQ(clientReadStr(0, 3, 85, text), 0);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 4u);
    // Pairs of connection and transaction. On the first connection the count is 0 and the reads
    // are 1 and 2. On the second the count is not asked again, so the read itself gets 0.
    const std::vector<std::pair<int, int>> ids{{1, 0}, {1, 1}, {1, 2}, {2, 0}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].connection, ids[i].first);
        EXPECT_EQ(sent[i].trans_id, ids[i].second);
    }
}

TEST_F(DataClient, LongAnswersAreCutToTheCallersArray) {
    // The longest text a 512-byte answer message carries: 9 bytes of header, then the text and
    // its NUL.
    const std::string long_answer(502, 'x');
    open_with([long_answer](const FakeRequest& r) { return harness::reply_text(r, long_answer); });
    char small[8];
    // Cutting is no failure: the read returns 0, and the array of 8 gets 7 characters and the NUL.
    EXPECT_EQ(clientReadStr(1, 3, 77, small), 0);
    EXPECT_STREQ(small, "xxxxxxx");
    char name[16];
    // The returned length is that of the text as stored, 15 in an array of 16, not the 502 that
    // were sent.
    EXPECT_EQ(clientGetObjName(3, name), 15);
    EXPECT_EQ(std::string(name), std::string(15, 'x'));
    char whole[512];
    EXPECT_EQ(clientGetDevName(whole), 502);
    EXPECT_EQ(std::string(whole), long_answer);
}

TEST_F(DataClient, WriteTextsMustFitTheRequestMessage) {
    open_with([](const FakeRequest& r) { return harness::reply_written(r); });
    // 16 bytes stand before the text and a NUL after it, so in a message of 512 bytes the limit
    // comes to 512 - 16 - 1 = 495.
    const std::string longest(CLIENT_MAX_WRITE_TEXT, '7');
    const std::string too_long(CLIENT_MAX_WRITE_TEXT + 1, '7');
    // Refused first on purpose: the write after it shows that a refusal leaves the connection
    // usable.
    EXPECT_EQ(clientWriteStr(0, 1, 85, too_long.c_str()), -1);
    EXPECT_EQ(clientWriteStr(0, 1, 85, longest.c_str()), 0);
    const auto sent = later_requests();
    ASSERT_EQ(sent.size(), 1u); // the refused one never left
    EXPECT_EQ(sent[0].raw.size(), 512u);
    EXPECT_EQ(sent[0].value, longest);
}

TEST_F(DataClient, ModbusAndRawTransfersUseTheOpenConnection) {
    open_with([](const FakeRequest& r) { return harness::reply_text(r, "raw"); });
    struct mex request {};
    request.node = 255;
    request.fcn = 106;
    request.addr = 0x8001;
    const std::int32_t index = 9;
    const std::uint16_t property = 77;
    // Index and property are put in with the host's byte order. The server must still see 77, so
    // bringing them into wire order is left to the client.
    std::memcpy(&request.data[0], &index, 4);
    std::memcpy(&request.data[4], &property, 2);
    EXPECT_EQ(clientModbusXfer(&request), 0);
    // The answer replaces the request in the same structure, with the text at the start of data.
    EXPECT_STREQ(reinterpret_cast<const char*>(request.data), "raw");

    struct mxt raw {};
    // A complete frame with a transaction number of its own, 7. A raw transfer sends it unchanged,
    // as the comparison with the recorded bytes at the end shows.
    const Bytes frame{0x00, 0x07, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x55};
    std::memcpy(raw.tx, frame.data(), frame.size());
    raw.tx_len = static_cast<int>(frame.size());
    EXPECT_EQ(clientRawXfer(&raw), 0);
    // One receive: the whole answer frame 00 07 00 00 00 07 FF 6A 01 'r' 'a' 'w' 00.
    ASSERT_EQ(raw.len, 13);
    EXPECT_EQ(raw.msg[1], 0x07);
    // The text starts at offset 9: seven header bytes, the function code and the string count come
    // before it.
    EXPECT_STREQ(reinterpret_cast<const char*>(&raw.msg[9]), "raw");
    const auto sent = later_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].property, 77);
    EXPECT_EQ(sent[1].raw, frame);
}

} // namespace
