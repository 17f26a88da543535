// soapgate as the web server runs it, in both of its modes: started as a CGI program with its
// environment and body, and as FastCGI processes of lighttpd (the deployed configuration, one
// process, so that every request of a test goes to the same process and nothing of one request
// may show in the next). Against the data-server stand-in, or against a scripted server where a
// failure is forced. Answers are compared byte for byte: the header with the request's result
// line, and the envelopes in tests/data/soapgate/.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_data_server.h"
#include "tests/support/fcgi_client.h"
#include "tests/support/process_harness.h"
#include "tests/support/soap_httpd.h"

using harness::FakeRequest;
using harness::RunResult;
using harness::SoapMode;

namespace {

const std::string PROGRAM = std::string(BAS_BIN_DIR) + "/soapgate";

std::string envelope(const std::string& name) {
    return harness::read_file(std::string(BAS_SOURCE_DIR) + "/tests/data/soapgate/" + name);
}

// The values of the result line.
const std::string OK = "ok";
const std::string UNREACHABLE = "failed; data server unreachable";
const std::string REFUSED = "failed; refused by the data server";
const std::string NO_ANSWER = "failed; no answer in time";
const std::string BAD_ANSWER = "failed; bad answer from the data server";
const std::string VALUE_REFUSED = "failed; value refused";

// What soapgate prints for a request: each envelope (a file name) after the header, which
// carries the result of the whole request.
std::string answer(const std::string& result, std::initializer_list<const char*> envelopes) {
    std::string out;
    for (const char* name : envelopes) {
        out += "Content-Type: application/soap+xml; charset=utf-8;\r\nX-Gateway-Result: " + result +
               "\r\n\r\n" + envelope(name);
    }
    return out;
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

void expect_clean_exit(const RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The fixture parameter: how a request reaches soapgate. CGI: the program is run with the
// request's environment and body. FastCGI: a request whose CONTENT_LENGTH is the body's own
// length is posted to lighttpd, and the program's output is what the web client gets (the
// header turned into the web server's own, see HttpReply::program_output; exit status 0 for an
// answer, and for the web server's error when the program printed nothing); a request with any
// other CONTENT_LENGTH (or none), which a web client cannot send, goes straight to the FastCGI
// process on its socket, with the request's application status as the exit status. The error
// output is what the process added to its log meanwhile.
class Soapgate : public ::testing::TestWithParam<SoapMode> {
protected:
    bool fastcgi() const { return GetParam() == SoapMode::fastcgi; }

    void start_web_server() {
        if (!fastcgi()) {
            return;
        }
        ASSERT_TRUE(httpd.start(SoapMode::fastcgi, 1)) << httpd.failure();
        // The web server may listen before its FastCGI process has become soapgate.
        harness::wait_until([&] { return httpd.fastcgi_pids().size() == 1; },
                            std::chrono::seconds(10));
        pids = httpd.fastcgi_pids();
        ASSERT_EQ(pids.size(), 1u);
    }
    // The FastCGI process served every request of the test: it neither ended nor was replaced.
    void check_web_server() {
        if (fastcgi() && !pids.empty()) {
            EXPECT_EQ(httpd.fastcgi_pids(), pids) << httpd.error_log();
        }
    }

    // Runs one request; content_length nullopt leaves CONTENT_LENGTH unset, "" means the body's
    // own length.
    RunResult run_cgi(const std::string& body, std::optional<std::string> content_length = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::pair<std::string, std::string>> env{
            {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/soap+xml; charset=utf-8"}};
        if (content_length) {
            env.emplace_back("CONTENT_LENGTH", content_length->empty() ? std::to_string(body.size())
                                                                       : *content_length);
        }
        if (!fastcgi()) {
            return harness::run_program(PROGRAM, {}, env, body, timeout);
        }
        RunResult r;
        if (content_length && content_length->empty()) {
            const harness::HttpReply reply = httpd.post(body, timeout);
            r.timed_out = reply.status == 0;
            r.exit_code = reply.status == 200 || reply.status == 500 ? 0 : -1;
            r.out = reply.program_output();
        } else {
            const harness::FcgiReply reply =
                harness::fcgi_request(httpd.fastcgi_socket(), env, body, timeout);
            r.timed_out = !reply.complete;
            r.exit_code = reply.app_status;
            r.out = reply.out;
        }
        const std::string log = httpd.soapgate_log();
        r.err = log.substr(std::min(log_seen, log.size()));
        log_seen = log.size();
        return r;
    }

    harness::SoapHttpd httpd;
    std::vector<pid_t> pids;
    std::size_t log_seen = 0;
};

std::string mode_name(const ::testing::TestParamInfo<SoapMode>& info) {
    return harness::soap_mode_name(info.param);
}

// ---- Against the stand-in ----------------------------------------------------------------

class SoapgateWithStandin : public Soapgate {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
        ASSERT_NO_FATAL_FAILURE(start_web_server());
        // Channel 3 (a board input of the default configuration) holds 23.5 for the reads.
        const RunResult r = run_cgi(soap(write_request("3", "23.5")));
        ASSERT_EQ(r.out, answer(OK, {"write-1.out"}));
    }
    void TearDown() override {
        check_web_server();
        httpd.stop();
        EXPECT_EQ(standin.stop(), 0) << standin.output();
    }
    harness::Background standin;
};

TEST_P(SoapgateWithStandin, WrittenValueIsReadBack) {
    RunResult r = run_cgi(soap(read_request("3")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, answer(OK, {"read-23.5.out"}));
    EXPECT_EQ(r.err, "");

    r = run_cgi(soap(write_request("3", "-0.25")));
    EXPECT_EQ(r.out, answer(OK, {"write-1.out"}));
    r = run_cgi(soap(read_request("3")));
    EXPECT_NE(r.out.find("<IOReadResponseValue>-0.250000</IOReadResponseValue>"), std::string::npos)
        << r.out;
}

TEST_P(SoapgateWithStandin, IndentedElementsWriteTheirValueToTheirChannel) {
    // A pretty-printed request: every element text on a line of its own, indented.
    const std::string indent = "\n" + std::string(30, ' ');
    RunResult r = run_cgi(soap("<IOWrite><IOWriteChannel>" + indent + "4" + indent +
                               "</IOWriteChannel><IOWriteValue>" + indent + "75.5" + indent +
                               "</IOWriteValue></IOWrite>"));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, answer(OK, {"write-1.out"}));
    r = run_cgi(soap(read_request(indent + "4" + indent)));
    EXPECT_NE(r.out.find(">75.500000<"), std::string::npos) << r.out;
    r = run_cgi(soap(read_request("3")));
    EXPECT_EQ(r.out, answer(OK, {"read-23.5.out"})) << "another channel was written";
}

TEST_P(SoapgateWithStandin, ReadComesBeforeWriteInOneRequest) {
    // The write element stands first in the document; the read is still performed first.
    RunResult r = run_cgi(soap(write_request("3", "7") + read_request("3")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, answer(OK, {"read-23.5.out", "write-1.out"}));
    r = run_cgi(soap(read_request("3")));
    EXPECT_NE(r.out.find(">7.000000<"), std::string::npos) << r.out;
}

TEST_P(SoapgateWithStandin, RequestBodies) {
    struct Case {
        const char* what;
        std::string body;
        std::string expected_out;
        std::string expected_err;
    };
    const std::string read_3 = answer(OK, {"read-23.5.out"});
    const std::string read_refused = answer(VALUE_REFUSED, {"read-0.out"});
    const std::string write_refused = answer(VALUE_REFUSED, {"write-0.out"});
    const std::vector<Case> cases{
        {"channel text with blanks and letters", soap(read_request("  3abc")), read_3, ""},
        {"channel text without digits reads channel 0, which does not exist",
         soap(read_request("abc")), answer(REFUSED, {"read-0.out"}), ""},
        {"write value alone goes to channel 0, which does not exist",
         soap("<IOWriteValue>5</IOWriteValue>"), answer(REFUSED, {"write-0.out"}), ""},
        {"write channel alone writes 0", soap("<IOWriteChannel>4</IOWriteChannel>"),
         answer(OK, {"write-1.out"}), ""},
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
         soap(read_request(std::string(29, '0') + "3")), read_refused, ""},
        {"white space only is an empty element", soap(read_request(" \n\t ")), "", ""},
        {"a refused write value is not written",
         soap(write_request("3", "1" + std::string(29, '0'))), write_refused, ""},
        {"a refused write channel is not written", soap(write_request(std::string(30, '3'), "1")),
         write_refused, ""},
        {"a refused read fails the request, and the write is performed all the same",
         soap(read_request(std::string(30, '3')) + write_request("4", "2")),
         answer(VALUE_REFUSED, {"read-0.out", "write-1.out"}), ""},
        {"a failed write fails the request although its read succeeded",
         soap(read_request("3") + write_request("abc", "2")),
         answer(REFUSED, {"read-23.5.out", "write-0.out"}), ""},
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

TEST_P(SoapgateWithStandin, ContentLength) {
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
        {"larger than the body: the body is what arrives", "100000", answer(OK, {"read-23.5.out"}),
         0},
        {"leading blanks and trailing letters", "  " + std::to_string(body.size()) + "xyz",
         answer(OK, {"read-23.5.out"}), 0},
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

TEST_P(SoapgateWithStandin, MegabyteBodies) {
    const std::string padding(1 << 20, ' ');
    struct Case {
        const char* what;
        std::string body;
        std::string expected_out;
    };
    const std::vector<Case> cases{
        {"a megabyte of comment before the request",
         soap("<!--" + padding + "-->" + read_request("3")), answer(OK, {"read-23.5.out"})},
        {"a megabyte of blanks around the channel", soap(read_request(padding + "3" + padding)),
         answer(OK, {"read-23.5.out"})},
        {"a megabyte of digits as the value is refused",
         soap(write_request("3", "1" + std::string(1 << 20, '0'))),
         answer(VALUE_REFUSED, {"write-0.out"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_cgi(c.body);
        expect_clean_exit(r);
        EXPECT_EQ(r.out, c.expected_out);
    }
    // The refused value was not written in part either.
    EXPECT_EQ(run_cgi(soap(read_request("3"))).out, answer(OK, {"read-23.5.out"}));
}

TEST_P(SoapgateWithStandin, NothingOfARequestIsLeftForTheNext) {
    // A FastCGI process answers both requests; the second asks for nothing and gets nothing.
    RunResult r = run_cgi(soap(read_request("3")));
    EXPECT_EQ(r.out, answer(OK, {"read-23.5.out"}));
    r = run_cgi(soap("<Other>3</Other>"));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, "");
    r = run_cgi(soap(write_request("3", "8")));
    EXPECT_EQ(r.out, answer(OK, {"write-1.out"}));
    r = run_cgi("<IOReadRequestChannel></IOReadRequestChannel>");
    EXPECT_EQ(r.out, "");
}

// FastCGI alone: a client that sends less than its CONTENT_LENGTH and then nothing. The web
// server normally takes the whole body before it passes a request on; soapgate bounds its own
// wait all the same, since the one process serves the requests behind it.
class SoapgateFastcgiWithStandin : public SoapgateWithStandin {};

TEST_P(SoapgateFastcgiWithStandin, BodyThatStopsShortHoldsTheNextRequestOnlyUntilTheDeadline) {
    harness::FcgiConnection stalled;
    ASSERT_TRUE(stalled.begin(httpd.fastcgi_socket(), {{"CONTENT_LENGTH", "1000"}}));
    ASSERT_TRUE(stalled.send_body("<IOReadRequestChannel>3</IOReadRequestChannel>"));
    // The stalled connection stays open until this request has its answer (or has given up).
    const std::string body = soap(read_request("3"));
    const harness::FcgiReply next = harness::fcgi_request(
        httpd.fastcgi_socket(), {{"CONTENT_LENGTH", std::to_string(body.size())}}, body,
        std::chrono::seconds(10));
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(next.out, answer(OK, {"read-23.5.out"}));
    // The stalled request was answered from the part of its body that had arrived.
    const harness::FcgiReply first = stalled.reply(std::chrono::seconds(1));
    EXPECT_TRUE(first.complete);
    EXPECT_EQ(first.app_status, 0);
    EXPECT_EQ(first.out, answer(OK, {"read-23.5.out"}));
}

// Connections that stop part-way before their body: each is dropped once the request's time is
// up, and the requests behind it are served by the same process.
TEST_P(SoapgateFastcgiWithStandin, StalledConnectionsAreDroppedAndTheNextIsServed) {
    // The beginning of a request: its record header and body (responder role, no flags).
    const std::string begin_record("\x01\x01\x00\x01\x00\x08\x00\x00"
                                   "\x00\x01\x00\x00\x00\x00\x00\x00",
                                   16);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"half a record header", begin_record.substr(0, 4)},
        {"the beginning and part of the parameters",
         begin_record + std::string("\x01\x04\x00\x01\x00\x14\x00\x00\x0e\x02CONTENT_", 18)},
    };
    std::vector<std::unique_ptr<harness::FcgiConnection>> stalled;
    for (const Case& c : cases) {
        stalled.push_back(std::make_unique<harness::FcgiConnection>());
        ASSERT_TRUE(stalled.back()->connect(httpd.fastcgi_socket()));
        ASSERT_TRUE(stalled.back()->send_raw(c.bytes));
    }
    // A web server that asks the program to keep the connection, gets its answer and then sends
    // nothing more: the program closes the connection rather than wait for another request.
    const std::string body = soap(read_request("3"));
    const harness::FcgiParams params{{"CONTENT_LENGTH", std::to_string(body.size())}};
    harness::FcgiConnection kept;
    ASSERT_TRUE(
        kept.begin(httpd.fastcgi_socket(), params, harness::FcgiConnection::RESPONDER, true));
    ASSERT_TRUE(kept.send_body(body) && kept.end_body());

    const harness::FcgiReply next =
        harness::fcgi_request(httpd.fastcgi_socket(), params, body, std::chrono::seconds(20));
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(next.out, answer(OK, {"read-23.5.out"}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const harness::FcgiReply dropped = stalled[i]->reply(std::chrono::seconds(1));
        EXPECT_FALSE(dropped.complete);
        EXPECT_EQ(dropped.out, "");
    }
    const harness::FcgiReply kept_reply = kept.reply(std::chrono::seconds(1));
    EXPECT_EQ(kept_reply.out, answer(OK, {"read-23.5.out"}));
    EXPECT_TRUE(kept.closed_by_peer(std::chrono::seconds(1)));
}

// A whole body without the record that closes the input: the body is taken once CONTENT_LENGTH
// bytes are in, and answered well before the request's time bound (3 s) would end the wait.
TEST_P(SoapgateFastcgiWithStandin, BodyIsTakenWithoutWaitingForTheEndOfTheInput) {
    const std::string body = soap(read_request("3"));
    harness::FcgiConnection c;
    ASSERT_TRUE(c.begin(httpd.fastcgi_socket(), {{"CONTENT_LENGTH", std::to_string(body.size())}}));
    ASSERT_TRUE(c.send_body(body));
    const harness::FcgiReply reply = c.reply(std::chrono::milliseconds(2000));
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.out, answer(OK, {"read-23.5.out"}));
}

// Only the responder role is served: an authorizer request performs nothing and is ended with
// the "unknown role" status.
TEST_P(SoapgateFastcgiWithStandin, AuthorizerRoleIsRefused) {
    const std::string body = soap(write_request("3", "99"));
    harness::FcgiConnection c;
    ASSERT_TRUE(c.begin(httpd.fastcgi_socket(), {{"CONTENT_LENGTH", std::to_string(body.size())}},
                        harness::FcgiConnection::AUTHORIZER));
    ASSERT_TRUE(c.send_body(body) && c.end_body());
    const harness::FcgiReply reply = c.reply(std::chrono::seconds(10));
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.protocol_status, 3);
    EXPECT_EQ(reply.out, "");
    EXPECT_EQ(run_cgi(soap(read_request("3"))).out, answer(OK, {"read-23.5.out"}));
}

// ---- FastCGI against CGI, request after request ------------------------------------------

// A FastCGI process answers every body of a sequence byte for byte as a CGI program answers it
// alone, whatever came before in the process. The process is started as a process manager may
// start it, with standard output and error closed.
class SoapgateFastcgiSequence : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
        const RunResult r =
            harness::run_program(PROGRAM, {}, cgi_env(soap(write_request("3", "9.25"))),
                                 soap(write_request("3", "9.25")));
        ASSERT_EQ(r.out, answer(OK, {"write-1.out"}));
    }
    void TearDown() override { EXPECT_EQ(standin.stop(), 0) << standin.output(); }

    static harness::Environment cgi_env(const std::string& body) {
        return {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    }
    harness::Background standin;
};

TEST_F(SoapgateFastcgiSequence, AnswersAsTheCgiWhateverCameBefore) {
    const std::string good_read = soap(read_request("3"));
    const std::string broken_read = "<r>" + read_request("3") + "<bad></r>";
    const std::string broken_write = "<r>" + write_request("3", "9.25") + "<bad></r>";
    const std::string unknown_channel = soap(read_request("999"));
    const std::string refused_write = soap(write_request("3", std::string(40, '1')));
    struct Case {
        const char* what;
        std::vector<std::string> bodies;
    };
    const std::vector<Case> cases{
        {"a broken read after a read", {good_read, broken_read, broken_read}},
        {"a broken read first, then after a read", {broken_read, good_read, broken_read}},
        {"a broken write after a write", {soap(write_request("3", "9.25")), broken_write}},
        {"after an unknown channel and a refused write",
         {unknown_channel, broken_read, refused_write, broken_read, good_read}},
        {"after a body without operations and a broken one",
         {soap("<Other>3</Other>"), "<r>&bad;</r>", broken_read}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const harness::TempDir dir;
        harness::FcgiResponder responder;
        ASSERT_TRUE(responder.start(PROGRAM, dir.file("soapgate.socket")));
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            SCOPED_TRACE("body " + std::to_string(i + 1) + ": " + c.bodies[i]);
            const RunResult cgi =
                harness::run_program(PROGRAM, {}, cgi_env(c.bodies[i]), c.bodies[i]);
            const harness::FcgiReply fastcgi = harness::fcgi_request(
                dir.file("soapgate.socket"),
                {{"CONTENT_LENGTH", std::to_string(c.bodies[i].size())}}, c.bodies[i]);
            EXPECT_TRUE(fastcgi.complete);
            EXPECT_EQ(fastcgi.app_status, cgi.exit_code);
            EXPECT_EQ(fastcgi.out, cgi.out);
        }
        EXPECT_TRUE(responder.running());
    }
}

// ---- Against a scripted server -----------------------------------------------------------

class SoapgateWithFake : public Soapgate {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_web_server()); }
    void TearDown() override {
        check_web_server();
        httpd.stop();
        server.stop();
    }
    harness::FakeDataServer server;
};

TEST_P(SoapgateWithFake, SendsChannelSpaceRequestsAndAsksTheCountOnce) {
    ASSERT_TRUE(server.start(harness::with_object_count("10", [](const FakeRequest& r) {
        return r.fcn == 107 ? harness::reply_written(r) : harness::reply_text(r, "23.5");
    })));
    const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, answer(OK, {"read-23.5.out", "write-1.out"}));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].property, 0xFF00);
    // The second request of the connection: transaction identifier 1.
    const std::vector<std::uint8_t> read_5{0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0x6A,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x55};
    EXPECT_EQ(sent[1].raw, read_5);
    EXPECT_EQ(sent[1].connection, 1);
    // No second count request. A CGI request opens a connection for the write; a FastCGI
    // process goes on with the connection it has.
    EXPECT_EQ(sent[2].connection, fastcgi() ? 1 : 2);
    EXPECT_EQ(sent[2].fcn, 107);
    EXPECT_FALSE(sent[2].by_object);
    EXPECT_EQ(sent[2].index, 2);
    EXPECT_EQ(sent[2].property, 85);
    EXPECT_EQ(sent[2].value, "1.500000");
    EXPECT_EQ(sent[2].raw.size(), 25u);
}

