#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "itq_correlation_reference.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::rassert::RuntimeAssertError;
using itq_test::differingBits;
using itq_test::pseudoRandomFloats;
using itq_test::referenceCorrelation;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

constexpr const char* kConstructionCheck = "input && rows>0 && rows<=16*65535 && dim>0 && dim<=128";

// The trainings run on the process-wide shared context, which is lavapipe
// here; lavapipe is admitted only on request.
class VulkanItqTrainingTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    }
    void TearDown() override { gpu::Context::clearActive(); }

    static std::uint64_t maxStorageBufferRange() {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        const std::uint64_t range = avk2::acquireSharedVulkanContext().context->vk()->device().max_storage_buffer_range;
        gpu::Context::clearActive();
        return range;
    }

    static const gpu::Context* acquireSharedContextAddress() {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        const gpu::Context* const context = avk2::acquireSharedVulkanContext().context.get();
        gpu::Context::clearActive();
        return context;
    }

    std::optional<ScopedEnv> allow_software_;
};

std::string constructionFailure(const float* input, std::int32_t rows, std::int32_t dim) {
    try {
        VulkanItqTraining training(input, rows, dim);
    } catch (const RuntimeAssertError& error) {
        return error.condition();
    }
    return "(constructed)";
}

// The device sums in the order the host reference does, without fused
// operations, so the correlation matches it bit for bit: across the 16-wide
// tiles (d = 17 leaves the second tile almost empty), a single row, a full
// block, and across the 512-row chunk boundary (513 rows: the second chunk
// sums one row; kept narrow, lavapipe costs grow with rows x d^2).
TEST_F(VulkanItqTrainingTest, CorrelationMatchesTheSequentialReferenceBitForBit) {
    struct Case {
        std::int32_t rows;
        std::int32_t dim;
    };
    const Case cases[] = {{1, 128}, {17, 17}, {128, 128}, {100, 5}, {513, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rows=" + std::to_string(c.rows) + " dim=" + std::to_string(c.dim));
        const auto n = static_cast<std::size_t>(c.rows);
        const auto d = static_cast<std::size_t>(c.dim);
        const std::vector<float> projected = pseudoRandomFloats(n * d, 11U + c.rows);
        const std::vector<float> rotation = pseudoRandomFloats(d * d, 29U + c.dim);
        VulkanItqTraining training(projected.data(), c.rows, c.dim);
        std::vector<float> got;
        training.correlation(rotation.data(), got);
        const std::vector<float> expected = referenceCorrelation(projected, n, d, rotation);
        ASSERT_EQ(got.size(), d * d);
        EXPECT_EQ(differingBits(got, expected), 0U);
        if (c.rows == 1) {
            // One row: C[i][j] = sign(V[0] . R column i) * V[0][j].
            float sum = 0.0F;
            for (std::size_t k = 0; k < d; ++k) {
                sum = sum + projected[k] * rotation[k * d + 3];
            }
            EXPECT_EQ(got[3 * d + 7], (sum >= 0.0F ? 1.0F : -1.0F) * projected[7]);
        }
    }
}

// A rotated value of exactly 0 takes sign +1, a NaN sign -1.
TEST_F(VulkanItqTrainingTest, ZeroSignsUpAndNanSignsDown) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With R all ones, row 0 sums to NaN and row 1 to exactly 0 in both columns.
    const std::vector<float> projected = {nan, 1.0F, 1.0F, -1.0F};
    const std::vector<float> rotation = {1.0F, 1.0F, 1.0F, 1.0F};
    VulkanItqTraining training(projected.data(), 2, 2);
    std::vector<float> got;
    training.correlation(rotation.data(), got);
    ASSERT_EQ(got.size(), 4U);
    // Column 1: sign(row 0) * 1 + sign(row 1) * (-1) = -1 - 1.
    EXPECT_EQ(got[1], -2.0F);
    EXPECT_EQ(got[3], -2.0F);
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[2]));
    EXPECT_EQ(differingBits(got, referenceCorrelation(projected, 2, 2, rotation)), 0U);
}

