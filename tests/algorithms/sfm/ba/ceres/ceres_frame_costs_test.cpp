// The Ceres costs of frame-camera observations: the analytic frame costs and
// the automatic-differentiation functors against each other, against the
// camera model and the BA factor, and against central differences.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_frame_functors.h"
#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {
namespace {

constexpr double kSentinel = -12345.0;
constexpr double kSigma = 0.8;

using Block = std::vector<double>;
using MetashapeCost = ceres::AutoDiffCostFunction<CeresMetashapeReprojectionFunctor, 2, 7, 4, 13>;
using FixedIntrinsicsCost = ceres::AutoDiffCostFunction<CeresMetashapeFixedIntrinsicsReprojectionFunctor, 2, 7, 4>;
using RigCost = ceres::AutoDiffCostFunction<CeresRigReprojectionFunctor, 2, 7, 7, 4, 13>;

const test_support::SyntheticScene& scene() {
    static const test_support::SyntheticScene instance = [] {
        test_support::SceneOptions options;
        options.seed = 31;
        options.cameras = 3;
        options.points_per_face = 12;
        return test_support::makeSyntheticScene(options);
    }();
    return instance;
}

// The camera-to-world block of a scene camera, through the one pose
// convention helper.
Block poseBlockOf(const test_support::SceneCamera& camera) {
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
    RegisteredCamera registered;
    registered.pose = {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z};
    const BaPoseBlock block = registeredCameraToBaPose(registered, 1);
    return Block(block.values.begin(), block.values.end());
}

// Every one of the 13 terms non-zero, so that every derivative formula
// counts; the principal point relative to the image centre.
Block lensOf(double focal, int kind) {
    if (kind == 0) {
        return {focal, 3.5, -2.25, 0.6, -0.3, -0.12, 0.09, -0.02, 0.003, 4e-4, -2.5e-4, 0.05, -0.01};
    }
    return {focal * 0.6, -1.5, 2.0, -0.4, 0.2, 0.03, -0.008, 0.001, -1e-4, 1e-4, -2e-4, 0.01, 0.002};
}

Block homogeneous(const test_support::Vec3& p, double w = 1.0) { return {p.x * w, p.y * w, p.z * w, w}; }

struct Evaluation {
    bool ok = false;
    Block residuals;
    std::vector<Block> jacobians;
};

// `requested` chooses the Jacobian blocks asked for (default all); none at
// all passes a null Jacobian array. Blocks not asked for keep the sentinel.
Evaluation evaluate(const ceres::CostFunction& cost, const std::vector<Block>& blocks,
                    std::optional<std::vector<bool>> requested = std::nullopt) {
    const std::vector<std::int32_t>& sizes = cost.parameter_block_sizes();
    EXPECT_EQ(sizes.size(), blocks.size());
    std::vector<bool> wanted = requested.value_or(std::vector<bool>(blocks.size(), true));
    Evaluation result;
    result.residuals.assign(2, kSentinel);
    std::vector<const double*> parameters;
    std::vector<double*> pointers;
    result.jacobians.reserve(blocks.size());
    bool any = false;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        parameters.push_back(blocks[b].data());
        result.jacobians.emplace_back(2 * static_cast<std::size_t>(sizes[b]), kSentinel);
        pointers.push_back(wanted[b] ? result.jacobians[b].data() : nullptr);
        any = any || wanted[b];
    }
    result.ok = cost.Evaluate(parameters.data(), result.residuals.data(), any ? pointers.data() : nullptr);
    return result;
}

// Central differences over every stored value, the step relative to the
// value's size.
std::vector<Block> finiteDifferences(const ceres::CostFunction& cost, const std::vector<Block>& blocks) {
    std::vector<Block> jacobians;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        Block jacobian(2 * blocks[b].size());
        for (std::size_t i = 0; i < blocks[b].size(); ++i) {
            const double h = 1e-6 * std::max(1.0, std::abs(blocks[b][i]));
            std::vector<Block> up = blocks;
            std::vector<Block> down = blocks;
            up[b][i] += h;
            down[b][i] -= h;
            const Evaluation forward = evaluate(cost, up, std::vector<bool>(blocks.size(), false));
            const Evaluation backward = evaluate(cost, down, std::vector<bool>(blocks.size(), false));
            for (std::size_t row = 0; row < 2; ++row) {
                jacobian[row * blocks[b].size() + i] = (forward.residuals[row] - backward.residuals[row]) / (2.0 * h);
            }
        }
        jacobians.push_back(jacobian);
    }
    return jacobians;
}