// A write value that is not a finite number within the float range is refused like an
// over-long text: nothing is sent, and the answer is that of a failed write. The largest
// floats still go.
TEST_P(SoapgateWithFake, WriteValuesOutsideTheFloatRangeAreRefused) {
    ASSERT_TRUE(server.start(harness::with_object_count(
        "10", [](const FakeRequest& r) { return harness::reply_written(r); })));
    struct Case {
        const char* value;
        const char* sent; // the value text sent, null when the write is refused
    };
    const std::vector<Case> cases{
        {"nan", nullptr},
        {"-NaN", nullptr},
        {"inf", nullptr},
        {"-inf", nullptr},
        {"Infinity", nullptr},
        {"1e39", nullptr},
        {"-1e39", nullptr},
        {"3.5e38", nullptr},
        {"1e999", nullptr},
        {"3.4e38", "339999995214436424907732413799364296704.000000"},
        {"-3.4e38", "-339999995214436424907732413799364296704.000000"},
        {"1e-50", "0.000000"},
    };
    std::vector<std::string> expected_sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const RunResult r = run_cgi(soap(write_request("2", c.value)));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, c.sent != nullptr ? answer(OK, {"write-1.out"})
                                           : answer(VALUE_REFUSED, {"write-0.out"}));
        if (c.sent != nullptr) {
            expected_sent.emplace_back(c.sent);
        }
    }
    std::vector<std::string> sent;
    for (const FakeRequest& r : server.requests()) {
        if (r.fcn == 107) {
            sent.push_back(r.value);
        }
    }
    EXPECT_EQ(sent, expected_sent);
}

