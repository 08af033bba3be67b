#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrivan::test {

// `text` with the first occurrence of `from` replaced by `to`; a fixture
// whose expected piece is missing fails the test instead of passing silently.
inline std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture text not found: " << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace kestrivan::test
