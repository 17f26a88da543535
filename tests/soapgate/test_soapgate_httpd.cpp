// End to end: curl posts SOAP requests to lighttpd (configured by deploy/lighttpd-soapgate.conf),
// which runs soapgate as a CGI program against the data-server stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process_harness.h"

namespace {

std::string golden_envelope(const std::string& name) {
    // The golden files hold the CGI header (54 bytes) and the envelope; over HTTP the web
    // server turns the header into its own.
    return harness::read_file(std::string(BAS_SOURCE_DIR) + "/tests/data/soapgate/" + name)
        .substr(54);
}

class SoapgateThroughLighttpd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
        port = harness::free_local_port();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(httpd.start(
            "/usr/sbin/lighttpd",
            {"-D", "-f", std::string(BAS_SOURCE_DIR) + "/deploy/lighttpd-soapgate.conf"},
            {{"SOAPGATE_PORT", std::to_string(port)},
             {"SOAPGATE_BIN", std::string(BAS_BIN_DIR) + "/soapgate"},
             {"SOAPGATE_RUNDIR", rundir.path()}}));
        ASSERT_TRUE(harness::wait_for_port(port)) << harness::read_file(rundir.file("error.log"));
    }
    void TearDown() override {
        httpd.stop();
        EXPECT_EQ(standin.stop(), 0);
    }

    // Posts body; returns the HTTP status line's code, the headers and the body.
    harness::RunResult post(const std::string& body, std::string& headers) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/soapgate";
        harness::TempDir tmp;
        harness::RunResult r = harness::run_program(
            "/usr/bin/curl",
            {"-s", "-S", "--max-time", "20", "-D", tmp.file("headers"), "--data-binary", "@-", "-H",
             "Content-Type: application/soap+xml; charset=utf-8", url},
            {}, body);
        headers = harness::read_file(tmp.file("headers"));
        return r;
    }

    // GETs path; returns curl's result with the status code alone on standard output.
    harness::RunResult get(const std::string& path, std::string& body) {
        harness::TempDir tmp;
        harness::RunResult r = harness::run_program(
            "/usr/bin/curl",
            {"-s", "-S", "--path-as-is", "--max-time", "20", "-o", tmp.file("body"), "-w",
             "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path},
            {}, "");
        body = harness::read_file(tmp.file("body"));
        return r;
    }

    harness::Background standin, httpd;
    harness::TempDir rundir;
    int port = 0;
};

TEST_F(SoapgateThroughLighttpd, WriteThenReadOverHttp) {
    std::string headers;
    harness::RunResult r = post(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<IOWrite><IOWriteChannel>5</IOWriteChannel><IOWriteValue>23.5</IOWriteValue></IOWrite>"
        "</soap:Body></soap:Envelope>",
        headers);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
    EXPECT_NE(headers.find("Content-Type: application/soap+xml; charset=utf-8;"), std::string::npos)
        << headers;
    EXPECT_EQ(r.out, golden_envelope("write-1.out"));

    r = post("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
             "<IOReadRequest><IOReadRequestChannel>5</IOReadRequestChannel></IOReadRequest>"
             "</soap:Body></soap:Envelope>",
             headers);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, golden_envelope("read-23.5.out"));
    // The stand-in logged the write and the read (after the object count).
    const std::string log = standin.output();
    EXPECT_NE(log.find("write channel 5 property 85=\"23.500000\": ok"), std::string::npos) << log;
    EXPECT_NE(log.find("read channel 5 property 85=\"23.500000\": ok"), std::string::npos) << log;
}

TEST_F(SoapgateThroughLighttpd, RequestWithoutOperationGetsNoAnswer) {
    std::string headers;
    const harness::RunResult r = post("<nothing/>", headers);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // soapgate prints nothing; the web server reports that as its own failure.
    EXPECT_EQ(headers.rfind("HTTP/1.1 500", 0), 0u) << headers;
}

// The run directory holds the logs and the request-body buffers; none of it, nor anything but
// the one program, is served.
TEST_F(SoapgateThroughLighttpd, OnlyTheProgramIsServed) {
    ASSERT_TRUE(harness::write_file(rundir.file("private"), "not for the web\n"));
    for (const char* path : {"/error.log", "/private", "/", "/htdocs/", "/soapgate/../error.log",
                             "/soapgatex", "/soapgate/x"}) {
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
TEST_F(SoapgateThroughLighttpd, ProgramMessagesLandInTheBreakageLog) {
    std::string headers;
    const harness::RunResult r =
        post("<IOReadRequest><IOReadRequestChannel>5</IOReadRequest>", headers);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // lighttpd copies the program's error output as it arrives; give it a moment (bounded).
    std::string log;
    for (int i = 0; i < 100 && log.find("XML PARSE ERROR") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = harness::read_file(rundir.file("breakage.log"));
    }
    EXPECT_NE(log.find("XML PARSE ERROR"), std::string::npos) << log;
}

} // namespace
