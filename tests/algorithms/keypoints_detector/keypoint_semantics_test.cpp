#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/keypoint_at.h"
#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "base/image/image.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;

// 10 x 4 membership: columns 5 and up are a person.
Image personOnTheRight() {
    Image mask(10, 4, PixelFormat::Gray8);
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 5; x < 10; ++x) {
            mask.data()[y * 10 + x] = 255;
        }
    }
    return mask;
}

TEST(ClassifyPersonKeypointCenters, ReadsTheByteUnderTheTruncatedCentre) {
    const Image mask = personOnTheRight();
    const std::vector<SiftKeypoint> keypoints{keypointAt(0.0F, 0.0F), keypointAt(4.99F, 3.99F),
                                              keypointAt(5.0F, 0.0F), keypointAt(9.99F, 3.5F),
                                              keypointAt(2.0F, 1.0F)};
    EXPECT_EQ(classifyPersonKeypointCenters(keypoints, mask.view<std::uint8_t, 1>()),
              (std::vector<std::uint32_t>{1, 1, 3, 3, 1}));
    EXPECT_TRUE(classifyPersonKeypointCenters({}, mask.view<std::uint8_t, 1>()).empty());
}

TEST(ClassifyPersonKeypointCenters, CentresOffTheMaskAndUndecidedBytesAreBrokenInvariants) {
    Image mask = personOnTheRight();
    mask.data()[2 * 10 + 3] = 128;  // (3, 2) is neither person nor background
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        SiftKeypoint keypoint;
    } cases[] = {
        {"x not finite", keypointAt(nan, 1.0F)},
        {"y infinite", keypointAt(1.0F, inf)},
        // Would truncate onto column 0, yet lies outside the image.
        {"x slightly negative", keypointAt(-0.5F, 1.0F)},
        {"x at the width", keypointAt(10.0F, 1.0F)},
        {"y at the height", keypointAt(1.0F, 4.0F)},
        {"byte 128", keypointAt(3.5F, 2.5F)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SiftKeypoint> keypoints{keypointAt(6.0F, 1.0F), c.keypoint};
        EXPECT_THROW(classifyPersonKeypointCenters(keypoints, std::as_const(mask).view<std::uint8_t, 1>()), RuntimeAssertError);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms
