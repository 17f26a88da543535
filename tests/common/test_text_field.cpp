// Fixed text fields: the two copies into a fixed field and the text-to-number conversion.
#include "common/text_field.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string_view>

namespace {

TEST(TextToNumber, SignedDecimalOfLeadingDigits) {
    const struct {
        const char* text;
        long long expected;
    } cases[] = {
        {"247", 247},
        {"  42", 42},
        {"\t\n-17", -17},
        {"+8", 8},
        {"12abc", 12},
        {"40001.5", 40001},
        {"09", 9},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"x12", 0},
        {"9223372036854775807", LLONG_MAX},
        {"99999999999999999999999", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"-99999999999999999999999", LLONG_MIN},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(text_to_number(c.text), c.expected);
    }
}

TEST(CopyCutToFit, CutsToWidthAndTerminates) {
    char field[8];
    std::memset(field, 'x', sizeof field);
    copy_cut_to_fit(field, "abc");
    EXPECT_STREQ(field, "abc");
    copy_cut_to_fit(field, "1234567");
    EXPECT_STREQ(field, "1234567");
    copy_cut_to_fit(field, "123456789");
    EXPECT_STREQ(field, "1234567");
    copy_cut_to_fit(field, static_cast<const char*>(nullptr));
    EXPECT_STREQ(field, "");
    copy_number_cut_to_fit(field, -12345);
    EXPECT_STREQ(field, "-12345");
    copy_number_cut_to_fit(field, 123456789012LL);
    EXPECT_STREQ(field, "1234567");

    // A field filled to the last byte without a terminator is read no further than its width.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(field_view(full), "abcd");
}

TEST(TextToNumber, ThirtyTwoBitReadingHoldsAtItsBounds) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"3000000000", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {" 12x", 12},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_to_int32(c.text), c.expected);
    }
    // A field's text is read no further than the field, terminated or not.
    const char full[4] = {'1', '2', '3', '4'};
    EXPECT_EQ(text_to_number(field_view(full)), 1234);
}

TEST(CopyIfFits, CopiesWholeTextsAndRefusesTheRest) {
    char field[8];
    std::memcpy(field, "old", 4);
    EXPECT_TRUE(copy_if_fits(field, "1234567"));
    EXPECT_STREQ(field, "1234567");
    // One character too many: refused, the field keeps what it held.
    EXPECT_FALSE(copy_if_fits(field, "12345678"));
    EXPECT_STREQ(field, "1234567");
    EXPECT_FALSE(copy_if_fits(field, nullptr));
    EXPECT_STREQ(field, "1234567");
    EXPECT_TRUE(copy_if_fits(field, ""));
    EXPECT_STREQ(field, "");
}

} // namespace
