#include "algorithms/sfm/square_tag_calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/markers/fiducial_detector.h"
#include "algorithms/markers/opencv_aruco.h"
#include "support/runtime_check_condition.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using markers::FiducialFamily;
using test_support::failedCondition;

// ---- unit-square tags in front of a camera with f and k1 ---------------------

using test_support::RadialCamera;
using test_support::Vec3;

// Camera coordinates of a tag point (s, t, 0): R (s, t, 0) + centre.
struct TagPose {
    std::array<double, 9> rotation{};  // row-major
    Vec3 centre;

    Vec3 apply(double s, double t) const {
        return {rotation[0] * s + rotation[1] * t + centre.x, rotation[3] * s + rotation[4] * t + centre.y,
                rotation[6] * s + rotation[7] * t + centre.z};
    }
};

// Rotation by `angle` about the unit axis (ax, ay, 0) in the tag plane: a
// tilt away from the camera.
TagPose tiltedPose(double ax, double ay, double angle, const Vec3& centre) {
    const double norm = std::hypot(ax, ay);
    ax /= norm;
    ay /= norm;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    TagPose pose;
    pose.rotation = {c + ax * ax * (1 - c), ax * ay * (1 - c), ay * s,  //
                     ax * ay * (1 - c),     c + ay * ay * (1 - c), -ax * s,
                     -ay * s,               ax * s,                c};
    pose.centre = centre;
    return pose;
}

const std::array<std::array<double, 2>, 4> kSquare = {{{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}}};

struct PlacedTag {
    std::uint32_t id = 0;
    std::uint64_t image = 0;
    TagPose pose;
};

// Tags spread over a 4 x 3 grid of the image at depths from `nearest` to
// 1.4 times that, each tilted by 35 to 55 degrees about its own axis; every
// identity is seen in `views` images.
std::vector<PlacedTag> tagLayout(const RadialCamera& camera, int identities, int views, std::uint64_t seed,
                                 double nearest = 3.5) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<PlacedTag> tags;
    for (int view = 0; view < views; ++view) {
        for (int id = 0; id < identities; ++id) {
            // Columns and rows of a 4 x 3 layout, shifted per view.
            const int cell = (id + view * 5) % 12;
            const double u = (0.16 + 0.225 * (cell % 4)) * camera.width;
            const double v = (0.2 + 0.3 * (cell / 4)) * camera.height;
            const double depth = nearest * (1.0 + 0.4 * unit(random));
            const Vec3 ray = test_support::radialPixelRay(camera, u, v);
            const double angle = (35.0 + 20.0 * unit(random)) * M_PI / 180.0;
            const double heading = 2.0 * M_PI * unit(random);
            tags.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint64_t>(view),
                            tiltedPose(std::cos(heading), std::sin(heading), angle,
                                       {ray.x * depth, ray.y * depth, depth})});
        }
    }
    return tags;
}

std::vector<SquareTagObservation> projectedObservations(const RadialCamera& camera, const std::vector<PlacedTag>& tags) {
    std::vector<SquareTagObservation> out;
    for (const PlacedTag& tag : tags) {
        SquareTagObservation observation;
        observation.family = FiducialFamily::Aruco4x4_50;
        observation.tag_id = tag.id;
        observation.image_index = tag.image;
        for (std::size_t i = 0; i < 4; ++i) {
            observation.corners[i] = test_support::projectRadial(camera, tag.pose.apply(kSquare[i][0], kSquare[i][1]));
        }
        out.push_back(observation);
    }
    return out;
}

MetashapeFrameCalibration plainPrior(int width, int height, double f) {
    MetashapeFrameCalibration prior;
    prior.width = width;
    prior.height = height;
    prior.f = f;
    prior.cx = 0.5 * width;
    prior.cy = 0.5 * height;
    return prior;
}

// ---- admission ---------------------------------------------------------------

SquareTagObservation quad(std::uint32_t id,
                          std::uint64_t image,
                          std::array<std::array<double, 2>, 4> corners,
                          FiducialFamily family = FiducialFamily::AprilTag36h11) {
    SquareTagObservation observation;
    observation.family = family;
    observation.tag_id = id;
    observation.image_index = image;
    observation.corners = corners;
    return observation;
}

const std::array<std::array<double, 2>, 4> kBox = {{{100, 100}, {200, 110}, {210, 220}, {90, 200}}};

