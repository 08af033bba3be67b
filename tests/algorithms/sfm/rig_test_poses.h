#pragma once

// Conversions for rig tests between the scene's rotation matrices and seven
// double poses, through Eigen so that they do not share code with the pose
// algebra under test.

#include <Eigen/Geometry>
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/rassert/rassert.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::rig_test {

inline std::array<double, 4> quaternionFromRotation(const std::array<double, 9>& rotation) {
    const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> matrix(rotation.data());
    const Eigen::Matrix3d dense = matrix;
    const Eigen::Quaterniond q(dense);
    return {q.w(), q.x(), q.y(), q.z()};
}

inline std::array<double, 7> poseOf(const std::array<double, 9>& rotation, const test_support::Vec3& centre) {
    const std::array<double, 4> q = quaternionFromRotation(rotation);
    return {q[0], q[1], q[2], q[3], centre.x, centre.y, centre.z};
}

inline std::array<double, 7> poseOf(const test_support::SceneCamera& camera) {
    return poseOf(camera.camera_to_world, camera.centre);
}

inline std::array<double, 7> poseOf(const test_support::SceneRigRole& role) {
    return poseOf(role.rotation, role.centre);
}

// The angle between two rotations in degrees, and the centre distance.
inline double rotationErrorDegrees(const std::array<double, 7>& a, const std::array<double, 7>& b) {
    const Eigen::Quaterniond qa(a[0], a[1], a[2], a[3]);
    const Eigen::Quaterniond qb(b[0], b[1], b[2], b[3]);
    return qa.normalized().angularDistance(qb.normalized()) * 180.0 / EIGEN_PI;
}

inline double centreError(const std::array<double, 7>& a, const std::array<double, 7>& b) {
    return (Eigen::Vector3d(a[4], a[5], a[6]) - Eigen::Vector3d(b[4], b[5], b[6])).norm();
}

// Runs `call` and expects a failed runtime check with this condition text.
template <typename Call>
void expectRuntimeCheck(Call&& call, const std::string& condition) {
    try {
        call();
        ADD_FAILURE() << "no runtime check failed; expected: " << condition;
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), condition);
    }
}

}  // namespace kestrivan::algorithms::sfm::rig_test
