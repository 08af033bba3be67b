#include "algorithms/sfm/ba/reprojection_factor.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSentinel = -12345.0;

using Block = std::vector<double>;

// The world-to-camera pose block of a scene camera, as the pinhole factor
// reads it.
Block poseBlockOf(const test_support::SceneCamera& camera) {
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
    RegisteredCamera registered;
    registered.pose = {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z};
    const BaPoseBlock block = registeredCameraToBaPose(registered, 0);
    return Block(block.values.begin(), block.values.end());
}

const test_support::SyntheticScene& scene() {
    static const test_support::SyntheticScene instance = [] {
        test_support::SceneOptions options;
        options.seed = 17;
        options.cameras = 3;
        options.points_per_face = 20;
        return test_support::makeSyntheticScene(options);
    }();
    return instance;
}

struct Evaluation {
    bool ok = false;
    std::vector<double> residuals;
    std::vector<Block> jacobians;
};

Evaluation evaluate(const Factor& factor, const std::vector<Block>& blocks, bool with_jacobians = true) {
    Evaluation result;
    result.residuals.assign(static_cast<std::size_t>(factor.residualCount()), kSentinel);
    std::vector<const double*> parameters;
    std::vector<double*> jacobian_pointers;
    for (const Block& block : blocks) {
        parameters.push_back(block.data());
        result.jacobians.emplace_back(static_cast<std::size_t>(factor.residualCount()) * block.size(), kSentinel);
    }
    for (Block& jacobian : result.jacobians) {
        jacobian_pointers.push_back(jacobian.data());
    }
    result.ok = factor.evaluate(parameters.data(), result.residuals.data(),
                                with_jacobians ? jacobian_pointers.data() : nullptr);
    return result;
}

// Central differences of the residuals over every stored value, with a step
// relative to the value's size.
std::vector<Block> finiteDifferenceJacobians(const Factor& factor, const std::vector<Block>& blocks) {
    const std::size_t m = static_cast<std::size_t>(factor.residualCount());
    std::vector<Block> jacobians;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        Block jacobian(m * blocks[b].size());
        for (std::size_t i = 0; i < blocks[b].size(); ++i) {
            const double h = 1e-6 * std::max(1.0, std::abs(blocks[b][i]));
            std::vector<Block> up = blocks;
            std::vector<Block> down = blocks;
            up[b][i] += h;
            down[b][i] -= h;
            const Evaluation forward = evaluate(factor, up, false);
            const Evaluation backward = evaluate(factor, down, false);
            EXPECT_TRUE(forward.ok && backward.ok);
            for (std::size_t row = 0; row < m; ++row) {
                jacobian[row * blocks[b].size() + i] = (forward.residuals[row] - backward.residuals[row]) / (2.0 * h);
            }
        }
        jacobians.push_back(jacobian);
    }
    return jacobians;
}

void expectJacobiansMatchFiniteDifferences(const Factor& factor, const std::vector<Block>& blocks,
                                           double tolerance) {
    const Evaluation exact = evaluate(factor, blocks);
    ASSERT_TRUE(exact.ok);
    const std::vector<Block> numeric = finiteDifferenceJacobians(factor, blocks);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = 0; i < numeric[b].size(); ++i) {
            EXPECT_NEAR(exact.jacobians[b][i], numeric[b][i], tolerance * std::max(1.0, std::abs(numeric[b][i])))
                << "block " << b << " entry " << i;
        }
    }
}

TEST(BaReprojectionFactor, SceneObservationsHaveZeroResidual) {
    const test_support::SceneCamera& camera = scene().cameras[1];
    const Block pose = poseBlockOf(camera);
    const Block intrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    int checked = 0;
    for (const test_support::ScenePoint& point : scene().points) {
        const auto pixel = test_support::projectToPixel(camera, point.position);
        if (!pixel) {
            continue;
        }
        const ReprojectionFactor factor((*pixel)[0], (*pixel)[1], 0.5);
        // The same point in two homogeneous scalings.
        for (const double w : {1.0, 0.25}) {
            const Block x{point.position.x * w, point.position.y * w, point.position.z * w, w};
            const Evaluation e = evaluate(factor, {pose, x, intrinsics}, false);
            ASSERT_TRUE(e.ok);
            EXPECT_NEAR(e.residuals[0], 0.0, 1e-8);
            EXPECT_NEAR(e.residuals[1], 0.0, 1e-8);
        }
        ++checked;
    }
    ASSERT_GT(checked, 0);
}

