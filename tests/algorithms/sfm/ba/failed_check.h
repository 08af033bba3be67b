#pragma once

// The runtime check a call fails, with everything the error carries, for
// tests that pin which check fires and what it reports.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba::testing {

struct FailedCheck {
    std::string condition;
    std::string function;
    std::string file;
    std::string operands;
};

// Nothing when the call returns normally.
template <typename Call>
std::optional<FailedCheck> failedCheck(Call&& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return FailedCheck{error.condition(), error.function(), error.file(), error.message()};
    }
    return std::nullopt;
}

// One call that must fail a named check.
struct FailedCheckCase {
    std::string label;
    std::function<void()> call;
    std::string condition;
    std::string function;
    std::string operands;
};

// Every case must fail its check in `file`, reporting its condition,
// function and operands.
inline void expectFailedChecks(const std::vector<FailedCheckCase>& cases, const std::string& file) {
    for (const FailedCheckCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<FailedCheck> failed = failedCheck(c.call);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, c.condition);
        EXPECT_EQ(failed->function, c.function);
        EXPECT_EQ(failed->operands, c.operands);
        EXPECT_EQ(failed->file, file);
    }
}

}  // namespace kestrivan::algorithms::sfm::ba::testing
