// soapgate as the web server runs it: the built program with its CGI environment and body,
// against the data-server stand-in, or against a scripted server where a failure is forced.
// Answers are compared byte for byte with the files in tests/data/soapgate/.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_data_server.h"
#include "tests/support/process_harness.h"

using harness::FakeRequest;
using harness::RunResult;

namespace {

const std::string kProgram = std::string(BAS_BIN_DIR) + "/soapgate";

std::string golden(const std::string& name) {
    return harness::read_file(std::string(BAS_SOURCE_DIR) + "/tests/data/soapgate/" + name);
}

// A SOAP request around the given body elements.
std::string soap(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
           "<soap:Body>\n" +
           inner + "\n</soap:Body>\n</soap:Envelope>\n";
}

std::string read_request(const std::string& channel) {
    return "<IOReadRequest><IOReadRequestChannel>" + channel +
           "</IOReadRequestChannel></IOReadRequest>";
}

std::string write_request(const std::string& channel, const std::string& value) {
    return "<IOWrite><IOWriteChannel>" + channel + "</IOWriteChannel><IOWriteValue>" + value +
           "</IOWriteValue></IOWrite>";
}

// Runs the program; content_length nullopt leaves CONTENT_LENGTH unset, "" means the body's
// own length.
RunResult run_cgi(const std::string& body, std::optional<std::string> content_length = "") {
    std::vector<std::pair<std::string, std::string>> env{
        {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/soap+xml; charset=utf-8"}};
    if (content_length) {
        env.emplace_back("CONTENT_LENGTH",
                         content_length->empty() ? std::to_string(body.size()) : *content_length);
    }
    return harness::run_program(kProgram, {}, env, body, std::chrono::seconds(30));
}

void expect_clean_exit(const RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- Against the stand-in ----------------------------------------------------------------

class SoapgateWithStandin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
        // Channel 3 (a board input of the default configuration) holds 23.5 for the reads.
        const RunResult r = run_cgi(soap(write_request("3", "23.5")));
        ASSERT_EQ(r.out, golden("write-1.out"));
    }
    void TearDown() override { EXPECT_EQ(standin.stop(), 0) << standin.output(); }
    harness::Background standin;
};

TEST_F(SoapgateWithStandin, WrittenValueIsReadBack) {
    RunResult r = run_cgi(soap(read_request("3")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, golden("read-23.5.out"));
    EXPECT_EQ(r.err, "");

    r = run_cgi(soap(write_request("3", "-0.25")));
    EXPECT_EQ(r.out, golden("write-1.out"));
    r = run_cgi(soap(read_request("3")));
    EXPECT_NE(r.out.find("<IOReadResponseValue>-0.250000</IOReadResponseValue>"), std::string::npos)
        << r.out;
}

TEST_F(SoapgateWithStandin, IndentedElementsWriteTheirValueToTheirChannel) {
    // A pretty-printed request: every element text on a line of its own, indented.
    const std::string indent = "\n" + std::string(30, ' ');
    RunResult r = run_cgi(soap("<IOWrite><IOWriteChannel>" + indent + "4" + indent +
                               "</IOWriteChannel><IOWriteValue>" + indent + "75.5" + indent +
                               "</IOWriteValue></IOWrite>"));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, golden("write-1.out"));
    r = run_cgi(soap(read_request(indent + "4" + indent)));
    EXPECT_NE(r.out.find(">75.500000<"), std::string::npos) << r.out;
    r = run_cgi(soap(read_request("3")));
    EXPECT_EQ(r.out, golden("read-23.5.out")) << "another channel was written";
}

TEST_F(SoapgateWithStandin, ReadComesBeforeWriteInOneRequest) {
    // The write element stands first in the document; the read is still performed first.
    RunResult r = run_cgi(soap(write_request("3", "7") + read_request("3")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, golden("read-23.5.out") + golden("write-1.out"));
    r = run_cgi(soap(read_request("3")));
    EXPECT_NE(r.out.find(">7.000000<"), std::string::npos) << r.out;
}

TEST_F(SoapgateWithStandin, RequestBodies) {
    struct Case {
        const char* what;
        std::string body;
        std::string expected_out;
        std::string expected_err;
    };
    const std::string read_3 = golden("read-23.5.out");
    const std::string read_0 = golden("read-0.out");
    const std::vector<Case> cases{
        {"channel text with blanks and letters", soap(read_request("  3abc")), read_3, ""},
        {"channel text without digits reads channel 0", soap(read_request("abc")), read_0, ""},
        {"write value alone goes to channel 0, which does not exist",
         soap("<IOWriteValue>5</IOWriteValue>"), golden("write-0.out"), ""},
        {"write channel alone writes 0", soap("<IOWriteChannel>4</IOWriteChannel>"),
         golden("write-1.out"), ""},
        {"empty elements set nothing",
         soap("<IOReadRequestChannel></IOReadRequestChannel><IOWriteChannel/>"
              "<IOWriteValue></IOWriteValue>"),
         "", ""},
        {"no request elements", soap("<Other><Channel>3</Channel></Other>"), "", ""},
        {"a bare element is a whole document", "<IOReadRequestChannel>3</IOReadRequestChannel>",
         read_3, ""},
        {"elements at any depth", soap("<a><b><c>" + read_request("3") + "</c></b></a>"), read_3,
         ""},
        {"names are compared exactly: prefix",
         soap("<m:IOReadRequestChannel>3</m:IOReadRequestChannel>"), "", ""},
        {"names are compared exactly: case", soap("<ioreadrequestchannel>3</ioreadrequestchannel>"),
         "", ""},
        {"references are decoded", soap(read_request("&#51;")), read_3, ""},
        {"the last run of text counts", soap(read_request("1<!-- -->3")), read_3, ""},
        {"white space around the channel is not part of it",
         soap(read_request("\n" + std::string(30, ' ') + "3\r\n\t ")), read_3, ""},
        {"29 characters are kept", soap(read_request(std::string(28, '0') + "3")), read_3, ""},
        {"a channel text of 30 characters is refused, not cut to another channel",
         soap(read_request(std::string(29, '0') + "3")), read_0, ""},
        {"white space only is an empty element", soap(read_request(" \n\t ")), "", ""},
        {"a refused write value is not written",
         soap(write_request("3", "1" + std::string(29, '0'))), golden("write-0.out"), ""},
        {"a refused write channel is not written", soap(write_request(std::string(30, '3'), "1")),
         golden("write-0.out"), ""},
        {"a later text that fits replaces a refused one",
         soap(read_request(std::string(40, '7') + "<!-- -->3")), read_3, ""},
        {"parse error after a complete read element", "<r>" + read_request("3") + "\n<broken></r>",
         read_3, "XML PARSE ERROR \"mismatched end tag\" on line 2\r\n"},
        {"parse error before any element", "<r>&bad;" + read_request("3") + "</r>", "",
         "XML PARSE ERROR \"illegal use of ampersand (&)\" on line 1\r\n"},
        {"not XML at all", "hello", "", "XML PARSE ERROR \"no document tag found\" on line 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_cgi(c.body);
        expect_clean_exit(r);
        EXPECT_EQ(r.out, c.expected_out);
        EXPECT_EQ(r.err, c.expected_err);
    }
}

TEST_F(SoapgateWithStandin, ContentLength) {
    struct Case {
        const char* what;
        std::optional<std::string> content_length;
        std::string expected_out;
        int exit_code;
    };
    const std::string body = soap(read_request("3"));
    const std::vector<Case> cases{
        {"missing", std::nullopt, "", 0},
        {"negative", "-5", "", 0},
        {"zero", "0", "", 0},
        {"no digits", "abc", "", 0},
        {"larger than the body: the body is what arrives", "100000", golden("read-23.5.out"), 0},
        {"leading blanks and trailing letters", "  " + std::to_string(body.size()) + "xyz",
         golden("read-23.5.out"), 0},
        {"shorter than the body: the text ends early", std::to_string(body.size() / 2), "", 0},
        {"beyond the body limit", "9000000000", "", 1},
        {"beyond the range of a long", "99999999999999999999999", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_cgi(body, c.content_length);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.expected_out);
    }
}

TEST_F(SoapgateWithStandin, MegabyteBodies) {
    const std::string padding(1 << 20, ' ');
    struct Case {
        const char* what;
        std::string body;
        std::string expected_out;
    };
    const std::vector<Case> cases{
        {"a megabyte of comment before the request",
         soap("<!--" + padding + "-->" + read_request("3")), golden("read-23.5.out")},
        {"a megabyte of blanks around the channel", soap(read_request(padding + "3" + padding)),
         golden("read-23.5.out")},
        {"a megabyte of digits as the value is refused",
         soap(write_request("3", "1" + std::string(1 << 20, '0'))), golden("write-0.out")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_cgi(c.body);
        expect_clean_exit(r);
        EXPECT_EQ(r.out, c.expected_out);
    }
    // The refused value was not written in part either.
    EXPECT_EQ(run_cgi(soap(read_request("3"))).out, golden("read-23.5.out"));
}

// ---- Against a scripted server -----------------------------------------------------------

class SoapgateWithFake : public ::testing::Test {
protected:
    void TearDown() override { server.stop(); }
    harness::FakeDataServer server;
};

TEST_F(SoapgateWithFake, SendsChannelSpaceRequestsAndAsksTheCountOnce) {
    ASSERT_TRUE(server.start(harness::with_object_count("10", [](const FakeRequest& r) {
        return r.fcn == 107 ? harness::reply_written(r) : harness::reply_text(r, "23.5");
    })));
    const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, golden("read-23.5.out") + golden("write-1.out"));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].property, 0xFF00);
    // The second request of the connection: transaction identifier 1.
    const std::vector<std::uint8_t> read_5{0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x55};
    EXPECT_EQ(sent[1].raw, read_5);
    EXPECT_EQ(sent[1].connection, 1);
    // The write has a connection of its own and no second count request.
    EXPECT_EQ(sent[2].connection, 2);
    EXPECT_EQ(sent[2].fcn, 107);
    EXPECT_FALSE(sent[2].by_object);
    EXPECT_EQ(sent[2].index, 2);
    EXPECT_EQ(sent[2].property, 85);
    EXPECT_EQ(sent[2].value, "1.500000");
    EXPECT_EQ(sent[2].raw.size(), 25u);
}

TEST_F(SoapgateWithFake, FailuresAnswerZero) {
    struct Case {
        const char* what;
        harness::FakeScript script;
        bool close_on_accept;
    };
    const auto answer = [](std::string text) {
        return harness::with_object_count("10", [text](const FakeRequest& r) {
            return r.fcn == 107 ? harness::reply_exception(r, 4) : harness::reply_text(r, text);
        });
    };
    const std::vector<Case> cases{
        {"exception answers",
         harness::with_object_count(
             "10", [](const FakeRequest& r) { return harness::reply_exception(r, 2); }),
         false},
        {"answer without a number", answer("abc"), false},
        {"server closes at once", [](const FakeRequest&) { return harness::close_connection(); },
         true},
        {"server closes instead of answering",
         harness::with_object_count("10",
                                    [](const FakeRequest&) { return harness::close_connection(); }),
         false},
        {"server refuses input after the count: the read's send fails",
         [](const FakeRequest& r) {
             if (r.property != 0xFF00) {
                 return harness::close_connection(); // the write's connection
             }
             auto a = harness::reply_text(r, "10");
             a.kind = harness::FakeAction::Kind::shut_then_reply;
             return a;
         },
         false},
        {"object count is an exception",
         [](const FakeRequest& r) { return harness::reply_exception(r, 2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server.start(c.script, c.close_on_accept));
        const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, golden("read-0.out") + golden("write-0.out"));
        server.stop();
    }
}

TEST_F(SoapgateWithFake, LongAnswerIsCutAndStillRead) {
    const std::string long_answer = "23.5" + std::string(400, '0');
    ASSERT_TRUE(server.start(harness::with_object_count("10", [long_answer](const FakeRequest& r) {
        return harness::reply_text(r, long_answer);
    })));
    const RunResult r = run_cgi(soap(read_request("5")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, golden("read-23.5.out"));
}

TEST_F(SoapgateWithFake, FailingServersHoldTheRequestForOneTimeoutInAll) {
    // The reply time-out is 3 s; the operations of one request share it, so a request with a
    // read and a write ends well before twice that time.
    struct Case {
        const char* what;
        harness::FakeScript script;
    };
    const std::vector<Case> cases{
        {"never answers", [](const FakeRequest&) { return harness::stay_silent(); }},
        {"answers the count, then never",
         harness::with_object_count("10",
                                    [](const FakeRequest&) { return harness::stay_silent(); })},
        {"answers a byte every 0.7 s",
         harness::with_object_count("10",
                                    [](const FakeRequest& r) {
                                        return harness::drip(harness::reply_text(r, "23.5"),
                                                             std::chrono::milliseconds(700));
                                    })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server.start(c.script));
        const std::string body = soap(read_request("5") + write_request("2", "1.5"));
        const RunResult r =
            harness::run_program(kProgram, {}, {{"CONTENT_LENGTH", std::to_string(body.size())}},
                                 body, std::chrono::milliseconds(5500));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, golden("read-0.out") + golden("write-0.out"));
        EXPECT_TRUE(server.wait_connections(2)); // each operation opened its own connection
        server.stop();
    }
}

TEST_F(SoapgateWithFake, BurstOfRequestsWaitsForASlowAcceptingServer) {
    // Backlog 1 and one accept every 100 ms: most of six simultaneous connects find the backlog
    // full. Each is tried again within the 3 s connect time and every request is served.
    server.set_listen(1, std::chrono::milliseconds(100));
    ASSERT_TRUE(server.start(harness::with_object_count(
        "10", [](const FakeRequest& r) { return harness::reply_text(r, "23.5"); })));
    constexpr int kRequests = 6;
    std::vector<RunResult> results(kRequests);
    std::vector<std::thread> runs;
    const std::string body = soap(read_request("5"));
    for (int i = 0; i < kRequests; ++i) {
        runs.emplace_back([&results, &body, i] { results[i] = run_cgi(body); });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (const RunResult& r : results) {
        expect_clean_exit(r);
        EXPECT_EQ(r.out, golden("read-23.5.out")) << r.err;
    }
    EXPECT_EQ(server.connections(), kRequests);
}

TEST(SoapgateWithoutServer, AnswersZeroForBothOperations) {
    ASSERT_TRUE(harness::wait_data_server_free());
    const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, golden("read-0.out") + golden("write-0.out"));
}

} // namespace
