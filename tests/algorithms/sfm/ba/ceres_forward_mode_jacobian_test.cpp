#include "algorithms/sfm/ba/ceres_forward_mode_jacobian.h"

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;

constexpr double kSentinel = -777.0;
constexpr char kFile[] = "source/algorithms/sfm/ba/ceres_forward_mode_jacobian.h";

TEST(ForwardJetBlock, SeedsValuesAndUnitDerivatives) {
    const double source[3] = {1.5, -2.0, 4.25};
    struct Case {
        std::string label;
        int count;
        int offset;
    };
    const std::vector<Case> cases{
        {"constants", 3, -1},
        {"at_the_start", 3, 0},
        {"ending_at_the_last_position", 3, 2},
        {"nothing", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::array<ForwardJet<5>, 3> jets;
        for (ForwardJet<5>& jet : jets) {
            jet.a = kSentinel;
            jet.v.fill(kSentinel);
        }
        initializeForwardJetBlock<5>(source, c.count, c.offset, jets.data());
        for (int i = 0; i < 3; ++i) {
            const ForwardJet<5>& jet = jets[static_cast<std::size_t>(i)];
            if (i >= c.count) {
                EXPECT_EQ(jet.a, kSentinel);
                continue;
            }
            EXPECT_EQ(jet.a, source[i]);
            for (int d = 0; d < 5; ++d) {
                EXPECT_EQ(jet.v[static_cast<std::size_t>(d)], c.offset >= 0 && d == c.offset + i ? 1.0 : 0.0)
                    << i << " " << d;
            }
        }
    }
}

TEST(ForwardJetBlock, ChecksPointersCountAndRange) {
    const double source[4] = {1.0, 2.0, 3.0, 4.0};
    ForwardJet<4> jets[4];
    const std::string condition =
        "source != nullptr && destination != nullptr && count >= 0 && "
        "(derivative_offset < 0 || derivative_offset + count <= DerivativeCount)";
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string operands;  // empty: passes
    };
    const std::vector<Case> cases{
        {"exactly_filling", [&] { initializeForwardJetBlock<4>(source, 4, 0, jets); }, ""},
        {"one_past_the_end", [&] { initializeForwardJetBlock<4>(source, 4, 1, jets); }, "4 1 4 0 0"},
        {"constants_ignore_the_range", [&] { initializeForwardJetBlock<4>(source, 4, -1, jets); }, ""},
        {"negative_count", [&] { initializeForwardJetBlock<4>(source, -1, 0, jets); }, "-1 0 4 0 0"},
        {"empty_without_source", [&] { initializeForwardJetBlock<4>(nullptr, 0, 0, jets); }, "0 0 4 1 0"},
        {"empty_without_destination",
         [&] { initializeForwardJetBlock<4>(source, 0, -1, static_cast<ForwardJet<4>*>(nullptr)); }, "0 -1 4 0 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto failed = failedCheck(c.call);
        if (c.operands.empty()) {
            EXPECT_FALSE(failed.has_value());
            continue;
        }
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, condition);
        EXPECT_EQ(failed->function, "initializeForwardJetBlock");
        EXPECT_EQ(failed->file, kFile);
        EXPECT_EQ(failed->operands, c.operands);
    }
}

// Two residual jets over three blocks of sizes 2, 1 and 2 at positions 0, 2
// and 3: derivative d of residual r is 10 r + d.
std::array<ForwardJet<5>, 2> residualJets() {
    std::array<ForwardJet<5>, 2> r{ForwardJet<5>(0.5), ForwardJet<5>(-1.25)};
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t d = 0; d < 5; ++d) {
            r[row].v[d] = 10.0 * static_cast<double>(row) + static_cast<double>(d);
        }
    }
    return r;
}