// Each failure kind: both envelopes answer 0, and the result line tells why (the first failed
// operation's reason).
TEST_P(SoapgateWithFake, FailuresAnswerZeroAndTellTheirReason) {
    struct Case {
        const char* what;
        harness::FakeScript script;
        bool close_on_accept;
        std::string result;
    };
    const auto answer_text = [](std::string text) {
        return harness::with_object_count("10", [text](const FakeRequest& r) {
            return r.fcn == 107 ? harness::reply_exception(r, 4) : harness::reply_text(r, text);
        });
    };
    const std::vector<Case> cases{
        {"exception answers",
         harness::with_object_count(
             "10", [](const FakeRequest& r) { return harness::reply_exception(r, 2); }),
         false, REFUSED},
        {"answer without a number", answer_text("abc"), false, BAD_ANSWER},
        {"answer of another transaction",
         harness::with_object_count(
             "10",
             [](const FakeRequest&) {
                 return harness::reply_raw({0x12, 0x34, 0, 0, 0, 5, 0xFF, 0x6A, 1, '1', 0});
             }),
         false, BAD_ANSWER},
        {"negative object count", harness::with_object_count("-1", answer_text("1")), false,
         BAD_ANSWER},
        {"server closes at once", [](const FakeRequest&) { return harness::close_connection(); },
         true, UNREACHABLE},
        {"server closes instead of answering",
         harness::with_object_count("10",
                                    [](const FakeRequest&) { return harness::close_connection(); }),
         false, UNREACHABLE},
        {"server refuses input after the count: the read's send fails",
         [](const FakeRequest& r) {
             if (r.property != 0xFF00) {
                 return harness::close_connection(); // the write's connection
             }
             auto a = harness::reply_text(r, "10");
             a.kind = harness::FakeAction::Kind::shut_then_reply;
             return a;
         },
         false, UNREACHABLE},
        {"object count is an exception",
         [](const FakeRequest& r) { return harness::reply_exception(r, 2); }, false, REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server.start(c.script, c.close_on_accept));
        const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, answer(c.result, {"read-0.out", "write-0.out"}));
        server.stop();
    }
}

