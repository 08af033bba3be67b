// The prune mask and the row compaction against host references. Pruning:
// each removal reason on its own row (transparency by opacity or by the
// integrated projected alpha, tiny or huge scales, far positions,
// non-finite transform, opacity, SH float or packed half). Compaction: the
// kept rows of all twelve per-row buffers move to the front in order, in
// one chunk or in several, with none, some or all rows removed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/kernels/vk/compaction_dispatch.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

using CompactionKernels = TrainerVulkanKernelTest;
namespace vk = trainer::vk;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Row {
    std::array<float, 10> transform{0.1F, -0.2F, 0.3F, 1.0F, 0.0F, 0.0F, 0.0F, -2.0F, -2.0F, -2.0F};
    float logit = 2.0F;
    std::vector<float> sh = std::vector<float>(12, 0.2F);  // degree 1
    float visibility = 3.0F;
    float radius = 4.0F;
};

std::vector<std::uint8_t> runPrune(const std::vector<Row>& rows, bool integrated, bool packed, float threshold) {
    std::vector<float> transforms, logits, sh, vis, radius;
    for (const Row& r : rows) {
        transforms.insert(transforms.end(), r.transform.begin(), r.transform.end());
        logits.push_back(r.logit);
        sh.insert(sh.end(), r.sh.begin(), r.sh.end());
        vis.push_back(r.visibility);
        radius.push_back(r.radius);
    }
    if (packed) {
        sh = packDirectionalShRowsIntoFloatWords(sh, rows.size(), 4U, PackedShWordFormat::Fp16);
    }
    auto mask = CompactionKernels::uploadBytes(std::vector<std::uint8_t>(rows.size(), 7U));
    vk::pruneMask(CompactionKernels::upload(transforms), CompactionKernels::upload(logits),
                  CompactionKernels::upload(sh), CompactionKernels::upload(std::vector<float>{0.0F, 0.0F, 0.0F}),
                  CompactionKernels::upload(vis), CompactionKernels::upload(radius), mask, 5.0F, threshold,
                  static_cast<std::uint32_t>(rows.size()), 4U, integrated, packed);
    return CompactionKernels::download(mask, rows.size());
}

TEST_F(CompactionKernels, PruneMaskNamesEveryRemovalReason) {
    struct Case {
        const char* name;
        void (*change)(Row&);
        bool pruned_by_opacity;  // expected in the opacity mode
        bool pruned_integrated;  // expected with the integrated alpha (threshold 1)
    };
    const Case cases[] = {
        {"healthy", [](Row&) {}, false, false},
        {"transparent", [](Row& r) { r.logit = -6.0F; }, true, true},  // sigmoid 0.0025; 0.0025*3*pi*16 = 0.37
        {"rarely seen", [](Row& r) { r.visibility = 0.0F; }, false, true},
        {"tiny scale", [](Row& r) { r.transform[8] = -24.0F; }, true, true},
        {"huge scale", [](Row& r) { r.transform[9] = 2.0F; }, true, true},
        {"far away", [](Row& r) { r.transform[1] = -5.5F; }, true, true},
        {"NaN rotation", [](Row& r) { r.transform[4] = kNaN; }, true, true},
        {"infinite logit", [](Row& r) { r.logit = kInf; }, true, true},
        {"NaN radius", [](Row& r) { r.radius = kNaN; }, false, true},
        {"NaN DC colour", [](Row& r) { r.sh[1] = kNaN; }, true, true},
        {"infinite directional colour", [](Row& r) { r.sh[7] = kInf; }, true, true},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        Row row;
        c.change(row);
        rows.push_back(row);
    }
    for (const bool packed : {false, true}) {
        const std::vector<std::uint8_t> opacity_mask = runPrune(rows, false, packed, 0.0F);
        const std::vector<std::uint8_t> integrated_mask = runPrune(rows, true, packed, 1.0F);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            SCOPED_TRACE(std::string(cases[k].name) + (packed ? " packed" : " full"));
            EXPECT_EQ(opacity_mask[k], cases[k].pruned_by_opacity ? 1U : 0U);
            EXPECT_EQ(integrated_mask[k], cases[k].pruned_integrated ? 1U : 0U);
        }
    }
}

TEST_F(CompactionKernels, KeptRowsMoveToTheFrontInOrder) {
    const std::uint32_t rows = 300;
    const std::uint32_t capacity = 320;
    const std::uint32_t lanes = gaussianSplatPackedDirectionalShStorageLanes(4U);
    struct Case {
        const char* name;
        int pattern;  // 0 random, 1 none removed, 2 all removed
        std::uint32_t chunk_rows;  // 0: no workspace
    };
    const Case cases[] = {{"random, one chunk", 0, 0}, {"random, chunks of 64", 0, 64},
                          {"none removed", 1, 64},     {"all removed", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(9);
        std::vector<std::uint8_t> mask(rows);
        for (std::uint32_t r = 0; r < rows; ++r) {
            mask[r] = c.pattern == 1 ? 0U : c.pattern == 2 ? 1U : (rng() % 3U == 0U ? 1U : 0U);
        }
        // Every element unique: row r, lane k -> r * 100 + k (+ array offset).
        const std::size_t widths[12] = {10, lanes, 1, 10, 10, lanes, 1, 1, 1, 1, 1, 1};
        std::vector<std::vector<float>> host(12);
        std::vector<gpu::shared_device_buffer_typed<float>> device;
        for (std::size_t a = 0; a < 12U; ++a) {
            host[a].resize(capacity * widths[a]);
            for (std::size_t i = 0; i < host[a].size(); ++i) {
                host[a][i] = static_cast<float>(a * 100000U + i);
            }
            device.push_back(upload(host[a]));
        }
        vk::CompactedRows buffers{&device[0], &device[1], &device[2], &device[3], &device[4],  &device[5],
                                  &device[6], &device[7], &device[8], &device[9], &device[10], &device[11]};
        GaussianSplatCompactionWorkspace workspace;
        if (c.chunk_rows != 0U) {
            workspace.preallocate(capacity, 4U, c.chunk_rows, GaussianSplatVramMode::Compressed, nullptr);
        }
        const std::uint32_t kept = vk::compactSplats(uploadBytes(mask), buffers, rows, capacity, 4U,
                                                     c.chunk_rows != 0U ? &workspace : nullptr, true);
        std::vector<std::uint32_t> survivors;
        for (std::uint32_t r = 0; r < rows; ++r) {
            if (mask[r] == 0U) {
                survivors.push_back(r);
            }
        }
        ASSERT_EQ(kept, survivors.size());
        for (std::size_t a = 0; a < 12U; ++a) {
            const std::vector<float> after = download(device[a], host[a].size());
            for (std::size_t d = 0; d < survivors.size(); ++d) {
                for (std::size_t k = 0; k < widths[a]; ++k) {
                    ASSERT_EQ(after[d * widths[a] + k], host[a][survivors[d] * widths[a] + k])
                        << "array " << a << " row " << d;
                }
            }
            // Rows past the row count are never touched.
            for (std::size_t i = rows * widths[a]; i < host[a].size(); ++i) {
                ASSERT_EQ(after[i], host[a][i]) << "array " << a;
            }
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
