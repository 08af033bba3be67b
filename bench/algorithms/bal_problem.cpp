#include "bal_problem.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::bench {

namespace ba = algorithms::sfm::ba;
namespace sfm = algorithms::sfm;

bool loadBal(const char* path, BalProblem* problem) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    int num_observations = 0;
    bool ok = std::fscanf(file, "%d %d %d", &problem->num_cameras, &problem->num_points, &num_observations) == 3 &&
              problem->num_cameras > 0 && problem->num_points > 0 && num_observations > 0;
    for (int i = 0; ok && i < num_observations; ++i) {
        int camera = 0;
        int point = 0;
        double x = 0.0;
        double y = 0.0;
        ok = std::fscanf(file, "%d %d %lf %lf", &camera, &point, &x, &y) == 4 && camera >= 0 &&
             camera < problem->num_cameras && point >= 0 && point < problem->num_points;
        problem->camera_index.push_back(camera);
        problem->point_index.push_back(point);
        problem->observations.push_back(x);
        problem->observations.push_back(y);
    }
    const int num_parameters = 9 * problem->num_cameras + 3 * problem->num_points;
    problem->parameters.resize(static_cast<std::size_t>(num_parameters));
    for (int i = 0; ok && i < num_parameters; ++i) {
        ok = std::fscanf(file, "%lf", &problem->parameters[static_cast<std::size_t>(i)]) == 1;
    }
    std::fclose(file);
    return ok;
}

namespace {

using Matrix3 = std::array<double, 9>;  // row-major

// Rodrigues: R = cos(a) I + (1 - cos(a)) k k^T + sin(a) [k]x for w = a k;
// near zero the first-order form I + [w]x.
Matrix3 angleAxisToRotation(const double* w) {
    const double a2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    if (a2 < 1e-24) {
        return {1.0, -w[2], w[1], w[2], 1.0, -w[0], -w[1], w[0], 1.0};
    }
    const double a = std::sqrt(a2);
    const double k[3] = {w[0] / a, w[1] / a, w[2] / a};
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double v = 1.0 - c;
    return {c + v * k[0] * k[0],        v * k[0] * k[1] - s * k[2], v * k[0] * k[2] + s * k[1],
            v * k[1] * k[0] + s * k[2], c + v * k[1] * k[1],        v * k[1] * k[2] - s * k[0],
            v * k[2] * k[0] - s * k[1], v * k[2] * k[1] + s * k[0], c + v * k[2] * k[2]};
}

// Unit quaternion (w, x, y, z) of a rotation matrix, from its largest
// diagonal combination so that no division is by a small number.
std::array<double, 4> rotationToQuaternion(const Matrix3& r) {
    const double trace = r[0] + r[4] + r[8];
    std::array<double, 4> q{};
    if (trace > r[0] && trace > r[4] && trace > r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + trace);
        q = {0.25 * s, (r[7] - r[5]) / s, (r[2] - r[6]) / s, (r[3] - r[1]) / s};
    } else if (r[0] >= r[4] && r[0] >= r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + r[0] - r[4] - r[8]);
        q = {(r[7] - r[5]) / s, 0.25 * s, (r[1] + r[3]) / s, (r[2] + r[6]) / s};
    } else if (r[4] >= r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + r[4] - r[0] - r[8]);
        q = {(r[2] - r[6]) / s, (r[1] + r[3]) / s, 0.25 * s, (r[5] + r[7]) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r[8] - r[0] - r[4]);
        q = {(r[3] - r[1]) / s, (r[2] + r[6]) / s, (r[5] + r[7]) / s, 0.25 * s};
    }
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& value : q) {
        value /= n;
    }
    return q;
}

}  // namespace

double balCost(const BalProblem& problem) {
    const double* cameras = problem.parameters.data();
    const double* points = cameras + 9 * problem.num_cameras;
    double sum = 0.0;
    for (std::size_t i = 0; i < problem.camera_index.size(); ++i) {
        const double* camera = cameras + 9 * problem.camera_index[i];
        const double* x = points + 3 * problem.point_index[i];
        const Matrix3 r = angleAxisToRotation(camera);
        const double p[3] = {r[0] * x[0] + r[1] * x[1] + r[2] * x[2] + camera[3],
                             r[3] * x[0] + r[4] * x[1] + r[5] * x[2] + camera[4],
                             r[6] * x[0] + r[7] * x[1] + r[8] * x[2] + camera[5]};
        const double xp = -p[0] / p[2];
        const double yp = -p[1] / p[2];
        const double r2 = xp * xp + yp * yp;
        const double distortion = 1.0 + r2 * (camera[7] + camera[8] * r2);
        const double dx = camera[6] * distortion * xp - problem.observations[2 * i];
        const double dy = camera[6] * distortion * yp - problem.observations[2 * i + 1];
        sum += dx * dx + dy * dy;
    }
    return 0.5 * sum;
}