TEST(BaReprojectionFactor, ExactJacobiansMatchFiniteDifferences) {
    const test_support::SceneCamera& camera = scene().cameras[2];
    const Block pose = poseBlockOf(camera);
    const test_support::Vec3 p = scene().points[7].position;
    const auto pixel = test_support::projectToPixel(camera, p);
    ASSERT_TRUE(pixel.has_value());
    Block scaled_pose = pose;
    for (int i = 0; i < 4; ++i) {
        scaled_pose[static_cast<std::size_t>(i)] *= 1.05;
    }
    // The point in front of the unit-quaternion camera, placed so that an
    // unnormalised quaternion still sees it in front.
    const Block point{p.x, p.y, p.z, 1.0};
    const Block direction{p.x - camera.centre.x, p.y - camera.centre.y, p.z - camera.centre.z, 0.0};
    struct Case {
        std::string label;
        Block pose;
        Block point;
        Block intrinsics;
        double sigma;
    };
    const double f = camera.focal_px;
    const std::vector<Case> cases{
        {"scene_camera", pose, point, {f, camera.cx, camera.cy, 0.0, 0.0}, 1.0},
        {"radial_terms", pose, point, {f, camera.cx + 3.0, camera.cy - 2.0, -0.12, 0.03}, 1.0},
        {"sigma_two", pose, point, {f * 1.1, camera.cx, camera.cy, 0.2, -0.05}, 2.0},
        {"unnormalised_quaternion", scaled_pose, point, {f, camera.cx, camera.cy, 0.05, 0.01}, 0.7},
        {"homogeneous_scale", pose, {p.x * 3.0, p.y * 3.0, p.z * 3.0, 3.0}, {f, camera.cx, camera.cy, 0.1, 0.0}, 1.0},
        {"point_at_infinity", pose, direction, {f, camera.cx, camera.cy, -0.02, 0.004}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ReprojectionFactor factor((*pixel)[0] + 1.5, (*pixel)[1] - 0.75, c.sigma);
        expectJacobiansMatchFiniteDifferences(factor, {c.pose, c.point, c.intrinsics}, 1e-6);
    }
}

TEST(BaReprojectionFactor, HandValues) {
    const Block identity{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const Block intrinsics{1000.0, 320.0, 240.0, 0.0, 0.0};
    const Block centre_point{0.0, 0.0, 1.0, 1.0};
    const Evaluation centred = evaluate(ReprojectionFactor(320.0, 240.0, 1.0), {identity, centre_point, intrinsics});
    ASSERT_TRUE(centred.ok);
    EXPECT_EQ(centred.residuals, (std::vector<double>{0.0, 0.0}));
    const Evaluation weighted = evaluate(ReprojectionFactor(322.0, 240.0, 2.0), {identity, centre_point, intrinsics});
    ASSERT_TRUE(weighted.ok);
    EXPECT_EQ(weighted.residuals[0], 1.0);
    // A point at infinity images by direction alone: the translation has no
    // effect and its columns are zero.
    const Block moved{1.0, 0.0, 0.0, 0.0, 5.0, -3.0, 2.0};
    const Block at_infinity{0.1, -0.2, 1.0, 0.0};
    const Evaluation still = evaluate(ReprojectionFactor(300.0, 200.0, 1.0), {identity, at_infinity, intrinsics});
    const Evaluation shifted = evaluate(ReprojectionFactor(300.0, 200.0, 1.0), {moved, at_infinity, intrinsics});
    ASSERT_TRUE(still.ok && shifted.ok);
    EXPECT_EQ(still.residuals, shifted.residuals);
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t column = 4; column < 7; ++column) {
            EXPECT_EQ(shifted.jacobians[0][row * 7 + column], 0.0);
        }
    }
    // An unnormalised quaternion is used as stored.
    const Block turned{std::cos(0.1), 0.0, std::sin(0.1), 0.0, 0.0, 0.0, 0.0};
    Block turned_long = turned;
    for (int i = 0; i < 4; ++i) {
        turned_long[static_cast<std::size_t>(i)] *= 1.05;
    }
    const Block point{0.3, 0.1, 2.0, 1.0};
    const Evaluation unit = evaluate(ReprojectionFactor(300.0, 200.0, 1.0), {turned, point, intrinsics}, false);
    const Evaluation longer = evaluate(ReprojectionFactor(300.0, 200.0, 1.0), {turned_long, point, intrinsics}, false);
    ASSERT_TRUE(unit.ok && longer.ok);
    EXPECT_GT(std::abs(unit.residuals[0] - longer.residuals[0]), 1.0);
}