TEST(SquareTagCalibration, AdmissionCountsEachObservationOnce) {
    const MetashapeFrameCalibration prior = plainPrior(640, 480, 500.0);
    const auto reversed = [](std::array<std::array<double, 2>, 4> c) {
        std::reverse(c.begin(), c.end());
        return c;
    };
    const struct {
        const char* name;
        SquareTagObservation observation;
        bool admitted;
    } cases[] = {
        {"convex counter-clockwise", quad(0, 0, kBox), true},
        {"convex clockwise", quad(0, 0, reversed(kBox)), true},
        {"corner at 0", quad(0, 0, {{{0, 0}, {50, 0}, {50, 50}, {0, 50}}}), true},
        {"x equal to width", quad(0, 0, {{{600, 10}, {640, 10}, {630, 50}, {600, 50}}}), false},
        {"y equal to height", quad(0, 0, {{{10, 400}, {50, 400}, {50, 480}, {10, 470}}}), false},
        {"negative", quad(0, 0, {{{-1, 10}, {50, 10}, {50, 50}, {10, 50}}}), false},
        {"not finite", quad(0, 0, {{{std::nan(""), 10}, {50, 10}, {50, 50}, {10, 50}}}), false},
        {"collinear corners", quad(0, 0, {{{10, 10}, {50, 10}, {90, 10}, {50, 60}}}), false},
        {"self-crossing", quad(0, 0, {{{10, 10}, {50, 50}, {50, 10}, {10, 50}}}), false},
        {"concave", quad(0, 0, {{{10, 10}, {100, 10}, {40, 40}, {10, 100}}}), false},
        {"doubled area below 2", quad(0, 0, {{{10, 10}, {10.9, 10}, {10.9, 11}, {10, 11}}}), false},
        {"doubled area 2", quad(0, 0, {{{10, 10}, {11, 10}, {11, 11}, {10, 11}}}), true},
        {"aruco family", quad(0, 0, kBox, FiducialFamily::ArucoOriginal), true},
        {"circular target", quad(0, 0, kBox, FiducialFamily::MetashapeCircular12Bit), false},
        {"QR", quad(0, 0, kBox, FiducialFamily::Qr), false},
        {"no descriptor", quad(0, 0, kBox, static_cast<FiducialFamily>(99)), false},
    };
    for (const auto& c : cases) {
        const SquareTagCalibrationResult result = calibrateFromSquareTags(prior, std::span(&c.observation, 1));
        EXPECT_EQ(result.input, 1U) << c.name;
        EXPECT_EQ(result.admitted, c.admitted ? 1U : 0U) << c.name;
        EXPECT_EQ(result.invalid, c.admitted ? 0U : 1U) << c.name;
        EXPECT_EQ(result.reason, "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT") << c.name;
    }
}

TEST(SquareTagCalibration, DuplicatesAndFoldCounts) {
    const MetashapeFrameCalibration prior = plainPrior(640, 480, 500.0);
    // Identity 4 twice in image 0: all three of its observations are out,
    // the one in image 1 too. Identity 6 is seen once in each of five images.
    std::vector<SquareTagObservation> observations = {quad(4, 0, kBox), quad(4, 0, kBox), quad(4, 1, kBox),
                                                      quad(4, 0, kBox, FiducialFamily::Aruco4x4_50)};
    for (std::uint64_t image = 0; image < 5; ++image) {
        observations.push_back(quad(6, image, kBox));
    }
    observations.push_back(quad(1, 0, kBox));
    const SquareTagCalibrationResult result = calibrateFromSquareTags(prior, observations);
    EXPECT_EQ(result.duplicate, 3U);
    EXPECT_EQ(result.admitted, 7U);
    EXPECT_EQ(result.fold_observations, (std::array<std::uint64_t, 3>{7, 6, 1}));
    EXPECT_EQ(result.fold_identities, (std::array<std::uint64_t, 3>{3, 2, 1}));
    EXPECT_EQ(result.reason, "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT");
    EXPECT_TRUE(result.profile.empty());
    EXPECT_FALSE(result.accepted);

    const SquareTagCalibrationResult empty = calibrateFromSquareTags(prior, {});
    EXPECT_EQ(empty.reason, "INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT");
    EXPECT_EQ(empty.input + empty.admitted + empty.invalid + empty.duplicate, 0U);
}

