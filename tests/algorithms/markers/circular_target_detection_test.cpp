#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "algorithms/markers/circular_target_detections.h"
#include "algorithms/markers/fiducial_detector.h"
#include "algorithms/markers/fiducial_family.h"
#include "algorithms/markers/fiducial_pattern.h"
#include "algorithms/markers/marker_detection/ellipse_detector.h"
#include "algorithms/markers/marker_detection/ring_code.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::markers {
namespace {

using F = FiducialFamily;

constexpr double kPatternPixelsPerUnit = 32.0;  // 256-pixel pattern spanning -4..4 units
constexpr double kPatternCentre = 127.5;        // unit (0, 0) in pixel-centre coordinates

// One marker placed in a photo: the printed pattern's unit square mapped to
// a rotated square of side_pixels around the centre, each corner pushed by
// its own offset for perspective. Offsets of 1 to 2 pixels on a 200-pixel
// target are the keystone of a target tilted by some 30 degrees, seen from
// ten times its width. Code corners sit on the dot's ellipse scaled up, which
// strays from the projected ring as perspective grows (about 3 pixels with
// 8-pixel offsets), so stronger keystones cannot hold the one-pixel bound.
struct Placement {
    F family;
    std::int32_t id;
    cv::Point2d centre;
    double side_pixels;
    double rotation_degrees;
    std::array<cv::Point2d, 4> perspective{};  // corner offsets in pixels
};

// Pattern pixel coordinates to photo pixel coordinates.
cv::Matx33d placementHomography(const Placement& placement, double pattern_side) {
    const double half = placement.side_pixels / 2.0;
    const double angle = placement.rotation_degrees * M_PI / 180.0;
    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    const std::array<cv::Point2d, 4> square = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    for (std::size_t k = 0; k < 4; ++k) {
        // Pixel corners of the raster: -0.5 and side - 0.5 in centre coordinates.
        from.emplace_back(static_cast<float>((square[k].x + 1.0) / 2.0 * pattern_side - 0.5),
                          static_cast<float>((square[k].y + 1.0) / 2.0 * pattern_side - 0.5));
        const double x = square[k].x * half;
        const double y = square[k].y * half;
        to.emplace_back(static_cast<float>(placement.centre.x + x * std::cos(angle) - y * std::sin(angle) +
                                           placement.perspective[k].x),
                        static_cast<float>(placement.centre.y + x * std::sin(angle) + y * std::cos(angle) +
                                           placement.perspective[k].y));
    }
    return cv::Matx33d(cv::getPerspectiveTransform(from, to));
}

cv::Point2d apply(const cv::Matx33d& h, cv::Point2d p) {
    const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

// Unit coordinates of a circular pattern to photo pixels.
cv::Point2d unitToPhoto(const cv::Matx33d& h, double u, double v) {
    return apply(h, {kPatternCentre + u * kPatternPixelsPerUnit, kPatternCentre + v * kPatternPixelsPerUnit});
}

struct Photo {
    cv::Mat gray;
    std::vector<cv::Matx33d> homographies;  // per placement
    GrayImageView view() const {
        return GrayImageView(gray.data, static_cast<std::size_t>(gray.cols), static_cast<std::size_t>(gray.rows),
                             gray.step);
    }
};

// Prints the patterns on light paper (gray 225), warps them into the
// photo, blurs lightly and adds Gaussian noise.
Photo takePhoto(cv::Size size, const std::vector<Placement>& placements, double noise_sigma, std::uint64_t seed,
                bool inverted = false) {
    cv::Mat photo(size, CV_32FC1, cv::Scalar(225.0));
    Photo result;
    for (const Placement& placement : placements) {
        const std::optional<FiducialPattern> pattern = generateFiducialPattern(placement.family, placement.id);
        EXPECT_TRUE(pattern.has_value());
        const int side = static_cast<int>(pattern->side);
        cv::Mat gray(side, side, CV_8UC1, const_cast<std::uint8_t*>(pattern->pixels.data()));
        cv::Mat alpha(side, side, CV_8UC1, const_cast<std::uint8_t*>(pattern->alpha.data()));
        cv::Mat grayF;
        cv::Mat alphaF;
        gray.convertTo(grayF, CV_32F, 1.0);
        if (inverted) {
            grayF = 255.0 - grayF;
        }
        alpha.convertTo(alphaF, CV_32F, 1.0 / 255.0);
        // Ink on paper: dark 30 rather than 0, light as the paper.
        grayF = 30.0 + grayF * (195.0 / 255.0);
        const cv::Matx33d h = placementHomography(placement, pattern->side);
        result.homographies.push_back(h);
        cv::Mat warpedGray;
        cv::Mat warpedAlpha;
        const int interpolation = pattern->smooth ? cv::INTER_LINEAR : cv::INTER_NEAREST;
        if (pattern->smooth) {
            cv::GaussianBlur(grayF, grayF, cv::Size(0, 0), 1.0);
            cv::GaussianBlur(alphaF, alphaF, cv::Size(0, 0), 1.0);
        }
        cv::warpPerspective(grayF, warpedGray, cv::Mat(h), size, interpolation, cv::BORDER_CONSTANT, 0.0);
        cv::warpPerspective(alphaF, warpedAlpha, cv::Mat(h), size, interpolation, cv::BORDER_CONSTANT, 0.0);
        photo = photo.mul(1.0 - warpedAlpha) + warpedGray.mul(warpedAlpha);
    }
    cv::GaussianBlur(photo, photo, cv::Size(0, 0), 0.7);
    cv::Mat noise(size, CV_32FC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, noise_sigma);
    photo += noise;
    photo.convertTo(result.gray, CV_8UC1);  // saturating
    return result;
}

std::vector<Placement> threeTargets(F family) {
    const std::int32_t last = static_cast<std::int32_t>(
        marker_detection::codeCount(static_cast<int>(*fiducialFamilyCircularCodeBits(family)), true));
    return {
        {family, 1, {130.0, 140.0}, 200.0, 0.0, {}},
        {family, last / 2, {400.0, 150.0}, 210.0, 37.0, {{{1.2, -0.8}, {-1.0, 0.6}, {0.8, 1.4}, {-0.6, -1.2}}}},
        {family, last, {270.0, 370.0}, 190.0, 221.0, {{{-1.6, 0.4}, {0.6, 1.0}, {1.4, -0.6}, {-0.4, -1.4}}}},
    };
}

const FiducialDetection* findId(const FiducialDetectionResult& result, std::uint32_t id) {
    for (const FiducialDetection& detection : result.detections) {
        if (detection.id == id) {
            return &detection;
        }
    }
    return nullptr;
}

double distance(FiducialImagePoint a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

FiducialDetectionOptions only(F family) {
    FiducialDetectionOptions options;
    options.families = {family};
    return options;
}

TEST(CircularTargetDetectionTest, RotatedWarpedNoisyTargetsOfEveryFamily) {
    for (const F family : {F::MetashapeCircular12Bit, F::MetashapeCircular14Bit, F::MetashapeCircular16Bit,
                           F::MetashapeCircular20Bit}) {
        SCOPED_TRACE(std::string(fiducialFamilyName(family)));
        const std::vector<Placement> placements = threeTargets(family);
        const Photo photo = takePhoto({540, 500}, placements, 6.0, 7U + static_cast<std::uint64_t>(family));
        const cv::Mat before = photo.gray.clone();
        const FiducialDetectionResult result = detectFiducials(photo.view(), nullptr, only(family));
        // The caller's pixels are read, never smoothed in place.
        EXPECT_EQ(cv::countNonZero(photo.gray != before), 0);
        EXPECT_EQ(result.raw, 3U);
        EXPECT_EQ(result.rejected_by_mask, 0U);
        ASSERT_EQ(result.detections.size(), 3U);
        EXPECT_EQ(result.backend, "opencv-aruco+marker-detection");
        const std::uint32_t cells = *fiducialFamilyCircularCodeBits(family);
        for (std::size_t k = 0; k < placements.size(); ++k) {
            const Placement& placement = placements[k];
            SCOPED_TRACE(placement.id);
            const FiducialDetection* detection = findId(result, static_cast<std::uint32_t>(placement.id));
            ASSERT_NE(detection, nullptr);
            EXPECT_EQ(detection->family, family);
            const cv::Matx33d& h = photo.homographies[k];
            EXPECT_LT(distance(detection->center, unitToPhoto(h, 0.0, 0.0)), 1.0);
            // Cardinal corners lie on the code ring's outer rim.
            const cv::Matx33d back = h.inv();
            for (const FiducialImagePoint& corner : detection->corners) {
                const cv::Point2d pattern = apply(back, {corner.x, corner.y});
                const double radius =
                    std::hypot(pattern.x - kPatternCentre, pattern.y - kPatternCentre) / kPatternPixelsPerUnit;
                const double pixelsPerUnit = placement.side_pixels / 8.0;
                EXPECT_NEAR(radius * pixelsPerUnit, 3.5 * pixelsPerUnit, 1.0);
            }
            // Two code corners per change between neighbouring cells, each
            // where its canonical position lands in the photo.
            const std::uint32_t word = *marker_detection::idToCode(placement.id, static_cast<int>(cells), true);
            std::size_t changes = 0;
            for (std::uint32_t j = 0; j < cells; ++j) {
                const auto bitOf = [&](std::uint32_t cell) { return (word >> (cells - 1U - cell)) & 1U; };
                changes += bitOf(j) != bitOf((j + cells - 1U) % cells) ? 1U : 0U;
            }
            // The last word of every table repeats under a half turn
            // (011111011111 for 12 cells): cell 0 is ambiguous, so the
            // target keeps its centre and cardinal corners only.
            bool symmetric = false;
            for (std::uint32_t by = 1; by < cells; ++by) {
                const std::uint32_t mask = (1U << cells) - 1U;
                symmetric = symmetric || (((word << by) | (word >> (cells - by))) & mask) == word;
            }
            EXPECT_EQ(symmetric, placement.id == placements.back().id);
            ASSERT_EQ(detection->code_corners.size(), symmetric ? 0U : 2U * changes);
            for (const FiducialCodeCorner& corner : detection->code_corners) {
                const cv::Point2d truth = unitToPhoto(h, corner.canonical_x, corner.canonical_y);
                EXPECT_LT(distance(corner.point, truth), 1.0) << int(corner.semantic_index);
                const double radius = std::hypot(corner.canonical_x, corner.canonical_y);
                EXPECT_NEAR(radius, corner.semantic_index % 2U == 0U ? 2.25 : 3.5, 0.1);
            }
        }
    }
}

TEST(CircularTargetDetectionTest, MaskAndBesideSquareTags) {
    std::vector<Placement> placements = threeTargets(F::MetashapeCircular12Bit);
    placements.push_back({F::Aruco4x4_50, 7, {450.0, 400.0}, 80.0, 10.0, {}});
    const Photo photo = takePhoto({540, 500}, placements, 4.0, 3U);
    FiducialDetectionOptions options;
    options.families = {F::MetashapeCircular12Bit, F::Aruco4x4_50};
    const FiducialDetectionResult all = detectFiducials(photo.view(), nullptr, options);
    ASSERT_EQ(all.detections.size(), 4U);
    // Ordered by family value: the square tag (4) before the targets (21).
    EXPECT_EQ(all.detections[0].family, F::Aruco4x4_50);
    EXPECT_EQ(all.detections[0].id, 7U);
    EXPECT_TRUE(all.detections[0].code_corners.empty());
    EXPECT_EQ(all.detections[1].family, F::MetashapeCircular12Bit);
    EXPECT_EQ(all.detections[1].id, 1U);

    // An ignored pixel under the first code corner of target 1 drops it.
    const FiducialDetection* first = findId(all, 1U);
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->code_corners.empty());
    std::vector<std::uint8_t> mask(540U * 500U, 0U);
    const FiducialImagePoint under = first->code_corners.front().point;
    mask[static_cast<std::size_t>(std::lround(under.y)) * 540U + static_cast<std::size_t>(std::lround(under.x))] = 1U;
    const GrayImageView maskView(mask.data(), 540U, 500U, 540U);
    const FiducialDetectionResult masked = detectFiducials(photo.view(), &maskView, options);
    EXPECT_EQ(masked.raw, 4U);
    EXPECT_EQ(masked.rejected_by_mask, 1U);
    EXPECT_EQ(masked.detections.size(), 3U);
    EXPECT_EQ(findId(masked, 1U), nullptr);
}

TEST(CircularTargetDetectionTest, BrightDotsAndBlankImagesGiveNothing) {
    const Photo inverted = takePhoto({540, 500}, threeTargets(F::MetashapeCircular12Bit), 3.0, 5U, true);
    const FiducialDetectionResult bright = detectFiducials(inverted.view(), nullptr, only(F::MetashapeCircular12Bit));
    EXPECT_TRUE(bright.detections.empty());
    EXPECT_EQ(bright.raw, 0U);
    for (const int side : {1, 2, 7, 64}) {
        const cv::Mat blank(side, side, CV_8UC1, cv::Scalar(128));
        const GrayImageView view(blank.data, static_cast<std::size_t>(side), static_cast<std::size_t>(side),
                                 blank.step);
        const FiducialDetectionResult result = detectFiducials(view, nullptr, only(F::MetashapeCircular20Bit));
        EXPECT_TRUE(result.detections.empty()) << side;
        EXPECT_EQ(result.raw, 0U) << side;
    }
}

TEST(CircularTargetDetectionTest, TargetsPastTheBorderAreDropped) {
    // The code ring of the left target reaches past the image's left edge.
    const Photo photo = takePhoto({400, 300}, {{F::MetashapeCircular12Bit, 9, {60.0, 150.0}, 200.0, 0.0, {}},
                                               {F::MetashapeCircular12Bit, 10, {270.0, 150.0}, 200.0, 0.0, {}}},
                                  2.0, 11U);
    const FiducialDetectionResult result = detectFiducials(photo.view(), nullptr, only(F::MetashapeCircular12Bit));
    ASSERT_EQ(result.detections.size(), 1U);
    EXPECT_EQ(result.detections[0].id, 10U);
}

TEST(CircularTargetDetectorTest, InputErrorsAndEarlierRecords) {
    std::vector<marker_detection::Ellipse> ellipses(1);
    ellipses[0].id = 77;
    struct Case {
        cv::Mat image;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{cv::Mat(), "Error: empty image!\n"},
                                           {cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(0)),
                                            "Error: only for images of type CV_8U!\n"},
                                           {cv::Mat(20, 20, CV_16UC1, cv::Scalar(0)),
                                            "Error: only for images of type CV_8U!\n"}}) {
        testing::internal::CaptureStderr();
        marker_detection::detectEllipses(c.image, ellipses, nullptr, {});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        ASSERT_EQ(ellipses.size(), 1U);
        EXPECT_EQ(ellipses[0].id, 77);
    }

