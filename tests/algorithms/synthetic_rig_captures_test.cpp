#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "support/synthetic_scene.h"

namespace kestrivan::test_support {
namespace {

using RowMajor3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

Eigen::Matrix3d matrixOf(const std::array<double, 9>& rotation) { return Eigen::Map<const RowMajor3>(rotation.data()); }

Eigen::Vector3d vectorOf(const Vec3& v) { return {v.x, v.y, v.z}; }

double angleDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / EIGEN_PI;
}

SceneRigOptions twoRoleRig() {
    SceneRigRole turned;
    turned.rotation = axisAngleRotation({0.0, 1.0, 0.0}, 30.0);
    turned.centre = {0.2, -0.1, 0.05};
    SceneRigOptions options;
    options.seed = 3;
    options.roles = {SceneRigRole{}, turned};
    return options;
}

TEST(SyntheticRigCaptures, RoleCamerasSitAtTheirExtrinsicsAndTheOutlierIsTurnedByItsAngle) {
    SceneOptions scene_options;
    scene_options.cameras = 4;
    scene_options.points_per_face = 4;
    const SyntheticScene scene = makeSyntheticScene(scene_options);
    SceneRigOptions options = twoRoleRig();
    options.outlier_capture = 2;
    options.outlier_rotation_degrees = 10.0;
    const SceneRigCaptures rig = makeSyntheticRigCaptures(scene, options);
    ASSERT_EQ(rig.cameras.size(), 4U);
    for (std::size_t k = 0; k < rig.cameras.size(); ++k) {
        ASSERT_EQ(rig.cameras[k].size(), 2U);
        const SceneCamera& reference = rig.cameras[k][0];
        const SceneCamera& role = rig.cameras[k][1];
        EXPECT_EQ(reference.camera_to_world, scene.cameras[k].camera_to_world);
        const Eigen::Matrix3d r_ref = matrixOf(reference.camera_to_world);
        const Eigen::Matrix3d relative = r_ref.transpose() * matrixOf(role.camera_to_world);
        const Eigen::Vector3d offset = r_ref.transpose() * (vectorOf(role.centre) - vectorOf(reference.centre));
        EXPECT_NEAR((offset - vectorOf(options.roles[1].centre)).norm(), 0.0, 1e-12);
        EXPECT_NEAR(angleDegrees(relative, matrixOf(options.roles[1].rotation)), k == 2 ? 10.0 : 0.0, 1e-6) << k;
        EXPECT_NEAR((matrixOf(role.camera_to_world).transpose() * matrixOf(role.camera_to_world) -
                     Eigen::Matrix3d::Identity()).norm(),
                    0.0, 1e-12);
    }
}

TEST(SyntheticRigCaptures, NoiseIsSeededAndOfTheRequestedSize) {
    SceneOptions scene_options;
    scene_options.cameras = 12;
    scene_options.points_per_face = 4;
    const SyntheticScene scene = makeSyntheticScene(scene_options);
    SceneRigOptions options = twoRoleRig();
    options.rotation_noise_degrees = 0.5;
    options.centre_noise = 0.01;
    const SceneRigCaptures a = makeSyntheticRigCaptures(scene, options);
    const SceneRigCaptures b = makeSyntheticRigCaptures(scene, options);
    options.seed = 4;
    const SceneRigCaptures c = makeSyntheticRigCaptures(scene, options);
    double squared_angle = 0.0;
    double squared_offset = 0.0;
    int cameras = 0;
    for (std::size_t k = 0; k < a.cameras.size(); ++k) {
        for (std::size_t r = 0; r < 2; ++r) {
            EXPECT_EQ(a.cameras[k][r].camera_to_world, b.cameras[k][r].camera_to_world);
            EXPECT_NE(a.cameras[k][r].camera_to_world, c.cameras[k][r].camera_to_world);
            const double angle =
                angleDegrees(matrixOf(a.cameras[k][r].camera_to_world), matrixOf(scene.cameras[k].camera_to_world) *
                                                                            matrixOf(options.roles[r].rotation));
            const Eigen::Matrix3d r_ref = matrixOf(scene.cameras[k].camera_to_world);
            const Eigen::Vector3d truth = vectorOf(scene.cameras[k].centre) + r_ref * vectorOf(options.roles[r].centre);
            squared_angle += angle * angle;
            squared_offset += (vectorOf(a.cameras[k][r].centre) - truth).squaredNorm() / 3.0;
            ++cameras;
        }
    }
    // Root mean squares of 24 draws: within a factor of two of the sigmas.
    EXPECT_GT(std::sqrt(squared_angle / cameras), 0.25);
    EXPECT_LT(std::sqrt(squared_angle / cameras), 1.0);
    EXPECT_GT(std::sqrt(squared_offset / cameras), 0.005);
    EXPECT_LT(std::sqrt(squared_offset / cameras), 0.02);
}

}  // namespace
}  // namespace kestrivan::test_support
