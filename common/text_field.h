// Fixed text fields: copying a text into a buffer of fixed size, reading one back, and the one
// conversion of a text to a number.
//
// Records throughout the system keep names, paths and values as NUL-terminated text in fixed
// buffers. Two ways of copying into one, and every module uses one of these two:
//   copy_cut_to_fit  the text is cut to the field's width (N - 1 characters) and terminated;
//                    for values whose leading part is still meaningful (configuration values,
//                    names shown to an operator);
//   copy_if_fits     the text is copied only when it fits whole with its terminator; otherwise
//                    the field is left untouched and the caller refuses the request (a device
//                    path or a socket name that would name something else when cut).
// Neither ever writes past the field.
//
// Ownership: nothing here allocates; the caller owns every buffer.
// Concurrency: pure functions; any thread may call them at any time.
#pragma once

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Copies `src` into `dst` of `size` bytes, cut to size - 1 characters and terminated; returns
// the number of characters copied. A size of 0 stores nothing.
inline std::size_t copy_cut_to_fit(char* dst, std::size_t size, std::string_view src) {
    if (size == 0) {
        return 0;
    }
    const std::size_t len = src.size() < size - 1 ? src.size() : size - 1;
    if (len > 0) {
        std::memmove(dst, src.data(), len);
    }
    dst[len] = '\0';
    return len;
}

template <std::size_t N> inline void copy_cut_to_fit(char (&dst)[N], std::string_view src) {
    static_assert(N > 0);
    copy_cut_to_fit(dst, N, src);
}

// A null `src` stores the empty text.
template <std::size_t N> inline void copy_cut_to_fit(char (&dst)[N], const char* src) {
    copy_cut_to_fit(dst, src != nullptr ? std::string_view(src) : std::string_view());
}

// Copies `src` into `dst` when it fits with its terminator and returns true; returns false and
// leaves `dst` untouched when it does not (or when `src` is null). `src` is read no further than
// the field's width plus one.
template <std::size_t N> inline bool copy_if_fits(char (&dst)[N], const char* src) {
    static_assert(N > 0);
    if (src == nullptr) {
        return false;
    }
    const std::size_t len = strnlen(src, N);
    if (len >= N) {
        return false;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

template <std::size_t N> inline bool copy_if_fits(char (&dst)[N], std::string_view src) {
    static_assert(N > 0);
    if (src.size() >= N) {
        return false;
    }
    std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return true;
}

// The text held in a field, bounded by the field's width even when a caller left it without a
// terminator.
inline std::string_view field_view(const char* src, std::size_t size) {
    return std::string_view(src, strnlen(src, size));
}
template <std::size_t N> inline std::string_view field_view(const char (&src)[N]) {
    return field_view(src, N);
}

// The one conversion of a text to a number: leading white space, an optional sign and the
// decimal digits that follow; it stops at the first other character or at the end of the text.
// A text without leading digits (or a null pointer) counts as 0. A value beyond the range of
// long long is held at the nearest bound. White space and digits are those of the "C" locale,
// which no program changes.
inline long long text_to_number(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    // Accumulate towards the sign's side so that LLONG_MIN is reachable; hold at the bound.
    long long value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (negative) {
            value = (value < (LLONG_MIN + digit) / 10) ? LLONG_MIN : value * 10 - digit;
        } else {
            value = (value > (LLONG_MAX - digit) / 10) ? LLONG_MAX : value * 10 + digit;
        }
    }
    return value;
}
inline long long text_to_number(const char* text) {
    return text != nullptr ? text_to_number(std::string_view(text)) : 0;
}

// The same conversion held within the 32-bit bounds, as the gateway's 32-bit board reads its
// numbers: "3000000000" reads as 2147483647.
template <typename Text> inline int32_t text_to_int32(const Text& text) {
    const long long n = text_to_number(text);
    return n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n));
}

// Stores `number` in the field as plain decimal text (no leading zeros), cut to the field.
template <std::size_t N> inline void copy_number_cut_to_fit(char (&dst)[N], long long number) {
    char text[24]; // room for any long long; to_chars writes what "%lld" would, without a locale
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, number);
    copy_cut_to_fit(dst, std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}
