#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -12345.0;
constexpr int kCameraToWorld = 1;

using Block = std::vector<double>;

const test_support::SyntheticScene& scene() {
    static const test_support::SyntheticScene instance = [] {
        test_support::SceneOptions options;
        options.seed = 23;
        options.cameras = 3;
        options.points_per_face = 15;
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
    const BaPoseBlock block = registeredCameraToBaPose(registered, kCameraToWorld);
    return Block(block.values.begin(), block.values.end());
}

// Every one of the 13 terms at a size a real lens could have, the principal
// point relative to the scene camera's image centre.
Block lensOf(const test_support::SceneCamera& camera, int kind) {
    if (kind == 0) {
        return {camera.focal_px, 3.5, -2.25, 0.6, -0.3, -0.12, 0.09, -0.02, 0.003, 4e-4, -2.5e-4, 0.05, -0.01};
    }
    return {camera.focal_px * 0.6, -1.5, 2.0, -0.4, 0.2, 0.03, -0.008, 0.001, -1e-4, 1e-4, -2e-4, 0.01, 0.002};
}

struct Evaluation {
    bool ok = false;
    Block residuals;
    std::vector<Block> jacobians;
};

constexpr std::array<std::size_t, 3> kSizes{7, 4, 13};

// `requested` chooses the Jacobian blocks asked for; none at all passes a
// null Jacobian array.
Evaluation evaluate(const Factor& factor, const std::vector<Block>& blocks,
                    std::array<bool, 3> requested = {true, true, true}) {
    Evaluation result;
    result.residuals.assign(2, kSentinel);
    const double* parameters[3] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
    double* pointers[3] = {nullptr, nullptr, nullptr};
    for (std::size_t b = 0; b < 3; ++b) {
        result.jacobians.emplace_back(2 * kSizes[b], kSentinel);
        if (requested[b]) {
            pointers[b] = result.jacobians[b].data();
        }
    }
    const bool any = requested[0] || requested[1] || requested[2];
    result.ok = factor.evaluate(parameters, result.residuals.data(), any ? pointers : nullptr);
    return result;
}

// Central differences over every stored value, the step relative to the
// value's size.
std::vector<Block> finiteDifferenceJacobians(const Factor& factor, const std::vector<Block>& blocks) {
    std::vector<Block> jacobians;
    for (std::size_t b = 0; b < 3; ++b) {
        Block jacobian(2 * blocks[b].size());
        for (std::size_t i = 0; i < blocks[b].size(); ++i) {
            const double h = 1e-6 * std::max(1.0, std::abs(blocks[b][i]));
            std::vector<Block> up = blocks;
            std::vector<Block> down = blocks;
            up[b][i] += h;
            down[b][i] -= h;
            const Evaluation forward = evaluate(factor, up, {false, false, false});
            const Evaluation backward = evaluate(factor, down, {false, false, false});
            EXPECT_TRUE(forward.ok && backward.ok);
            for (std::size_t row = 0; row < 2; ++row) {
                jacobian[row * blocks[b].size() + i] = (forward.residuals[row] - backward.residuals[row]) / (2.0 * h);
            }
        }
        jacobians.push_back(jacobian);
    }
    return jacobians;
}

void expectJacobiansMatchFiniteDifferences(const Factor& factor, const std::vector<Block>& blocks) {
    const Evaluation exact = evaluate(factor, blocks);
    ASSERT_TRUE(exact.ok);
    const std::vector<Block> numeric = finiteDifferenceJacobians(factor, blocks);
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t i = 0; i < numeric[b].size(); ++i) {
            EXPECT_NEAR(exact.jacobians[b][i], numeric[b][i], 1e-5 * std::max(1.0, std::abs(numeric[b][i])))
                << "block " << b << " entry " << i;
        }
    }
}

Block homogeneous(const test_support::Vec3& p, double w = 1.0) { return {p.x * w, p.y * w, p.z * w, w}; }

// The pixel of a world point under the camera model alone.
bool modelPixel(int kind, const test_support::SceneCamera& camera, const Block& lens, const test_support::Vec3& p,
                double& u, double& v) {
    const test_support::Vec3 c = test_support::worldToCameraPoint(camera, p);
    return projectPointWithCameraModel(static_cast<CentralCameraProjection>(kind), c.x, c.y, c.z, lens.data(),
                                       static_cast<double>(camera.width), static_cast<double>(camera.height), u, v,
                                       false);
}

