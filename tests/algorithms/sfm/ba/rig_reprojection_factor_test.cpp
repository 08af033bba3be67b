#include "algorithms/sfm/ba/rig_reprojection_factor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -12345.0;
constexpr std::array<std::size_t, 4> kSizes{7, 7, 4, 13};

using Block = std::vector<double>;

const test_support::SyntheticScene& scene() {
    static const test_support::SyntheticScene instance = [] {
        test_support::SceneOptions options;
        options.seed = 31;
        options.cameras = 2;
        options.points_per_face = 12;
        return test_support::makeSyntheticScene(options);
    }();
    return instance;
}

std::array<double, 7> cameraPose(const test_support::SceneCamera& camera) {
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
    RegisteredCamera registered;
    registered.pose = {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z};
    return registeredCameraToBaPose(registered, 1).values;
}

// A role pose far from the identity: a 40 degree turn and a 30 cm offset.
const std::array<double, 7> kRole = [] {
    const double half = 0.5 * 40.0 * 3.14159265358979323846 / 180.0;
    const double axis[3] = {0.48, -0.6, 0.64};
    return std::array<double, 7>{std::cos(half), std::sin(half) * axis[0], std::sin(half) * axis[1],
                                 std::sin(half) * axis[2], 0.3, -0.05, 0.02};
}();

Block lensOf(int kind) {
    if (kind == 0) {
        return {300.0, 3.5, -2.25, 0.6, -0.3, -0.12, 0.09, -0.02, 0.003, 4e-4, -2.5e-4, 0.05, -0.01};
    }
    return {180.0, -1.5, 2.0, -0.4, 0.2, 0.03, -0.008, 0.001, -1e-4, 1e-4, -2e-4, 0.01, 0.002};
}

// Capture, role, point, intrinsics blocks under which the rig camera is scene
// camera `c` and the point is scene point `p`.
std::vector<Block> rigBlocks(int c, int p, int kind) {
    const std::array<double, 7> camera = cameraPose(scene().cameras[static_cast<std::size_t>(c)]);
    const std::array<double, 7> capture = composePoseWithInverse(camera, kRole);
    const test_support::Vec3& x = scene().points[static_cast<std::size_t>(p)].position;
    return {Block(capture.begin(), capture.end()), Block(kRole.begin(), kRole.end()), {x.x * 2, x.y * 2, x.z * 2, 2.0},
            lensOf(kind)};
}

struct Evaluation {
    bool ok = false;
    Block residuals;
    std::vector<Block> jacobians;
};

Evaluation evaluate(const Factor& factor, const std::vector<Block>& blocks, std::array<bool, 4> requested) {
    Evaluation result;
    result.residuals.assign(2, kSentinel);
    const double* parameters[4] = {blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data()};
    double* pointers[4] = {};
    bool any = false;
    for (std::size_t b = 0; b < 4; ++b) {
        result.jacobians.emplace_back(2 * kSizes[b], kSentinel);
        if (requested[b]) {
            pointers[b] = result.jacobians[b].data();
            any = true;
        }
    }
    result.ok = factor.evaluate(parameters, result.residuals.data(), any ? pointers : nullptr);
    return result;
}

TEST(RigReprojectionFactor, ComposedCameraProjectsLikeTheSingleCameraFactor) {
    const test_support::SceneCamera& camera = scene().cameras[1];
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        const RigReprojectionFactor rig(kind, 150.0, 110.0, 0.5, camera.width, camera.height);
        const MetashapeReprojectionFactor single(kind, 150.0, 110.0, 0.5, camera.width, camera.height);
        const std::array<double, 7> pose = cameraPose(camera);
        int compared = 0;
        for (int p = 0; p < static_cast<int>(scene().points.size()); p += 7) {
            const std::vector<Block> blocks = rigBlocks(1, p, kind);
            const double* single_parameters[3] = {pose.data(), blocks[2].data(), blocks[3].data()};
            double expected[2] = {};
            const bool single_ok = single.evaluate(single_parameters, expected, nullptr);
            const Evaluation got = evaluate(rig, blocks, {false, false, false, false});
            ASSERT_EQ(got.ok, single_ok) << "point " << p;
            if (!single_ok) {
                EXPECT_EQ(got.residuals, (Block{kSentinel, kSentinel}));
                continue;
            }
            ++compared;
            EXPECT_NEAR(got.residuals[0], expected[0], 1e-7);
            EXPECT_NEAR(got.residuals[1], expected[1], 1e-7);
        }
        EXPECT_GT(compared, 5);
    }
}

