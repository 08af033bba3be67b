#include <gtest/gtest.h>

// The CUDA cluster filter exists only in builds with the CUDA back end.
#if KESTRIVAN_HAVE_CUDA

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/gpu/hamming_cluster_filter_cuda.h"
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"

#include "hamming_cuda_test_support.h"

namespace {

using namespace kestrivan::base::gpu;
using kestrivan::base::gpu::cuda_test::checkFailure;
using kestrivan::base::gpu::cuda_test::hasDevice;
using kestrivan::base::gpu::cuda_test::isNoDeviceText;

ApproximateGridClusterConfig goodConfig() { return {640, 480, 640, 480, 32, 32, 1, 5, 3}; }

TEST(ClusterFilterCudaChecks, ArgumentsFailTheirChecksInOrder) {
    const std::vector<ClusterMatchPoint> points(4, ClusterMatchPoint{1.0F, 2.0F});
    struct Case {
        const ClusterMatchPoint* source;
        const ClusterMatchPoint* target;
        void (*change)(ApproximateGridClusterConfig&);
        const char* message;
    };
    const Case cases[] = {
        {nullptr, points.data(), [](ApproximateGridClusterConfig&) {}, "CUDA cluster source points are null"},
        {points.data(), nullptr, [](ApproximateGridClusterConfig& c) { c.neighbor_count = 4; },
         "CUDA cluster target points are null"},
        {points.data(), points.data(), [](ApproximateGridClusterConfig& c) { c.target_image_height = 0; },
         "CUDA cluster image dimensions are invalid"},
        {points.data(), points.data(), [](ApproximateGridClusterConfig& c) { c.source_cell_size = 0; },
         "CUDA cluster cell sizes are invalid"},
        {points.data(), points.data(), [](ApproximateGridClusterConfig& c) { c.cell_radius = -1; },
         "CUDA cluster cell radius is negative"},
        {points.data(), points.data(), [](ApproximateGridClusterConfig& c) { c.neighbor_count = 4; },
         "CUDA cluster wrapper currently mirrors the legacy K5 filter only"},
        {points.data(), points.data(), [](ApproximateGridClusterConfig& c) { c.min_support = 0; },
         "CUDA cluster min support is invalid"},
        {points.data(), points.data(), [](ApproximateGridClusterConfig& c) { c.min_support = 6; },
         "CUDA cluster min support is invalid"},
    };
    for (const Case& c : cases) {
        ApproximateGridClusterConfig config = goodConfig();
        c.change(config);
        const std::string text = checkFailure(
            [&] { (void)approximateGridClusterMasksBidirectionalCuda(c.source, c.target, points.size(), config); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    EXPECT_NE(checkFailure([] { (void)approximateGridClusterMasksBidirectionalBatchCuda(nullptr, 1); })
                  .find("CUDA cluster mask batch is empty"),
              std::string::npos);
    ApproximateGridClusterJob job;
    EXPECT_NE(checkFailure([&] { (void)approximateGridClusterMasksBidirectionalBatchCuda(&job, 0); })
                  .find("CUDA cluster mask batch is empty"),
              std::string::npos);
    EXPECT_NE(checkFailure([] { (void)approximateGridClusterCountsBidirectionalBatchCuda(nullptr, 3); })
                  .find("CUDA cluster batch is empty"),
              std::string::npos);
}

TEST(ClusterFilterCudaChecks, NoMatchesExecuteWithoutADevice) {
    const ApproximateGridClusterMaskResult result =
        approximateGridClusterMasksBidirectionalCuda(nullptr, nullptr, 0, goodConfig());
    EXPECT_TRUE(result.executed);
    EXPECT_EQ(result.backend, "cuda_approx_grid_cluster_k5");
    EXPECT_TRUE(result.forward_mask.empty());
    EXPECT_TRUE(result.reverse_mask.empty());
}

TEST(ClusterFilterCudaNoDevice, EveryEntryReportsTheMissingDeviceAndFreesNothingItDidNotTake) {
    if (hasDevice()) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    const std::vector<ClusterMatchPoint> points = {{1.0F, 1.0F}, {2.0F, 2.0F}, {3.0F, 3.0F}};
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    const ApproximateGridClusterMaskResult pair =
        approximateGridClusterMasksBidirectionalCuda(points.data(), points.data(), points.size(), goodConfig());
    EXPECT_FALSE(pair.executed);
    EXPECT_TRUE(isNoDeviceText(pair.error)) << pair.error;
    EXPECT_EQ(pair.forward_mask, std::vector<std::uint32_t>(3, 0U));

    // The device check comes before the job checks of a batch.
    ApproximateGridClusterJob jobs[2];
    jobs[0] = {points.data(), points.data(), points.size(), goodConfig()};
    jobs[1] = {points.data(), points.data(), 0, goodConfig()};
    const ApproximateGridClusterMaskBatchResult masks = approximateGridClusterMasksBidirectionalBatchCuda(jobs, 2);
    EXPECT_FALSE(masks.executed);
    EXPECT_EQ(masks.backend, "cuda_approx_grid_cluster_k5_mask_batch");
    EXPECT_TRUE(isNoDeviceText(masks.error)) << masks.error;
    EXPECT_TRUE(masks.kept_masks.empty());
    const ApproximateGridClusterCountBatchResult counts = approximateGridClusterCountsBidirectionalBatchCuda(jobs, 1);
    EXPECT_FALSE(counts.executed);
    EXPECT_EQ(counts.backend, "cuda_approx_grid_cluster_k5_batch");
    EXPECT_TRUE(isNoDeviceText(counts.error)) << counts.error;
    EXPECT_TRUE(counts.kept_counts.empty());
    EXPECT_EQ(captureCudaHammingAllocationStats().current_bytes, before.current_bytes);
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
