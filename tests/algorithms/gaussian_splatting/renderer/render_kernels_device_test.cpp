// The data-movement kernels on a CUDA device, against the standard library:
// the radix passes as the renderer chains them, gathers and the levels of
// the prefix sum. Skipped on machines without a CUDA device.

#if KESTRIVAN_HAVE_CUDA

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_launchers.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using namespace kernels;

class RenderKernelsOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<cuda::CudaDeviceEntry> devices;
        cuda::listCudaDevices(devices, true);
        if (devices.empty()) {
            GTEST_SKIP() << "no CUDA device on this machine";
        }
        gpu::Context::clearActive();
        context_.initCuda(devices.front().index);
        context_.activate();
    }
    void TearDown() override { gpu::Context::clearActive(); }

    static U32Buffer upload(const std::vector<std::uint32_t>& values) {
        U32Buffer buffer(std::max<std::size_t>(values.size(), 1U));
        if (!values.empty()) {
            buffer.writeN(values.data(), values.size());
        }
        return buffer;
    }
    static std::vector<std::uint32_t> download(const U32Buffer& buffer, std::size_t n) {
        std::vector<std::uint32_t> values(n);
        buffer.readN(values.data(), n);
        return values;
    }

    gpu::Context context_;
};

TEST_F(RenderKernelsOnDevice, RadixPassesSortStably) {
    std::mt19937 rng(2391);
    for (const std::uint32_t n : {1U, 1024U, 1025U, 1024U * 1024U + 1U}) {
        SCOPED_TRACE(n);
        std::vector<std::uint32_t> keys(n);
        std::uniform_int_distribution<std::uint32_t> key(0U, 300U);
        for (std::uint32_t& k : keys) {
            k = key(rng);
        }
        std::vector<std::uint32_t> values(n);
        std::iota(values.begin(), values.end(), 0U);
        std::vector<std::uint32_t> order(values);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });

        U32Buffer keys_a = upload(keys);
        U32Buffer values_a = upload(values);
        U32Buffer keys_b(n);
        U32Buffer values_b(n);
        U32Buffer counts(radixCountsElements(n));
        U32Buffer reduced(radixReducedElements(n));
        const std::uint32_t passes = radixPassesForBitLength(300U);
        for (std::uint32_t pass = 0; pass < passes; ++pass) {
            U32Buffer& kin = pass % 2U == 0U ? keys_a : keys_b;
            U32Buffer& vin = pass % 2U == 0U ? values_a : values_b;
            U32Buffer& kout = pass % 2U == 0U ? keys_b : keys_a;
            U32Buffer& vout = pass % 2U == 0U ? values_b : values_a;
            radixSortCount(n, kin, counts, 4U * pass);
            radixSortReduce(n, counts, reduced);
            radixSortScan(n, reduced);
            radixSortScanAdd(n, reduced, counts);
            radixSortScatter(n, kin, vin, counts, kout, vout, 4U * pass);
        }
        const U32Buffer& sorted_values = passes % 2U == 0U ? values_a : values_b;
        EXPECT_EQ(download(sorted_values, n), order);
    }
}

TEST_F(RenderKernelsOnDevice, PrefixSumLevelsAndGathers) {
    const std::uint32_t n = 65537U;
    U32Buffer data = upload(std::vector<std::uint32_t>(n, 1U));
    const PrefixSumLevelSizes sizes = prefixSumLevelSizes(n);
    U32Buffer block_sums(sizes.block);
    prefixSumScan(data, data, n);
    prefixSumScanSums(data, n, block_sums, static_cast<std::uint32_t>(sizes.block));
    prefixSumAddScannedSums(block_sums, data, n);
    std::vector<std::uint32_t> expected(n);
    std::iota(expected.begin(), expected.end(), 1U);
    EXPECT_EQ(download(data, n), expected);

    U32Buffer values = upload({10, 20, 30});
    U32Buffer indices = upload({2, 3, 0});
    U32Buffer out(3);
    gatherU32(values, indices, out, 3);
    // An index equal to the value count gathers 0.
    EXPECT_EQ(download(out, 3), (std::vector<std::uint32_t>{30, 0, 10}));
    U32Buffer iota(5);
    iotaU32(iota, 5);
    EXPECT_EQ(download(iota, 5), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer

#endif