TEST(ForwardJetExport, WritesResidualsAndTheRequestedBlocks) {
    const std::array<ForwardJet<5>, 2> r = residualJets();
    struct Case {
        std::string label;
        std::array<int, 3> sizes;
        std::array<int, 3> offsets;
        std::array<bool, 3> requested;
        std::vector<std::vector<double>> expected;  // per slot; empty: untouched
    };
    const std::vector<Case> cases{
        {"all_blocks", {2, 1, 2}, {0, 2, 3}, {true, true, true}, {{0, 1, 10, 11}, {2, 12}, {3, 4, 13, 14}}},
        {"constant_last_block", {2, 1, 2}, {0, 2, -1}, {true, true, false}, {{0, 1, 10, 11}, {2, 12}, {}}},
        {"only_the_last_block", {2, 1, 2}, {0, 2, 3}, {false, false, true}, {{}, {}, {3, 4, 13, 14}}},
        {"empty_block", {2, 0, 2}, {0, 2, 3}, {true, true, true}, {{0, 1, 10, 11}, {}, {3, 4, 13, 14}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::vector<double>> storage(3, std::vector<double>(4, kSentinel));
        double* jacobians[3];
        for (std::size_t k = 0; k < 3; ++k) {
            jacobians[k] = c.requested[k] ? storage[k].data() : nullptr;
        }
        double residuals[2] = {kSentinel, kSentinel};
        exportTwoResidualForwardJacobians<5, 3>(r[0], r[1], c.sizes.data(), c.offsets.data(), residuals, jacobians);
        EXPECT_EQ(residuals[0], 0.5);
        EXPECT_EQ(residuals[1], -1.25);
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<double> expected = c.expected[k];
            expected.resize(4, kSentinel);
            EXPECT_EQ(storage[k], expected) << "slot " << k;
        }
    }
}

TEST(ForwardJetExport, ChecksOutputsAndPresentSlots) {
    const std::array<ForwardJet<5>, 2> r = residualJets();
    double residuals[2];
    double block[10];
    const std::string slot_condition =
        "block_sizes[slot] >= 0 && derivative_offsets[slot] >= 0 && "
        "derivative_offsets[slot] + block_sizes[slot] <= DerivativeCount";
    struct Case {
        std::string label;
        std::array<int, 3> sizes;
        std::array<int, 3> offsets;
        bool with_residuals;
        bool with_jacobians;
        std::string condition;
        std::string operands;
    };
    const std::vector<Case> cases{
        {"no_residuals", {2, 1, 2}, {0, 2, 3}, false, true, "residuals != nullptr && jacobians != nullptr", "1 0 3"},
        {"no_jacobian_array", {2, 1, 2}, {0, 2, 3}, true, false, "residuals != nullptr && jacobians != nullptr",
         "0 1 3"},
        {"past_the_end", {2, 1, 3}, {0, 2, 3}, true, true, slot_condition, "2 3 3 5"},
        {"constant_block_requested", {2, 1, 2}, {0, -1, 3}, true, true, slot_condition, "1 1 -1 5"},
        {"negative_size", {-1, 1, 2}, {0, 2, 3}, true, true, slot_condition, "0 -1 0 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        double* jacobians[3] = {block, block, block};
        const auto failed = failedCheck([&] {
            exportTwoResidualForwardJacobians<5, 3>(r[0], r[1], c.sizes.data(), c.offsets.data(),
                                                    c.with_residuals ? residuals : nullptr,
                                                    c.with_jacobians ? jacobians : nullptr);
        });
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, c.condition);
        EXPECT_EQ(failed->function, "exportTwoResidualForwardJacobians");
        EXPECT_EQ(failed->file, kFile);
        EXPECT_EQ(failed->operands, c.operands);
    }
}

// Each operation against its derivative by hand at one point; values must
// be the double results bit for bit (a quotient is not a * (1 / b)).
TEST(ForwardJet, OperationsCarryTheirDerivatives) {
    using Jet = ForwardJet<2>;
    Jet x(0.3);
    x.v = {1.0, 0.0};
    Jet y(-1.7);
    y.v = {0.0, 1.0};
    struct Case {
        std::string label;
        Jet result;
        double value;
        std::array<double, 2> derivatives;
    };
    const std::vector<Case> cases{
        {"sum", x + y, 0.3 + -1.7, {1.0, 1.0}},
        {"difference", x - y, 0.3 - -1.7, {1.0, -1.0}},
        {"negation", -x, -0.3, {-1.0, 0.0}},
        {"product", x * y, 0.3 * -1.7, {-1.7, 0.3}},
        {"quotient", x / y, 0.3 / -1.7, {1.0 / -1.7, -0.3 / (1.7 * 1.7)}},
        {"sqrt", sqrt(x), std::sqrt(0.3), {0.5 / std::sqrt(0.3), 0.0}},
        {"sin", sin(y), std::sin(-1.7), {0.0, std::cos(-1.7)}},
        {"atan2", atan2(x, y), std::atan2(0.3, -1.7), {-1.7 / (0.09 + 2.89), -0.3 / (0.09 + 2.89)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result.a, c.value);
        EXPECT_NEAR(c.result.v[0], c.derivatives[0], 1e-14);
        EXPECT_NEAR(c.result.v[1], c.derivatives[1], 1e-14);
    }
    EXPECT_TRUE(x > y && y < x && x >= x && x <= x && x == Jet(0.3));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