// Jacobians chained with the blocks' manifolds against central differences
// of the double path moved on those manifolds: the pose Jacobians are taken
// on the unnormalised quaternion product, so only their tangent part is
// comparable with the normalising double path.
TEST(RigReprojectionFactor, TangentJacobiansMatchFiniteDifferences) {
    const SE3Manifold pose_manifold;
    const EuclideanManifold point_manifold(4);
    const EuclideanManifold lens_manifold(13);
    const Manifold* manifolds[4] = {&pose_manifold, &pose_manifold, &point_manifold, &lens_manifold};
    for (int kind : {0, 2}) {
        SCOPED_TRACE(kind);
        const RigReprojectionFactor rig(kind, 150.0, 110.0, 0.7, 320.0, 240.0);
        const std::vector<Block> blocks = rigBlocks(0, 5, kind);
        const Evaluation exact = evaluate(rig, blocks, {true, true, true, true});
        ASSERT_TRUE(exact.ok);
        for (std::size_t b = 0; b < 4; ++b) {
            const int global = manifolds[b]->GlobalSize();
            const int local = manifolds[b]->LocalSize();
            std::vector<double> plus_jacobian(static_cast<std::size_t>(global * local));
            manifolds[b]->PlusJacobian(blocks[b].data(), plus_jacobian.data());
            for (int i = 0; i < local; ++i) {
                const double h = 1e-6 * std::max(1.0, std::abs(blocks[b][static_cast<std::size_t>(std::min(i, global - 1))]));
                std::vector<double> delta(static_cast<std::size_t>(local), 0.0);
                std::vector<Block> up = blocks;
                std::vector<Block> down = blocks;
                delta[static_cast<std::size_t>(i)] = h;
                manifolds[b]->Plus(blocks[b].data(), delta.data(), up[b].data());
                delta[static_cast<std::size_t>(i)] = -h;
                manifolds[b]->Plus(blocks[b].data(), delta.data(), down[b].data());
                const Evaluation forward = evaluate(rig, up, {false, false, false, false});
                const Evaluation backward = evaluate(rig, down, {false, false, false, false});
                ASSERT_TRUE(forward.ok && backward.ok);
                for (std::size_t row = 0; row < 2; ++row) {
                    const double numeric = (forward.residuals[row] - backward.residuals[row]) / (2.0 * h);
                    double chained = 0.0;
                    for (int g = 0; g < global; ++g) {
                        chained += exact.jacobians[b][row * static_cast<std::size_t>(global) + static_cast<std::size_t>(g)] *
                                   plus_jacobian[static_cast<std::size_t>(g * local + i)];
                    }
                    EXPECT_NEAR(chained, numeric, 1e-5 * std::max(1.0, std::abs(numeric)))
                        << "block " << b << " tangent " << i << " row " << row;
                }
            }
        }
    }
}

TEST(RigReprojectionFactor, EveryDerivativeLayoutGivesTheSameNumbers) {
    const RigReprojectionFactor rig(0, 150.0, 110.0, 1.0, 320.0, 240.0);
    const std::vector<Block> blocks = rigBlocks(0, 5, 0);
    const Evaluation all = evaluate(rig, blocks, {true, true, true, true});
    const Evaluation value_only = evaluate(rig, blocks, {false, false, false, false});
    ASSERT_TRUE(all.ok && value_only.ok);
    EXPECT_NEAR(all.residuals[0], value_only.residuals[0], 1e-9);
    EXPECT_NEAR(all.residuals[1], value_only.residuals[1], 1e-9);
    // Point only (11 derivatives), role pose (18), capture alone (11).
    for (const std::array<bool, 4> requested : {std::array<bool, 4>{false, false, true, false},
                                                std::array<bool, 4>{false, true, false, false},
                                                std::array<bool, 4>{true, false, false, false},
                                                std::array<bool, 4>{true, true, true, false}}) {
        const Evaluation got = evaluate(rig, blocks, requested);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.residuals, all.residuals);
        for (std::size_t b = 0; b < 4; ++b) {
            if (requested[b]) {
                EXPECT_EQ(got.jacobians[b], all.jacobians[b]) << "block " << b;
            } else {
                EXPECT_EQ(got.jacobians[b], Block(2 * kSizes[b], kSentinel)) << "block " << b;
            }
        }
    }
}

TEST(RigReprojectionFactor, PointsThatDoNotProjectWriteNothing) {
    // Identity capture and role: the camera sits at the origin looking down +z.
    const std::vector<Block> base{{1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {0.3, -0.2, 0.0, 1.0}, lensOf(0)};
    struct Case {
        const char* label;
        int kind;
        Block point;
        bool projects;
    };
    const std::vector<Case> cases{
        {"frame_focal_plane", 0, {0.3, -0.2, 0.0, 1.0}, false},
        {"frame_behind", 0, {0.3, -0.2, -2.0, 1.0}, false},
        {"frame_wide", 0, {3.0, 0.0, 1.0, 1.0}, false},
        {"frame_front", 0, {0.3, -0.2, 2.0, 1.0}, true},
        {"fisheye_behind_off_axis", 1, {0.3, -0.2, -2.0, 1.0}, true},
        {"fisheye_behind_on_axis", 2, {0.0, 0.0, -2.0, 1.0}, false},
        {"unknown_kind", 3, {0.3, -0.2, 2.0, 1.0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Block> blocks = base;
        blocks[2] = c.point;
        const RigReprojectionFactor rig(c.kind, 10.0, 20.0, 1.0, 0.0, 0.0);
        const Evaluation got = evaluate(rig, blocks, {true, true, true, true});
        EXPECT_EQ(got.ok, c.projects);
        if (!c.projects) {
            EXPECT_EQ(got.residuals, (Block{kSentinel, kSentinel}));
        }
    }
    // Image size 0: the principal point is (cx, cy) itself.
    std::vector<Block> on_axis = base;
    on_axis[2] = {0.0, 0.0, 2.0, 1.0};
    const RigReprojectionFactor rig(0, 10.0, 20.0, 1.0, 0.0, 0.0);
    const Evaluation got = evaluate(rig, on_axis, {false, false, false, false});
    ASSERT_TRUE(got.ok);
    EXPECT_DOUBLE_EQ(got.residuals[0], 10.0 - lensOf(0)[1]);
    EXPECT_DOUBLE_EQ(got.residuals[1], 20.0 - lensOf(0)[2]);
}

TEST(RigReprojectionFactor, DescriptionSlotsAndObservation) {
    const RigReprojectionFactor rig(2, 10.0, 20.0, 0.25, 640.0, 480.0);
    EXPECT_EQ(rig.kind(), FactorKind::RigReprojection);
    EXPECT_EQ(rig.parameterSlots(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(rig.residualCount(), 2);
    EXPECT_TRUE(rig.isReprojection());
    EXPECT_EQ(rig.describe(), "RigReprojection");
    EXPECT_EQ(rig.weight(), 4.0);
    EXPECT_EQ(rig.projectionKind(), 2);
    EXPECT_EQ(rig.width(), 640.0);
    EXPECT_EQ(rig.height(), 480.0);
    double out[3] = {kSentinel, kSentinel, kSentinel};
    EXPECT_FALSE(rig.observation(3, out));
    EXPECT_FALSE(rig.observation(2, nullptr));
    ASSERT_TRUE(rig.observation(2, out));
    EXPECT_EQ(out[0], 10.0);
    EXPECT_EQ(out[1], 20.0);
    EXPECT_EQ(out[2], kSentinel);
}

TEST(RigBaselinePriorFactor, ResidualAndJacobianOfTheDistance) {
    const RigBaselinePriorFactor prior(1.0, 0.5);
    EXPECT_EQ(prior.kind(), FactorKind::NormPrior);
    EXPECT_EQ(prior.parameterSlots(), (std::vector<int>{0, 1}));
    EXPECT_EQ(prior.residualCount(), 1);
    EXPECT_FALSE(prior.isReprojection());
    EXPECT_EQ(prior.describe(), "RigBaselinePrior");
    double out[2] = {kSentinel, kSentinel};
    EXPECT_FALSE(prior.observation(2, out));

    const double a[7] = {0.9, 0.1, 0.3, -0.2, 1.0, 1.0, 1.0};
    const double b[7] = {0.5, -0.5, 0.5, 0.5, 1.0, 1.0, 3.0};
    const double* parameters[2] = {a, b};
    double residual = kSentinel;
    Block ja(7, kSentinel);
    Block jb(7, kSentinel);
    double* jacobians[2] = {ja.data(), jb.data()};
    ASSERT_TRUE(prior.evaluate(parameters, &residual, jacobians));
    EXPECT_EQ(residual, 2.0);
    EXPECT_EQ(ja, (Block{0, 0, 0, 0, 0, 0, -2.0}));
    EXPECT_EQ(jb, (Block{0, 0, 0, 0, 0, 0, 2.0}));

    // A null block is skipped.
    Block only_b(7, kSentinel);
    double* second_only[2] = {nullptr, only_b.data()};
    ASSERT_TRUE(prior.evaluate(parameters, &residual, second_only));
    EXPECT_EQ(only_b, jb);

    // No direction at zero or non-finite distance.
    for (const double z : {1.0, kNaN, kInf}) {
        const double c[7] = {1, 0, 0, 0, 1.0, 1.0, z};
        const double* degenerate[2] = {a, c};
        double untouched = kSentinel;
        EXPECT_FALSE(prior.evaluate(degenerate, &untouched, nullptr));
        EXPECT_EQ(untouched, kSentinel);
    }
}

TEST(RigFactors, RefuseBadDeviationsAndMissingBuffers) {
    const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
    const double* parameters[4] = {pose, pose, pose, pose};
    double residuals[2];
    const std::vector<testing::FailedCheckCase> cases{
        {"sigma_zero", [] { RigReprojectionFactor f(0, 1, 2, 0.0, 10, 10); },
         "std::isfinite(sigma_pixels) && sigma_pixels > 0.0", "RigReprojectionFactor", "0"},
        {"sigma_negative", [] { RigReprojectionFactor f(0, 1, 2, -1.0, 10, 10); },
         "std::isfinite(sigma_pixels) && sigma_pixels > 0.0", "RigReprojectionFactor", "-1"},
        {"sigma_nan", [] { RigReprojectionFactor f(0, 1, 2, kNaN, 10, 10); },
         "std::isfinite(sigma_pixels) && sigma_pixels > 0.0", "RigReprojectionFactor", "nan"},
        {"sigma_inf", [] { RigReprojectionFactor f(0, 1, 2, kInf, 10, 10); },
         "std::isfinite(sigma_pixels) && sigma_pixels > 0.0", "RigReprojectionFactor", "inf"},
        {"baseline_zero", [] { RigBaselinePriorFactor f(0.0, 1.0); },
         "std::isfinite(target_baseline) && target_baseline > 0.0 && std::isfinite(sigma) && sigma > 0.0",
         "RigBaselinePriorFactor", "0 1"},
        {"baseline_sigma_zero", [] { RigBaselinePriorFactor f(1.0, 0.0); },
         "std::isfinite(target_baseline) && target_baseline > 0.0 && std::isfinite(sigma) && sigma > 0.0",
         "RigBaselinePriorFactor", "1 0"},
        {"rig_null_residuals", [&] { RigReprojectionFactor(0, 1, 2, 1, 10, 10).evaluate(parameters, nullptr, nullptr); },
         "parameters != nullptr && residuals != nullptr", "evaluate", ""},
        {"rig_null_parameters", [&] { RigReprojectionFactor(0, 1, 2, 1, 10, 10).evaluate(nullptr, residuals, nullptr); },
         "parameters != nullptr && residuals != nullptr", "evaluate", ""},
        {"baseline_null", [&] { RigBaselinePriorFactor(1, 1).evaluate(nullptr, residuals, nullptr); },
         "parameters != nullptr && residuals != nullptr", "evaluate", ""},
    };
    testing::expectFailedChecks(cases, "source/algorithms/sfm/ba/rig_reprojection_factor.cpp");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