    // A record already in the list stays first and suppresses a new
    // ellipse of its id near it; other ids are still found.
    const std::vector<Placement> placements = threeTargets(F::MetashapeCircular12Bit);
    const Photo photo = takePhoto({540, 500}, placements, 4.0, 13U);
    marker_detection::EllipseDetectionOptions options;
    options.codeBits = 12;
    options.maxRadius = 540;
    std::vector<marker_detection::Ellipse> found;
    marker_detection::detectEllipses(photo.gray, found, nullptr, options);
    ASSERT_EQ(found.size(), 3U);
    std::vector<marker_detection::Ellipse> earlier(1);
    earlier[0].id = 1;
    earlier[0].x = placements[0].centre.x + 5.0;
    earlier[0].y = placements[0].centre.y;
    earlier[0].a = 10.0;
    marker_detection::detectEllipses(photo.gray, earlier, nullptr, options);
    ASSERT_EQ(earlier.size(), 3U);
    EXPECT_EQ(earlier[0].a, 10.0);
    EXPECT_NE(earlier[1].id, 1);
    EXPECT_NE(earlier[2].id, 1);
    for (const marker_detection::Ellipse& ellipse : found) {
        EXPECT_GE(ellipse.a, ellipse.b);
        EXPECT_GE(ellipse.codeAngle, 0.0);
        EXPECT_LT(ellipse.codeAngle, 2.0 * M_PI);
        EXPECT_FALSE(ellipse.debug);  // no diagnostics sink
    }
}