void expectClose(const Block& actual, const Block& expected, double tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::abs(expected[i]))) << what << " entry " << i;
    }
}

void expectJacobiansMatchFiniteDifferences(const ceres::CostFunction& cost, const std::vector<Block>& blocks) {
    const Evaluation exact = evaluate(cost, blocks);
    ASSERT_TRUE(exact.ok);
    const std::vector<Block> numeric = finiteDifferences(cost, blocks);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        expectClose(exact.jacobians[b], numeric[b], 1e-5, "block " + std::to_string(b));
    }
}

// The pixel of a camera point under the camera model alone.
std::optional<std::array<double, 2>> modelPixel(int kind, const test_support::Vec3& c, const Block& lens,
                                                double width, double height, bool signed_depth = false) {
    double u = 0.0;
    double v = 0.0;
    if (!projectPointWithCameraModel(static_cast<CentralCameraProjection>(kind), c.x, c.y, c.z, lens.data(), width,
                                     height, u, v, signed_depth)) {
        return std::nullopt;
    }
    return std::array<double, 2>{u, v};
}

// Scene observations a kind's camera model images: a few per camera, with
// the camera's pose block, the point in two homogeneous scalings (a negative
// one included) and the pose's quaternion lengthened by 4 %, which the
// polynomial rotation turns into a scale.
struct SceneCase {
    std::string label;
    std::vector<Block> blocks;  // pose, point, intrinsics
    double observed_x = 0.0;
    double observed_y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

std::vector<SceneCase> sceneCases(int kind) {
    std::vector<SceneCase> cases;
    for (std::size_t cam = 0; cam < scene().cameras.size(); ++cam) {
        const test_support::SceneCamera& camera = scene().cameras[cam];
        const Block lens = lensOf(camera.focal_px, kind);
        int taken = 0;
        for (std::size_t p = 0; p < scene().points.size() && taken < 4; p += 7) {
            const test_support::Vec3& position = scene().points[p].position;
            const test_support::Vec3 c = test_support::worldToCameraPoint(camera, position);
            if (c.z <= 0.0 || !modelPixel(kind, c, lens, camera.width, camera.height)) {
                continue;
            }
            Block pose = poseBlockOf(camera);
            if (taken % 2 == 1) {
                for (std::size_t i = 0; i < 4; ++i) {
                    pose[i] *= 1.04;
                }
            }
            const double w = taken % 2 == 0 ? 1.0 : -0.5;
            SceneCase c_case;
            c_case.label = "kind " + std::to_string(kind) + " camera " + std::to_string(cam) + " point " +
                           std::to_string(p);
            c_case.blocks = {pose, homogeneous(position, w), lens};
            c_case.observed_x = 100.0 + 3.0 * static_cast<double>(p % 11);
            c_case.observed_y = 90.0 - 2.0 * static_cast<double>(p % 7);
            c_case.width = camera.width;
            c_case.height = camera.height;
            cases.push_back(c_case);
            ++taken;
        }
    }
    EXPECT_GE(cases.size(), 9U);
    return cases;
}

std::vector<Block> poseAndPoint(const std::vector<Block>& blocks) { return {blocks[0], blocks[1]}; }

TEST(CeresFrameAnalyticCost, AgreesWithTheFunctorsTheFactorTheModelAndFiniteDifferences) {
    for (const SceneCase& c : sceneCases(0)) {
        SCOPED_TRACE(c.label);
        const CeresFrameAnalyticCost analytic(c.observed_x, c.observed_y, kSigma, c.width, c.height, false, true,
                                              false);
        const CeresFrameAnalyticCost lightweight(c.observed_x, c.observed_y, kSigma, c.width, c.height, true, true,
                                                 false);
        const CeresFixedFrameAnalyticCost fixed(c.observed_x, c.observed_y, 1.0 / kSigma, c.width, c.height,
                                                c.blocks[2].data(), false);
        const MetashapeCost autodiff(
            new CeresMetashapeReprojectionFunctor(c.observed_x, c.observed_y, kSigma, c.width, c.height, 0));
        const FixedIntrinsicsCost fixed_autodiff(new CeresMetashapeFixedIntrinsicsReprojectionFunctor(
            c.observed_x, c.observed_y, kSigma, c.width, c.height, c.blocks[2].data(), 0));

        const Evaluation a = evaluate(analytic, c.blocks);
        ASSERT_TRUE(a.ok);
        // The BA factor: same values, forward-mode Jacobians.
        const MetashapeReprojectionFactor factor(0, c.observed_x, c.observed_y, kSigma, c.width, c.height);
        double factor_residuals[2];
        double factor_jacobians[3][26];
        double* factor_pointers[3] = {factor_jacobians[0], factor_jacobians[1], factor_jacobians[2]};
        const double* parameters[3] = {c.blocks[0].data(), c.blocks[1].data(), c.blocks[2].data()};
        ASSERT_TRUE(factor.evaluate(parameters, factor_residuals, factor_pointers));
        expectClose(a.residuals, {factor_residuals[0], factor_residuals[1]}, 1e-12, "factor residuals");
        for (std::size_t b = 0; b < 3; ++b) {
            expectClose(a.jacobians[b], Block(factor_jacobians[b], factor_jacobians[b] + a.jacobians[b].size()), 1e-9,
                        "factor block " + std::to_string(b));
        }

        // The functor on Ceres's jets, variable and fixed intrinsics.
        const Evaluation d = evaluate(autodiff, c.blocks);
        ASSERT_TRUE(d.ok);
        expectClose(a.residuals, d.residuals, 1e-12, "functor residuals");
        for (std::size_t b = 0; b < 3; ++b) {
            expectClose(a.jacobians[b], d.jacobians[b], 1e-9, "functor block " + std::to_string(b));
        }
        const Evaluation fd = evaluate(fixed_autodiff, poseAndPoint(c.blocks));
        ASSERT_TRUE(fd.ok);
        expectClose(a.residuals, fd.residuals, 1e-12, "fixed functor residuals");

        // The fixed cost is the variable cost's first two blocks, bit for bit,
        // and lightweight evaluation changes no number.
        const Evaluation f = evaluate(fixed, poseAndPoint(c.blocks));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.residuals, a.residuals);
        EXPECT_EQ(f.jacobians[0], a.jacobians[0]);
        EXPECT_EQ(f.jacobians[1], a.jacobians[1]);
        expectClose(f.jacobians[0], fd.jacobians[0], 1e-9, "fixed functor pose");
        expectClose(f.jacobians[1], fd.jacobians[1], 1e-9, "fixed functor point");
        const Evaluation l = evaluate(lightweight, c.blocks);
        EXPECT_EQ(l.residuals, a.residuals);
        EXPECT_EQ(l.jacobians, a.jacobians);

        expectJacobiansMatchFiniteDifferences(analytic, c.blocks);
    }
}