TEST(SquareTagCalibration, OnlyAPlainPriorIsCalibrated) {
    const std::vector<SquareTagObservation> observations = {quad(0, 0, kBox), quad(1, 0, kBox)};
    using Edit = std::function<void(MetashapeFrameCalibration&)>;
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"cx off centre", [](MetashapeFrameCalibration& c) { c.cx = std::nextafter(c.cx, 0.0); }},
        {"cy off centre", [](MetashapeFrameCalibration& c) { c.cy += 1.0; }},
        {"fisheye", [](MetashapeFrameCalibration& c) { c.projection = CentralCameraProjection::Equidistant; }},
        {"b1", [](MetashapeFrameCalibration& c) { c.b1 = 1e-12; }},
        {"k1", [](MetashapeFrameCalibration& c) { c.k1 = -0.01; }},
        {"k4", [](MetashapeFrameCalibration& c) { c.k4 = 1e-300; }},
        {"p4", [](MetashapeFrameCalibration& c) { c.p4 = 0.5; }},
    };
    for (const auto& c : cases) {
        MetashapeFrameCalibration prior = plainPrior(640, 480, 500.0);
        c.edit(prior);
        const SquareTagCalibrationResult result = calibrateFromSquareTags(prior, observations);
        EXPECT_EQ(result.reason, "UNSUPPORTED_PRIOR_KEEP_INPUT") << c.name;
        EXPECT_EQ(result.input, 2U) << c.name;
        EXPECT_EQ(result.admitted + result.invalid + result.duplicate, 0U) << c.name;
    }

    for (const auto& [width, height, f] : {std::tuple{0, 480, 500.0}, std::tuple{640, -1, 500.0},
                                           std::tuple{640, 480, 0.0}, std::tuple{640, 480, std::nan("")}}) {
        const MetashapeFrameCalibration prior = plainPrior(width, height, f);
        EXPECT_EQ(failedCondition([&] { calibrateFromSquareTags(prior, observations); }),
                  "initial.width > 0 && initial.height > 0 && std::isfinite(initial.f) && initial.f > 0");
    }
}

// ---- the sweep on exact projections -----------------------------------------

struct SweepCase {
    const char* name;
    double initialScale;  // initial f = true f * initialScale
    const char* reason;
    std::int32_t winnerExponent;
};

TEST(SquareTagCalibration, SweepFindsFocalAndRadialOrKeepsTheInput) {
    const RadialCamera camera{1280, 960, 1000.0, 0.1};
    const std::vector<SquareTagObservation> observations =
        projectedObservations(camera, tagLayout(camera, 12, 2, 7, 4.5));
    const SweepCase cases[] = {
        // The true focal two steps below the prior: found.
        {"two steps below", std::pow(1.1, 2), "ACCEPTED_COHERENT_F_K1", -2},
        // The prior is right: exponent 0 cannot be excluded.
        {"prior right", 1.0, "fold0:INITIAL_NOT_EXCLUDED,fold1:INITIAL_NOT_EXCLUDED,fold2:INITIAL_NOT_EXCLUDED", 0},
        // The truth at the grid's low end: on the boundary and unbracketed.
        {"low end", std::pow(1.1, 8), "fold0:UNBRACKETED,fold1:UNBRACKETED,fold2:UNBRACKETED,GRID_BOUNDARY", -8},
    };
    for (const SweepCase& c : cases) {
        const MetashapeFrameCalibration prior = plainPrior(camera.width, camera.height, camera.focal_px * c.initialScale);
        const SquareTagCalibrationResult result = calibrateFromSquareTags(prior, observations);
        EXPECT_EQ(result.reason, c.reason) << c.name << "\n" << formatSquareTagCalibrationReport(result);
        EXPECT_EQ(result.winner.exponent, c.winnerExponent) << c.name;
        EXPECT_EQ(result.winner.k1, 0.1) << c.name;
        EXPECT_EQ(result.admitted, observations.size()) << c.name;
        EXPECT_EQ(result.profile.size(), 91U) << c.name;
        EXPECT_EQ(result.accepted, std::string(c.reason) == "ACCEPTED_COHERENT_F_K1") << c.name;
        if (result.accepted) {
            EXPECT_NEAR(result.calibration.f, camera.focal_px, 1e-9) << c.name;
            EXPECT_EQ(result.calibration.k1, 0.1) << c.name;
            EXPECT_EQ(result.calibration.cx, prior.cx) << c.name;
            EXPECT_EQ(result.calibration.k2, 0.0) << c.name;
            // Exact corners: the winner explains them to rounding.
            EXPECT_LT(result.winner.sse[0], 1e-3) << c.name;
        } else {
            EXPECT_EQ(result.calibration.f, prior.f) << c.name;
            EXPECT_EQ(result.calibration.k1, 0.0) << c.name;
        }
    }
}

