#include "algorithms/markers/fiducial_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/markers/opencv_aruco.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::markers {
namespace {

using base::rassert::RuntimeAssertError;

constexpr int kTagSide = 96;
constexpr int kCell = 192;  // a tag in the middle of each cell, wide white margins

struct PlacedTag {
    std::int32_t dictionary;
    int id;
    int column;  // cell column
    int row;     // cell row
};

// A white canvas of cells with one tag per placed cell. The view's rows are
// padded past the width, so detection must honour the stride.
class TagCanvas {
public:
    TagCanvas(int columns, int rows, const std::vector<PlacedTag>& tags)
        : width_(columns * kCell), height_(rows * kCell), stride_(static_cast<std::size_t>(width_) + 13U),
          pixels_(stride_ * static_cast<std::size_t>(height_), 255U) {
        cv::Mat canvas(height_, width_, CV_8UC1, pixels_.data(), stride_);
        for (const PlacedTag& tag : tags) {
            const cv::Mat picture = opencv_aruco::drawPredefinedMarker(tag.dictionary, tag.id, kTagSide);
            const int offset = (kCell - kTagSide) / 2;
            picture.copyTo(canvas(cv::Rect(tag.column * kCell + offset, tag.row * kCell + offset, kTagSide, kTagSide)));
        }
    }

    GrayImageView view() const {
        return GrayImageView(pixels_.data(), static_cast<std::size_t>(width_), static_cast<std::size_t>(height_),
                             stride_);
    }
    std::size_t width() const { return static_cast<std::size_t>(width_); }
    std::size_t height() const { return static_cast<std::size_t>(height_); }