TEST(MetashapeReprojectionFactor, ResidualsFollowTheCameraModelOnTheScene) {
    for (const int kind : {0, 1, 2}) {
        for (std::size_t cam = 0; cam < scene().cameras.size(); ++cam) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " camera " + std::to_string(cam));
            const test_support::SceneCamera& camera = scene().cameras[cam];
            const Block pose = poseBlockOf(camera);
            const Block lens = lensOf(camera, kind);
            int seen = 0;
            for (const test_support::ScenePoint& point : scene().points) {
                double u = 0.0;
                double v = 0.0;
                if (test_support::worldToCameraPoint(camera, point.position).z <= 0.0 ||
                    !modelPixel(kind, camera, lens, point.position, u, v)) {
                    continue;
                }
                // Observed 1.5 px right of and 0.5 px above the model's pixel,
                // weighted by 1 / 0.5; the point in two homogeneous scalings,
                // a negative one included.
                const MetashapeReprojectionFactor factor(kind, u + 1.5, v - 0.5, 0.5, camera.width, camera.height);
                for (const double w : {1.0, -0.5}) {
                    const Evaluation e = evaluate(factor, {pose, homogeneous(point.position, w), lens});
                    ASSERT_TRUE(e.ok);
                    EXPECT_NEAR(e.residuals[0], 3.0, 1e-6);
                    EXPECT_NEAR(e.residuals[1], -1.0, 1e-6);
                }
                ++seen;
            }
            EXPECT_GT(seen, 20);
        }
    }
}

