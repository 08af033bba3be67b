#include "support/synthetic_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kestrivan::test_support {
namespace {

SceneOptions smallOptions() {
    SceneOptions options;
    options.seed = 7;
    options.cameras = 4;
    options.image_width = 160;
    options.image_height = 120;
    options.focal_px = 150.0;
    options.points_per_face = 60;
    return options;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

TEST(SyntheticScene, SameSeedGivesTheSameSceneAndImagesAnotherSeedDoesNot) {
    const SyntheticScene a = makeSyntheticScene(smallOptions());
    const SyntheticScene b = makeSyntheticScene(smallOptions());
    ASSERT_EQ(a.observations.size(), b.observations.size());
    ASSERT_EQ(a.matches.size(), b.matches.size());
    for (std::size_t i = 0; i < a.observations.size(); ++i) {
        EXPECT_EQ(a.observations[i].x, b.observations[i].x);
        EXPECT_EQ(a.observations[i].point, b.observations[i].point);
    }
    EXPECT_EQ(renderView(a, 1, 1).rgb, renderView(b, 1, 1).rgb);

    SceneOptions other = smallOptions();
    other.seed = 8;
    EXPECT_NE(renderView(a, 1, 1).rgb, renderView(makeSyntheticScene(other), 1, 1).rgb);
}

TEST(SyntheticScene, CamerasLookAtTheTargetWithARightHandedFrame) {
    const SyntheticScene scene = makeSyntheticScene(smallOptions());
    for (const SceneCamera& camera : scene.cameras) {
        const auto target = projectToPixel(camera, scene.options.look_at);
        ASSERT_TRUE(target.has_value());
        EXPECT_NEAR((*target)[0], camera.cx, 1e-9);
        EXPECT_NEAR((*target)[1], camera.cy, 1e-9);
        // World up must appear towards the top of the image (smaller y).
        const Vec3 above{scene.options.look_at.x, scene.options.look_at.y, scene.options.look_at.z + 0.5};
        EXPECT_LT((*projectToPixel(camera, above))[1], camera.cy);
        const auto& r = camera.camera_to_world;
        const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                           r[2] * (r[3] * r[7] - r[4] * r[6]);
        EXPECT_NEAR(det, 1.0, 1e-12);
        const Vec3 at_centre = worldToCameraPoint(camera, camera.centre);
        EXPECT_NEAR(std::abs(at_centre.x) + std::abs(at_centre.y) + std::abs(at_centre.z), 0.0, 1e-12);
    }
}

// The rendered pictures and the point truth must tell the same story: an
// observed point shows its own colour at its pixel and lies at the rendered
// depth there. Medians, because pixels on face edges mix two surfaces.
TEST(SyntheticScene, CameraQuaternionReproducesTheRotation) {
    // Rotations that take each of the four branches of the conversion (the
    // largest of w, x, y, z), then the scene's own cameras.
    const double c = std::cos(0.4);
    const double s = std::sin(0.4);
    std::vector<std::array<double, 9>> rotations = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},    // identity: w
        {1, 0, 0, 0, -1, 0, 0, 0, -1},  // half turn about x
        {-1, 0, 0, 0, 1, 0, 0, 0, -1},  // about y
        {-1, 0, 0, 0, -1, 0, 0, 0, 1},  // about z
        {c, -s, 0, s, c, 0, 0, 0, 1},   // 0.4 rad about z
    };
    for (const SceneCamera& camera : makeSyntheticScene(SceneOptions{}).cameras) {
        rotations.push_back(camera.camera_to_world);
    }
    for (std::size_t k = 0; k < rotations.size(); ++k) {
        SceneCamera camera;
        camera.camera_to_world = rotations[k];
        const std::array<double, 4> q = cameraToWorldQuaternion(camera);
        EXPECT_GE(q[0], 0.0) << k;
        const double w = q[0];
        const double x = q[1];
        const double y = q[2];
        const double z = q[3];
        EXPECT_NEAR(w * w + x * x + y * y + z * z, 1.0, 1e-15) << k;
        const std::array<double, 9> r = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
        for (int i = 0; i < 9; ++i) {
            EXPECT_NEAR(r[i], rotations[k][i], 1e-14) << k << " entry " << i;
        }
    }
}

