// The Vulkan SIFT programs that refine candidates and gather the refined
// keypoints by input-image row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sift_cpu_reference.h"
#include "sift_vk_test_support.h"

namespace sift_vk_test {
namespace {

using namespace avk2::programs;

// A grey image of bright and dark blobs over a gentle slope with a little
// noise: enough structure for extrema at several scales.
std::vector<float> blobImage(int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<float> image(width * height);
    struct Blob {
        float x, y, s, a;
    };
    std::vector<Blob> blobs;
    for (int b = 0; b < 14; ++b) {
        blobs.push_back({unit(rng) * width, unit(rng) * height, 1.5F + 4.0F * unit(rng),
                         (unit(rng) < 0.5F ? -1.0F : 1.0F) * (60.0F + 80.0F * unit(rng))});
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float v = 100.0F + 0.3F * x + 4.0F * unit(rng);
            for (const Blob& b : blobs) {
                const float d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
                v += b.a * std::exp(-d2 / (2.0F * b.s * b.s));
            }
            image[y * width + x] = v;
        }
    }
    return image;
}

// Gaussian levels 0..4 of the first octave, as the pipeline blurs them.
cpu::GaussLevels octaveLevels(const std::vector<float>& image, int width, int height) {
    cpu::GaussLevels g;
    g[0] = cpu::blur(image, width, height, 1.5198685F);
    for (int i = 0; i < 4; ++i) {
        g[i + 1] = cpu::blur(g[i], width, height, 1.2262735F * std::pow(1.2599211F, static_cast<float>(i)));
    }
    return g;
}

struct RefineParams {
    std::int32_t width;
    std::int32_t height;
    std::int32_t count;
    std::int32_t layer;
    float coordinate_scale;
    float base_sigma;
    float edge_ratio;
    float contrast_threshold;
};

void expectRecordNear(const RefinedKeypointRecord& got, const RefinedKeypointRecord& want, const std::string& what) {
    ASSERT_EQ(got.valid, want.valid) << what;
    EXPECT_NEAR(got.x, want.x, 1e-3F) << what;
    EXPECT_NEAR(got.y, want.y, 1e-3F) << what;
    EXPECT_NEAR(got.sigma, want.sigma, 1e-3F * std::fabs(want.sigma)) << what;
    EXPECT_EQ(got.layer, want.layer) << what;
    EXPECT_NEAR(got.response, want.response, 1e-3F * std::max(1.0F, std::fabs(want.response))) << what;
}

// Every candidate of every flag level gets its record: accepted ones with
// the refined position, scale and contrast, rejected ones {0, 0, -1, 0, 0, 0}.
TEST_F(SiftProgramTest, RefinementMatchesTheQuadraticFit) {
    constexpr int kWidth = 96;
    constexpr int kHeight = 80;
    constexpr float kBaseSigma = 2.0158737F;
    constexpr float kEdgeRatio = 10.0F;
    constexpr float kContrast = 0.04F;
    const std::vector<float> image = blobImage(kWidth, kHeight, 51);
    const cpu::GaussLevels g = octaveLevels(image, kWidth, kHeight);
    std::vector<gpu::shared_device_buffer_typed<float>> levels;
    for (const std::vector<float>& level : g) {
        levels.push_back(upload(level));
    }
    std::vector<std::vector<float>> dogs;
    for (int k = 0; k < 5; ++k) {
        std::vector<float> d(g[0].size());
        for (std::size_t n = 0; n < d.size(); ++n) {
            d[n] = cpu::dog(g, k, static_cast<int>(n));
        }
        dogs.push_back(d);
    }
    avk2::KernelSource program(program_100_refine_keypoints_comp);
    int accepted = 0;
    int rejected = 0;
    for (int layer = 0; layer < 3; ++layer) {
        const std::vector<std::uint32_t> flags =
            cpu::extremaFlags(dogs[layer], dogs[layer + 1], dogs[layer + 2], kWidth, kHeight, kContrast);
        // Border candidates are rejected before any sampling.
        std::vector<PackedCandidate> candidates = {{0, 5, 1}, {kWidth - 1, 5, 1}, {5, 0, 1}, {5, kHeight - 1, 1}};
        for (int i = 0; i < kWidth * kHeight; ++i) {
            if (flags[i] != 0) {
                candidates.push_back({i % kWidth, i / kWidth, flags[i]});
            }
        }
        for (float scale : {1.0F, 2.0F}) {
            SCOPED_TRACE("layer " + std::to_string(layer) + ", scale " + std::to_string(scale));
            const int n = static_cast<int>(candidates.size());
            std::vector<std::int32_t> raw(3 * n);
            __builtin_memcpy(raw.data(), candidates.data(), raw.size() * 4);
            auto refined = filled<float>(6 * n + 6, 9.0F);
            program.exec(avk2::PushConstant(RefineParams{kWidth, kHeight, n, layer, scale, kBaseSigma, kEdgeRatio,
                                                         kContrast}),
                         invocations(128, n, 2), levels[0], levels[1], levels[2], levels[3], levels[4], upload(raw),
                         refined);
            std::vector<float> floats = download(refined);
            EXPECT_EQ(floats.back(), 9.0F);
            floats.resize(6 * n);
            const std::vector<RefinedKeypointRecord> got = asRecords<RefinedKeypointRecord>(floats);
            for (int c = 0; c < n; ++c) {
                const RefinedKeypointRecord want = cpu::refine(g, kWidth, kHeight, candidates[c], layer, scale,
                                                               kBaseSigma, kEdgeRatio, kContrast);
                expectRecordNear(got[c], want,
                                 "candidate " + std::to_string(candidates[c].x) + "," + std::to_string(candidates[c].y));
                if (c < 4) {
                    EXPECT_EQ(asFloats(std::vector<RefinedKeypointRecord>{got[c]}),
                              asFloats(std::vector<RefinedKeypointRecord>{cpu::rejected()}));
                }
                (want.valid != 0.0F ? accepted : rejected) += 1;
            }
        }
    }
    // The fixture must exercise both outcomes.
    EXPECT_GT(accepted, 10);
    EXPECT_GT(rejected, 10);
}

struct RefinedRowParams {
    std::int32_t count;
    std::int32_t rows;
    std::int32_t unused0;
    std::int32_t unused1;
};

// Row counts, total and row-bucket scatter of refined records, also when the
// grid has fewer invocations than records (the element loop steps on).
TEST_F(SiftProgramTest, RefinedRowBucketsGatherEveryValidRecord) {
    constexpr int kRows = 50;
    constexpr int kCount = 700;
    std::mt19937 rng(61);
    std::vector<RefinedKeypointRecord> records(kCount);
    for (int i = 0; i < kCount; ++i) {
        records[i] = {static_cast<float>(i), static_cast<float>(rng() % 5200) / 100.0F - 1.0F, 2.0F, 1.0F,
                      0.001F * i, rng() % 4 == 0 ? 0.0F : 1.0F};
    }
    records[0].y = -0.5F;  // row 0
    records[0].valid = 1.0F;
    records[1].y = 50.0F;  // beyond the last row
    records[1].valid = 1.0F;
    std::vector<std::int32_t> want_rows(kRows, 0);
    int want_total = 0;
    for (const RefinedKeypointRecord& r : records) {
        const int row = static_cast<int>(r.y);
        if (r.valid >= 0.5F && row >= 0 && row < kRows) {
            ++want_rows[row];
            ++want_total;
        }
    }
    const auto refined = upload(asFloats(records));
    struct Grid {
        std::size_t invocations;
        std::size_t max_groups;
    };
    for (const Grid& grid : {Grid{kCount, kMaxGroupsPerRow}, Grid{kCount, 1}, Grid{256, 1}}) {
        SCOPED_TRACE(std::to_string(grid.invocations) + " invocations, " + std::to_string(grid.max_groups));
        const gpu::WorkSize ws = invocations(256, grid.invocations, grid.max_groups);
        auto rows = filled<std::int32_t>(kRows, 0);
        auto total = filled<std::int32_t>(1, 0);
        avk2::KernelSource(program_110_count_refined_rows_comp)
            .exec(avk2::PushConstant(RefinedRowParams{kCount, kRows, 0, 0}), ws, refined, rows, total);
        ASSERT_EQ(download(rows), want_rows);
        ASSERT_EQ(download(total)[0], want_total);

        std::vector<std::int32_t> offsets(kRows, 0);
        for (int y = 1; y < kRows; ++y) {
            offsets[y] = offsets[y - 1] + want_rows[y - 1];
        }
        auto compact = filled<float>(6 * want_total, -3.0F);
        avk2::KernelSource(program_120_scatter_refined_keypoints_comp)
            .exec(avk2::PushConstant(RefinedRowParams{kCount, kRows, 0, 0}), ws, refined, upload(offsets), compact);
        const std::vector<RefinedKeypointRecord> got = asRecords<RefinedKeypointRecord>(download(compact));
        for (int y = 0; y < kRows; ++y) {
            // Records carry their input index in x, which orders them within a row.
            std::vector<float> got_ids;
            for (int s = offsets[y]; s < offsets[y] + want_rows[y]; ++s) {
                ASSERT_EQ(static_cast<int>(got[s].y), y) << "slot " << s;
                const RefinedKeypointRecord& source = records[static_cast<int>(got[s].x)];
                ASSERT_EQ(asFloats(std::vector<RefinedKeypointRecord>{got[s]}),
                          asFloats(std::vector<RefinedKeypointRecord>{source}));
                got_ids.push_back(got[s].x);
            }
            std::sort(got_ids.begin(), got_ids.end());
            EXPECT_EQ(std::adjacent_find(got_ids.begin(), got_ids.end()), got_ids.end()) << "row " << y;
        }
    }
}

}  // namespace
}  // namespace sift_vk_test
