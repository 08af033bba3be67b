#include <gtest/gtest.h>

#include <cstdint>

#include "algorithms/keypoints_detector/cuda_sift_launch_geometry.h"

namespace {

namespace sl = kestrivan::algorithms::keypoints_detector::sift_launch;

void expectShape(const sl::LaunchShape& shape, std::uint32_t blocks, std::uint32_t threads, std::size_t shared) {
    EXPECT_EQ(shape.blocks, blocks);
    if (blocks != 0) {
        EXPECT_EQ(shape.threads, threads);
        EXPECT_EQ(shape.shared_bytes, shared);
    }
}

TEST(SiftLaunchGeometryTest, GuardsAndGrids) {
    // Image kernels: capped grid of at most 128 blocks of 256.
    expectShape(sl::imageLaunch(1, 1), 1, 256, 0);
    expectShape(sl::imageLaunch(16, 16), 1, 256, 0);
    expectShape(sl::imageLaunch(16, 17), 2, 256, 0);
    expectShape(sl::imageLaunch(4000, 3000), 128, 256, 0);
    expectShape(sl::imageLaunch(0, 10), 0, 0, 0);
    expectShape(sl::imageLaunch(10, -1), 0, 0, 0);
    // Downsampling needs at least 2 x 2 source pixels.
    expectShape(sl::downsampleLaunch(1, 100), 0, 0, 0);
    expectShape(sl::downsampleLaunch(100, 1), 0, 0, 0);
    expectShape(sl::downsampleLaunch(3, 3), 1, 256, 0);
    // Blur: a negative radius launches nothing.
    expectShape(sl::blurLaunch(-1, 10, 10), 0, 0, 0);
    expectShape(sl::blurLaunch(0, 10, 10), 1, 256, 0);
    // Stable compaction: one uncapped tile per block.
    expectShape(sl::stableCompactLaunch(0), 0, 0, 0);
    expectShape(sl::stableCompactLaunch(256), 1, 256, 0);
    expectShape(sl::stableCompactLaunch(257), 2, 256, 0);
    expectShape(sl::stableCompactLaunch(40000), 157, 256, 0);
    // Refinement: uncapped, 128 per block; refined rows: capped.
    expectShape(sl::refineLaunch(129), 2, 128, 0);
    expectShape(sl::refineLaunch(1000000), 7813, 128, 0);
    expectShape(sl::refinedRowsLaunch(1000000), 128, 256, 0);
    expectShape(sl::refinedRowsLaunch(0), 0, 0, 0);
    // Orientation: one block per keypoint, per schedule.
    expectShape(sl::orientationLaunch(10, 0), 10, 128, 144);
    expectShape(sl::orientationLaunch(10, 1), 10, 1, 144);
    expectShape(sl::orientationLaunch(10, 2), 10, 128, 4608);
    expectShape(sl::orientationLaunch(0, 2), 0, 0, 0);
    // Job scoring: 4 slots per keypoint, at most 256 blocks of 128.
    expectShape(sl::jobScoringLaunch(32), 1, 128, 0);
    expectShape(sl::jobScoringLaunch(33), 2, 128, 0);
    expectShape(sl::jobScoringLaunch(100000), 256, 128, 0);
    expectShape(sl::jobScoringLaunch(0), 0, 0, 0);
    // Descriptors: one block per job.
    expectShape(sl::descriptorLaunch(7, 0), 7, 256, 0);
    expectShape(sl::descriptorLaunch(7, 1), 7, 1, 0);
    expectShape(sl::descriptorLaunch(7, 2), 7, 128, 0);
    expectShape(sl::descriptorLaunch(-3, 0), 0, 0, 0);
    // fp16 packing: one thread per value, without int overflow.
    expectShape(sl::fp16PackLaunch(3, 128), 2, 256, 0);
    expectShape(sl::fp16PackLaunch(0, 128), 0, 0, 0);
    expectShape(sl::fp16PackLaunch(3, 0), 0, 0, 0);
    expectShape(sl::fp16PackLaunch(2147483647, 128), 1073741824, 256, 0);
}

}  // namespace
