// Photos to cameras: views rendered from the seeded scene go through Vulkan
// SIFT on the CPU Vulkan driver, the streamed matcher, the standalone quality
// tracks and seed and the incremental reconstruction; every camera must be
// registered and, after a similarity alignment to the known cameras, lie
// within half a degree of its true rotation. The similarity alignment the
// check relies on is verified on its own first.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "support/photos_to_cameras.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::KnownCamera;

std::array<double, 9> rotationAbout(const std::array<double, 3>& axis, double degrees) {
    const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double x = axis[0] / norm;
    const double y = axis[1] / norm;
    const double z = axis[2] / norm;
    const double a = degrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double t = 1.0 - c;
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
            t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                out[3 * r + c] += a[3 * r + k] * b[3 * k + c];
            }
        }
    }
    return out;
}

// (w, x, y, z) of a row-major rotation with a positive trace margin (the
// rotations here stay well below 180 degrees).
std::array<double, 4> quaternionOf(const std::array<double, 9>& m) {
    const double w = 0.5 * std::sqrt(1.0 + m[0] + m[4] + m[8]);
    return {w, (m[7] - m[5]) / (4.0 * w), (m[2] - m[6]) / (4.0 * w), (m[3] - m[1]) / (4.0 * w)};
}

// Known cameras, and the same cameras as a reconstruction would return them
// in a frame of its own: X_est = (R_g^T (X - t)) / s, R_est = R_g^T R, with
// one camera's rotation perturbed by a known angle.
TEST(PhotosToCamerasAlignment, RecoversTheSimilarityAndMeasuresEachCameraError) {
    std::vector<KnownCamera> truth;
    for (int i = 0; i < 6; ++i) {
        KnownCamera camera;
        camera.camera_to_world = rotationAbout({0.1 * i, 1.0, 0.3}, 20.0 * i - 40.0);
        camera.centre = {3.0 * std::cos(0.4 * i), 3.0 * std::sin(0.4 * i), 1.0 + 0.2 * i};
        truth.push_back(camera);
    }
    const std::array<double, 9> gauge = rotationAbout({0.3, -0.5, 0.8}, 73.0);
    const std::array<double, 9> gauge_t = {gauge[0], gauge[3], gauge[6], gauge[1], gauge[4],
                                           gauge[7], gauge[2], gauge[5], gauge[8]};
    const std::array<double, 3> shift{1.5, -2.0, 0.7};
    struct Case {
        const char* name;
        double scale;
        int perturbed_image;  // -1: none
        double perturbation_degrees;
    };
    for (const Case& c : {Case{"exact", 0.25, -1, 0.0}, Case{"mirror-free large scale", 40.0, -1, 0.0},
                          Case{"one camera turned", 2.0, 3, 1.5}}) {
        SCOPED_TRACE(c.name);
        std::vector<RegisteredCamera> estimated;
        for (int i = 0; i < 6; ++i) {
            const KnownCamera& known = truth[static_cast<std::size_t>(i)];
            std::array<double, 3> local{};
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) {
                    local[r] += gauge_t[3 * r + k] * (known.centre[k] - shift[k]);
                }
                local[r] /= c.scale;
            }
            std::array<double, 9> rotation = multiply(gauge_t, known.camera_to_world);
            if (i == c.perturbed_image) {
                rotation = multiply(rotation, rotationAbout({0.0, 0.0, 1.0}, c.perturbation_degrees));
            }
            const std::array<double, 4> q = quaternionOf(rotation);
            // Listed out of image order: the alignment pairs by image id.
            estimated.insert(estimated.begin(), RegisteredCamera{i, {q[0], q[1], q[2], q[3], local[0], local[1], local[2]}});
        }
        const test_support::CameraAlignmentErrors errors = test_support::cameraErrorsAfterAlignment(estimated, truth);
        ASSERT_TRUE(errors.alignment.valid);
        EXPECT_NEAR(errors.alignment.scale, c.scale, 1e-9 * c.scale);
        EXPECT_LT(errors.maximum_centre_error, 1e-9);
        for (std::size_t k = 0; k < errors.image_ids.size(); ++k) {
            const double expected = errors.image_ids[k] == c.perturbed_image ? c.perturbation_degrees : 0.0;
            EXPECT_NEAR(errors.rotation_error_degrees[k], expected, 1e-6) << errors.image_ids[k];
        }
    }
    // Too few or coincident centres leave no alignment.
    EXPECT_FALSE(test_support::estimateSimilarity({{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}).valid);
    EXPECT_FALSE(test_support::estimateSimilarity({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})
                     .valid);
}