TEST(CeresFrameAnalyticCost, ResidualIsTheWeightedCameraModelError) {
    for (std::size_t cam = 0; cam < scene().cameras.size(); ++cam) {
        const test_support::SceneCamera& camera = scene().cameras[cam];
        const Block pose = poseBlockOf(camera);
        const Block lens = lensOf(camera.focal_px, 0);
        const CeresFixedFrameAnalyticCost fixed(50.0, 60.0, 2.0, camera.width, camera.height, lens.data(), false);
        int seen = 0;
        for (const test_support::ScenePoint& point : scene().points) {
            const test_support::Vec3 c = test_support::worldToCameraPoint(camera, point.position);
            const auto pixel = c.z > 0.0 ? modelPixel(0, c, lens, camera.width, camera.height) : std::nullopt;
            if (!pixel) {
                continue;
            }
            const Evaluation e = evaluate(fixed, {pose, homogeneous(point.position)}, std::vector<bool>{false, false});
            ASSERT_TRUE(e.ok);
            EXPECT_NEAR(e.residuals[0], (50.0 - (*pixel)[0]) * 2.0, 1e-7);
            EXPECT_NEAR(e.residuals[1], (60.0 - (*pixel)[1]) * 2.0, 1e-7);
            ++seen;
        }
        EXPECT_GT(seen, 20);
    }
}

