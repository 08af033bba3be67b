#include <gtest/gtest.h>

// The CUDA matcher exists only in builds with the CUDA back end.
#if KESTRIVAN_HAVE_CUDA

#include <cstdint>
#include <string>

#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_matcher_cuda.h"

#include "hamming_cuda_test_support.h"

namespace {

using namespace kestrivan::base::gpu;
using kestrivan::base::gpu::cuda_test::noDeviceReason;

// Capacities as a scope would have made them, without a device: a buffer
// whose capacity covers a need is never touched.
template <typename Buffers, std::size_t N>
void presetCapacities(Buffers& buffers, const std::uint64_t (&capacities)[N]) {
    static_assert(N == Buffers::kBufferCount);
    for (std::size_t i = 0; i < N; ++i) {
        buffers.buffers[i].capacity = capacities[i];
        buffers.buffers[i].allocation_count = 1;
    }
    buffers.fixed_capacity = true;
}

TEST(CudaGuidedWorkspaceCapacity, RefusesOverflowingSizes) {
    const struct {
        std::uint64_t q;
        std::uint64_t t;
        int bits;
    } cases[] = {
        {10, 10, 100},
        {std::uint64_t{1} << 58U, 0, 256},
        {0, std::uint64_t{1} << 58U, 256},
        // 70000 x 70000 tiles do not fit 32-bit tile counters.
        {70000ULL * 16U, 70000ULL * 16U, 128},
    };
    for (const auto& c : cases) {
        CudaGuidedBuffers buffers;
        std::string error;
        EXPECT_FALSE(ensureGuidedWorkspaceCapacity(buffers, c.q, c.t, c.bits, &error));
        EXPECT_EQ(error, "CUDA guided workspace capacity overflow") << c.q << " " << c.t << " " << c.bits;
        EXPECT_EQ(buffers.calls, 0U);
    }
}

// A scope for 100000 rows of 256 bits holds 65535 train rows; calls beyond
// that, or with wider descriptors, are refused instead of allocating.
TEST(CudaGuidedWorkspaceCapacity, FixedWorkspaceRefusesToGrow) {
    const std::uint64_t q = 100000;
    const std::uint64_t t = 65535;
    const std::uint64_t tiles_q = (q + 15) / 16;
    const std::uint64_t tiles_t = (t + 15) / 16;
    CudaGuidedBuffers buffers;
    presetCapacities(buffers, {q * 32, t * 32, q * 24, t * 16, tiles_t * 16, 4, tiles_q * tiles_t * 8, q * 8, q * 4});
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    std::string error;
    EXPECT_TRUE(ensureGuidedWorkspaceCapacity(buffers, q, t, 256, &error)) << error;
    EXPECT_TRUE(ensureGuidedWorkspaceCapacity(buffers, 10, 10, 128, &error)) << error;
    EXPECT_EQ(buffers.calls, 2U);
    EXPECT_EQ(buffers.allocation_calls, 9U);
    EXPECT_EQ(buffers.allocated_bytes,
              q * 32 + t * 32 + q * 24 + t * 16 + tiles_t * 16 + 4 + tiles_q * tiles_t * 8 + q * 8 + q * 4);

    EXPECT_FALSE(ensureGuidedWorkspaceCapacity(buffers, q, 70000, 256, &error));
    EXPECT_EQ(error, "CUDA guided preallocated capacity exceeded");
    error.clear();
    EXPECT_FALSE(ensureGuidedWorkspaceCapacity(buffers, q, t, 512, &error));
    EXPECT_EQ(error, "CUDA guided preallocated capacity exceeded");
    EXPECT_EQ(buffers.calls, 2U);
    EXPECT_EQ(buffers.buffers[1].capacity, t * 32);
    const CudaHammingAllocationStats after = captureCudaHammingAllocationStats();
    EXPECT_EQ(after.allocation_calls, before.allocation_calls);
}

TEST(CudaClusterWorkspaceCapacity, RefusesCountsBeyond32BitsAndGrowthWhenFixed) {
    const std::uint64_t big = std::uint64_t{1} << 32U;
    const std::uint64_t counts[][4] = {{big, 1, 1, 1}, {1, big, 1, 1}, {1, 1, big, 1}, {1, 1, 1, big}};
    for (const auto& c : counts) {
        CudaClusterBuffers buffers;
        std::string error;
        EXPECT_FALSE(ensureClusterWorkspaceCapacity(buffers, c[0], c[1], c[2], c[3], &error));
        EXPECT_EQ(error, "CUDA cluster workspace exceeds uint32 capacity");
    }
    // Opened as (points 1000, cells 64, jobs 8).
    CudaClusterBuffers buffers;
    presetCapacities(buffers, {8000, 8000, 256, 256, 4000, 256, 256, 4000, 448, 4000});
    std::string error;
    EXPECT_TRUE(ensureClusterWorkspaceCapacity(buffers, 1000, 64, 64, 8, &error)) << error;
    EXPECT_EQ(buffers.allocated_bytes, 29472U);
    // Swapped capacities (cells where points belong) do not fit.
    EXPECT_FALSE(ensureClusterWorkspaceCapacity(buffers, 1000, 8, 8, 64, &error));
    EXPECT_EQ(error, "CUDA cluster preallocated capacity exceeded");
    EXPECT_EQ(buffers.calls, 1U);
}

TEST(CudaHammingWorkspaceScopes, WithoutDeviceNothingIsRegistered) {
    const std::string reason = noDeviceReason();
    if (reason.empty()) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    testing::internal::CaptureStderr();
    {
        CudaGuidedHammingWorkspace guided(1000, 256);
        EXPECT_FALSE(guided.available());
        EXPECT_EQ(guided.error().rfind("cudaMalloc(guided_workspace) failed: ", 0), 0U) << guided.error();
        EXPECT_EQ(registeredGuidedBuffers(), nullptr);

        CudaClusterFilterWorkspace cluster(1000, 64, 8);
        EXPECT_FALSE(cluster.available());
        EXPECT_EQ(cluster.error().rfind("cudaMalloc(cluster_workspace) failed: ", 0), 0U) << cluster.error();
        EXPECT_EQ(registeredClusterBuffers(), nullptr);

        CudaHammingBatchWorkspace batch(1 << 20, 4096, 0, 0);
        EXPECT_FALSE(batch.available());
        EXPECT_EQ(batch.error(), reason);
        EXPECT_EQ(CudaHammingBatchWorkspace::current(), nullptr);
        EXPECT_FALSE(batch.supports(0, 0, 0, 0));
        // A failed batch scope is not the open one: another may open.
        CudaHammingBatchWorkspace again(1 << 20, 4096, 0, 0);
        EXPECT_FALSE(again.available());
    }
    // Failed scopes print neither a creation nor a close line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const CudaHammingAllocationStats after = captureCudaHammingAllocationStats();
    EXPECT_EQ(after.current_bytes, before.current_bytes);
    EXPECT_EQ(after.allocation_calls, before.allocation_calls);
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