TEST(SyntheticScene, RenderedImagesAgreeWithTheNoiseFreeObservations) {
    SceneOptions options = smallOptions();
    options.pixel_noise_sigma = 0.0;
    options.dropout = 0.0;
    // Coarse enough that a pixel's average and a point sample of the texture
    // can be compared; finer texture only blurs within a pixel.
    options.texture_frequency = 2.0;
    const SyntheticScene scene = makeSyntheticScene(options);
    for (int c = 0; c < static_cast<int>(scene.cameras.size()); ++c) {
        const RenderedView view = renderView(scene, c);
        const SceneCamera& camera = scene.cameras[static_cast<std::size_t>(c)];
        std::vector<double> colour_errors;
        std::vector<double> depth_errors;
        for (const SceneObservation& observation : scene.observations) {
            if (observation.camera != c) {
                continue;
            }
            const ScenePoint& point = scene.points[static_cast<std::size_t>(observation.point)];
            const auto pixel = projectToPixel(camera, point.position);
            ASSERT_TRUE(pixel.has_value());
            EXPECT_EQ(observation.x, (*pixel)[0]);
            const auto i = static_cast<std::size_t>(observation.x);
            const auto j = static_cast<std::size_t>(observation.y);
            const std::size_t index = j * static_cast<std::size_t>(view.width) + i;
            const double depth = worldToCameraPoint(camera, point.position).z;
            depth_errors.push_back(std::abs(view.depth[index] - depth) / depth);
            colour_errors.push_back(std::abs(view.rgb[index * 3 + 1] / 255.0 - point.rgb[1]));
        }
        ASSERT_GT(depth_errors.size(), 50U) << "camera " << c << " sees too little of the scene";
        EXPECT_LT(median(depth_errors), 0.01) << "camera " << c;
        EXPECT_LT(median(colour_errors), 0.04) << "camera " << c;
    }
}

TEST(SyntheticScene, SphereIsHitShadedAndOccludesWhatLiesBehind) {
    SceneOptions options = smallOptions();
    options.sphere_radius = 0.6;
    const SyntheticScene with_sphere = makeSyntheticScene(options);
    const SyntheticScene without = makeSyntheticScene(smallOptions());
    ASSERT_EQ(with_sphere.spheres.size(), 1U);
    // The sphere draws nothing from the generator: the rest of the scene
    // stays the same.
    ASSERT_EQ(with_sphere.points.size(), without.points.size());

    const SceneSphere& sphere = with_sphere.spheres[0];
    std::size_t occluded = 0;
    for (int c = 0; c < static_cast<int>(with_sphere.cameras.size()); ++c) {
        const SceneCamera& camera = with_sphere.cameras[static_cast<std::size_t>(c)];
        const auto pixel = projectToPixel(camera, sphere.centre);
        ASSERT_TRUE(pixel.has_value());
        // Through the centre's own pixel the ray meets the sphere at the
        // distance to the centre less the radius, head on.
        const auto hit = castPixelRay(with_sphere, camera, (*pixel)[0], (*pixel)[1]);
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(hit->sphere, 0);
        EXPECT_EQ(hit->face, -1);
        const Vec3 to_centre{sphere.centre.x - camera.centre.x, sphere.centre.y - camera.centre.y,
                             sphere.centre.z - camera.centre.z};
        const double distance = std::sqrt(to_centre.x * to_centre.x + to_centre.y * to_centre.y +
                                          to_centre.z * to_centre.z);
        const double range = hit->depth * distance / worldToCameraPoint(camera, sphere.centre).z;
        EXPECT_NEAR(range, distance - sphere.radius, 1e-9);

        const SurfaceView surface = renderSurfaceView(with_sphere, c);
        const std::size_t index = static_cast<std::size_t>((*pixel)[1]) * static_cast<std::size_t>(surface.width) +
                                  static_cast<std::size_t>((*pixel)[0]);
        EXPECT_EQ(surface.face[index], -1);
        EXPECT_GT(surface.depth[index], 0.0F);
        EXPECT_LT(surface.normal[index][2], -0.9F) << "the normal faces the camera";
        // Head on: the outward normal points straight back at the camera.
        const Vec3 normal = hitNormal(with_sphere, *hit);
        EXPECT_NEAR(normal.x, -to_centre.x / distance, 1e-9);
        EXPECT_NEAR(normal.y, -to_centre.y / distance, 1e-9);
        EXPECT_NEAR(normal.z, -to_centre.z / distance, 1e-9);
        const RenderedView view = renderView(with_sphere, c, 1);
        EXPECT_NE(view.rgb, renderView(without, c, 1).rgb);
        // Points the sphere hides from this camera are never observed by it.
        std::vector<bool> hidden(with_sphere.points.size(), false);
        for (std::size_t p = 0; p < with_sphere.points.size(); ++p) {
            const auto at = projectToPixel(camera, with_sphere.points[p].position);
            if (!at || (*at)[0] < 0.0 || (*at)[1] < 0.0 || (*at)[0] >= camera.width || (*at)[1] >= camera.height) {
                continue;
            }
            const auto bare = castPixelRay(without, camera, (*at)[0], (*at)[1]);
            const auto covered = castPixelRay(with_sphere, camera, (*at)[0], (*at)[1]);
            hidden[p] = bare && bare->face == with_sphere.points[p].face && covered && covered->sphere == 0;
            occluded += hidden[p] ? 1 : 0;
        }
        for (const SceneObservation& o : with_sphere.observations) {
            if (o.camera == c) {
                EXPECT_FALSE(hidden[static_cast<std::size_t>(o.point)]) << "camera " << c << " point " << o.point;
            }
        }
    }
    EXPECT_GT(occluded, 0U);
}