// The automatic family probe as the matching driver runs it: plan the
// samples, detect every family but QR on each, count what is admitted.
FiducialAutoSelection probe(const std::vector<Photo>& images) {
    const FiducialAutoSamplePlan plan = planFiducialAutoSamples(images.size());
    std::vector<FiducialFamilyCounts> rows;
    for (const FiducialFamilyDescriptor& descriptor : fiducialFamilyDescriptors()) {
        if (descriptor.family == F::Qr) {
            continue;
        }
        FiducialFamilyCounts row{descriptor.family, {}};
        for (const std::uint64_t index : plan.uniqueSampleIndices) {
            row.admittedCounts.push_back(
                detectFiducials(images[index].view(), nullptr, only(descriptor.family)).detections.size());
        }
        rows.push_back(std::move(row));
    }
    return selectAutomaticFiducialFamily(rows);
}

TEST(FiducialAutoProbeTest, ChoosesTheFamilyThePhotosCarry) {
    // Five images; the probe looks at 0, 2 and 4. Image 1 alone would
    // suggest another family.
    std::vector<Photo> circular;
    for (int image = 0; image < 5; ++image) {
        std::vector<Placement> placements = threeTargets(F::MetashapeCircular14Bit);
        placements.resize(static_cast<std::size_t>(1 + image % 3));
        if (image == 1) {
            placements = {{F::AprilTag36h11, 3, {150.0, 150.0}, 120.0, 0.0, {}},
                          {F::AprilTag36h11, 4, {400.0, 350.0}, 120.0, 0.0, {}},
                          {F::AprilTag36h11, 5, {400.0, 120.0}, 120.0, 0.0, {}}};
        }
        circular.push_back(takePhoto({540, 500}, placements, 3.0, 100U + static_cast<std::uint64_t>(image)));
    }
    const FiducialAutoSelection chosen = probe(circular);
    EXPECT_EQ(chosen.status, FiducialAutoSelectionStatus::Selected);
    EXPECT_EQ(chosen.family, F::MetashapeCircular14Bit);
    EXPECT_EQ(chosen.admittedTotal, 1U + 3U + 2U);
    EXPECT_FALSE(chosen.nestedTieResolved);

    // Tags of the 50-id 4x4 dictionary are found alike by all four 4x4
    // dictionaries; the smallest wins.
    std::vector<Photo> squares;
    for (int image = 0; image < 2; ++image) {
        squares.push_back(takePhoto({540, 500},
                                    {{F::Aruco4x4_50, 3 + image, {150.0, 150.0}, 110.0, 15.0, {}},
                                     {F::Aruco4x4_50, 40, {390.0, 340.0}, 110.0, -20.0, {}}},
                                    3.0, 200U + static_cast<std::uint64_t>(image)));
    }
    const FiducialAutoSelection nested = probe(squares);
    EXPECT_EQ(nested.status, FiducialAutoSelectionStatus::Selected);
    EXPECT_EQ(nested.family, F::Aruco4x4_50);
    EXPECT_EQ(nested.admittedTotal, 4U);
    EXPECT_TRUE(nested.nestedTieResolved);
    EXPECT_EQ(nested.tiedFamilies,
              (std::vector<F>{F::Aruco4x4_50, F::Aruco4x4_100, F::Aruco4x4_250, F::Aruco4x4_1000}));

    const std::vector<Photo> blank = {takePhoto({200, 200}, {}, 3.0, 300U)};
    EXPECT_EQ(probe(blank).status, FiducialAutoSelectionStatus::NoSupportedTags);
}

using test_support::failedCondition;

TEST(CircularCodeCornerHelpersTest, MedianCrossingsAndProfiles) {
    std::vector<double> odd = {3, 1, 2};
    EXPECT_EQ(median(odd), 2.0);
    std::vector<double> even = {4, 1, 3, 2};
    EXPECT_EQ(median(even), 2.5);
    std::vector<double> none;
    EXPECT_EQ(failedCondition([&] { median(none); }), "!values.empty()");

    EXPECT_EQ(nearestThresholdCrossing({0, 1}, {0, 255}, 17.0), 0.5);
    EXPECT_EQ(nearestThresholdCrossing({0, 1}, {127.5, 127.5}, -3.0), 0.5);
    EXPECT_EQ(nearestThresholdCrossing({0, 1}, {0, 10}, 0.0), std::nullopt);
    EXPECT_EQ(nearestThresholdCrossing({0}, {0}, 0.0), std::nullopt);
    // Crossings at 0.5 and 2.5, target 1.5: the first wins.
    EXPECT_EQ(nearestThresholdCrossing({0, 1, 2, 3}, {0, 255, 255, 0}, 1.5), 0.5);
    EXPECT_EQ(nearestThresholdCrossing({0, 1, 2, 3}, {0, 255, 255, 0}, 1.6), 2.5);
    EXPECT_EQ(failedCondition([] { nearestThresholdCrossing({0, 1}, {0}, 0.0); }),
              "coordinates.size() == values.size()");

    std::vector<double> ramp(193);
    for (std::size_t m = 0; m < ramp.size(); ++m) {
        ramp[m] = static_cast<double>(m);
    }
    const double s = 0.5;
    EXPECT_NEAR(interpolateProfile(s, ramp, 0.0), 96.0, 1e-9);
    EXPECT_NEAR(interpolateProfile(s, ramp, -0.48 * s), 0.0, 1e-9);
    EXPECT_NEAR(interpolateProfile(s, ramp, 0.48 * s), 192.0, 1e-9);
    EXPECT_NEAR(interpolateProfile(s, ramp, 0.6 * s), 192.0 + 0.12 / 0.96 * 192.0, 1e-9);  // extrapolated
    EXPECT_NEAR(interpolateProfile(s, ramp, -0.6 * s), -0.12 / 0.96 * 192.0, 1e-9);
}

TEST(CircularCodeCornerHelpersTest, TargetsWithoutCodeCorners) {
    const std::vector<Placement> placements = threeTargets(F::MetashapeCircular12Bit);
    const Photo photo = takePhoto({540, 500}, placements, 3.0, 17U);
    marker_detection::EllipseDetectionOptions options;
    options.codeBits = 12;
    options.maxRadius = 540;
    std::vector<marker_detection::Ellipse> found;
    marker_detection::detectEllipses(photo.gray, found, nullptr, options);
    ASSERT_FALSE(found.empty());
    const marker_detection::Ellipse good = found.front();
    ASSERT_FALSE(circularCodeCorners(good, photo.gray, 12).empty());

    marker_detection::Ellipse noAngle = good;
    noAngle.codeAngle = std::nan("");
    EXPECT_TRUE(circularCodeCorners(noAngle, photo.gray, 12).empty());
    marker_detection::Ellipse noWord = good;
    noWord.id = 162;
    EXPECT_TRUE(circularCodeCorners(noWord, photo.gray, 12).empty());
    const cv::Mat inverted = 255 - photo.gray;  // bright dot on a dark surround
    EXPECT_TRUE(circularCodeCorners(good, inverted, 12).empty());
    // Near the border: the radial search reaches past the image.
    const cv::Rect crop(static_cast<int>(good.x - 3.6 * good.a), 0,
                        photo.gray.cols - static_cast<int>(good.x - 3.6 * good.a), photo.gray.rows);
    if (crop.x > 0) {
        marker_detection::Ellipse shifted = good;
        shifted.x -= crop.x;
        EXPECT_TRUE(circularCodeCorners(shifted, photo.gray(crop).clone(), 12).empty());
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