TEST(BaReprojectionFactor, WritesOnlyTheRequestedJacobians) {
    const test_support::SceneCamera& camera = scene().cameras[0];
    const ReprojectionFactor factor(100.0, 80.0, 1.0);
    const std::vector<Block> blocks{poseBlockOf(camera),
                                    {scene().points[3].position.x, scene().points[3].position.y,
                                     scene().points[3].position.z, 1.0},
                                    {camera.focal_px, camera.cx, camera.cy, 0.0, 0.0}};
    const Evaluation all = evaluate(factor, blocks);
    ASSERT_TRUE(all.ok);
    for (std::size_t only = 0; only < 3; ++only) {
        std::vector<Block> jacobians{Block(14, kSentinel), Block(8, kSentinel), Block(10, kSentinel)};
        double* pointers[3] = {nullptr, nullptr, nullptr};
        pointers[only] = jacobians[only].data();
        const double* parameters[3] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
        double residuals[2];
        ASSERT_TRUE(factor.evaluate(parameters, residuals, pointers));
        for (std::size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(jacobians[b], b == only ? all.jacobians[b] : Block(jacobians[b].size(), kSentinel)) << b;
        }
    }
}

TEST(BaReprojectionFactor, UnprojectablePointsWriteNothing) {
    const Block identity{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const Block intrinsics{1000.0, 320.0, 240.0, 0.0, 0.0};
    struct Case {
        std::string label;
        Block pose;
        Block point;
        Block intrinsics;
    };
    const std::vector<Case> cases{
        {"camera_centre", identity, {0.0, 0.0, 0.0, 1.0}, intrinsics},
        {"behind", identity, {0.0, 0.0, -2.0, 1.0}, intrinsics},
        {"on_the_plane_within_tolerance", identity, {1.0, 0.0, 1e-16, 1.0}, intrinsics},
        {"nan_point", identity, {kNaN, 0.0, 1.0, 1.0}, intrinsics},
        {"nan_y", identity, {0.0, kNaN, 1.0, 1.0}, intrinsics},
        {"infinite_translation", {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, kInf}, {0.0, 0.0, 1.0, 1.0}, intrinsics},
        {"infinite_focal", identity, {0.5, 0.5, 1.0, 1.0}, {kInf, 320.0, 240.0, 0.0, 0.0}},
        {"nan_principal_row", identity, {0.5, 0.5, 1.0, 1.0}, {1000.0, 320.0, kNaN, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Evaluation e = evaluate(ReprojectionFactor(1.0, 2.0, 1.0), {c.pose, c.point, c.intrinsics});
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.residuals, Block(2, kSentinel));
        for (const Block& jacobian : e.jacobians) {
            EXPECT_EQ(jacobian, Block(jacobian.size(), kSentinel));
        }
    }
}

TEST(BaPriorFactors, ResidualsAndJacobians) {
    const Block intrinsics{812.0, 320.0, 240.0, -0.25, 0.125};
    struct Case {
        std::string label;
        std::shared_ptr<const Factor> factor;
        Block block;
        std::vector<double> residuals;
        Block jacobian;
    };
    const std::vector<Case> cases{
        {"focal", std::make_shared<FocalPriorFactor>(800.0, 4.0), intrinsics, {3.0}, {0.25, 0.0, 0.0, 0.0, 0.0}},
        {"k1", std::make_shared<K1PriorFactor>(0.25, 0.5), intrinsics, {-1.0}, {0.0, 0.0, 0.0, 2.0, 0.0}},
        {"k2", std::make_shared<K2PriorFactor>(-0.125, 0.25), intrinsics, {1.0}, {0.0, 0.0, 0.0, 0.0, 4.0}},
        {"sticky",
         std::make_shared<DistortionStickyPriorFactor>(0.5),
         intrinsics,
         {-0.5, 0.25},
         {0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 2.0}},
        {"translation_norm",
         std::make_shared<TranslationNormPriorFactor>(5.0, 1.0),
         {1.0, 0.0, 0.0, 0.0, 3.0, 4.0, 0.0},
         {0.0},
         {0.0, 0.0, 0.0, 0.0, 0.6, 0.8, 0.0}},
        {"translation_norm_weighted",
         std::make_shared<TranslationNormPriorFactor>(1.0, 0.5),
         {0.5, 0.5, 0.5, 0.5, 0.0, -6.0, 8.0},
         {18.0},
         {0.0, 0.0, 0.0, 0.0, 0.0, -1.2, 1.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Evaluation e = evaluate(*c.factor, {c.block});
        ASSERT_TRUE(e.ok);
        ASSERT_EQ(e.residuals.size(), c.residuals.size());
        for (std::size_t i = 0; i < c.residuals.size(); ++i) {
            EXPECT_DOUBLE_EQ(e.residuals[i], c.residuals[i]);
        }
        ASSERT_EQ(e.jacobians[0].size(), c.jacobian.size());
        for (std::size_t i = 0; i < c.jacobian.size(); ++i) {
            EXPECT_DOUBLE_EQ(e.jacobians[0][i], c.jacobian[i]) << i;
        }
        expectJacobiansMatchFiniteDifferences(*c.factor, {c.block}, 1e-7);
        // Without jacobians the residuals are the same.
        EXPECT_EQ(evaluate(*c.factor, {c.block}, false).residuals, e.residuals);
    }
}

TEST(BaPriorFactors, TranslationNormPriorNeedsADirection) {
    const TranslationNormPriorFactor factor(2.0, 1.0);
    for (const Block& pose : std::vector<Block>{{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                                                {1.0, 0.0, 0.0, 0.0, 1e-16, 0.0, 0.0},
                                                {1.0, 0.0, 0.0, 0.0, kInf, 0.0, 0.0},
                                                {1.0, 0.0, 0.0, 0.0, 0.0, kNaN, 1.0}}) {
        const Evaluation e = evaluate(factor, {pose});
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.residuals, Block(1, kSentinel));
        EXPECT_EQ(e.jacobians[0], Block(7, kSentinel));
    }
}

TEST(BaFactors, KindsSlotsAndDescriptions) {
    struct Case {
        std::shared_ptr<const Factor> factor;
        FactorKind kind;
        std::vector<int> slots;
        int residuals;
        bool reprojection;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::make_shared<ReprojectionFactor>(12.5, -3.0, 2.0), FactorKind::Reprojection, {0, 1, 2}, 2, true,
         "ReprojectionFactor(obs=12.500000,-3.000000)"},
        {std::make_shared<FocalPriorFactor>(1200.0, 10.0), FactorKind::FocalPrior, {0}, 1, false,
         "FocalPrior(f0=1200.000000)"},
        {std::make_shared<DistortionStickyPriorFactor>(0.05), FactorKind::DistortionPrior, {0}, 2, false,
         "DistortionStickyPrior(sigma=0.050000)"},
        {std::make_shared<K1PriorFactor>(0.0, 0.5), FactorKind::DistortionPrior, {0}, 1, false,
         "K1Prior(target=0.000000 sigma=0.500000)"},
        {std::make_shared<K2PriorFactor>(-0.01, 4.0), FactorKind::DistortionPrior, {0}, 1, false,
         "K2Prior(target=-0.010000 sigma=4.000000)"},
        {std::make_shared<TranslationNormPriorFactor>(3.0, 0.1), FactorKind::NormPrior, {0}, 1, false,
         "TranslationNormPrior(target=3.000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.factor->kind(), c.kind);
        EXPECT_EQ(c.factor->parameterSlots(), c.slots);
        EXPECT_EQ(c.factor->residualCount(), c.residuals);
        EXPECT_EQ(c.factor->isReprojection(), c.reprojection);
        EXPECT_EQ(c.factor->describe(), c.text);
        double out[2] = {kSentinel, kSentinel};
        EXPECT_FALSE(c.factor->observation(2, out));
        EXPECT_EQ(out[0], kSentinel);
    }
    EXPECT_TRUE(isReprojectionKind(FactorKind::MetashapeReprojection));
    EXPECT_TRUE(isReprojectionKind(FactorKind::RigReprojection));
    EXPECT_FALSE(isReprojectionKind(FactorKind::NormPrior));
}

TEST(BaFactors, ConstructorsRejectNonPositiveSigmas) {
    const std::vector<testing::FailedCheckCase> cases{
        {"reprojection", [] { ReprojectionFactor(1.0, 2.0, 0.0); }, "sigma_pixels > 0.0", "ReprojectionFactor", "0"},
        {"reprojection_nan", [] { ReprojectionFactor(1.0, 2.0, kNaN); }, "sigma_pixels > 0.0", "ReprojectionFactor",
         "nan"},
        {"focal", [] { FocalPriorFactor(900.0, -2.5); }, "sigma_focal > 0.0", "FocalPriorFactor", "-2.5"},
        {"sticky", [] { DistortionStickyPriorFactor(0.0); }, "sigma_k > 0.0", "DistortionStickyPriorFactor", "0"},
        {"k1", [] { K1PriorFactor(0.0, -1.0 / 3.0); }, "sigma > 0.0", "K1PriorFactor", "-0.333333"},
        {"k2", [] { K2PriorFactor(0.0, kNaN); }, "sigma > 0.0", "K2PriorFactor", "nan"},
        {"norm_target", [] { TranslationNormPriorFactor(-1.0, 1.0); }, "target_norm >= 0.0",
         "TranslationNormPriorFactor", "-1"},
        {"norm_sigma_first", [] { TranslationNormPriorFactor(-1.0, 0.0); }, "sigma > 0.0",
         "TranslationNormPriorFactor", "0"},
    };
    testing::expectFailedChecks(cases, "source/algorithms/sfm/ba/reprojection_factor.cpp");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