TEST(SyntheticScene, NoiseDropoutAndOutliersFollowTheOptions) {
    SceneOptions clean = smallOptions();
    clean.pixel_noise_sigma = 0.0;
    clean.dropout = 0.0;
    clean.outlier_fraction = 0.0;
    const SyntheticScene truth = makeSyntheticScene(clean);

    SceneOptions noisy = clean;
    noisy.pixel_noise_sigma = 1.0;
    noisy.dropout = 0.3;
    noisy.outlier_fraction = 0.25;
    const SyntheticScene scene = makeSyntheticScene(noisy);

    const double kept = static_cast<double>(scene.observations.size()) / truth.observations.size();
    EXPECT_NEAR(kept, 0.7, 0.05);

    double squared = 0.0;
    for (const SceneObservation& observation : scene.observations) {
        const auto pixel = projectToPixel(scene.cameras[static_cast<std::size_t>(observation.camera)],
                                          scene.points[static_cast<std::size_t>(observation.point)].position);
        squared += std::pow(observation.x - (*pixel)[0], 2) + std::pow(observation.y - (*pixel)[1], 2);
    }
    EXPECT_NEAR(std::sqrt(squared / (2.0 * scene.observations.size())), 1.0, 0.1);

    std::size_t outliers = 0;
    for (const SceneMatch& match : scene.matches) {
        ASSERT_LT(match.camera_a, match.camera_b);
        // The observation indices name the very sightings whose pixels the match carries.
        const SceneObservation& oa = scene.observations.at(match.observation_a);
        const SceneObservation& ob = scene.observations.at(match.observation_b);
        ASSERT_EQ(oa.camera, match.camera_a);
        ASSERT_EQ(ob.camera, match.camera_b);
        ASSERT_EQ(oa.x, match.xa);
        ASSERT_EQ(ob.y, match.yb);
        ASSERT_EQ(match.point >= 0, oa.point == ob.point);
        if (match.point < 0) {
            ++outliers;
        }
    }
    const double true_matches = static_cast<double>(scene.matches.size() - outliers);
    ASSERT_GT(true_matches, 100.0);
    EXPECT_NEAR(outliers / true_matches, 0.25, 0.02);
    for (const SceneMatch& match : truth.matches) {
        EXPECT_GE(match.point, 0);
    }
}