TEST_P(SoapgateWithFake, LongAnswerIsCutAndStillRead) {
    const std::string long_answer = "23.5" + std::string(400, '0');
    ASSERT_TRUE(server.start(harness::with_object_count("10", [long_answer](const FakeRequest& r) {
        return harness::reply_text(r, long_answer);
    })));
    const RunResult r = run_cgi(soap(read_request("5")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, answer(OK, {"read-23.5.out"}));
}

TEST_P(SoapgateWithFake, FailingServersHoldTheRequestForOneTimeoutInAll) {
    // The reply time-out is 3 s; the operations of one request share it, so a request with a
    // read and a write ends well before twice that time.
    struct Case {
        const char* what;
        harness::FakeScript script;
        std::string result = NO_ANSWER;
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
        const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")), "",
                                    std::chrono::milliseconds(5500));
        expect_clean_exit(r);
        EXPECT_EQ(r.out, answer(c.result, {"read-0.out", "write-0.out"}));
        // Each operation opened its own connection: a connection whose answer did not come in
        // time is not used again (its answer may still come).
        EXPECT_TRUE(server.wait_connections(2));
        server.stop();
    }
}

// CGI alone: many processes at once, each with a connection of its own.
class SoapgateCgiWithFake : public SoapgateWithFake {};