// Grey views of the scene (Rec. 601 luma, rounded).
std::vector<base::image::Image> greyViews(const test_support::SyntheticScene& scene) {
    std::vector<base::image::Image> images;
    for (std::size_t view = 0; view < scene.cameras.size(); ++view) {
        const test_support::RenderedView rendered = test_support::renderView(scene, static_cast<int>(view));
        base::image::Image grey(static_cast<std::size_t>(rendered.width), static_cast<std::size_t>(rendered.height),
                                base::image::PixelFormat::Gray8);
        for (std::size_t i = 0; i < grey.byteSize(); ++i) {
            const std::uint8_t* rgb = rendered.rgb.data() + 3 * i;
            const unsigned luma = 299U * rgb[0] + 587U * rgb[1] + 114U * rgb[2];
            grey.data()[i] = static_cast<std::uint8_t>((luma + 500U) / 1000U);
        }
        images.push_back(std::move(grey));
    }
    return images;
}

TEST(PhotosToCameras, RenderedViewsRegisterEveryCameraWithinHalfADegree) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = 10;
    options.image_width = 480;
    options.image_height = 360;
    options.focal_px = 450.0;  // the default field of view at this size
    options.orbit_arc_degrees = 150.0;
    options.look_at_jitter = 0.3;
    options.points_per_face = 1;  // only the rendered views are used
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const std::vector<base::image::Image> images = greyViews(scene);

    test_support::PhotosToCamerasOptions chain;
    chain.threads = 2;
    // The default density budget leaves about 100 keypoints on a 480 x 360
    // view, too few for half-degree poses; a plain cap of 800 is enough.
    chain.detector.keypoints_per_megapixel = 1000000;
    chain.detector.max_keypoints = 800;
    const test_support::SceneCamera& first = scene.cameras.front();
    chain.intrinsics_for_size = [&first](int, int) {
        return test_support::ChainIntrinsics{first.focal_px, first.cx, first.cy};
    };
    test_support::PhotosToCamerasResult result;
    try {
        result = test_support::runPhotosToCameras(images, chain);
    } catch (const std::exception& failure) {
        GTEST_SKIP() << "no usable Vulkan device for detection and matching: " << failure.what();
    }
    std::printf("detection %.2f s, matching %.2f s, tracks %.2f s, seed %.2f s, reconstruction %.2f s; "
                "fine pairs %zu, tracks %zu, seed %d-%d with %zu points\n",
                result.seconds.detection, result.seconds.matching, result.seconds.tracks, result.seconds.seed,
                result.seconds.reconstruction, result.fine_pairs, result.tracks, result.seed_image_a,
                result.seed_image_b, result.seed_points);
    ASSERT_EQ(result.failure, "");
    std::vector<bool> registered(scene.cameras.size(), false);
    for (const RegisteredCamera& camera : result.sfm.cameras) {
        ASSERT_GE(camera.image_id, 0);
        ASSERT_LT(static_cast<std::size_t>(camera.image_id), registered.size());
        registered[static_cast<std::size_t>(camera.image_id)] = true;
    }
    for (std::size_t view = 0; view < registered.size(); ++view) {
        EXPECT_TRUE(registered[view]) << "view " << view << " was not registered";
    }

    std::vector<KnownCamera> truth;
    for (const test_support::SceneCamera& camera : scene.cameras) {
        truth.push_back(KnownCamera{camera.camera_to_world, {camera.centre.x, camera.centre.y, camera.centre.z}});
    }
    const test_support::CameraAlignmentErrors errors =
        test_support::cameraErrorsAfterAlignment(result.sfm.cameras, truth);
    ASSERT_TRUE(errors.alignment.valid);
    for (std::size_t k = 0; k < errors.image_ids.size(); ++k) {
        EXPECT_LT(errors.rotation_error_degrees[k], 0.5) << "view " << errors.image_ids[k];
        // The orbit has a 6 m radius: centres within a few centimetres.
        EXPECT_LT(errors.centre_error[k], 0.1) << "view " << errors.image_ids[k];
    }
    std::printf("largest errors after alignment: rotation %.4f deg, centre %.4f m\n",
                errors.maximum_rotation_error_degrees, errors.maximum_centre_error);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