// Rendering one texture through a homography must give the second view of a
// planar scene: view B at p shows what view A shows at H p.
TEST(SyntheticScene, PlanarTextureThroughAHomographyIsTheWarpedView) {
    constexpr int kSize = 128;
    const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A mild rotation, scale and perspective, mapping B's pixels into A's.
    const std::array<double, 9> h{0.92, -0.12, 14.0, 0.10, 0.95, 6.0, 0.0004, -0.0002, 1.0};
    const std::vector<std::uint8_t> a = renderPlanarTexture(kSize, kSize, identity, 3);
    const std::vector<std::uint8_t> b = renderPlanarTexture(kSize, kSize, h, 3);
    auto bilinear = [&](double x, double y) {
        // Pixel centres sit at half-integers.
        const double fx = x - 0.5;
        const double fy = y - 0.5;
        const int x0 = static_cast<int>(std::floor(fx));
        const int y0 = static_cast<int>(std::floor(fy));
        const double wx = fx - x0;
        const double wy = fy - y0;
        auto at = [&](int i, int j) { return static_cast<double>(a[static_cast<std::size_t>(j) * kSize + i]); };
        return (at(x0, y0) * (1 - wx) + at(x0 + 1, y0) * wx) * (1 - wy) +
               (at(x0, y0 + 1) * (1 - wx) + at(x0 + 1, y0 + 1) * wx) * wy;
    };
    double error = 0.0;
    int compared = 0;
    for (int j = 0; j < kSize; ++j) {
        for (int i = 0; i < kSize; ++i) {
            const auto q = applyHomography(h, i + 0.5, j + 0.5);
            ASSERT_TRUE(q.has_value());
            if ((*q)[0] < 2 || (*q)[1] < 2 || (*q)[0] > kSize - 2 || (*q)[1] > kSize - 2) {
                continue;
            }
            error += std::abs(b[static_cast<std::size_t>(j) * kSize + i] - bilinear((*q)[0], (*q)[1]));
            ++compared;
        }
    }
    ASSERT_GT(compared, kSize * kSize / 2);
    EXPECT_LT(error / compared, 4.0);
    // And the texture is not flat: detectors need contrast.
    const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
    EXPECT_GT(*hi - *lo, 150);
}

TEST(SyntheticScene, RadialCameraRaysInvertItsProjection) {
    for (const double k1 : {-0.2, 0.0, 0.1, 0.3}) {
        const RadialCamera camera{640, 480, 500.0, k1};
        for (const Vec3 point : {Vec3{0.0, 0.0, 2.0}, Vec3{0.5, -0.3, 1.5}, Vec3{-0.6, 0.45, 1.2}}) {
            const std::array<double, 2> pixel = projectRadial(camera, point);
            const Vec3 ray = radialPixelRay(camera, pixel[0], pixel[1]);
            EXPECT_NEAR(ray.x, point.x / point.z, 1e-12) << k1;
            EXPECT_NEAR(ray.y, point.y / point.z, 1e-12) << k1;
            EXPECT_EQ(ray.z, 1.0);
        }
    }
    // k1 bends a point off the axis outwards (positive) or inwards (negative).
    EXPECT_GT(projectRadial({640, 480, 500.0, 0.1}, {0.4, 0.0, 1.0})[0], 320.0 + 500.0 * 0.4);
    EXPECT_LT(projectRadial({640, 480, 500.0, -0.1}, {0.4, 0.0, 1.0})[0], 320.0 + 500.0 * 0.4);
}

TEST(SyntheticScene, PlacedPicturesShowWhereTheyProject) {
    // A 2 x 2 picture (dark top-left, light elsewhere) tilted 30 degrees about
    // the x axis at depth 4, and a nearer plain picture that hides part of it.
    const std::vector<std::uint8_t> quadrants = {10, 200, 200, 200};
    const std::vector<std::uint8_t> plain = {90};
    const double c = std::cos(0.5236);
    const double s = std::sin(0.5236);
    PlacedPicture tilted;
    tilted.rotation = {1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c};
    tilted.centre = {0.0, 0.0, 4.0};
    tilted.side = 2.0;
    tilted.pixels = &quadrants;
    tilted.picture_width = 2;
    tilted.picture_height = 2;
    PlacedPicture near;
    near.centre = {-0.4, 0.3, 2.0};
    near.side = 0.5;
    near.pixels = &plain;
    near.picture_width = 1;
    near.picture_height = 1;
    const RadialCamera camera{320, 240, 300.0, 0.1};
    const std::vector<std::uint8_t> grey = renderPlacedPictures(camera, {tilted, near}, 255, 2);
    const auto at = [&](const Vec3& point) {
        const std::array<double, 2> pixel = projectRadial(camera, point);
        return grey[static_cast<std::size_t>(pixel[1]) * camera.width + static_cast<std::size_t>(pixel[0])];
    };
    // Plane points (s, t) = (-0.5, -0.5) and (0.5, 0.5) of the tilted picture.
    EXPECT_EQ(at({-0.5, -0.5 * c, 4.0 - 0.5 * s}), 10);
    EXPECT_EQ(at({0.5, 0.5 * c, 4.0 + 0.5 * s}), 200);
    EXPECT_EQ(at({-0.4, 0.3, 2.0}), 90);
    EXPECT_EQ(grey[5], 255);  // a corner that sees nothing
    EXPECT_THROW(renderPlacedPictures(RadialCamera{0, 240, 300.0, 0.0}, {tilted}), std::invalid_argument);
    near.picture_width = 2;  // does not match its pixels
    EXPECT_THROW(renderPlacedPictures(camera, {near}), std::invalid_argument);
}