TEST_P(SoapgateCgiWithFake, BurstOfRequestsWaitsForASlowAcceptingServer) {
    // Backlog 1 and one accept every 100 ms: most of six simultaneous connects find the backlog
    // full. Each is tried again within the 3 s connect time and every request is served.
    server.set_listen(1, std::chrono::milliseconds(100));
    ASSERT_TRUE(server.start(harness::with_object_count(
        "10", [](const FakeRequest& r) { return harness::reply_text(r, "23.5"); })));
    constexpr int REQUESTS = 6;
    std::vector<RunResult> results(REQUESTS);
    std::vector<std::thread> runs;
    const std::string body = soap(read_request("5"));
    for (int i = 0; i < REQUESTS; ++i) {
        runs.emplace_back([this, &results, &body, i] { results[i] = run_cgi(body); });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (const RunResult& r : results) {
        expect_clean_exit(r);
        EXPECT_EQ(r.out, answer(OK, {"read-23.5.out"})) << r.err;
    }
    EXPECT_EQ(server.connections(), REQUESTS);
}

using FakeAction = harness::FakeAction;
constexpr int OBJECT_COUNT_PROPERTY = 0xFF00;
constexpr int PRESENT_VALUE_PROPERTY = 85;

// FastCGI alone: the data-server connection is kept from one request to the next, and opened
// again (with the object count asked again) when the data server went away or failed.
class SoapgateFastcgiWithFake : public SoapgateWithFake {
protected:
    static FakeAction reply(const FakeRequest& r) {
        return r.fcn == 107 ? harness::reply_written(r) : harness::reply_text(r, "23.5");
    }
    // (property, connection) of each request the server received.
    std::vector<std::pair<int, int>> sent() {
        std::vector<std::pair<int, int>> v;
        for (const FakeRequest& r : server.requests()) {
            v.emplace_back(r.property, r.connection);
        }
        return v;
    }
};

TEST_P(SoapgateFastcgiWithFake, KeepsTheConnectionAndOpensItAgainAfterTheServerWentAway) {
    const auto script = harness::with_object_count("10", reply);
    ASSERT_TRUE(server.start(script));
    EXPECT_EQ(run_cgi(soap(read_request("5"))).out, answer(OK, {"read-23.5.out"}));
    EXPECT_EQ(run_cgi(soap(write_request("2", "1.5"))).out, answer(OK, {"write-1.out"}));
    EXPECT_EQ(run_cgi(soap(read_request("99"))).out, answer(OK, {"read-23.5.out"}));
    using Sent = std::vector<std::pair<int, int>>;
    EXPECT_EQ(sent(), (Sent{{OBJECT_COUNT_PROPERTY, 1},
                            {PRESENT_VALUE_PROPERTY, 1},
                            {PRESENT_VALUE_PROPERTY, 1},
                            {PRESENT_VALUE_PROPERTY, 1}}));

    // Restarted between two requests: the next request reaches the new server.
    server.stop();
    ASSERT_TRUE(server.start(script));
    EXPECT_EQ(run_cgi(soap(read_request("5"))).out, answer(OK, {"read-23.5.out"}));
    EXPECT_EQ(sent(), (Sent{{OBJECT_COUNT_PROPERTY, 1}, {PRESENT_VALUE_PROPERTY, 1}}));

    // Down while a request comes: the CGI's answers; back again: the next request succeeds.
    server.stop();
    const RunResult down = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
    expect_clean_exit(down);
    EXPECT_EQ(down.out, answer(UNREACHABLE, {"read-0.out", "write-0.out"}));
    ASSERT_TRUE(server.start(script));
    EXPECT_EQ(run_cgi(soap(read_request("5"))).out, answer(OK, {"read-23.5.out"}));
    EXPECT_EQ(sent(), (Sent{{OBJECT_COUNT_PROPERTY, 1}, {PRESENT_VALUE_PROPERTY, 1}}));
}

TEST_P(SoapgateFastcgiWithFake, ConnectionIsOpenedAgainAfterAFailureButNotAfterAnException) {
    // Channel 7 is never answered (on that connection), channel 8 is an exception.
    ASSERT_TRUE(server.start(harness::with_object_count("10", [](const FakeRequest& r) {
        if (r.index == 7) {
            return harness::stay_silent();
        }
        return r.index == 8 ? harness::reply_exception(r, 2) : reply(r);
    })));
    EXPECT_EQ(run_cgi(soap(read_request("8"))).out, answer(REFUSED, {"read-0.out"}));
    EXPECT_EQ(run_cgi(soap(read_request("5"))).out, answer(OK, {"read-23.5.out"}));
    // No answer within the deadline: the late answer must not be taken for the next one's.
    const RunResult silent = run_cgi(soap(read_request("7")), "", std::chrono::milliseconds(5500));
    expect_clean_exit(silent);
    EXPECT_EQ(silent.out, answer(NO_ANSWER, {"read-0.out"}));
    EXPECT_EQ(run_cgi(soap(read_request("5"))).out, answer(OK, {"read-23.5.out"}));
    using Sent = std::vector<std::pair<int, int>>;
    EXPECT_EQ(sent(), (Sent{{OBJECT_COUNT_PROPERTY, 1},
                            {PRESENT_VALUE_PROPERTY, 1},
                            {PRESENT_VALUE_PROPERTY, 1},
                            {PRESENT_VALUE_PROPERTY, 1},
                            {OBJECT_COUNT_PROPERTY, 2},
                            {PRESENT_VALUE_PROPERTY, 2}}));
}

class SoapgateWithoutServer : public Soapgate {
protected:
    void TearDown() override { check_web_server(); }
};

TEST_P(SoapgateWithoutServer, AnswersZeroForBothOperations) {
    ASSERT_TRUE(harness::wait_data_server_free());
    ASSERT_NO_FATAL_FAILURE(start_web_server());
    const RunResult r = run_cgi(soap(read_request("5") + write_request("2", "1.5")));
    expect_clean_exit(r);
    EXPECT_EQ(r.out, answer(UNREACHABLE, {"read-0.out", "write-0.out"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, SoapgateWithStandin,
                         ::testing::Values(SoapMode::cgi, SoapMode::fastcgi), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, SoapgateWithFake,
                         ::testing::Values(SoapMode::cgi, SoapMode::fastcgi), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, SoapgateWithoutServer,
                         ::testing::Values(SoapMode::cgi, SoapMode::fastcgi), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, SoapgateCgiWithFake, ::testing::Values(SoapMode::cgi), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, SoapgateFastcgiWithStandin, ::testing::Values(SoapMode::fastcgi),
                         mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, SoapgateFastcgiWithFake, ::testing::Values(SoapMode::fastcgi),
                         mode_name);

} // namespace
