#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/weighted_ba_loss.h"
#include "ba/failed_check.h"

namespace kestrivan::algorithms::sfm {
namespace {

using ba::testing::expectFailedChecks;

TEST(WeightedBaLoss, EverySupportedWeightSharesOneScaledLoss) {
    const auto natural = std::make_shared<ba::HuberLoss>(3.0);
    const WeightedBaLoss losses(natural);
    EXPECT_EQ(losses.forWeight(1.0).get(), natural.get());
    const double weights[] = {40.0 / 36, 40.0 / 32, 40.0 / 28, 40.0 / 24, 40.0 / 20, 40.0 / 16,
                              40.0 / 12, 40.0 / 8,  6.0,       40.0 / 4,  20.0,      40.0};
    for (const double weight : weights) {
        SCOPED_TRACE(weight);
        const auto& loss = losses.forWeight(weight);
        const auto* scaled = dynamic_cast<const ba::ScaledLoss*>(loss.get());
        ASSERT_NE(scaled, nullptr);
        EXPECT_EQ(scaled->weight(), weight);
        EXPECT_EQ(scaled->inner().get(), natural.get());
        EXPECT_EQ(losses.forWeight(weight).get(), loss.get());
        // Beyond the Huber threshold the scaled loss is the weight times the
        // natural one.
        EXPECT_DOUBLE_EQ(loss->Evaluate(100.0)[0], weight * natural->Evaluate(100.0)[0]);
    }
}

TEST(WeightedBaLoss, UnsupportedWeightsAndNullLossFailTheirChecks) {
    const auto natural = std::make_shared<ba::HuberLoss>(3.0);
    const WeightedBaLoss losses(natural);
    const std::string file = "source/algorithms/sfm/weighted_ba_loss.cpp";
    expectFailedChecks(
        {
            {"decimal that is not the quotient", [&] { (void)losses.forWeight(1.1111111); },
             "found != fiducial_.cend()", "forWeight", "1.11111 13 20 40 40 6"},
            {"NaN", [&] { (void)losses.forWeight(std::numeric_limits<double>::quiet_NaN()); },
             "found != fiducial_.cend()", "forWeight", "nan 13 20 40 40 6"},
            {"zero", [&] { (void)losses.forWeight(0.0); }, "found != fiducial_.cend()", "forWeight",
             "0 13 20 40 40 6"},
            {"null natural loss", [] { WeightedBaLoss none(nullptr); }, "natural_ != nullptr", "WeightedBaLoss",
             "0"},
        },
        file);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
