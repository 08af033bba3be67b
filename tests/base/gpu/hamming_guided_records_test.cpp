#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "base/gpu/hamming_guided_records.h"

namespace {

using kestrivan::base::gpu::buildTrainTileBounds;
using kestrivan::base::gpu::CudaKeypoint;

TEST(GuidedTrainTileBounds, OneBoxPerSixteenKeypoints) {
    std::vector<CudaKeypoint> keypoints;
    for (int i = 0; i < 35; ++i) {
        keypoints.push_back({static_cast<float>(i), static_cast<float>(100 - i), 1.0F, 0.0F});
    }
    const auto boxes = buildTrainTileBounds(keypoints.data(), keypoints.size());
    ASSERT_EQ(boxes.size(), 3U);
    EXPECT_EQ(boxes[0].min_x, 0.0F);
    EXPECT_EQ(boxes[0].max_x, 15.0F);
    EXPECT_EQ(boxes[0].min_y, 85.0F);
    EXPECT_EQ(boxes[0].max_y, 100.0F);
    // The last, shorter group covers rows 32..34 only.
    EXPECT_EQ(boxes[2].min_x, 32.0F);
    EXPECT_EQ(boxes[2].max_x, 34.0F);
    EXPECT_EQ(boxes[2].min_y, 66.0F);
    EXPECT_EQ(boxes[2].max_y, 68.0F);
    EXPECT_TRUE(buildTrainTileBounds(nullptr, 0).empty());
}

}  // namespace