    // Centre of the tag in a cell, in pixel coordinates of corner points.
    static FiducialImagePoint cellCentre(int column, int row) {
        return {column * kCell + kCell / 2.0, row * kCell + kCell / 2.0};
    }

private:
    int width_;
    int height_;
    std::size_t stride_;
    std::vector<std::uint8_t> pixels_;
};

class Mask {
public:
    Mask(std::size_t width, std::size_t height) : width_(width), height_(height), bytes_(width * height, 0U) {}
    void set(std::size_t x, std::size_t y) { bytes_[y * width_ + x] = 255U; }
    GrayImageView view() const { return GrayImageView(bytes_.data(), width_, height_, width_); }

private:
    std::size_t width_;
    std::size_t height_;
    std::vector<std::uint8_t> bytes_;
};

FiducialDetectionOptions families(std::vector<FiducialFamily> list) {
    FiducialDetectionOptions options;
    options.families = std::move(list);
    return options;
}

using test_support::failedCondition;

constexpr std::int32_t kDict4x4_250 = 2;
constexpr std::int32_t kDict4x4_50 = 0;

TEST(FiducialDetectorTest, ImageWithoutMarkers) {
    const TagCanvas canvas(2, 1, {});
    const FiducialDetectionResult result = detectFiducials(canvas.view(), nullptr, {});
    EXPECT_TRUE(result.detections.empty());
    EXPECT_EQ(result.raw, 0U);
    EXPECT_EQ(result.rejected_by_mask, 0U);
    EXPECT_EQ(result.backend, "opencv-aruco+marker-detection");
    EXPECT_GE(result.elapsed_seconds, 0.0);
}

TEST(FiducialDetectorTest, DefaultFamilyFindsTagsWithCornersAndCentre) {
    const TagCanvas canvas(2, 1, {{kDict4x4_250, 3, 0, 0}, {kDict4x4_250, 200, 1, 0}});
    const FiducialDetectionResult result = detectFiducials(canvas.view(), nullptr, {});
    ASSERT_EQ(result.detections.size(), 2U);
    EXPECT_EQ(result.raw, 2U);
    const std::uint32_t ids[] = {3U, 200U};
    for (std::size_t i = 0; i < 2; ++i) {
        const FiducialDetection& tag = result.detections[i];
        EXPECT_EQ(tag.family, FiducialFamily::Aruco4x4_250);
        EXPECT_EQ(tag.id, ids[i]);
        const FiducialImagePoint expected = TagCanvas::cellCentre(static_cast<int>(i), 0);
        EXPECT_NEAR(tag.center.x, expected.x, 1.0);
        EXPECT_NEAR(tag.center.y, expected.y, 1.0);
        double mean_x = 0.0;
        double mean_y = 0.0;
        for (const FiducialImagePoint& corner : tag.corners) {
            mean_x += corner.x / 4.0;
            mean_y += corner.y / 4.0;
        }
        EXPECT_NEAR(tag.center.x, mean_x, 1e-9);
        EXPECT_NEAR(tag.center.y, mean_y, 1e-9);
        // Clockwise from the top-left corner.
        EXPECT_LT(tag.corners[0].x, tag.corners[1].x);
        EXPECT_LT(tag.corners[1].y, tag.corners[2].y);
        EXPECT_GT(tag.corners[2].x, tag.corners[3].x);
        EXPECT_TRUE(tag.code_corners.empty());
        EXPECT_TRUE(tag.qr_content.empty());
        EXPECT_TRUE(tag.qr_modules.empty());
    }
}

TEST(FiducialDetectorTest, OrderIsFamilyIdThenRowThenColumn) {
    // Id 7 three times (cells (1,0), (0,1), (0,0)) and id 2 once at the
    // bottom; then 4x4_50 before 4x4_250 whatever the request order.
    const TagCanvas canvas(2, 3,
                           {{kDict4x4_250, 7, 1, 0}, {kDict4x4_250, 7, 0, 1}, {kDict4x4_250, 7, 0, 0},
                            {kDict4x4_250, 2, 1, 2}});
    const FiducialDetectionResult result =
        detectFiducials(canvas.view(), nullptr, families({FiducialFamily::Aruco4x4_250, FiducialFamily::Aruco4x4_50}));
    // The first 50 words of every 4x4 dictionary are equal: each tag is found
    // once per family.
    ASSERT_EQ(result.detections.size(), 8U);
    const int expected[][3] = {{2, 1, 2}, {7, 0, 0}, {7, 1, 0}, {7, 0, 1}};
    for (std::size_t i = 0; i < result.detections.size(); ++i) {
        const FiducialDetection& tag = result.detections[i];
        EXPECT_EQ(tag.family, i < 4 ? FiducialFamily::Aruco4x4_50 : FiducialFamily::Aruco4x4_250) << i;
        const int* want = expected[i % 4];
        EXPECT_EQ(tag.id, static_cast<std::uint32_t>(want[0])) << i;
        const FiducialImagePoint centre = TagCanvas::cellCentre(want[1], want[2]);
        EXPECT_NEAR(tag.center.x, centre.x, 1.0) << i;
        EXPECT_NEAR(tag.center.y, centre.y, 1.0) << i;
    }
}

TEST(FiducialDetectorTest, IgnoredRegionsRejectTagsButCountThemRaw) {
    const TagCanvas canvas(2, 1, {{kDict4x4_50, 1, 0, 0}, {kDict4x4_50, 2, 1, 0}});
    Mask clear(canvas.width(), canvas.height());
    const FiducialDetectionResult all = detectFiducials(canvas.view(), nullptr, families({FiducialFamily::Aruco4x4_50}));
    ASSERT_EQ(all.detections.size(), 2U);
    const GrayImageView clearView = clear.view();
    const FiducialDetectionResult cleared =
        detectFiducials(canvas.view(), &clearView, families({FiducialFamily::Aruco4x4_50}));
    EXPECT_EQ(cleared.detections.size(), 2U);
    EXPECT_EQ(cleared.rejected_by_mask, 0U);

    Mask masked(canvas.width(), canvas.height());
    const FiducialImagePoint centre = all.detections[1].center;
    masked.set(static_cast<std::size_t>(std::lround(centre.x)), static_cast<std::size_t>(std::lround(centre.y)));
    const GrayImageView maskView = masked.view();
    const FiducialDetectionResult result = detectFiducials(canvas.view(), &maskView, families({FiducialFamily::Aruco4x4_50}));
    ASSERT_EQ(result.detections.size(), 1U);
    EXPECT_EQ(result.detections[0].id, 1U);
    EXPECT_EQ(result.rejected_by_mask, 1U);
    EXPECT_EQ(result.raw, 2U);
}

TEST(FiducialDetectorTest, MaskRuleRoundsHalvesAwayFromZero) {
    Mask mask(10, 8);
    mask.set(5, 5);
    const GrayImageView view = mask.view();
    FiducialDetection inside;
    inside.center = {2.0, 2.0};
    inside.corners = {{{0.0, 0.0}, {9.0, 0.0}, {9.0, 7.0}, {0.0, 7.0}}};
    ASSERT_TRUE(isAdmittedByIgnoredMask(inside, &view));

    struct Case {
        const char* name;
        FiducialImagePoint corner;
        bool admitted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"column -0.49 rounds to 0", {-0.49, 1.0}, true},
        {"column -0.5 rounds to -1", {-0.5, 1.0}, false},
        {"column 9.49 rounds to 9", {9.49, 1.0}, true},
        {"column 9.5 rounds to the width", {9.5, 1.0}, false},
        {"row 7.5 rounds to the height", {1.0, 7.5}, false},
        {"not finite", {nan, 1.0}, false},
        {"infinite", {std::numeric_limits<double>::infinity(), 1.0}, false},
        {"masked pixel", {4.6, 5.4}, false},
    };
    for (const Case& c : cases) {
        FiducialDetection tag = inside;
        tag.corners[2] = c.corner;
        EXPECT_EQ(isAdmittedByIgnoredMask(tag, &view), c.admitted) << c.name;
        EXPECT_TRUE(isAdmittedByIgnoredMask(tag, nullptr)) << c.name << ": never examined without a mask";
        // Code corners are tested too.
        FiducialDetection coded = inside;
        coded.code_corners.push_back({0, c.corner, 0.0, 0.0});
        EXPECT_EQ(isAdmittedByIgnoredMask(coded, &view), c.admitted) << c.name << " as a code corner";
    }
}

TEST(FiducialDetectorTest, PreconditionsFailBeforeDetection) {
    const TagCanvas canvas(1, 1, {{kDict4x4_50, 1, 0, 0}});
    const GrayImageView image = canvas.view();
    EXPECT_EQ(failedCondition([&] {
                  detectFiducials(image, nullptr, families({FiducialFamily::Aruco4x4_50, FiducialFamily::Aruco4x4_50}));
              }),
              "families[lhs] != families[rhs]");
    EXPECT_EQ(failedCondition([&] { detectFiducials(image, nullptr, families({static_cast<FiducialFamily>(26)})); }),
              "std::all_of(families.begin(), families.end(), [](const FiducialFamily family) { return "
              "fiducialFamilyName(family) != \"invalid\"; })");
    const Mask small(canvas.width() - 1, canvas.height());
    const GrayImageView smallView = small.view();
    EXPECT_EQ(failedCondition([&] { detectFiducials(image, &smallView, {}); }),
              "ignoredMask->width() == gray.width() && ignoredMask->height() == gray.height()");
    const GrayImageView empty(nullptr, 0, 0, 0);
    EXPECT_EQ(failedCondition([&] { detectFiducials(empty, nullptr, {}); }),
              "gray.width() > 0U && gray.height() > 0U");
}

TEST(FiducialDetectorTest, TinyImagesFindNothing) {
    for (const std::size_t side : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        const std::vector<std::uint8_t> pixels(side * side, 128U);
        const GrayImageView view(pixels.data(), side, side, side);
        const FiducialDetectionResult result =
            detectFiducials(view, nullptr, families({FiducialFamily::AprilTag36h11, FiducialFamily::Aruco4x4_50}));
        EXPECT_TRUE(result.detections.empty()) << side;
        EXPECT_EQ(result.raw, 0U) << side;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
