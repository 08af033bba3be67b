// The two preallocated workspaces the training loops share: the compaction
// scratch (its chunk, its dedicated or borrowed storage, pieces of a
// borrowed buffer that never overlap) and the SH gradient precision probe
// (which does nothing when off, counts values the narrow format turns into
// zero, and stops training on a non-finite gradient).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_compaction_workspace.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "algorithms/gaussian_splatting/trainer/sh_gradient_precision_probe_workspace.h"
#include "support/runtime_check_condition.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

using test_support::failedCondition;
using Workspaces = TrainerVulkanKernelTest;

std::uint64_t stateBytesPerRow(GaussianSplatVramMode mode, std::uint32_t c) {
    const std::uint32_t lanes = gaussianSplatShStorageLanes(mode, c);
    return compactionParameterBytesPerRow(lanes) +
           compactionMomentBytesPerRow(lanes, c, gaussianSplatUsesAllBfloat16Moments(mode));
}

TEST_F(Workspaces, CompactionScratchIsDedicatedOrCarvedFromTheLender) {
    const GaussianSplatVramMode mode = GaussianSplatVramMode::Compressed;
    const std::uint32_t rows = 1000;
    const std::uint32_t c = 16;
    const std::size_t threshold = rows * stateBytesPerRow(mode, c) + 1024U;
    struct Case {
        const char* name;
        std::uint32_t requested_chunk;
        std::size_t scratch_bytes;  // 0: no lender
        bool borrowed;
    };
    const Case cases[] = {
        {"no lender", 256, 0, false},
        {"lender exactly large enough", 2000, threshold, true},
        {"lender one byte short", 2000, threshold - 1U, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gpu::shared_device_buffer lender;
        if (k.scratch_bytes > 0U) {
            lender.resize(k.scratch_bytes);
        }
        GaussianSplatCompactionWorkspace workspace;
        workspace.preallocate(rows, c, k.requested_chunk, mode, k.scratch_bytes > 0U ? &lender : nullptr);
        const std::uint32_t chunk = std::min(k.requested_chunk, rows);
        EXPECT_EQ(workspace.chunk_rows, chunk);
        EXPECT_EQ(workspace.row_capacity, rows);
        EXPECT_EQ(workspace.sh_storage_lanes, gaussianSplatShStorageLanes(mode, c));
        EXPECT_EQ(workspace.borrowed, k.borrowed);
        EXPECT_EQ(workspace.destination_index.number(), rows);
        EXPECT_EQ(workspace.block_sums.number(), 4U);
        EXPECT_EQ(workspace.block_offsets.number(), 4U);
        // Float moments for this mode; the bfloat16 set is released.
        for (const auto& buffer : workspace.bf16_moment_scratch) {
            EXPECT_EQ(buffer.size(), 0U);
        }
        // Every piece holds a chunk of its rows; borrowed pieces lie inside the
        // lender at 64-byte offsets, in order, without overlap.
        std::vector<std::pair<const gpu::shared_device_buffer*, std::size_t>> pieces{
            {&workspace.transform_scratch, 40U * chunk},
            {&workspace.sh_scratch, 4U * workspace.sh_storage_lanes * chunk},
            {&workspace.opacity_scratch, 4U * chunk}};
        const std::size_t moment_lanes[6] = {10, 10, workspace.sh_storage_lanes, 1, 1, 1};
        for (std::size_t m = 0; m < 6U; ++m) {
            pieces.emplace_back(&workspace.float_moment_scratch[m], 4U * moment_lanes[m] * chunk);
        }
        for (const auto& buffer : workspace.refine_statistic_scratch) {
            pieces.emplace_back(&buffer, 4U * chunk);
        }
        std::size_t previous_end = 0;
        for (const auto& [buffer, bytes] : pieces) {
            EXPECT_GE(buffer->size(), bytes);
            if (k.borrowed) {
                EXPECT_EQ(buffer->vkBuffer(), lender.vkBuffer());
                EXPECT_EQ(buffer->vkOffset() % 64U, 0U);
                EXPECT_GE(buffer->vkOffset(), previous_end);
                EXPECT_LE(buffer->vkOffset() + bytes, lender.size());
                previous_end = buffer->vkOffset() + bytes;
            } else if (k.scratch_bytes > 0U) {
                EXPECT_NE(buffer->vkBuffer(), lender.vkBuffer());
            }
        }
    }
}

TEST_F(Workspaces, CompactionRefusesEmptyShapesAndNeverBorrowsForHugeChunks) {
    GaussianSplatCompactionWorkspace workspace;
    EXPECT_EQ(failedCondition([&] {
                  workspace.preallocate(0, 1, 1, GaussianSplatVramMode::LegacyBaseline, nullptr);
              }),
              "maximum_rows > 0U && num_coefficients > 0U && requested_chunk_rows > 0U");
    EXPECT_EQ(failedCondition([&] {
                  workspace.preallocate(10, 1, 10, static_cast<GaussianSplatVramMode>(7), nullptr);
              }),
              "isValidGaussianSplatVramMode(vram_mode)");
    // 65,537 rows in one chunk: the lender is large enough but never used.
    const std::uint32_t rows = 65537;
    gpu::shared_device_buffer lender(rows * stateBytesPerRow(GaussianSplatVramMode::LegacyBaseline, 1) + 4096U);
    workspace.preallocate(rows, 1, rows, GaussianSplatVramMode::LegacyBaseline, &lender);
    EXPECT_FALSE(workspace.borrowed);
    EXPECT_NE(workspace.transform_scratch.vkBuffer(), lender.vkBuffer());
    // A later dedicated preparation of a borrowed workspace drops the views.
    gpu::shared_device_buffer small_lender(1024U * stateBytesPerRow(GaussianSplatVramMode::LegacyBaseline, 1) + 1024U);
    workspace.preallocate(1024, 1, 1024, GaussianSplatVramMode::LegacyBaseline, &small_lender);
    ASSERT_TRUE(workspace.borrowed);
    workspace.preallocate(1024, 1, 1024, GaussianSplatVramMode::LegacyBaseline, nullptr);
    EXPECT_FALSE(workspace.borrowed);
    EXPECT_NE(workspace.transform_scratch.vkBuffer(), small_lender.vkBuffer());
}

const ShGradientPrecisionProbeWorkspace::RoundTrip kVulkanRoundTrip =
    [](gpu::shared_device_buffer_typed<float>& gradients, gpu::shared_device_buffer_typed<std::uint32_t>& diagnostics,
       std::uint32_t rows, std::uint32_t coefficients, std::uint32_t mode, bool collect) {
        trainer::vk::roundTripShGradientPrecision(gradients, diagnostics, rows, coefficients, mode, collect);
    };

TEST_F(Workspaces, PrecisionProbeRoundTripsOnlyWhenOnAndStopsOnNonFiniteGradients) {
    const std::uint32_t rows = 8;
    const std::uint32_t c = 4;
    std::vector<float> values(rows * c * 3U);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Directional values far below half precision's smallest step turn into 0.
        values[k] = (k % 5U == 0U) ? 1.0e-9F : 0.1F + 0.001F * static_cast<float>(k);
    }
    struct Case {
        const char* name;
        ShGradientPrecisionProbe mode;
        std::uint32_t coefficients;
        bool changes;
    };
    const Case cases[] = {
        {"off", ShGradientPrecisionProbe::Off, c, false},
        {"fp16 without directional coefficients", ShGradientPrecisionProbe::Fp16, 1, false},
        {"fp16", ShGradientPrecisionProbe::Fp16, c, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ShGradientPrecisionProbeWorkspace probe;
        probe.prepare(k.mode);
        EXPECT_EQ(probe.diagnostics().number(), k.mode == ShGradientPrecisionProbe::Off ? 0U : 4U);
        auto gradients = upload(values);
        bool called = false;
        const ShGradientPrecisionProbeWorkspace::RoundTrip counting = [&](auto& g, auto& d, auto r, auto cc, auto m,
                                                                         auto collect) {
            called = true;
            kVulkanRoundTrip(g, d, r, cc, m, collect);
        };
        probe.apply(counting, gradients, k.coefficients == 1U ? rows * 4U : rows, k.coefficients, 201, "vulkan");
        EXPECT_EQ(called, k.changes);
        const std::vector<float> after = download(gradients, values.size());
        if (!k.changes) {
            EXPECT_EQ(after, values);
            continue;
        }
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t lane = 0; lane < 3U * c; ++lane) {
                const std::size_t at = row * 3U * c + lane;
                if (lane < 3U) {
                    EXPECT_EQ(after[at], values[at]) << at;  // DC stays in float
                } else {
                    EXPECT_EQ(after[at], halfBitsToFloat(floatToHalfBits(values[at]))) << at;
                }
            }
        }
    }

    ShGradientPrecisionProbeWorkspace probe;
    EXPECT_EQ(failedCondition([&] { probe.prepare(static_cast<ShGradientPrecisionProbe>(4)); }),
              "isValidShGradientPrecisionProbe(mode)");
    probe.prepare(ShGradientPrecisionProbe::Bf16);
    std::vector<float> bad = values;
    bad[3U * c * (rows - 1U) + 7U] = std::numeric_limits<float>::quiet_NaN();
    auto gradients = upload(bad);
    EXPECT_EQ(failedCondition([&] { probe.apply(kVulkanRoundTrip, gradients, rows, c, 200, "vulkan"); }),
              "stats.at(3U) == 0U && stats.at(2U) <= stats.at(1U)");
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
