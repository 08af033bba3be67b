#include "algorithms/sfm/focal_selection_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

TEST(FocalSelectionIdentity, KeysFollowTheCoordinateMultisetOnly) {
    KeypointMap keypoints;
    keypoints.dense_coordinates = {{{1.5, 2.5}, {3.0, 4.0}, {0.0, -0.0}}, {}, {}, {}};
    keypoints.map[1] = {{7, {3.0, 4.0}}, {2, {-0.0, 0.0}}, {9, {1.5, 2.5}}};  // image 0 in another form and order
    keypoints.map[2] = {{0, {1.5, 2.5}}, {1, {3.0, 4.0}}, {2, {0.0, 0.0}}, {3, {3.0, 4.0}}};  // one pair repeated
    keypoints.map[3] = {{0, {1.5, 2.5}}, {1, {3.0, 4.1}}, {2, {0.0, 0.0}}};

    EXPECT_TRUE(focal_selection_detail::hasGeometryContent(keypoints, 0));
    EXPECT_TRUE(focal_selection_detail::hasGeometryContent(keypoints, 1));  // empty row, keypoints in the map
    EXPECT_FALSE(focal_selection_detail::hasGeometryContent(keypoints, 4));
    const GeometryContentKey k0 = geometryContentKey(keypoints, 0);
    EXPECT_EQ(geometryContentKey(keypoints, 1), k0);
    EXPECT_NE(geometryContentKey(keypoints, 2), k0);
    EXPECT_NE(geometryContentKey(keypoints, 3), k0);

    const GeometryContentKey k3 = geometryContentKey(keypoints, 3);
    EXPECT_EQ(geometryContentPairSeed(k0, k3), geometryContentPairSeed(k3, k0));
    EXPECT_EQ(geometryContentPairSeed(k0, k3), geometryContentPairSeed({k0.first, 1}, {k3.first, 2}));
    EXPECT_NE(geometryContentPairSeed(k0, k3), geometryContentPairSeed(k0, geometryContentKey(keypoints, 2)));
}

TEST(FocalSelectionIdentity, ChecksRefuseMissingOrNonFiniteContent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    KeypointMap keypoints;
    keypoints.dense_coordinates = {{{1.0, nan}}};
    keypoints.map[1] = {{4, {std::numeric_limits<double>::infinity(), 1.0}}};
    const struct {
        const char* name;
        std::int32_t image;
        const char* condition;
    } cases[] = {
        {"negative id", -1, "image_id >= 0"},
        {"dense NaN", 0, "std::isfinite(x) && std::isfinite(y)"},
        {"map infinity", 1, "std::isfinite(coordinate.first) && std::isfinite(coordinate.second)"},
        {"no content", 2, "image != keypoints.map.end() && !image->second.empty()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failedCondition([&] { geometryContentKey(keypoints, c.image); }), c.condition) << c.name;
    }
    EXPECT_EQ(failedCondition([&] { focal_selection_detail::hasGeometryContent(keypoints, -3); }), "image_id >= 0");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
