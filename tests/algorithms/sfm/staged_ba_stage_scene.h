#pragma once

// What the stage tests add to the staged synthetic scene: a reconstruction
// moved off its optimum the way a real one starts a stage, and keypoints
// seen through a lens with radial distortion.

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "staged_ba_scene.h"

namespace kestrivan::algorithms::sfm::testing {

inline test_support::SceneOptions stageSceneOptions(std::uint64_t seed = 11) {
    test_support::SceneOptions options;
    options.seed = seed;
    options.cameras = 6;
    options.points_per_face = 40;
    options.pixel_noise_sigma = 0.3;
    options.dropout = 0.1;
    return options;
}

// Every camera but seed A turned a little and, except seed B (whose
// baseline fixes the scale), moved; every point moved.
inline void perturbReconstruction(StagedBaInput& input, unsigned seed, double turn = 0.01, double shift = 0.05) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (RegisteredCamera& camera : input.cameras) {
        if (camera.image_id == input.seed_image_a) {
            continue;
        }
        std::array<double, 7>& pose = camera.pose;
        for (std::size_t k = 1; k < 4; ++k) {
            pose[k] += turn * noise(random);
        }
        const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
        for (std::size_t k = 0; k < 4; ++k) {
            pose[k] /= norm;
        }
        if (camera.image_id != input.seed_image_b) {
            for (std::size_t k = 4; k < 7; ++k) {
                pose[k] += shift * noise(random);
            }
        }
    }
    for (TriangulatedPoint& point : input.points) {
        for (double& x : point.xyz) {
            x += shift * noise(random);
        }
    }
}

// The lens a camera's keypoints are seen through: focal length and radial
// terms k1, k2 (L = 1 + k1 r^2 + k2 r^4 on the normalised image plane); the
// principal point stays the scene camera's.
struct RadialLens {
    double focal_px = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
};

// Replaces every keypoint of camera c by the point's projection through
// `lens(c)`, keeping each observation's own pixel noise.
template <typename LensOfCamera>
inline void distortKeypointsPerCamera(StagedBaScene& made, LensOfCamera lens) {
    const test_support::SyntheticScene& scene = made.scene;
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(scene);
    for (std::size_t c = 0; c < rows.size(); ++c) {
        const test_support::SceneCamera& camera = scene.cameras[c];
        const RadialLens l = lens(c);
        for (std::size_t k = 0; k < rows[c].size(); ++k) {
            const test_support::SceneObservation& o = scene.observations[rows[c][k]];
            const test_support::Vec3 p =
                test_support::worldToCameraPoint(camera, scene.points[static_cast<std::size_t>(o.point)].position);
            const double x = p.x / p.z;
            const double y = p.y / p.z;
            const double r2 = x * x + y * y;
            const double radial = 1.0 + l.k1 * r2 + l.k2 * r2 * r2;
            const double noise_x = o.x - (camera.focal_px * x + camera.cx);
            const double noise_y = o.y - (camera.focal_px * y + camera.cy);
            made.input.keypoints.insert(c, k,
                                        KeypointPixel{l.focal_px * radial * x + camera.cx + noise_x,
                                                      l.focal_px * radial * y + camera.cy + noise_y});
        }
    }
}

// Every camera through the scene's focal length and the radial terms k1, k2.
inline void distortKeypoints(StagedBaScene& made, double k1, double k2) {
    const double focal = made.scene.cameras.front().focal_px;
    distortKeypointsPerCamera(made, [&](std::size_t) { return RadialLens{focal, k1, k2}; });
}

inline double centreDistance(const RegisteredCamera& a, const RegisteredCamera& b) {
    return std::sqrt((a.pose[4] - b.pose[4]) * (a.pose[4] - b.pose[4]) + (a.pose[5] - b.pose[5]) * (a.pose[5] - b.pose[5]) +
                     (a.pose[6] - b.pose[6]) * (a.pose[6] - b.pose[6]));
}

}  // namespace kestrivan::algorithms::sfm::testing