TEST(CeresFisheyeFunctors, AgreeWithTheFactorTheModelAndFiniteDifferences) {
    for (const int kind : {1, 2}) {
        for (const SceneCase& c : sceneCases(kind)) {
            SCOPED_TRACE(c.label);
            const MetashapeCost autodiff(
                new CeresMetashapeReprojectionFunctor(c.observed_x, c.observed_y, kSigma, c.width, c.height, kind));
            const FixedIntrinsicsCost fixed_autodiff(new CeresMetashapeFixedIntrinsicsReprojectionFunctor(
                c.observed_x, c.observed_y, kSigma, c.width, c.height, c.blocks[2].data(), kind));
            const Evaluation d = evaluate(autodiff, c.blocks);
            ASSERT_TRUE(d.ok);

            const MetashapeReprojectionFactor factor(kind, c.observed_x, c.observed_y, kSigma, c.width, c.height);
            double factor_residuals[2];
            double factor_jacobians[3][26];
            double* factor_pointers[3] = {factor_jacobians[0], factor_jacobians[1], factor_jacobians[2]};
            const double* parameters[3] = {c.blocks[0].data(), c.blocks[1].data(), c.blocks[2].data()};
            ASSERT_TRUE(factor.evaluate(parameters, factor_residuals, factor_pointers));
            expectClose(d.residuals, {factor_residuals[0], factor_residuals[1]}, 1e-12, "factor residuals");
            for (std::size_t b = 0; b < 3; ++b) {
                expectClose(d.jacobians[b], Block(factor_jacobians[b], factor_jacobians[b] + d.jacobians[b].size()),
                            1e-9, "factor block " + std::to_string(b));
            }

            const Evaluation f = evaluate(fixed_autodiff, poseAndPoint(c.blocks));
            ASSERT_TRUE(f.ok);
            EXPECT_EQ(f.residuals, d.residuals);
            expectClose(f.jacobians[0], d.jacobians[0], 1e-12, "fixed pose");
            expectClose(f.jacobians[1], d.jacobians[1], 1e-12, "fixed point");
            expectJacobiansMatchFiniteDifferences(autodiff, c.blocks);
        }
    }
}

TEST(CeresFrameAnalyticCost, SignedDepthProjectsAndDifferentiatesPointsBehindTheCamera) {
    const Block pose{1, 0, 0, 0, 0, 0, 0};
    const Block lens = lensOf(300.0, 0);
    const Block behind{0.3, -0.2, -2.0, 1.0};
    const auto pixel = modelPixel(0, {0.3, -0.2, -2.0}, lens, 320.0, 240.0, true);
    ASSERT_TRUE(pixel.has_value());
    const CeresFrameAnalyticCost cost(100.0, 80.0, kSigma, 320.0, 240.0, false, true, true);
    const Evaluation e = evaluate(cost, {pose, behind, lens});
    ASSERT_TRUE(e.ok);
    EXPECT_NEAR(e.residuals[0], (100.0 - (*pixel)[0]) / kSigma, 1e-9);
    EXPECT_NEAR(e.residuals[1], (80.0 - (*pixel)[1]) / kSigma, 1e-9);
    expectJacobiansMatchFiniteDifferences(cost, {pose, behind, lens});
}