TEST(MetashapeReprojectionFactor, UndistortedFrameCameraReproducesTheSceneObservations) {
    for (const test_support::SceneObservation& o : scene().observations) {
        const test_support::SceneCamera& camera = scene().cameras[static_cast<std::size_t>(o.camera)];
        const test_support::Vec3& p = scene().points[static_cast<std::size_t>(o.point)].position;
        const auto pixel = test_support::projectToPixel(camera, p);
        ASSERT_TRUE(pixel.has_value());
        const Block intrinsics{camera.focal_px, camera.cx - camera.width * 0.5, camera.cy - camera.height * 0.5,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const MetashapeReprojectionFactor factor(0, o.x, o.y, 1.0, camera.width, camera.height);
        const Evaluation e = evaluate(factor, {poseBlockOf(camera), homogeneous(p), intrinsics}, {false, false, false});
        ASSERT_TRUE(e.ok);
        // The residual is the observation's pixel noise.
        EXPECT_NEAR(e.residuals[0], o.x - (*pixel)[0], 1e-8);
        EXPECT_NEAR(e.residuals[1], o.y - (*pixel)[1], 1e-8);
    }
}

TEST(MetashapeReprojectionFactor, JacobiansMatchFiniteDifferences) {
    const test_support::SceneCamera& camera = scene().cameras[1];
    const Block pose = poseBlockOf(camera);
    Block long_pose = pose;
    for (std::size_t i = 0; i < 4; ++i) {
        long_pose[i] *= 1.04;
    }
    const test_support::Vec3 p = scene().points[5].position;
    ASSERT_GT(test_support::worldToCameraPoint(camera, p).z, 0.0);
    // A point behind the camera, slightly off its axis: fisheyes still image
    // it, at theta beyond pi / 2.
    Block behind_point;
    {
        const std::array<double, 9>& r = camera.camera_to_world;
        const double c[3] = {0.4, -0.3, -2.0};
        behind_point = {camera.centre.x + r[0] * c[0] + r[1] * c[1] + r[2] * c[2],
                        camera.centre.y + r[3] * c[0] + r[4] * c[1] + r[5] * c[2],
                        camera.centre.z + r[6] * c[0] + r[7] * c[1] + r[8] * c[2], 1.0};
    }
    struct Case {
        std::string label;
        int kind;
        Block pose;
        Block point;
        double sigma;
    };
    const std::vector<Case> cases{
        {"frame", 0, pose, homogeneous(p), 1.0},
        {"frame_unnormalised_quaternion", 0, long_pose, homogeneous(p), 0.7},
        {"frame_homogeneous_scale", 0, pose, homogeneous(p, 2.5), 2.0},
        {"equidistant", 1, pose, homogeneous(p), 1.0},
        {"equidistant_negative_w", 1, long_pose, homogeneous(p, -0.8), 1.5},
        {"equidistant_behind", 1, pose, behind_point, 1.0},
        {"equisolid", 2, pose, homogeneous(p), 0.5},
        {"equisolid_behind", 2, long_pose, behind_point, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const MetashapeReprojectionFactor factor(c.kind, 150.0, 90.0, c.sigma, camera.width, camera.height);
        const std::vector<Block> blocks{c.pose, c.point, lensOf(camera, c.kind)};
        expectJacobiansMatchFiniteDifferences(factor, blocks);
        const Evaluation e = evaluate(factor, blocks);
        for (const Block& jacobian : e.jacobians) {
            for (const double value : jacobian) {
                EXPECT_TRUE(std::isfinite(value));
            }
        }
    }
}

// The derivative layout depends on which blocks are requested; the numbers
// must not.
TEST(MetashapeReprojectionFactor, RequestedBlocksAloneAreWrittenWithTheSameNumbers) {
    const test_support::SceneCamera& camera = scene().cameras[2];
    const std::vector<Block> blocks{poseBlockOf(camera), homogeneous(scene().points[11].position), lensOf(camera, 0)};
    const MetashapeReprojectionFactor factor(0, 120.0, 95.0, 0.8, camera.width, camera.height);
    const Evaluation all = evaluate(factor, blocks);
    ASSERT_TRUE(all.ok);
    const Evaluation plain = evaluate(factor, blocks, {false, false, false});
    ASSERT_TRUE(plain.ok);
    // Jet values are the double values bit for bit.
    EXPECT_EQ(plain.residuals, all.residuals);
    const std::vector<std::array<bool, 3>> requests{{true, true, false}, {true, false, false}, {false, true, false},
                                                    {false, false, true}, {true, false, true}};
    for (const std::array<bool, 3>& requested : requests) {
        SCOPED_TRACE(std::to_string(requested[0]) + std::to_string(requested[1]) + std::to_string(requested[2]));
        const Evaluation e = evaluate(factor, blocks, requested);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.residuals, all.residuals);
        for (std::size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(e.jacobians[b], requested[b] ? all.jacobians[b] : Block(2 * kSizes[b], kSentinel)) << b;
        }
    }
}

TEST(MetashapeReprojectionFactor, WeightScalesResidualsAndJacobians) {
    const test_support::SceneCamera& camera = scene().cameras[0];
    const std::vector<Block> blocks{poseBlockOf(camera), homogeneous(scene().points[2].position), lensOf(camera, 2)};
    const Evaluation unit = evaluate(MetashapeReprojectionFactor(2, 100.0, 70.0, 1.0, camera.width, camera.height),
                                     blocks);
    const Evaluation quarter =
        evaluate(MetashapeReprojectionFactor(2, 100.0, 70.0, 0.25, camera.width, camera.height), blocks);
    ASSERT_TRUE(unit.ok && quarter.ok);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_DOUBLE_EQ(quarter.residuals[i], 4.0 * unit.residuals[i]);
    }
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t i = 0; i < unit.jacobians[b].size(); ++i) {
            EXPECT_DOUBLE_EQ(quarter.jacobians[b][i], 4.0 * unit.jacobians[b][i]) << b << " " << i;
        }
    }
    // The principal point moves the pixel one for one: d r / d cx = -weight.
    EXPECT_EQ(quarter.jacobians[2][1], -4.0);
    EXPECT_EQ(quarter.jacobians[2][13 + 2], -4.0);
}