TEST(SyntheticScene, BadOptionsAreRefused) {
    SceneOptions options = smallOptions();
    options.focal_px = 0.0;
    EXPECT_THROW(makeSyntheticScene(options), std::invalid_argument);
    EXPECT_THROW(renderPlanarTexture(0, 4, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1), std::invalid_argument);
}

int hamming(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int bits = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    }
    return bits;
}

// The planted matches are exactly the points both views observe, placed at
// the scene's observations, with scales in the ratio of the depths.
TEST(SyntheticScene, PairFeaturesPlantTheSharedPointsAtTheirObservations) {
    const SyntheticScene scene = makeSyntheticScene(smallOptions());
    ScenePairFeatureOptions options;
    options.seed = 3;
    const ScenePairFeatures pair = makeScenePairFeatures(scene, 0, 1, options);

    std::vector<int> shared;
    for (const SceneMatch& match : scene.matches) {
        if (match.camera_a == 0 && match.camera_b == 1 && match.point >= 0) {
            shared.push_back(match.point);
        }
    }
    ASSERT_GT(shared.size(), 20U);
    ASSERT_EQ(pair.true_matches.size(), shared.size());
    std::vector<int> planted;
    for (std::size_t i = 0; i < pair.true_matches.size(); ++i) {
        const SceneKeypoint& ka = pair.a.keypoints[pair.true_matches[i][0]];
        const SceneKeypoint& kb = pair.b.keypoints[pair.true_matches[i][1]];
        ASSERT_EQ(ka.point, kb.point);
        ASSERT_GE(ka.point, 0);
        if (i > 0) {
            EXPECT_LT(pair.true_matches[i - 1][0], pair.true_matches[i][0]);
        }
        planted.push_back(ka.point);
        const ScenePoint& point = scene.points[static_cast<std::size_t>(ka.point)];
        const double depth_a = worldToCameraPoint(scene.cameras[0], point.position).z;
        const double depth_b = worldToCameraPoint(scene.cameras[1], point.position).z;
        EXPECT_NEAR(ka.scale / kb.scale, depth_b / depth_a, 1e-9);
        EXPECT_NEAR(ka.scale, options.scale_at_unit_depth / depth_a, 1e-9);
        bool observed = false;
        for (const SceneObservation& o : scene.observations) {
            observed = observed || (o.camera == 0 && o.point == ka.point && o.x == ka.x && o.y == ka.y);
        }
        EXPECT_TRUE(observed) << ka.point;
    }
    std::sort(shared.begin(), shared.end());
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(planted, shared);

    std::size_t distractors = 0;
    bool identity = true;
    for (std::size_t row = 0; row < pair.a.keypoints.size(); ++row) {
        distractors += pair.a.keypoints[row].point < 0 ? 1U : 0U;
        EXPECT_EQ(pair.a.descriptors[row].size(), 32U);
    }
    for (const auto& match : pair.true_matches) {
        identity = identity && match[0] == match[1];
    }
    EXPECT_EQ(distractors, 50U);
    EXPECT_FALSE(identity);
}

