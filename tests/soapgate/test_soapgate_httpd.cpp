// End to end: curl posts SOAP requests to lighttpd, configured by the deployed file of each mode
// (deploy/lighttpd-soapgate.conf runs soapgate as a CGI program, deploy/lighttpd-soapgate-
// fastcgi.conf as FastCGI processes), against the data-server stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process_harness.h"
#include "tests/support/soap_httpd.h"

using harness::SoapMode;

namespace {

std::string golden_envelope(const std::string& name) {
    return harness::read_file(std::string(BAS_SOURCE_DIR) + "/tests/data/soapgate/" + name);
}

// The header line soapgate's result line becomes in the web server's answer.
bool has_result(const harness::HttpReply& r, const std::string& result) {
    return r.headers.find("\r\nX-Gateway-Result: " + result + "\r\n") != std::string::npos;
}

class SoapgateThroughLighttpd : public ::testing::TestWithParam<SoapMode> {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
        ASSERT_TRUE(httpd.start(GetParam())) << httpd.failure();
    }
    void TearDown() override {
        httpd.stop();
        EXPECT_EQ(standin.stop(), 0);
    }

    // GETs path; returns curl's result with the status code alone on standard output.
    harness::RunResult get(const std::string& path, std::string& body) {
        harness::TempDir tmp;
        harness::RunResult r = harness::run_program(
            "/usr/bin/curl",
            {"-s", "-S", "--path-as-is", "--max-time", "20", "-o", tmp.file("body"), "-w",
             "%{http_code}", "http://127.0.0.1:" + std::to_string(httpd.port()) + path},
            {}, "");
        body = harness::read_file(tmp.file("body"));
        return r;
    }

    harness::Background standin;
    harness::SoapHttpd httpd;
};

TEST_P(SoapgateThroughLighttpd, WriteThenReadOverHttp) {
    harness::HttpReply r = httpd.post(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<IOWrite><IOWriteChannel>5</IOWriteChannel><IOWriteValue>23.5</IOWriteValue></IOWrite>"
        "</soap:Body></soap:Envelope>");
    ASSERT_EQ(r.status, 200) << r.error << r.headers;
    EXPECT_NE(r.headers.find("Content-Type: application/soap+xml; charset=utf-8;"),
              std::string::npos)
        << r.headers;
    EXPECT_EQ(r.body, golden_envelope("write-1.out"));
    EXPECT_TRUE(has_result(r, "ok")) << r.headers;

    r = httpd.post("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<soap:Body><IOReadRequest><IOReadRequestChannel>5</IOReadRequestChannel>"
                   "</IOReadRequest></soap:Body></soap:Envelope>");
    ASSERT_EQ(r.status, 200) << r.error << r.headers;
    EXPECT_EQ(r.body, golden_envelope("read-23.5.out"));
    EXPECT_TRUE(has_result(r, "ok")) << r.headers;
    // The stand-in logged the write and the read (after the object count).
    EXPECT_TRUE(standin.wait_output("write channel 5 property 85=\"23.500000\": ok"))
        << standin.output();
    EXPECT_TRUE(standin.wait_output("read channel 5 property 85=\"23.500000\": ok"))
        << standin.output();
}

// A web client sees the failure in the answer's header; the envelope is the one of today.
TEST_P(SoapgateThroughLighttpd, FailureReachesTheClientAsAHeader) {
    const harness::HttpReply r =
        httpd.post("<IOReadRequest><IOReadRequestChannel>999</IOReadRequestChannel>"
                   "</IOReadRequest>");
    ASSERT_EQ(r.status, 200) << r.error << r.headers;
    EXPECT_TRUE(has_result(r, "failed; refused by the data server")) << r.headers;
    EXPECT_EQ(r.body, golden_envelope("read-0.out"));
}

TEST_P(SoapgateThroughLighttpd, RequestWithoutOperationGetsNoAnswer) {
    const harness::HttpReply r = httpd.post("<nothing/>");
    // soapgate prints nothing; the web server reports that as its own failure.
    EXPECT_EQ(r.status, 500) << r.error << r.headers;
}

// The run directory holds the logs and the request-body buffers (and the FastCGI sockets); none
// of it, nor anything but the one program, is served.
TEST_P(SoapgateThroughLighttpd, OnlyTheProgramIsServed) {
    ASSERT_TRUE(harness::write_file(httpd.run_file("private"), "not for the web\n"));
    for (const char* path : {"/error.log", "/private", "/", "/htdocs/", "/soapgate/../error.log",
                             "/soapgatex", "/soapgate/x", "/soapgate.socket-0"}) {
        SCOPED_TRACE(path);
        std::string body;
        const harness::RunResult r = get(path, body);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == "403" || r.out == "404") << r.out;
        EXPECT_EQ(body.find("server started"), std::string::npos) << body;
        EXPECT_EQ(body.find("not for the web"), std::string::npos) << body;
    }
}

// What soapgate writes on its standard error reaches a log file the operator can read.
TEST_P(SoapgateThroughLighttpd, ProgramMessagesLandInTheBreakageLog) {
    const harness::HttpReply r =
        httpd.post("<IOReadRequest><IOReadRequestChannel>5</IOReadRequest>");
    ASSERT_EQ(r.status, 200) << r.error << r.headers;
    // lighttpd copies a CGI program's error output as it arrives; give it a moment (bounded).
    harness::wait_until(
        [&] { return httpd.soapgate_log().find("XML PARSE ERROR") != std::string::npos; },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    const std::string log = httpd.soapgate_log();
    EXPECT_NE(log.find("XML PARSE ERROR"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, SoapgateThroughLighttpd,
                         ::testing::Values(SoapMode::cgi, SoapMode::fastcgi),
                         [](const ::testing::TestParamInfo<SoapMode>& info) {
                             return std::string(harness::soap_mode_name(info.param));
                         });

} // namespace
