// The stand-in's point table over the default configuration: which index reaches which channel,
// what each property answers, what may be written, and how malformed requests are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/standin_points.h"

namespace {

struct CfgDeleter {
    void operator()(bas_cfg* c) const { del_bas_cfg(c); }
};

class StandinPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<bas_cfg, CfgDeleter> cfg(
            static_cast<bas_cfg*>(std::calloc(1, sizeof(bas_cfg))));
        ASSERT_EQ(make_default_bas_cfg(cfg.get()), 0);
        standin_load(points, *cfg);
    }

    // A decoded request as the slave decoder leaves it: qty from addr, the items from data[4].
    static mex request(std::uint8_t fcn, bool by_object, std::int32_t index,
                       const std::vector<std::uint16_t>& properties, const char* value = nullptr) {
        mex m{};
        m.node = 255;
        m.fcn = fcn;
        m.addr = static_cast<std::uint16_t>((by_object ? 0x8000 : 0) | properties.size());
        m.qty = static_cast<std::uint16_t>(properties.size());
        std::memcpy(m.data, &index, 4);
        std::size_t at = 4;
        for (std::uint16_t p : properties) {
            std::memcpy(&m.data[at], &p, 2);
            at += 2;
            if (value != nullptr) {
                std::strcpy(reinterpret_cast<char*>(&m.data[at]), value);
                at += std::strlen(value) + 1;
            }
        }
        return m;
    }

    // Reads one property: its text, or "exception N".
    std::string read(bool by_object, std::int32_t index, std::uint16_t property) {
        mex m = request(106, by_object, index, {property});
        std::string line;
        const int rc = standin_answer(points, m, line);
        if (rc != 0) {
            EXPECT_EQ(m.fcn, 106 | 0x80);
            EXPECT_EQ(m.data[0], rc);
            return "exception " + std::to_string(rc);
        }
        EXPECT_EQ(m.qty, 1);
        return reinterpret_cast<const char*>(m.data);
    }

    int write(bool by_object, std::int32_t index, std::uint16_t property, const char* value) {
        mex m = request(107, by_object, index, {property}, value);
        std::string line;
        return standin_answer(points, m, line);
    }

    StandinPoints points;
};

TEST_F(StandinPointsTest, DefaultConfigurationGivesTenObjects) {
    ASSERT_EQ(points.objects.size(), 10u);
    const std::vector<std::int32_t> channels{1, 2, 3, 4, 5, 6, 7, 8, 840001, 910001};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        EXPECT_EQ(points.objects[i].channel, channels[i]) << i;
    }
}

TEST_F(StandinPointsTest, PropertiesOfObjectsChannelsAndDevice) {
    struct Case {
        bool by_object;
        std::int32_t index;
        std::uint16_t property;
        const char* expected;
    };
    const std::vector<Case> cases{
        {true, 0, 0xFF00, "10"},
        {true, 99, 0xFF00, "10"}, // device properties for any object index
        {true, 0, 0xFF01, "Default Configuration Name"},
        {true, 0, 0xFF02, "2749"},
        {true, 0, 0xFF03, "47808"},
        {true, 0, 0xFF04, "0.0.0.0"},
        {true, 0, 0xFF05, "100"},
        {true, 0, 77, "Default Channel Name"},
        {true, 9, 77, "Time Set"},
        {true, 9, 28, "Time Set"},
        {true, 0, 79, "0"},   // ANALOG_INPUT
        {true, 6, 79, "4"},   // BINARY_OUTPUT (relay)
        {true, 9, 79, "3"},   // BINARY_INPUT
        {true, 0, 117, "5"},  // VOLTS
        {true, 6, 117, "95"}, // NO_UNITS
        {true, 8, 75, "840001"},
        {true, 0, 59, "0"},
        {true, 0, 45, "10"},
        {true, 0, 22, "0"},
        {true, 0, 111, "0"},
        {true, 0, 85, "0.000000"},
        {true, 0, 104, "0.000000"},
        {false, 840001, 0xFF06, "8"},
        {false, 7, 0xFF06, "6"},
        {false, 7, 77, "Default Channel Name"},
        {false, 910001, 28, "Time Set"},
        {false, 0, 85, "exception 2"}, // no channel 0
        {false, 9, 85, "exception 2"}, // channels are instance numbers, not positions
        {true, 10, 85, "exception 2"}, // one past the last object
        {true, -1, 77, "exception 2"},
        {true, 0, 86, "exception 3"}, // unknown property
        {true, 0, 0xFF07, "exception 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.by_object ? "object " : "channel ") + std::to_string(c.index) +
                     " property " + std::to_string(c.property));
        EXPECT_EQ(read(c.by_object, c.index, c.property), c.expected);
    }
}

