#include "algorithms/sfm/ba/loss_function.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ValueCase {
    std::string label;
    std::shared_ptr<const LossFunction> loss;
    double s;
    std::array<double, 3> expected;
};

TEST(BaLossFunction, ValuesAndDerivativesByHand) {
    const auto huber1 = std::make_shared<HuberLoss>(1.0);
    const std::vector<ValueCase> cases{
        {"trivial", std::make_shared<TrivialLoss>(), 7.5, {7.5, 1.0, 0.0}},
        {"huber_at_the_joint", huber1, 1.0, {1.0, 1.0, 0.0}},
        {"huber_linear", huber1, 4.0, {3.0, 0.5, -0.0625}},
        {"cauchy_at_zero", std::make_shared<CauchyLoss>(1.0), 0.0, {0.0, 1.0, -1.0}},
        // c = 2, s = 12: u = 4, rho = 4 ln 4, rho' = 1/4, rho'' = -(1/16)/4.
        {"cauchy", std::make_shared<CauchyLoss>(2.0), 12.0, {4.0 * std::log(4.0), 0.25, -1.0 / 64.0}},
        {"sticky_is_huber_of_width", std::make_shared<StickyPriorLoss>(5.0, 2.0), 9.0, {8.0, 2.0 / 3.0, -1.0 / 27.0}},
        {"sticky_quadratic", std::make_shared<StickyPriorLoss>(5.0, 2.0), 3.0, {3.0, 1.0, 0.0}},
        {"scaled", scaledLoss(huber1, 0.5), 4.0, {1.5, 0.25, -0.03125}},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::array<double, 3> rho = c.loss->Evaluate(c.s);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(rho[i], c.expected[i], 1e-15) << i;
        }
    }
    // A NaN fails Huber's quadratic test and runs through the linear branch.
    EXPECT_TRUE(std::isnan(huber1->Evaluate(kNaN)[1]));
}

TEST(BaLossFunction, DerivativesMatchFiniteDifferences) {
    const std::vector<std::shared_ptr<const LossFunction>> losses{
        std::make_shared<TrivialLoss>(),
        std::make_shared<HuberLoss>(1.5),
        std::make_shared<CauchyLoss>(0.7),
        std::make_shared<StickyPriorLoss>(-3.0, 0.4),
        scaledLoss(std::make_shared<CauchyLoss>(3.0), 2.5),
    };
    constexpr double h = 1e-6;
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss->describe());
        // Both sides of the Huber joints, away from them by more than h.
        for (const double s : {0.05, 0.5, 1.0, 2.0, 2.4, 9.0, 40.0}) {
            const std::array<double, 3> at = loss->Evaluate(s);
            const std::array<double, 3> up = loss->Evaluate(s + h);
            const std::array<double, 3> down = loss->Evaluate(s - h);
            const double first = (up[0] - down[0]) / (2.0 * h);
            const double second = (up[1] - down[1]) / (2.0 * h);
            EXPECT_NEAR(at[1], first, 1e-6 * std::max(1.0, std::abs(first))) << "s=" << s;
            EXPECT_NEAR(at[2], second, 1e-6) << "s=" << s;
        }
    }
}

TEST(BaLossFunction, ScaledLossSharesAUnitWeightAndWrapsAnyOther) {
    const std::shared_ptr<const LossFunction> huber = std::make_shared<HuberLoss>(2.0);
    EXPECT_EQ(scaledLoss(huber, 1.0).get(), huber.get());
    const std::shared_ptr<const LossFunction> scaled = scaledLoss(huber, 1.0000001);
    ASSERT_NE(scaled.get(), huber.get());
    const auto* as_scaled = dynamic_cast<const ScaledLoss*>(scaled.get());
    ASSERT_NE(as_scaled, nullptr);
    EXPECT_EQ(as_scaled->inner().get(), huber.get());
    EXPECT_EQ(as_scaled->weight(), 1.0000001);
}

TEST(BaLossFunction, Descriptions) {
    const std::shared_ptr<const LossFunction> huber = std::make_shared<HuberLoss>(2.0);
    EXPECT_EQ(TrivialLoss().describe(), "TrivialLoss");
    EXPECT_EQ(huber->describe(), "HuberLoss(\xCE\xB4=2.000000)");
    EXPECT_EQ(CauchyLoss(0.25).describe(), "CauchyLoss(c=0.250000)");
    EXPECT_EQ(StickyPriorLoss(5.0, -1.5).describe(), "StickyPrior(center=5.000000, width=-1.500000)");
    EXPECT_EQ(scaledLoss(huber, 0.5)->describe(), "ScaledLoss(weight=0.500000,inner=HuberLoss(\xCE\xB4=2.000000))");
    EXPECT_EQ(scaledLoss(scaledLoss(huber, 3.0), 1e-7)->describe(),
              "ScaledLoss(weight=0.000000,inner=ScaledLoss(weight=3.000000,inner=HuberLoss(\xCE\xB4=2.000000)))");
}

TEST(BaLossFunction, ScaledLossRejectsAMissingInnerAndBadWeights) {
    const std::shared_ptr<const LossFunction> inner = std::make_shared<TrivialLoss>();
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string condition;
        std::string function;
        std::string operands;
    };
    const std::string factory_condition = "inner != nullptr && std::isfinite(weight) && weight > 0.0";
    const std::string class_condition = "inner_ != nullptr && std::isfinite(weight_) && weight_ > 0.0";
    const std::vector<Case> cases{
        {"zero", [&] { scaledLoss(inner, 0.0); }, factory_condition, "scaledLoss", "1 0"},
        {"negative", [&] { scaledLoss(inner, -2.0); }, factory_condition, "scaledLoss", "1 -2"},
        {"infinite", [&] { scaledLoss(inner, kInf); }, factory_condition, "scaledLoss", "1 inf"},
        {"nan", [&] { scaledLoss(inner, kNaN); }, factory_condition, "scaledLoss", "1 nan"},
        {"null_inner", [] { scaledLoss(nullptr, 0.25); }, factory_condition, "scaledLoss", "0 0.25"},
        {"class_null_inner", [] { ScaledLoss(nullptr, 2.0); }, class_condition, "ScaledLoss", "0 2"},
        {"class_weight", [&] { ScaledLoss(inner, 1.0 / 3.0); }, "", "", ""},
        {"class_bad_weight", [&] { ScaledLoss(inner, -1.0 / 3.0); }, class_condition, "ScaledLoss", "1 -0.333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto failed = failedCheck(c.call);
        if (c.condition.empty()) {
            EXPECT_FALSE(failed.has_value());
            continue;
        }
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, c.condition);
        EXPECT_EQ(failed->function, c.function);
        EXPECT_EQ(failed->operands, c.operands);
        EXPECT_EQ(failed->file, "source/algorithms/sfm/ba/loss_function.cpp");
    }
    // A rejected ScaledLoss gives its inner loss back.
    EXPECT_EQ(inner.use_count(), 1);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
