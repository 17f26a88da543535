// Stock SOAP toolkits (python3-zeep, python3-suds) against soapgate through lighttpd in both
// modes, with the shipped WSDL (deploy/soapgate.wsdl): the calls an integrator would write, the
// values checked against what the data-server stand-in holds and logs.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/support/process_harness.h"
#include "tests/support/soap_httpd.h"

using harness::SoapMode;

namespace {

using Case = std::tuple<SoapMode, std::string>; // mode, toolkit

class StockSoapClients : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness::start_standin(standin)) << standin.output();
        ASSERT_TRUE(httpd.start(std::get<0>(GetParam()))) << httpd.failure();
    }
    void TearDown() override {
        httpd.stop();
        EXPECT_EQ(standin.stop(), 0);
    }
    harness::Background standin;
    harness::SoapHttpd httpd;
};

TEST_P(StockSoapClients, ReadAndWriteWithTheShippedWsdl) {
    // Channel 4 is given its value by a plain request, so that the toolkit's read of it shows
    // what the stand-in holds.
    const harness::HttpReply plain =
        httpd.post("<r><IOWriteChannel>4</IOWriteChannel><IOWriteValue>-7.5</IOWriteValue></r>");
    ASSERT_EQ(plain.status, 200) << plain.error;

    const std::string source = BAS_SOURCE_DIR;
    const harness::RunResult r =
        harness::run_program("/usr/bin/python3",
                             {source + "/tests/soapgate/soap_clients.py", std::get<1>(GetParam()),
                              source + "/deploy/soapgate.wsdl", httpd.url(), "write:3:41.25",
                              "read:3", "read:4", "read:99999", "write:99999:5"},
                             {{"PATH", "/usr/bin:/bin"}}, "", std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The write answers 1 when the data server took the value; the unknown channel answers 0 to
    // both operations.
    EXPECT_EQ(r.out, "write 3 41.25 1.0\n"
                     "read 3 41.25\n"
                     "read 4 -7.5\n"
                     "read 99999 0.0\n"
                     "write 99999 5.0 0.0\n");
    for (const char* line : {"write channel 3 property 85=\"41.250000\": ok",
                             "read channel 3 property 85=\"41.250000\": ok",
                             "read channel 4 property 85=\"-7.500000\": ok"}) {
        EXPECT_TRUE(standin.wait_output(line)) << line << "\n" << standin.output();
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndToolkits, StockSoapClients,
                         ::testing::Combine(::testing::Values(SoapMode::cgi, SoapMode::fastcgi),
                                            ::testing::Values(std::string("zeep"),
                                                              std::string("suds"))),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(harness::soap_mode_name(std::get<0>(info.param))) +
                                    "_" + std::get<1>(info.param);
                         });

} // namespace
