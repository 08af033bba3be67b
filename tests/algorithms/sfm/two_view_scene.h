#pragma once

// Two orbit cameras of the synthetic scene with their matches, the true
// relative pose and the measures the two-view solver tests compare with.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/fundamental_matrix_estimation.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct TwoViewOptions {
    std::uint64_t seed = 7;
    double outlier_fraction = 0.2;  // outlier matches per true match
    double pixel_noise_sigma = 0.5;
    // A 5-megapixel photograph with a 56 degree field of view: at 0.5 px of
    // noise, narrower or coarser images leave the relative rotation
    // determined to no better than a few tenths of a degree, whatever the
    // estimator.
    int points_per_face = 300;
    double orbit_arc_degrees = 30.0;
    int boxes = 2;
    int walls = 3;
    int image_width = 2560;
    double focal_px = 2400.0;
};

struct TwoViewScene {
    test_support::SyntheticScene scene;
    std::vector<test_support::SceneMatch> matches;  // camera 0 to camera 1
    // x_b = rotation x_a + translation, rotation row by row, unit translation.
    std::array<double, 9> rotation{};
    std::array<double, 3> translation{};
};

inline TwoViewScene makeTwoViewScene(const TwoViewOptions& options) {
    test_support::SceneOptions scene_options;
    scene_options.seed = options.seed;
    scene_options.cameras = 2;
    scene_options.orbit_arc_degrees = options.orbit_arc_degrees;
    scene_options.image_width = options.image_width;
    scene_options.image_height = options.image_width * 3 / 4;
    scene_options.focal_px = options.focal_px;
    scene_options.boxes = options.boxes;
    scene_options.walls = options.walls;
    scene_options.points_per_face = options.points_per_face;
    scene_options.pixel_noise_sigma = options.pixel_noise_sigma;
    scene_options.dropout = 0.0;
    scene_options.outlier_fraction = options.outlier_fraction;
    TwoViewScene out;
    out.scene = test_support::makeSyntheticScene(scene_options);
    for (const test_support::SceneMatch& match : out.scene.matches) {
        if (match.camera_a == 0 && match.camera_b == 1) {
            out.matches.push_back(match);
        }
    }
    // Camera-to-world R_a, R_b and centres C_a, C_b: x_a = R_a^T (X - C_a),
    // so x_b = R_b^T R_a x_a + R_b^T (C_a - C_b).
    const auto& rb = out.scene.cameras[1].camera_to_world;
    const auto& ca = out.scene.cameras[0].centre;
    const auto& cb = out.scene.cameras[1].centre;
    out.rotation = test_support::relativeCameraRotation(out.scene.cameras[0], out.scene.cameras[1]);
    const double d[3] = {ca.x - cb.x, ca.y - cb.y, ca.z - cb.z};
    double norm = 0.0;
    for (int i = 0; i < 3; ++i) {
        out.translation[i] = rb[0 * 3 + i] * d[0] + rb[1 * 3 + i] * d[1] + rb[2 * 3 + i] * d[2];
        norm += out.translation[i] * out.translation[i];
    }
    for (double& value : out.translation) {
        value /= std::sqrt(norm);
    }
    return out;
}

inline std::vector<NormalizedCorrespondence> normalizedCorrespondences(const TwoViewScene& two_view) {
    const test_support::SceneCamera& a = two_view.scene.cameras[0];
    const test_support::SceneCamera& b = two_view.scene.cameras[1];
    std::vector<NormalizedCorrespondence> out;
    for (const test_support::SceneMatch& m : two_view.matches) {
        out.push_back({(m.xa - a.cx) / a.focal_px, (m.ya - a.cy) / a.focal_px, (m.xb - b.cx) / b.focal_px,
                       (m.yb - b.cy) / b.focal_px});
    }
    return out;
}

// Rays through the normalized points, deliberately not of unit length.
inline std::vector<BearingCorrespondence> bearingCorrespondences(const TwoViewScene& two_view) {
    std::vector<BearingCorrespondence> out;
    for (const NormalizedCorrespondence& c : normalizedCorrespondences(two_view)) {
        out.push_back({{c.x_a * 3.0, c.y_a * 3.0, 3.0}, {c.x_b * 0.5, c.y_b * 0.5, 0.5}});
    }
    return out;
}

inline std::vector<EpipolarPoint> pixelsA(const TwoViewScene& two_view) {
    std::vector<EpipolarPoint> out;
    for (const test_support::SceneMatch& m : two_view.matches) {
        out.push_back({m.xa, m.ya});
    }
    return out;
}

inline std::vector<EpipolarPoint> pixelsB(const TwoViewScene& two_view) {
    std::vector<EpipolarPoint> out;
    for (const test_support::SceneMatch& m : two_view.matches) {
        out.push_back({m.xb, m.yb});
    }
    return out;
}

// The angle of A B^T.
inline double rotationErrorDegrees(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    double trace = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            trace += a[i * 3 + k] * b[i * 3 + k];
        }
    }
    return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / 3.141592653589793;
}

inline double directionErrorDegrees(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb);
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / 3.141592653589793;
}

}  // namespace kestrivan::algorithms::sfm::testing