// Observations the analytic costs cannot project, or whose derivatives do
// not exist, with an identity camera at the origin (camera point = point).
TEST(CeresFrameAnalyticCost, FallbackAndZeroDerivativeCases) {
    const Block pose{1, 0, 0, 0, 0, 0, 0};
    const Block lens = lensOf(300.0, 0);
    const double ox = 150.0;
    const double oy = 110.0;
    struct Case {
        std::string label;
        Block point;
        bool signed_depth;
        bool consistent;
        bool valid;            // residuals weighted model error; else the observed pixel
        bool intrinsics_zero;  // the intrinsics block is zero (pose and point always are)
    };
    const std::vector<Case> cases{
        {"behind the camera", {0.3, -0.2, -2.0, 1.0}, false, true, false, true},
        {"on the camera plane", {0.3, -0.2, 0.0, 1.0}, false, true, false, true},
        {"on the camera plane, signed depth", {0.3, -0.2, 0.0, 1.0}, true, true, false, true},
        {"beyond radius 2", {3.0, 0.0, 1.0, 1.0}, false, true, false, true},
        {"beyond radius 2, inconsistent", {3.0, 0.0, 1.0, 1.0}, false, false, false, false},
        {"behind the camera, inconsistent", {0.3, -0.2, -2.0, 1.0}, false, false, false, true},
        {"W at most 1e-15", {0.3e-16, -0.2e-16, 2e-16, 1e-16}, false, true, true, true},
        {"W zero", {0.3, -0.2, 2.0, 0.0}, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool lightweight : {false, true}) {
            const CeresFrameAnalyticCost cost(ox, oy, kSigma, 320.0, 240.0, lightweight, c.consistent,
                                              c.signed_depth);
            const Evaluation e = evaluate(cost, {pose, c.point, lens});
            ASSERT_TRUE(e.ok);
            if (c.valid) {
                const auto pixel =
                    modelPixel(0, {c.point[0] / c.point[3], c.point[1] / c.point[3], c.point[2] / c.point[3]}, lens,
                               320.0, 240.0);
                ASSERT_TRUE(pixel.has_value());
                EXPECT_NEAR(e.residuals[0], (ox - (*pixel)[0]) / kSigma, 1e-6);
                EXPECT_NEAR(e.residuals[1], (oy - (*pixel)[1]) / kSigma, 1e-6);
            } else {
                EXPECT_EQ(e.residuals, (Block{ox, oy}));
            }
            EXPECT_EQ(e.jacobians[0], Block(14, 0.0));
            EXPECT_EQ(e.jacobians[1], Block(8, 0.0));
            const bool intrinsics_zero = e.jacobians[2] == Block(26, 0.0);
            EXPECT_EQ(intrinsics_zero, c.intrinsics_zero);

            // The fixed cost and the evaluator's validity flag agree.
            const CeresFixedFrameAnalyticCost fixed(ox, oy, 1.0 / kSigma, 320.0, 240.0, lens.data(), c.signed_depth);
            const Evaluation f = evaluate(fixed, {pose, c.point});
            EXPECT_EQ(f.residuals, e.residuals);
            EXPECT_EQ(f.jacobians[0], e.jacobians[0]);
            const FrameAnalyticEvaluator evaluator(ox, oy, 1.0 / kSigma, 320.0, 240.0, lens.data(), c.signed_depth);
            bool valid = !c.valid;
            double residuals[2];
            EXPECT_TRUE(evaluator.evaluate(pose.data(), c.point.data(), residuals, nullptr, nullptr, &valid));
            EXPECT_EQ(valid, c.valid);
        }
    }
}

TEST(CeresFrameAnalyticCost, WritesOnlyTheRequestedJacobianBlocks) {
    const SceneCase c = sceneCases(0).front();
    const CeresFrameAnalyticCost cost(c.observed_x, c.observed_y, kSigma, c.width, c.height, false, true, false);
    const Evaluation all = evaluate(cost, c.blocks);
    const Evaluation none = evaluate(cost, c.blocks, std::vector<bool>{false, false, false});
    EXPECT_EQ(none.residuals, all.residuals);
    for (std::size_t only = 0; only < 3; ++only) {
        SCOPED_TRACE("only block " + std::to_string(only));
        std::vector<bool> requested(3, false);
        requested[only] = true;
        const Evaluation e = evaluate(cost, c.blocks, requested);
        EXPECT_EQ(e.residuals, all.residuals);
        for (std::size_t b = 0; b < 3; ++b) {
            if (b == only) {
                EXPECT_EQ(e.jacobians[b], all.jacobians[b]);
            } else {
                EXPECT_EQ(e.jacobians[b], Block(e.jacobians[b].size(), kSentinel));
            }
        }
    }
    // The fixed cost with one of its two blocks.
    const CeresFixedFrameAnalyticCost fixed(c.observed_x, c.observed_y, 1.0 / kSigma, c.width, c.height,
                                            c.blocks[2].data(), false);
    const Evaluation point_only = evaluate(fixed, poseAndPoint(c.blocks), std::vector<bool>{false, true});
    EXPECT_EQ(point_only.jacobians[0], Block(14, kSentinel));
    EXPECT_EQ(point_only.jacobians[1], all.jacobians[1]);
}