TEST(SquareTagCalibration, ProfileDoesNotDependOnInputOrder) {
    const RadialCamera camera{1280, 960, 1000.0, 0.1};
    std::vector<SquareTagObservation> observations = projectedObservations(camera, tagLayout(camera, 6, 2, 11));
    const MetashapeFrameCalibration prior = plainPrior(camera.width, camera.height, 1100.0);
    const SquareTagCalibrationResult forward = calibrateFromSquareTags(prior, observations);
    std::reverse(observations.begin(), observations.end());
    std::swap(observations[2], observations[7]);
    const SquareTagCalibrationResult shuffled = calibrateFromSquareTags(prior, observations);
    ASSERT_EQ(forward.profile.size(), shuffled.profile.size());
    for (std::size_t i = 0; i < forward.profile.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(forward.profile[i].sse[k], shuffled.profile[i].sse[k]) << i << " fold " << k;
        }
    }
    EXPECT_EQ(forward.reason, shuffled.reason);
}

TEST(SquareTagCalibration, StrongNegativeRadialFoldsTheImageCorners) {
    // k1 = -0.2 on a wide image: r (1 - 0.2 r^2) peaks at 0.86, below the
    // corner radius 1.0 of a 1600 x 1200 image at f = 1000.
    const RadialCamera camera{1600, 1200, 1000.0, -0.2};
    const std::vector<SquareTagObservation> observations = projectedObservations(camera, tagLayout(camera, 12, 2, 5));
    const MetashapeFrameCalibration prior = plainPrior(camera.width, camera.height, camera.focal_px * 1.1 * 1.1);
    const SquareTagCalibrationResult result = calibrateFromSquareTags(prior, observations);
    EXPECT_EQ(result.winner.k1, -0.2);
    EXPECT_EQ(result.winner.exponent, -2);
    EXPECT_EQ(result.reason, "GRID_BOUNDARY,NONINVERTIBLE_IMAGE_DOMAIN") << formatSquareTagCalibrationReport(result);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.calibration.f, prior.f);
}

// ---- report -----------------------------------------------------------------

TEST(SquareTagCalibration, ReportLine) {
    SquareTagCalibrationResult result;
    result.reason = "GRID_BOUNDARY";
    result.input = 9;
    result.admitted = 8;
    result.invalid = 1;
    result.fold_observations = {8, 4, 4};
    result.fold_identities = {6, 3, 3};
    result.fold_confidence_exponents = {std::vector<std::int32_t>{-3, -2}, std::vector<std::int32_t>{},
                                        std::vector<std::int32_t>{4}};
    result.profile.resize(91);
    result.winner = {-2, 826.44628099173553, 0.8, {0.5, 0.25, 0.25}};
    result.fold_best[2] = {4, 1000.0, -0.1, {0.0, 0.0, std::numeric_limits<double>::infinity()}};
    result.fold_initial_f_profile_sse = {1.5, 0.75, 0.75};
    result.fold_confidence_delta_sse = {0.2400625, 0.2400625, 0.2400625};
    result.calibration.f = 1000.0;
    result.seconds = 0.125;
    EXPECT_EQ(formatSquareTagCalibrationReport(result),
              "policy=owner_square_profile_f_k1_v1 accepted=0 reason=GRID_BOUNDARY input=9 admitted=8 invalid=1 "
              "duplicate=0 candidates=91 proposed_f=826.44628099173553 proposed_k1=0.80000000000000004 "
              "proposed_exponent=-2 transferred_f=1000 transferred_k1=0 noise_floor_px=0.25 "
              "profile_cutoff=3.8410000000000002 min_identities_per_fold=3 focal_exponents=-8..4 "
              "radial_grid=-.2,-.1,0,.1,.2,.4,.8 pose_iterations=40 pose_epsilon=1e-10 pose_branches=both_IPPE "
              "confidence=approximate geometry_transfer=none seed=none backend=opencv_cpu"
              " fold0_observations=8 fold0_identities=6 fold0_winner_sse=0.5 fold0_best_exponent=0 fold0_best_k1=0 "
              "fold0_best_sse=0 fold0_initial_f_profile_sse=1.5 fold0_confidence_delta_sse=0.24006250000000001 "
              "fold0_confidence_exponents=-3,-2,"
              " fold1_observations=4 fold1_identities=3 fold1_winner_sse=0.25 fold1_best_exponent=0 fold1_best_k1=0 "
              "fold1_best_sse=0 fold1_initial_f_profile_sse=0.75 fold1_confidence_delta_sse=0.24006250000000001 "
              "fold1_confidence_exponents="
              " fold2_observations=4 fold2_identities=3 fold2_winner_sse=0.25 fold2_best_exponent=4 "
              "fold2_best_k1=-0.10000000000000001 fold2_best_sse=inf fold2_initial_f_profile_sse=0.75 "
              "fold2_confidence_delta_sse=0.24006250000000001 fold2_confidence_exponents=4,"
              " seconds=0.125");
}