TEST_F(StandinPointsTest, PresentValueIsKeptAcrossSpaces) {
    EXPECT_EQ(write(false, 3, 85, "23.500000"), 0);
    EXPECT_EQ(read(false, 3, 85), "23.500000");
    EXPECT_EQ(read(true, 2, 85), "23.500000"); // channel 3 is object 2
    EXPECT_EQ(write(true, 2, 85, "abc"), 0);   // stored as text, as sent
    EXPECT_EQ(read(false, 3, 85), "abc");
    EXPECT_EQ(read(true, 2, 104), "0.000000"); // the relinquish default stays
}

TEST_F(StandinPointsTest, WritesAreRefusedOutsidePresentValues) {
    EXPECT_EQ(write(false, 0, 85, "1"), STANDIN_NO_INDEX);
    EXPECT_EQ(write(true, 10, 85, "1"), STANDIN_NO_INDEX);
    EXPECT_EQ(write(true, 0, 77, "new name"), STANDIN_NO_PROPERTY);
    EXPECT_EQ(write(true, 0, 0xFF00, "3"), STANDIN_NO_PROPERTY);
    EXPECT_EQ(read(true, 0, 77), "Default Channel Name");
}

TEST_F(StandinPointsTest, SeveralPropertiesInOneRead) {
    mex m = request(106, true, 9, {77, 75, 0xFF00});
    std::string line;
    ASSERT_EQ(standin_answer(points, m, line), 0);
    EXPECT_EQ(m.fcn, 106);
    EXPECT_EQ(m.qty, 3);
    const char* p = reinterpret_cast<const char*>(m.data);
    EXPECT_STREQ(p, "Time Set");
    p += std::strlen(p) + 1;
    EXPECT_STREQ(p, "910001");
    p += std::strlen(p) + 1;
    EXPECT_STREQ(p, "10");
    EXPECT_EQ(line, "read object 9 property 77=\"Time Set\" 75=\"910001\" 65280=\"10\": ok");
}

TEST_F(StandinPointsTest, MalformedRequestsAreRefused) {
    std::string line;
    // A write item whose text runs to the end of the data area without its NUL.
    mex unterminated = request(107, true, 0, {85}, "1");
    std::memset(&unterminated.data[6], '7', sizeof unterminated.data - 6);
    EXPECT_EQ(standin_answer(points, unterminated, line), STANDIN_NO_PROPERTY);
    // More property identifiers than the data area holds.
    mex too_many = request(106, true, 0, {85});
    too_many.addr = 0x8000 | 0x7FFF;
    EXPECT_EQ(standin_answer(points, too_many, line), STANDIN_NO_PROPERTY);
    // An answer that would not fit the message: a long present value read 3 times.
    const std::string long_value(200, '9');
    ASSERT_EQ(write(true, 0, 85, long_value.c_str()), 0);
    mex big = request(106, true, 0, {85, 85, 85});
    EXPECT_EQ(standin_answer(points, big, line), STANDIN_TOO_LONG);
    // Any other function code.
    mex other = request(3, true, 0, {});
    EXPECT_EQ(standin_answer(points, other, line), STANDIN_NO_FUNCTION);
    EXPECT_EQ(other.fcn, 0x83);
}

} // namespace