TEST(CeresFrameAnalyticCost, NullIntrinsicsFailTheEvaluatorCheck) {
    const Block pose{1, 0, 0, 0, 0, 0, 0};
    const Block point{0, 0, 2, 1};
    const CeresFrameAnalyticCost cost(1.0, 2.0, 1.0, 320.0, 240.0, true, true, false);
    const CeresFrameAnalyticCost heavy(1.0, 2.0, 1.0, 320.0, 240.0, false, true, false);
    const auto evaluateWithoutIntrinsics = [&pose, &point](const CeresFrameAnalyticCost& c) {
        const double* parameters[3] = {pose.data(), point.data(), nullptr};
        double residuals[2];
        c.Evaluate(parameters, residuals, nullptr);
    };
    testing::expectFailedChecks(
        {
            {"fixed cost", [] { CeresFixedFrameAnalyticCost(1.0, 2.0, 1.0, 320.0, 240.0, nullptr, false); },
             "intrinsics_ != nullptr", "FrameAnalyticEvaluator", ""},
            {"variable cost, lightweight", [&] { evaluateWithoutIntrinsics(cost); }, "intrinsics_ != nullptr",
             "FrameAnalyticEvaluator", ""},
            {"variable cost", [&] { evaluateWithoutIntrinsics(heavy); }, "intrinsics_ != nullptr",
             "FrameAnalyticEvaluator", ""},
        },
        "source/algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.cpp");
}

