// The host side of the CUDA render launchers: argument checks in their
// order relative to the context check, the context check itself, and the
// counts that launch nothing. No CUDA device is needed: no context is
// active, so every launcher that gets past its arguments must refuse.

#if KESTRIVAN_HAVE_CUDA

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_launchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/gpu/libgpu/context.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using namespace kernels;
using test_support::failedCondition;

const std::string kContext = "context.type() == gpu::Context::TypeCUDA";

class RenderKernelLaunchers : public ::testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }

    U32Buffer u32_;
    U32Buffer u32b_;
    U32Buffer u32c_;
    U32Buffer u32d_;
    F32Buffer f32_;
    F32Buffer f32b_;
    F32Buffer f32c_;
    RenderUniforms uniforms_{};
};

TEST_F(RenderKernelLaunchers, ArgumentChecksAndTheContextCheckInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string condition;
    };
    RenderUniforms visible = uniforms_;
    visible.data[slot::kAntialiasOrVisibleOrBackgroundB] = 4U;
    const Case cases[] = {
        // Only the context is checked first.
        {"init", [&] { init(u32_, f32_, u32b_, u32c_, u32d_, f32b_, 10, true); }, kContext},
        {"projectForward", [&] { projectForward(f32_, f32b_, u32_, f32c_, u32b_, u32c_, u32d_, f32_, uniforms_); },
         kContext},
        {"floatBitsToU32", [&] { floatBitsToU32(f32_, u32_, 5); }, kContext},
        // Counts first.
        {"radixSortCount n 0", [&] { radixSortCount(0, u32_, u32b_, 0); }, "n > 0"},
        {"radixSortCount", [&] { radixSortCount(3, u32_, u32b_, 0); }, kContext},
        {"radixSortReduce n 0", [&] { radixSortReduce(0, u32_, u32b_); }, "n > 0"},
        {"radixSortScan n 0", [&] { radixSortScan(0, u32_); }, "n > 0"},
        {"radixSortScanAdd n 0", [&] { radixSortScanAdd(0, u32_, u32b_); }, "n > 0"},
        {"radixSortScatter n 0", [&] { radixSortScatter(0, u32_, u32b_, u32c_, u32d_, u32_, 4); }, "n > 0"},
        {"radixSortScatter", [&] { radixSortScatter(7, u32_, u32b_, u32c_, u32d_, u32_, 4); }, kContext},
        {"gatherU32 n 0", [&] { gatherU32(u32_, u32b_, u32c_, 0); }, "n > 0"},
        {"gatherU32 values empty", [&] { gatherU32(u32_, u32b_, u32c_, 2); }, "values.number() > 0u"},
        {"gatherF32 values empty", [&] { gatherF32(f32_, u32b_, f32b_, 2); },
         "values.number() > 0u && values.number() <= std::numeric_limits<std::uint32_t>::max() && "
         "indices.number() >= static_cast<std::size_t>(n) && out.number() >= static_cast<std::size_t>(n)"},
        {"prefixSumScan", [&] { prefixSumScan(u32_, u32b_, 0); }, "input_len > 0"},
        {"prefixSumScanSums input", [&] { prefixSumScanSums(u32_, 0, u32b_, 1); }, "input_len > 0"},
        {"prefixSumScanSums output", [&] { prefixSumScanSums(u32_, 1, u32b_, 0); }, "output_len > 0"},
        {"prefixSumAddScannedSums", [&] { prefixSumAddScannedSums(u32_, u32b_, 0); }, "output_len > 0"},
        {"prefixSumAddScannedSums context", [&] { prefixSumAddScannedSums(u32_, u32b_, 300); }, kContext},
        {"projectVisibleDegree3 nothing visible",
         [&] { projectVisibleDegree3(f32_, f32b_, f32c_, u32_, f32_, uniforms_); }, "num_visible > 0"},
        {"projectVisibleDegree3", [&] { projectVisibleDegree3(f32_, f32b_, f32c_, u32_, f32_, visible); }, kContext},
        {"mapGaussians nothing visible", [&] { mapGaussians(f32_, u32_, u32b_, u32c_, uniforms_); },
         "num_visible > 0"},
        {"mapGaussians", [&] { mapGaussians(f32_, u32_, u32b_, u32c_, visible); }, kContext},
        {"rasterize no tiles",
         [&] { rasterize(u32_, u32b_, f32_, u32c_, f32b_, u32d_, f32c_, 0, uniforms_, f32_, f32b_, 0, 0); },
         "num_tiles > 0"},
        {"rasterize empty range",
         [&] { rasterize(u32_, u32b_, f32_, u32c_, f32b_, u32d_, f32c_, 10, uniforms_, f32_, f32b_, 7, 7); },
         "effective_end > effective_begin"},
        {"rasterize begin past all tiles",
         [&] { rasterize(u32_, u32b_, f32_, u32c_, f32b_, u32d_, f32c_, 10, uniforms_, f32_, f32b_, 10, 0); },
         "effective_end > effective_begin"},
        {"rasterize end past the tiles",
         [&] { rasterize(u32_, u32b_, f32_, u32c_, f32b_, u32d_, f32c_, 10, uniforms_, f32_, f32b_, 3, 11); },
         "effective_end <= num_tiles"},
        {"rasterize all tiles",
         [&] { rasterize(u32_, u32b_, f32_, u32c_, f32b_, u32d_, f32c_, 10, uniforms_, f32_, f32b_, 3, 0); },
         kContext},
        // Zero counts that launch nothing, without any context.
        {"iotaU32 0", [&] { iotaU32(u32_, 0); }, ""},
        {"clearU32 0", [&] { clearU32(u32_, 0); }, ""},
        {"getTileOffsets 0", [&] { getTileOffsets(u32_, u32b_, 0, 16); }, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition(c.call), c.condition) << c.name;
    }
}

TEST_F(RenderKernelLaunchers, TheContextCheckNamesTheLauncherAndTheType) {
    try {
        radixSortCount(3, u32_, u32b_, 0);
        FAIL();
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.function(), "radixSortCount");
        EXPECT_EQ(error.message(), "0");
    }
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer

#endif