// A camera at the origin looking along +z, f = 100, no distortion, image
// 200 x 100: the principal point is (100 + cx, 50 + cy).
const Block kIdentity{1, 0, 0, 0, 0, 0, 0};
const Block kPlainLens{100, 4, -2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(MetashapeReprojectionFactor, HandPlacedPoints) {
    const double pi = std::numbers::pi;
    struct Case {
        std::string label;
        int kind;
        Block point;
        bool ok;
        double u;  // the projected pixel when ok
        double v;
    };
    const std::vector<Case> cases{
        {"frame_in_front", 0, {0.5, -0.25, 2, 1}, true, 129.0, 35.5},
        {"frame_behind", 0, {0, 0, -1, 1}, false, 0, 0},
        {"frame_radius_exactly_2", 0, {2, 0, 1, 1}, true, 304.0, 48.0},
        {"frame_radius_beyond_2", 0, {2.0000001, 0, 1, 1}, false, 0, 0},
        {"frame_beside", 0, {1, 0, 0, 1}, false, 0, 0},
        {"equidistant_on_the_axis", 1, {0, 0, 5, 1}, true, 104.0, 48.0},
        {"equidistant_on_the_axis_behind", 1, {0, 0, -5, 1}, false, 0, 0},
        {"equisolid_at_the_centre", 2, {0, 0, 0, 1}, false, 0, 0},
        {"equidistant_beside", 1, {1, 0, 0, 1}, true, 104.0 + 100.0 * pi / 2.0, 48.0},
        {"equisolid_beside", 2, {1, 0, 0, 1}, true, 104.0 + 100.0 * std::sqrt(2.0), 48.0},
        {"equidistant_behind_off_the_axis", 1, {1, 0, -1, 1}, true, 104.0 + 75.0 * pi, 48.0},
        {"negative_w", 0, {-1, 0.5, -4, -2}, true, 129.0, 35.5},
        {"unknown_kind", 3, {0.5, -0.25, 2, 1}, false, 0, 0},
        {"negative_kind", -1, {0.5, -0.25, 2, 1}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const MetashapeReprojectionFactor factor(c.kind, 110.0, 40.0, 2.0, 200.0, 100.0);
        const Evaluation e = evaluate(factor, {kIdentity, c.point, kPlainLens});
        ASSERT_EQ(e.ok, c.ok);
        if (!c.ok) {
            // Nothing written on failure.
            EXPECT_EQ(e.residuals, Block(2, kSentinel));
            for (std::size_t b = 0; b < 3; ++b) {
                EXPECT_EQ(e.jacobians[b], Block(2 * kSizes[b], kSentinel));
            }
            continue;
        }
        EXPECT_NEAR(e.residuals[0], (110.0 - c.u) * 0.5, 1e-9);
        EXPECT_NEAR(e.residuals[1], (40.0 - c.v) * 0.5, 1e-9);
        for (const Block& jacobian : e.jacobians) {
            for (const double value : jacobian) {
                EXPECT_TRUE(std::isfinite(value));
            }
        }
    }
}

// On the fisheye axis the pixel is the principal point whatever the pose
// and point do to first order: their Jacobians are zero, not NaN from the
// radius's square root at 0.
TEST(MetashapeReprojectionFactor, FisheyeAxisHasNoPoseOrPointDerivatives) {
    for (const int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        const MetashapeReprojectionFactor factor(kind, 0.0, 0.0, 1.0, 200.0, 100.0);
        const Evaluation e = evaluate(factor, {kIdentity, {0, 0, 3, 1}, kPlainLens});
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.residuals, (Block{-104.0, -48.0}));
        EXPECT_EQ(e.jacobians[0], Block(14, 0.0));
        EXPECT_EQ(e.jacobians[1], Block(8, 0.0));
        Block lens_jacobian(26, 0.0);
        lens_jacobian[1] = -1.0;       // d r0 / d cx
        lens_jacobian[13 + 2] = -1.0;  // d r1 / d cy
        EXPECT_EQ(e.jacobians[2], lens_jacobian);
    }
}

TEST(MetashapeReprojectionFactor, DescriptionSlotsAndObservation) {
    const MetashapeReprojectionFactor factor(1, 12.5, -3.0, 4.0, 640.0, 480.0);
    EXPECT_EQ(factor.kind(), FactorKind::MetashapeReprojection);
    EXPECT_EQ(factor.parameterSlots(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(factor.residualCount(), 2);
    EXPECT_TRUE(factor.isReprojection());
    EXPECT_EQ(factor.describe(), "MetashapeReprojection");
    EXPECT_EQ(factor.weight(), 0.25);
    EXPECT_EQ(factor.projectionKind(), 1);
    EXPECT_EQ(factor.width(), 640.0);
    EXPECT_EQ(factor.height(), 480.0);
    double out[3] = {kSentinel, kSentinel, kSentinel};
    EXPECT_FALSE(factor.observation(3, out));
    EXPECT_FALSE(factor.observation(1, out));
    EXPECT_EQ(out[0], kSentinel);
    EXPECT_FALSE(factor.observation(2, nullptr));
    ASSERT_TRUE(factor.observation(2, out));
    EXPECT_EQ(out[0], 12.5);
    EXPECT_EQ(out[1], -3.0);
    EXPECT_EQ(out[2], kSentinel);
}

TEST(MetashapeReprojectionFactor, SigmaMustBePositive) {
    struct Case {
        double sigma;
        std::string operands;
    };
    const std::vector<Case> cases{{0.0, "0"}, {-1.5, "-1.5"}, {kNaN, "nan"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operands);
        const auto failed = failedCheck([&] { MetashapeReprojectionFactor(0, 1.0, 2.0, c.sigma, 100.0, 100.0); });
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, "sigma_pixels > 0.0");
        EXPECT_EQ(failed->function, "MetashapeReprojectionFactor");
        EXPECT_EQ(failed->file, "source/algorithms/sfm/ba/metashape_reprojection_factor.cpp");
        EXPECT_EQ(failed->operands, c.operands);
    }
    EXPECT_FALSE(failedCheck([] { MetashapeReprojectionFactor(0, 1.0, 2.0, 1e-9, 100.0, 100.0); }).has_value());
}

// A problem over the scene: one pose per camera, the observed points and one
// shared 13-value calibration. Every observation is 1.5 px and 0.5 px off the
// model's pixel with sigma 0.5, so each adds 3^2 + 1^2 = 10 to the cost; an
// observation of a point behind its camera cannot be evaluated and counts
// nowhere.
TEST(MetashapeReprojectionFactor, ScoredInsideABaProblem) {
    for (const int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        BaProblem problem;
        const test_support::SceneCamera& first = scene().cameras[0];
        const Block lens = lensOf(first, kind);
        const ParameterBlockId intrinsics = problem.addParameterBlock(
            ParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, lens.data(), 13, false, "lens");
        std::vector<ParameterBlockId> poses;
        for (const test_support::SceneCamera& camera : scene().cameras) {
            const Block pose = poseBlockOf(camera);
            poses.push_back(problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, pose.data(), 7, false,
                                                      "pose"));
        }
        std::vector<ParameterBlockId> points(scene().points.size(), -1);
        int evaluable = 0;
        for (const test_support::SceneObservation& o : scene().observations) {
            if (evaluable == 40) {
                break;
            }
            const test_support::SceneCamera& camera = scene().cameras[static_cast<std::size_t>(o.camera)];
            const test_support::Vec3& p = scene().points[static_cast<std::size_t>(o.point)].position;
            double u = 0.0;
            double v = 0.0;
            ASSERT_TRUE(modelPixel(kind, camera, lens, p, u, v));
            ParameterBlockId& point = points[static_cast<std::size_t>(o.point)];
            if (point < 0) {
                const Block values = homogeneous(p);
                point = problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, kNoManifold, values.data(),
                                                  4, false, "point");
            }
            problem.addFactor(
                std::make_unique<MetashapeReprojectionFactor>(kind, u + 1.5, v - 0.5, 0.5, camera.width, camera.height),
                {poses[static_cast<std::size_t>(o.camera)], point, intrinsics}, "observation");
            ++evaluable;
        }
        // The camera centre itself: no frame or fisheye image.
        const Block centre{first.centre.x, first.centre.y, first.centre.z, 1.0};
        const ParameterBlockId at_centre = problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D,
                                                                     kNoManifold, centre.data(), 4, false, "centre");
        problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(kind, 10.0, 10.0, 0.5, first.width,
                                                                        first.height),
                          {poses[0], at_centre, intrinsics}, "unevaluable");
        EXPECT_EQ(validateBaProblem(problem), "");
        EXPECT_EQ(checkSchurCompatibility(problem), "");
        BaSolveResult result;
        for (const ParameterBlock& block : problem.parameterBlocks()) {
            result.solved_values.push_back(block.values);
        }
        problem.evaluateResiduals(result);
        EXPECT_NEAR(result.reprojection_cost, 10.0 * evaluable, 1e-6);
        EXPECT_EQ(result.inlier_observations, evaluable);
        EXPECT_EQ(result.downweighted_observations, 0);
        EXPECT_EQ(result.points_without_inliers, 0);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