TEST_F(VulkanItqTrainingTest, RepeatedCallsAgreeAndTheTotalsAreLogged) {
    const std::vector<float> projected = pseudoRandomFloats(17 * 17, 5U);
    const std::vector<float> first_rotation = pseudoRandomFloats(17 * 17, 6U);
    const std::vector<float> second_rotation = pseudoRandomFloats(17 * 17, 7U);
    OutputCapture out(1);
    {
        VulkanItqTraining training(projected.data(), 17, 17);
        std::vector<float> first;
        std::vector<float> other;
        std::vector<float> again(3, 0.0F);
        training.correlation(first_rotation.data(), first);
        training.correlation(second_rotation.data(), other);
        training.correlation(first_rotation.data(), again);
        EXPECT_EQ(differingBits(again, first), 0U);
        EXPECT_NE(differingBits(other, first), 0U) << "the rotation reaches the device on every call";
    }
    const std::string text = out.text();
    // bytes = 4 ((chunks + 2) d^2 + 2 n d) = 4 (3 * 289 + 2 * 289)
    EXPECT_NE(text.find("stage=itq_vulkan_preallocation rows=17 dimension=17 partial_chunks=1 bytes=5780 "
                        "seed=caller_owned reduction=ordered512 no_float_atomics=1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("stage=itq_vulkan_correlation calls=3 upload_dispatch_readback_ms="), std::string::npos)
        << text;
}

TEST_F(VulkanItqTrainingTest, RefusesBadArgumentsBeforeTouchingTheDevice) {
    const std::vector<float> values(4, 1.0F);
    EXPECT_EQ(constructionFailure(nullptr, 1, 1), kConstructionCheck);
    EXPECT_EQ(constructionFailure(values.data(), 0, 1), kConstructionCheck);
    EXPECT_EQ(constructionFailure(values.data(), -3, 1), kConstructionCheck);
    EXPECT_EQ(constructionFailure(values.data(), 16 * 65535 + 1, 1), kConstructionCheck);
    EXPECT_EQ(constructionFailure(values.data(), 1, 0), kConstructionCheck);
    EXPECT_EQ(constructionFailure(values.data(), 1, 129), kConstructionCheck);
    EXPECT_FALSE(gpu::Context().isActive()) << "a refused training must not bind the thread to a device";

    VulkanItqTraining training(values.data(), 2, 2);
    std::vector<float> out;
    try {
        training.correlation(nullptr, out);
        ADD_FAILURE() << "a null rotation was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "rotation!=nullptr");
    }
}

// Every buffer is bound whole, so each must fit maxStorageBufferRange: the
// row buffers of 16 * 65535 rows of 128 floats (537 MB) would exceed any
// device at the Vulkan minimum of 128 MiB. A training one row too large is
// refused with the buffer named, before anything is allocated; the largest
// that fits is still accepted.
TEST_F(VulkanItqTrainingTest, RowBuffersMustFitTheStorageBufferRange) {
    constexpr std::int32_t kDim = 128;
    const std::uint64_t range = maxStorageBufferRange();
    const std::uint64_t fitting_rows = range / (kDim * sizeof(float));
    if (fitting_rows >= static_cast<std::uint64_t>(VulkanItqTraining::kMaximumRows)) {
        GTEST_SKIP() << "this device binds every training the row limit admits: range=" << range;
    }
    // Never read: the size check comes first, and the fitting case uploads
    // untouched (zero) pages.
    const std::unique_ptr<float[]> rows(new float[(fitting_rows + 1) * kDim]);
    try {
        VulkanItqTraining training(rows.get(), static_cast<std::int32_t>(fitting_rows + 1), kDim);
        ADD_FAILURE() << "a training beyond maxStorageBufferRange was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "bound_bytes <= max_storage_buffer_range");
        EXPECT_NE(error.message().find("maxStorageBufferRange"), std::string::npos) << error.message();
        EXPECT_NE(error.message().find("input"), std::string::npos) << error.message();
    }
    EXPECT_NO_THROW(VulkanItqTraining(rows.get(), static_cast<std::int32_t>(fitting_rows), kDim));
}

// CUDA work trains on a thread of its own that holds a Vulkan worker context:
// the training binds to that context, not to the shared one.
TEST_F(VulkanItqTrainingTest, TrainingOnAWorkerContextUsesIt) {
    std::optional<std::uint64_t> lavapipe;
    for (const gpu::Device& device : gpu::enumVulkanDevices(-1, true)) {
        if (device.isSoftwareVulkanDevice() && !lavapipe) {
            lavapipe = device.vulkan_device_index;
        }
    }
    ASSERT_TRUE(lavapipe.has_value()) << "lavapipe is not installed";
    const std::vector<float> projected = pseudoRandomFloats(33 * 20, 8U);
    const std::vector<float> rotation = pseudoRandomFloats(20 * 20, 9U);
    // The shared record lives until exit; only its address is kept.
    const gpu::Context* const shared = acquireSharedContextAddress();
    std::vector<float> got;
    bool on_worker = false;
    base::parallel::runJoinedWorker([&] {
        avk2::VulkanWorkerContextGuard guard(*lavapipe);
        const gpu::Context* const worker = avk2::acquireSharedVulkanContext().context.get();
        VulkanItqTraining training(projected.data(), 33, 20);
        training.correlation(rotation.data(), got);
        on_worker = worker != shared && avk2::acquireSharedVulkanContext().context.get() == worker;
    });
    EXPECT_TRUE(on_worker);
    EXPECT_EQ(differingBits(got, referenceCorrelation(projected, 33, 20, rotation)), 0U);
}

TEST_F(VulkanItqTrainingTest, AcceleratorOnVulkanComputesTheOrderedCorrelation) {
    const std::vector<float> projected = pseudoRandomFloats(40 * 24, 3U);
    const std::vector<float> rotation = pseudoRandomFloats(24 * 24, 4U);
    ItqTrainingAccelerator accelerator(GpuExecutionApi::Vulkan, projected.data(), 40, 24);
    EXPECT_TRUE(accelerator.available());
    EXPECT_EQ(accelerator.backendName(), "vulkan_itq_tiled_ordered512");
    EXPECT_EQ(accelerator.unavailableReason(), "");
    std::vector<float> got;
    ASSERT_TRUE(accelerator.computeCorrelation(rotation.data(), 24, &got));
    EXPECT_EQ(differingBits(got, referenceCorrelation(projected, 40, 24, rotation)), 0U);
    EXPECT_THROW(accelerator.computeCorrelation(rotation.data(), 23, &got), RuntimeAssertError);
}

TEST(ItqTrainingAccelerator, CudaIsUnavailableWithAReason) {
    const std::vector<float> projected(8, 1.0F);
    const std::vector<float> rotation(4, 1.0F);
    ItqTrainingAccelerator accelerator(GpuExecutionApi::Cuda, projected.data(), 4, 2);
    EXPECT_FALSE(accelerator.available());
    EXPECT_EQ(accelerator.backendName(), "unavailable");
    EXPECT_EQ(accelerator.unavailableReason(), "CUDA ITQ training accelerator is not compiled");
    std::vector<float> untouched = {7.0F};
    EXPECT_FALSE(accelerator.computeCorrelation(rotation.data(), 2, &untouched));
    EXPECT_EQ(untouched, std::vector<float>{7.0F});

    const auto condition = [&](const float* r, std::int32_t dim, std::vector<float>* c) {
        try {
            accelerator.computeCorrelation(r, dim, c);
        } catch (const RuntimeAssertError& error) {
            return error.condition();
        }
        return std::string("(computed)");
    };
    // The argument checks come first, even without a back end.
    EXPECT_EQ(condition(nullptr, 2, &untouched), "rotation_row_major != nullptr && correlation_row_major != nullptr");
    EXPECT_EQ(condition(rotation.data(), 2, nullptr),
              "rotation_row_major != nullptr && correlation_row_major != nullptr");
    EXPECT_EQ(condition(rotation.data(), 3, &untouched), "block_dimension == impl_->block_dimension");
}

TEST(ItqTrainingAccelerator, ConstructionChecksComeBeforeAnyBackEnd) {
    const std::vector<float> projected(8, 1.0F);
    const auto condition = [](GpuExecutionApi api, const float* p, std::int32_t rows, std::int32_t dim) {
        try {
            ItqTrainingAccelerator accelerator(api, p, rows, dim);
        } catch (const RuntimeAssertError& error) {
            return error.condition();
        }
        return std::string("(constructed)");
    };
    const GpuExecutionApi invalid = static_cast<GpuExecutionApi>(7);
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan, invalid}) {
        SCOPED_TRACE(static_cast<int>(api));
        EXPECT_EQ(condition(api, nullptr, 4, 2), "projected_row_major != nullptr");
        EXPECT_EQ(condition(api, projected.data(), 0, 2), "row_count > 0 && block_dimension > 0");
        EXPECT_EQ(condition(api, projected.data(), 4, 0), "row_count > 0 && block_dimension > 0");
    }
    try {
        ItqTrainingAccelerator accelerator(invalid, projected.data(), 4, 2);
        ADD_FAILURE() << "an invalid API was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "false");
        EXPECT_NE(error.message().find("invalid GPU API for ITQ training acceleration"), std::string::npos);
    }
    EXPECT_FALSE(gpu::Context().isActive());
}

}  // namespace
}  // namespace kestrivan::algorithms