std::string balToBaProblem(const BalProblem& bal, ba::BaProblem& out) {
    const double* cameras = bal.parameters.data();
    const double* points = cameras + 9 * bal.num_cameras;
    // An even image size that holds every observation around the centre.
    double reach = 1.0;
    for (double value : bal.observations) {
        reach = std::max(reach, std::abs(value));
    }
    const std::int32_t size = 2 * (static_cast<std::int32_t>(std::ceil(reach)) + 1);
    const double half = 0.5 * size;

    const ba::ManifoldId pose_manifold = out.registerManifold(std::make_unique<ba::SE3Manifold>(), "pose");
    const ba::ManifoldId point_manifold =
        out.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "pt");

    std::vector<sfm::SfmCalibrationGroup> groups;
    std::vector<std::int32_t> images;
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;
    std::vector<ba::ParameterBlockId> poses;
    for (int c = 0; c < bal.num_cameras; ++c) {
        const double* camera = cameras + 9 * c;
        // BAL: P = R_b X + t. Ours: camera coordinates D P with D = diag(1, -1, -1),
        // so R^T = D R_b, R = R_b^T D (camera to world) and C = -R_b^T t.
        const Matrix3 rb = angleAxisToRotation(camera);
        const Matrix3 r = {rb[0], -rb[3], -rb[6], rb[1], -rb[4], -rb[7], rb[2], -rb[5], -rb[8]};
        const std::array<double, 4> q = rotationToQuaternion(r);
        sfm::RegisteredCamera registered;
        registered.image_id = c;
        registered.pose = {q[0],
                           q[1],
                           q[2],
                           q[3],
                           -(rb[0] * camera[3] + rb[3] * camera[4] + rb[6] * camera[5]),
                           -(rb[1] * camera[3] + rb[4] * camera[4] + rb[7] * camera[5]),
                           -(rb[2] * camera[3] + rb[5] * camera[4] + rb[8] * camera[5])};
        const std::array<double, 7> values = sfm::registeredCameraToBaPose(registered, 1).values;
        poses.push_back(out.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold, values.data(), 7, false,
                                              "cam"));
        sfm::SfmCalibrationGroup group;
        group.group_id = c;
        group.calibration.projection = sfm::CentralCameraProjection::Frame;
        group.calibration.width = size;
        group.calibration.height = size;
        group.calibration.f = camera[6];
        group.calibration.k1 = camera[7];
        group.calibration.k2 = camera[8];
        group.free_mask = sfm::focalK1K2IntrinsicsFreeMask();
        groups.push_back(group);
        images.push_back(c);
        group_by_image[c] = c;
    }
    ba::FrameCalibrationBlocks calibration;
    const std::string error = ba::addFrameCalibrationGroupBlocks(out, groups, images, group_by_image, calibration);
    if (!error.empty()) {
        return error;
    }

    std::vector<ba::ParameterBlockId> point_blocks;
    for (int p = 0; p < bal.num_points; ++p) {
        const double* x = points + 3 * p;
        const double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + 1.0);
        const double values[4] = {x[0] / n, x[1] / n, x[2] / n, 1.0 / n};
        point_blocks.push_back(out.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D, point_manifold,
                                                     values, 4, false, "pt"));
    }
    for (std::size_t i = 0; i < bal.camera_index.size(); ++i) {
        const int camera = bal.camera_index[i];
        out.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(
                          0, half + bal.observations[2 * i], half - bal.observations[2 * i + 1], 1.0,
                          static_cast<double>(size), static_cast<double>(size)),
                      {poses[static_cast<std::size_t>(camera)], point_blocks[static_cast<std::size_t>(bal.point_index[i])],
                       *sfm::calibrationBlockForImage(calibration, camera)},
                      "fr");
    }
    return {};
}

}  // namespace kestrivan::bench