TEST(CeresFrameFunctors, UnprojectableObservationsGiveTheObservedPixelWithZeroDerivatives) {
    const Block pose{1, 0, 0, 0, 0, 0, 0};
    const Block identity_role{1, 0, 0, 0, 0, 0, 0};
    const double ox = 150.0;
    const double oy = 110.0;
    struct Case {
        std::string label;
        int kind;
        Block point;
    };
    const std::vector<Case> cases{
        {"frame, behind the camera", 0, {0.3, -0.2, -2.0, 1.0}},
        {"frame, beyond radius 2", 0, {3.0, 0.0, 1.0, 1.0}},
        {"equidistant, on the axis behind the centre", 1, {0.0, 0.0, -2.0, 1.0}},
        {"equisolid, on the axis behind the centre", 2, {0.0, 0.0, -2.0, 1.0}},
        {"unknown projection kind", 7, {0.3, -0.2, 2.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Block lens = lensOf(300.0, c.kind == 0 ? 0 : 1);
        const MetashapeCost variable(new CeresMetashapeReprojectionFunctor(ox, oy, kSigma, 320.0, 240.0, c.kind));
        const FixedIntrinsicsCost fixed(
            new CeresMetashapeFixedIntrinsicsReprojectionFunctor(ox, oy, kSigma, 320.0, 240.0, lens.data(), c.kind));
        const RigCost rig(new CeresRigReprojectionFunctor(ox, oy, kSigma, 320.0, 240.0, c.kind));
        for (const Evaluation& e : {evaluate(variable, {pose, c.point, lens}), evaluate(fixed, {pose, c.point}),
                                    evaluate(rig, {pose, identity_role, c.point, lens})}) {
            EXPECT_TRUE(e.ok);
            EXPECT_EQ(e.residuals, (Block{ox, oy}));
            for (const Block& jacobian : e.jacobians) {
                EXPECT_EQ(jacobian, Block(jacobian.size(), 0.0));
            }
        }
    }
}

TEST(CeresFisheyeFunctors, PointStraightAheadImagesAtThePrincipalPoint) {
    const Block pose{1, 0, 0, 0, 0, 0, 0};
    const Block ahead{0.0, 0.0, 3.0, 1.0};
    for (const int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        const Block lens = lensOf(300.0, kind);
        const MetashapeCost cost(new CeresMetashapeReprojectionFunctor(170.0, 115.0, kSigma, 320.0, 240.0, kind));
        const Evaluation e = evaluate(cost, {pose, ahead, lens});
        ASSERT_TRUE(e.ok);
        EXPECT_DOUBLE_EQ(e.residuals[0], (170.0 - (160.0 + lens[1])) / kSigma);
        EXPECT_DOUBLE_EQ(e.residuals[1], (115.0 - (120.0 + lens[2])) / kSigma);
        for (const Block& jacobian : e.jacobians) {
            for (const double value : jacobian) {
                EXPECT_TRUE(std::isfinite(value));
            }
        }
    }
}

TEST(CeresMetashapeFixedIntrinsicsReprojectionFunctor, KeepsTheIntrinsicsItWasBuiltWith) {
    const SceneCase c = sceneCases(1).front();
    Block lens = c.blocks[2];
    const FixedIntrinsicsCost cost(new CeresMetashapeFixedIntrinsicsReprojectionFunctor(
        c.observed_x, c.observed_y, kSigma, c.width, c.height, lens.data(), 1));
    const Evaluation before = evaluate(cost, poseAndPoint(c.blocks));
    for (double& value : lens) {
        value *= 1.5;
    }
    const Evaluation after = evaluate(cost, poseAndPoint(c.blocks));
    EXPECT_EQ(after.residuals, before.residuals);
    EXPECT_EQ(after.jacobians, before.jacobians);
}

// Rig captures of the scene: capture k's reference camera is scene camera k,
// and each role sits at a known offset in the reference camera's frame. The
// scene composes the role cameras' world poses itself, so the functor's
// composition is checked against an independent one.
struct RigScene {
    test_support::SceneRigOptions options;
    test_support::SceneRigCaptures captures;
};

const RigScene& rigScene() {
    static const RigScene instance = [] {
        RigScene rig;
        test_support::SceneRigRole reference;
        test_support::SceneRigRole side;
        side.rotation = test_support::axisAngleRotation({0.2, 1.0, 0.1}, 25.0);
        side.centre = {0.35, -0.05, 0.1};
        test_support::SceneRigRole down;
        down.rotation = test_support::axisAngleRotation({1.0, 0.0, 0.3}, -15.0);
        down.centre = {-0.2, 0.25, -0.05};
        rig.options.roles = {reference, side, down};
        rig.captures = test_support::makeSyntheticRigCaptures(scene(), rig.options);
        return rig;
    }();
    return instance;
}

Block rolePoseOf(const test_support::SceneRigRole& role) {
    test_support::SceneCamera as_camera;
    as_camera.camera_to_world = role.rotation;
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(as_camera);
    return {q[0], q[1], q[2], q[3], role.centre.x, role.centre.y, role.centre.z};
}

TEST(CeresRigReprojectionFunctor, MatchesTheFrameFunctorAtTheComposedPose) {
    const RigScene& rig = rigScene();
    for (const int kind : {0, 1, 2}) {
        for (std::size_t capture = 0; capture < rig.captures.cameras.size(); ++capture) {
            const Block capture_pose = poseBlockOf(rig.captures.cameras[capture][0]);
            for (std::size_t role = 0; role < rig.options.roles.size(); ++role) {
                SCOPED_TRACE("kind " + std::to_string(kind) + " capture " + std::to_string(capture) + " role " +
                             std::to_string(role));
                const test_support::SceneCamera& camera = rig.captures.cameras[capture][role];
                const Block lens = lensOf(camera.focal_px, kind);
                const Block role_pose = rolePoseOf(rig.options.roles[role]);
                const Block world_pose = poseBlockOf(camera);
                int checked = 0;
                for (std::size_t p = 0; p < scene().points.size() && checked < 3; p += 5) {
                    const test_support::Vec3& position = scene().points[p].position;
                    const test_support::Vec3 c = test_support::worldToCameraPoint(camera, position);
                    if (c.z <= 0.0 || !modelPixel(kind, c, lens, camera.width, camera.height)) {
                        continue;
                    }
                    const Block point = homogeneous(position, 0.7);
                    const RigCost rig_cost(
                        new CeresRigReprojectionFunctor(120.0, 100.0, kSigma, camera.width, camera.height, kind));
                    const MetashapeCost frame_cost(
                        new CeresMetashapeReprojectionFunctor(120.0, 100.0, kSigma, camera.width, camera.height, kind));
                    const Evaluation r = evaluate(rig_cost, {capture_pose, role_pose, point, lens});
                    const Evaluation f = evaluate(frame_cost, {world_pose, point, lens});
                    ASSERT_TRUE(r.ok && f.ok);
                    expectClose(r.residuals, f.residuals, 1e-9, "residuals");
                    // Point and intrinsics enter both the same way.
                    expectClose(r.jacobians[2], f.jacobians[1], 1e-7, "point");
                    expectClose(r.jacobians[3], f.jacobians[2], 1e-7, "intrinsics");
                    if (checked == 0 && capture == 1) {
                        expectJacobiansMatchFiniteDifferences(rig_cost, {capture_pose, role_pose, point, lens});
                    }
                    ++checked;
                }
                EXPECT_GT(checked, 0);
            }
        }
    }
}

TEST(CeresRigReprojectionFunctor, IdentityRoleAndNonUnitCaptureQuaternion) {
    const RigScene& rig = rigScene();
    const test_support::SceneCamera& reference = rig.captures.cameras[2][0];
    const test_support::SceneCamera& side = rig.captures.cameras[2][1];
    const test_support::Vec3& position = scene().points[3].position;
    ASSERT_GT(test_support::worldToCameraPoint(side, position).z, 0.0);
    ASSERT_GT(test_support::worldToCameraPoint(reference, position).z, 0.0);
    const Block point = homogeneous(position);
    const Block lens = lensOf(reference.focal_px, 0);
    const RigCost rig_cost(new CeresRigReprojectionFunctor(120.0, 100.0, kSigma, 320.0, 240.0, 0));
    const MetashapeCost frame_cost(new CeresMetashapeReprojectionFunctor(120.0, 100.0, kSigma, 320.0, 240.0, 0));

    // The identity role is the capture pose itself.
    const Block capture_pose = poseBlockOf(reference);
    const Evaluation identity = evaluate(rig_cost, {capture_pose, {1, 0, 0, 0, 0, 0, 0}, point, lens});
    const Evaluation frame = evaluate(frame_cost, {capture_pose, point, lens});
    expectClose(identity.residuals, frame.residuals, 1e-12, "identity role");
    expectClose(identity.jacobians[0], frame.jacobians[0], 1e-12, "identity role pose");

    // A capture quaternion 1.3 times too long: the product quaternion is 1.3
    // times the unit one, which the polynomial rotation sees, while the role
    // centre turns by the normalised capture rotation.
    Block long_capture = capture_pose;
    for (std::size_t i = 0; i < 4; ++i) {
        long_capture[i] *= 1.3;
    }
    Block long_world = poseBlockOf(side);
    for (std::size_t i = 0; i < 4; ++i) {
        long_world[i] *= 1.3;
    }
    const Evaluation scaled = evaluate(rig_cost, {long_capture, rolePoseOf(rig.options.roles[1]), point, lens});
    const Evaluation expected = evaluate(frame_cost, {long_world, point, lens});
    expectClose(scaled.residuals, expected.residuals, 1e-9, "non-unit capture quaternion");
}


// The functor as the problem build makes it: from the fields of a rig
// reprojection factor, whose own forward-mode evaluation it must reproduce.
TEST(CeresRigReprojectionFunctor, AgreesWithTheRigFactorItIsBuiltFrom) {
    const RigScene& rig = rigScene();
    int checked = 0;
    for (const int kind : {0, 1, 2}) {
        for (std::size_t capture = 0; capture < rig.captures.cameras.size(); ++capture) {
            const Block capture_pose = poseBlockOf(rig.captures.cameras[capture][0]);
            for (std::size_t role = 1; role < rig.options.roles.size(); ++role) {
                SCOPED_TRACE("kind " + std::to_string(kind) + " capture " + std::to_string(capture) + " role " +
                             std::to_string(role));
                const test_support::SceneCamera& camera = rig.captures.cameras[capture][role];
                const Block lens = lensOf(camera.focal_px, kind);
                const Block role_pose = rolePoseOf(rig.options.roles[role]);
                const test_support::Vec3& position = scene().points[4 * capture + role].position;
                const test_support::Vec3 c = test_support::worldToCameraPoint(camera, position);
                if (c.z <= 0.0 || !modelPixel(kind, c, lens, camera.width, camera.height)) {
                    continue;
                }
                const std::vector<Block> blocks{capture_pose, role_pose, homogeneous(position, 1.3), lens};
                const RigReprojectionFactor factor(kind, 140.0, 95.0, 0.6, camera.width, camera.height);
                const RigCost cost(new CeresRigReprojectionFunctor(factor.observedX(), factor.observedY(),
                                                                   1.0 / factor.weight(), factor.width(),
                                                                   factor.height(), factor.projectionKind()));
                const Evaluation functor = evaluate(cost, blocks);
                ASSERT_TRUE(functor.ok);
                double residuals[2];
                std::array<Block, 4> jacobians{Block(14), Block(14), Block(8), Block(26)};
                double* pointers[4] = {jacobians[0].data(), jacobians[1].data(), jacobians[2].data(),
                                       jacobians[3].data()};
                const double* parameters[4] = {blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                               blocks[3].data()};
                ASSERT_TRUE(factor.evaluate(parameters, residuals, pointers));
                expectClose(functor.residuals, {residuals[0], residuals[1]}, 1e-9, "residuals");
                for (std::size_t b = 0; b < 4; ++b) {
                    expectClose(functor.jacobians[b], jacobians[b], 1e-7, "block " + std::to_string(b));
                }
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 12);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