// ---- rendered tags, detected ---------------------------------------------------

TEST(SquareTagCalibration, RecoversFocalAndRadialFromRenderedTags) {
    const RadialCamera camera{800, 600, 620.0, 0.1};
    constexpr int kIdentities = 8;
    constexpr int kViews = 3;
    // Tags at depth 5 to 7 and 620 px focal cover about 100 px, with white
    // space between them.
    const std::vector<PlacedTag> tags = tagLayout(camera, kIdentities, kViews, 3, 5.0);
    constexpr std::int32_t kDictionary4x4_50 = 0;
    constexpr int kPictureSide = 240;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int id = 0; id < kIdentities; ++id) {
        const cv::Mat picture = markers::opencv_aruco::drawPredefinedMarker(kDictionary4x4_50, id, kPictureSide);
        ASSERT_TRUE(picture.isContinuous() && picture.type() == CV_8UC1);
        pictures.emplace_back(picture.datastart, picture.dataend);
    }

    std::vector<SquareTagObservation> observations;
    for (std::uint64_t image = 0; image < kViews; ++image) {
        std::vector<test_support::PlacedPicture> placed;
        for (const PlacedTag& tag : tags) {
            if (tag.image == image) {
                placed.push_back({tag.pose.rotation, tag.pose.centre, 1.0, &pictures[tag.id], kPictureSide,
                                  kPictureSide});
            }
        }
        const std::vector<std::uint8_t> pixels = test_support::renderPlacedPictures(camera, placed);
        const markers::GrayImageView view(pixels.data(), static_cast<std::size_t>(camera.width),
                                          static_cast<std::size_t>(camera.height),
                                          static_cast<std::size_t>(camera.width));
        markers::FiducialDetectionOptions options;
        options.families = {FiducialFamily::Aruco4x4_50};
        const markers::FiducialDetectionResult detected = markers::detectFiducials(view, nullptr, options);
        for (const markers::FiducialDetection& detection : detected.detections) {
            SquareTagObservation observation;
            observation.family = detection.family;
            observation.tag_id = detection.id;
            observation.image_index = image;
            for (std::size_t i = 0; i < 4; ++i) {
                // OpenCV puts pixel centres on whole numbers; the calibration
                // puts them at i + 0.5.
                observation.corners[i] = {detection.corners[i].x + 0.5, detection.corners[i].y + 0.5};
            }
            observations.push_back(observation);
        }
    }
    ASSERT_GE(observations.size(), static_cast<std::size_t>(kIdentities * kViews - 2));

    const MetashapeFrameCalibration prior = plainPrior(camera.width, camera.height, camera.focal_px * 1.1 * 1.1);
    const SquareTagCalibrationResult result = calibrateFromSquareTags(prior, observations);
    const std::string report = formatSquareTagCalibrationReport(result);
    EXPECT_EQ(result.reason, "ACCEPTED_COHERENT_F_K1") << report;
    EXPECT_TRUE(result.accepted) << report;
    EXPECT_NEAR(result.calibration.f, camera.focal_px, 1e-6 * camera.focal_px) << report;
    EXPECT_EQ(result.calibration.k1, camera.k1) << report;
    EXPECT_EQ(result.invalid + result.duplicate, 0U) << report;
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
