// Test helper: runs a piece of code with standard error captured and returns the text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

template <typename Fn> std::string stderr_of(Fn&& fn) {
    testing::internal::CaptureStderr();
    std::forward<Fn>(fn)();
    return testing::internal::GetCapturedStderr();
}