// Codes of planted matches differ by about 2 p (1 - p) of the bits, other
// codes by about half; so the nearest code of nearly every planted row in
// one view is its partner in the other.
TEST(SyntheticScene, PairFeatureCodesCarryTheBitFlipNoise) {
    const SyntheticScene scene = makeSyntheticScene(smallOptions());
    for (const int bits : {128, 256, 512}) {
        ScenePairFeatureOptions options;
        options.descriptor_bits = bits;
        options.bit_flip_probability = 0.05;
        const ScenePairFeatures pair = makeScenePairFeatures(scene, 1, 2, options);
        ASSERT_GT(pair.true_matches.size(), 20U);
        double true_sum = 0.0;
        std::size_t nearest_is_partner = 0;
        for (const auto& match : pair.true_matches) {
            const std::vector<std::uint8_t>& code = pair.a.descriptors[match[0]];
            true_sum += hamming(code, pair.b.descriptors[match[1]]);
            std::size_t best = 0;
            int best_distance = bits + 1;
            for (std::size_t row = 0; row < pair.b.descriptors.size(); ++row) {
                ASSERT_EQ(pair.b.descriptors[row].size(), static_cast<std::size_t>(bits / 8));
                const int d = hamming(code, pair.b.descriptors[row]);
                if (d < best_distance) {
                    best_distance = d;
                    best = row;
                }
            }
            nearest_is_partner += best == match[1] ? 1U : 0U;
        }
        const double expected = 2.0 * 0.05 * 0.95 * bits;
        EXPECT_NEAR(true_sum / static_cast<double>(pair.true_matches.size()), expected, 0.25 * expected) << bits;
        EXPECT_GE(nearest_is_partner * 100, pair.true_matches.size() * 95) << bits;
    }
}

TEST(SyntheticScene, PairFeaturesFollowTheSeedAndRefuseBadOptions) {
    const SyntheticScene scene = makeSyntheticScene(smallOptions());
    ScenePairFeatureOptions options;
    const ScenePairFeatures first = makeScenePairFeatures(scene, 0, 2, options);
    const ScenePairFeatures again = makeScenePairFeatures(scene, 0, 2, options);
    EXPECT_EQ(first.a.descriptors, again.a.descriptors);
    EXPECT_EQ(first.b.descriptors, again.b.descriptors);
    EXPECT_EQ(first.true_matches, again.true_matches);
    options.seed = 2;
    EXPECT_NE(makeScenePairFeatures(scene, 0, 2, options).a.descriptors, first.a.descriptors);

    const auto refused = [&](auto change, int a, int b) {
        ScenePairFeatureOptions bad;
        change(bad);
        EXPECT_THROW(makeScenePairFeatures(scene, a, b, bad), std::invalid_argument);
    };
    refused([](ScenePairFeatureOptions&) {}, 0, 0);
    refused([](ScenePairFeatureOptions&) {}, 0, 4);
    refused([](ScenePairFeatureOptions& o) { o.descriptor_bits = 100; }, 0, 1);
    refused([](ScenePairFeatureOptions& o) { o.distractors_per_image = -1; }, 0, 1);
}

}  // namespace
}  // namespace kestrivan::test_support

namespace kestrivan::test_support {
namespace {

TEST(SyntheticScene, InCameraFrameKeepsEveryProjection) {
    SceneOptions options;
    options.seed = 3;
    options.cameras = 4;
    options.points_per_face = 20;
    const SyntheticScene scene = makeSyntheticScene(options);
    const SyntheticScene moved = sceneInCameraFrame(scene, 2);
    EXPECT_EQ(moved.cameras[2].camera_to_world, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(moved.cameras[2].centre.x, 0.0);
    const std::array<double, 4> q = cameraToWorldQuaternion(moved.cameras[2]);
    EXPECT_EQ(q, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        for (std::size_t p = 0; p < scene.points.size(); p += 7) {
            const auto before = projectToPixel(scene.cameras[c], scene.points[p].position);
            const auto after = projectToPixel(moved.cameras[c], moved.points[p].position);
            ASSERT_EQ(before.has_value(), after.has_value());
            if (before) {
                EXPECT_NEAR((*before)[0], (*after)[0], 1e-9);
                EXPECT_NEAR((*before)[1], (*after)[1], 1e-9);
            }
        }
    }
    // Faces move with the points: a point still lies on its face.
    const ScenePoint& point = moved.points.front();
    const SceneFace& face = moved.faces[static_cast<std::size_t>(point.face)];
    const Vec3 n{face.u_axis.y * face.v_axis.z - face.u_axis.z * face.v_axis.y,
                 face.u_axis.z * face.v_axis.x - face.u_axis.x * face.v_axis.z,
                 face.u_axis.x * face.v_axis.y - face.u_axis.y * face.v_axis.x};
    EXPECT_NEAR(n.x * (point.position.x - face.origin.x) + n.y * (point.position.y - face.origin.y) +
                    n.z * (point.position.z - face.origin.z),
                0.0, 1e-9);
}

}  // namespace
}  // namespace kestrivan::test_support
