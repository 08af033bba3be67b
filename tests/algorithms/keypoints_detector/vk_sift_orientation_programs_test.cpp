// The Vulkan SIFT programs between refinement and description: gradients,
// orientation assignment and the scoring and binning of oriented jobs.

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

struct SizeParams {
    std::int32_t width;
    std::int32_t height;
    std::int32_t unused0;
    std::int32_t unused1;
};

float angularDistance(float a, float b) {
    const float d = std::fabs(a - b);
    return std::min(d, cpu::kTwoPi - d);
}

// A smooth image with structure at several scales.
std::vector<float> wavyImage(int width, int height) {
    std::vector<float> image(width * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image[y * width + x] = 120.0F + 50.0F * std::sin(0.31F * x + 0.17F * y) +
                                   30.0F * std::cos(0.11F * x * y / 7.0F) + 20.0F * std::sin(0.05F * x * x / 3.0F);
        }
    }
    return image;
}

// Magnitudes and angles in [0, 2 pi) of central and one-sided differences;
// a flat area has magnitude 0 and angle 0; one-pixel-wide images work.
TEST_F(SiftProgramTest, GradientsMatchTheirDefinition) {
    struct Case {
        int width;
        int height;
        std::size_t invocations;
    };
    avk2::KernelSource program(program_130_compute_gradients_comp);
    for (const Case& c : {Case{37, 29, 37 * 29}, Case{37, 29, 256}, Case{1, 9, 9}, Case{9, 1, 9}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", " +
                     std::to_string(c.invocations) + " invocations");
        std::vector<float> image = randomImage(c.width * c.height, 71, 0.0F, 255.0F);
        if (c.width > 10) {
            for (int y = 10; y < 16; ++y) {
                for (int x = 10; x < 16; ++x) {
                    image[y * c.width + x] = 77.0F;
                }
            }
        }
        std::vector<float> want_mag;
        std::vector<float> want_ang;
        cpu::gradients(image, c.width, c.height, &want_mag, &want_ang);
        const std::size_t n = image.size();
        auto mag = filled<float>(n, -1.0F);
        auto ang = filled<float>(n, -1.0F);
        program.exec(avk2::PushConstant(SizeParams{c.width, c.height, 99, 99}), invocations(256, c.invocations, 1),
                     upload(image), mag, ang);
        const std::vector<float> got_mag = download(mag);
        const std::vector<float> got_ang = download(ang);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(got_mag[i], want_mag[i], 1e-4F * std::max(1.0F, want_mag[i])) << "pixel " << i;
            ASSERT_GE(got_ang[i], 0.0F) << "pixel " << i;
            ASSERT_LE(got_ang[i], cpu::kTwoPi) << "pixel " << i;
            if (want_mag[i] == 0.0F) {
                ASSERT_EQ(got_ang[i], 0.0F) << "pixel " << i;
            } else {
                ASSERT_LT(angularDistance(got_ang[i], want_ang[i]), 1e-5F) << "pixel " << i;
            }
        }
        if (c.width > 10) {
            EXPECT_EQ(got_mag[12 * c.width + 12], 0.0F);
        }
    }
}

struct OrientationParams {
    std::int32_t width;
    std::int32_t height;
    std::int32_t count;
    std::int32_t unused;
};

struct Keypoint {
    float x;
    float y;
    float sigma;
    float response;
};

struct OrientationRun {
    std::vector<std::uint32_t> counts;
    std::vector<float> values;
};

OrientationRun assignOrientations(const std::vector<float>& mag, const std::vector<float>& ang, int width, int height,
                                  const std::vector<Keypoint>& keypoints, std::size_t max_groups) {
    const std::size_t n = keypoints.size();
    std::vector<float> raw(4 * n);
    __builtin_memcpy(raw.data(), keypoints.data(), raw.size() * 4);
    auto counts = filled<std::uint32_t>(n + 1, 77U);
    auto values = filled<float>(4 * n + 1, 5.0F);
    avk2::KernelSource(program_140_assign_orientations_comp)
        .exec(avk2::PushConstant(OrientationParams{width, height, static_cast<std::int32_t>(n), 0}),
              groupsPerItem(1, n, max_groups), upload(raw), upload(mag), upload(ang), counts, values);
    OrientationRun run{download(counts), download(values)};
    EXPECT_EQ(run.counts.back(), 77U) << "no keypoint beyond the count";
    EXPECT_EQ(run.values.back(), 5.0F);
    run.counts.pop_back();
    run.values.pop_back();
    return run;
}

// Counts equal the CPU histogram's and every orientation is within a small
// angle of it; unused slots are 0.
void expectOrientations(const OrientationRun& run, const std::vector<float>& mag, const std::vector<float>& ang,
                        int width, int height, const std::vector<Keypoint>& keypoints, int* total_found) {
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < keypoints.size(); ++k) {
        const cpu::Orientations want =
            cpu::orientations(mag, ang, width, height, keypoints[k].x, keypoints[k].y, keypoints[k].sigma);
        bool same = run.counts[k] == want.count;
        for (std::uint32_t m = 0; m < 4 && same; ++m) {
            same = m < want.count ? angularDistance(run.values[4 * k + m], want.values[m]) < 1e-3F
                                  : run.values[4 * k + m] == 0.0F;
        }
        if (!same && ++wrong < 5) {
            ADD_FAILURE() << "keypoint " << k << " at " << keypoints[k].x << "," << keypoints[k].y << " sigma "
                          << keypoints[k].sigma << ": count " << run.counts[k] << ", want " << want.count << "; first "
                          << run.values[4 * k] << ", want " << want.values[0];
        }
        *total_found += static_cast<int>(want.count);
    }
    EXPECT_EQ(wrong, 0U);
}

// Orientations of keypoints all over a small level, on its border, and with
// a rounded position outside it (no orientation, four zero slots).
TEST_F(SiftProgramTest, OrientationsMatchTheHistogramPeaks) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    std::vector<float> mag;
    std::vector<float> ang;
    cpu::gradients(wavyImage(kWidth, kHeight), kWidth, kHeight, &mag, &ang);
    std::vector<Keypoint> keypoints;
    std::mt19937 rng(81);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (int k = 0; k < 300; ++k) {
        keypoints.push_back({unit(rng) * kWidth, unit(rng) * kHeight, 0.6F + 3.5F * unit(rng), 0.1F});
    }
    keypoints.push_back({-3.0F, 5.0F, 2.0F, 0.1F});
    keypoints.push_back({kWidth - 0.5F, 5.0F, 2.0F, 0.1F});  // rounds to column 64: outside
    keypoints.push_back({kWidth - 0.6F, 0.0F, 2.0F, 0.1F});  // corner, inside
    const OrientationRun run = assignOrientations(mag, ang, kWidth, kHeight, keypoints, 7);
    int found = 0;
    expectOrientations(run, mag, ang, kWidth, kHeight, keypoints, &found);
    EXPECT_GT(found, 300);
    EXPECT_EQ(run.counts[300], 0U);
    EXPECT_EQ(run.counts[301], 0U);
    EXPECT_GT(run.counts[302], 0U);
}

// More than 65,535 keypoints in one launch: the groups fold into a second
// row and every keypoint still gets its own orientations.
TEST_F(SiftProgramTest, OrientationsOfMoreKeypointsThanGroupsPerRow) {
    constexpr int kWidth = 32;
    constexpr int kHeight = 32;
    constexpr int kCount = 70000;
    ASSERT_EQ(groupsPerItem(1, kCount).vkGroupCount()[1], 2U) << "the test must cross the fold";
    std::vector<float> mag;
    std::vector<float> ang;
    cpu::gradients(wavyImage(kWidth, kHeight), kWidth, kHeight, &mag, &ang);
    std::vector<Keypoint> keypoints(kCount);
    for (int k = 0; k < kCount; ++k) {
        // Positions differ from keypoint to keypoint, so a keypoint answered
        // by the wrong group shows.
        keypoints[k] = {1.0F + static_cast<float>(k % 30) + 0.01F * static_cast<float>(k % 97),
                        1.0F + static_cast<float>((k / 30) % 30), 0.5F, 0.1F};
    }
    const OrientationRun run = assignOrientations(mag, ang, kWidth, kHeight, keypoints, kMaxGroupsPerRow);
    int found = 0;
    expectOrientations(run, mag, ang, kWidth, kHeight, keypoints, &found);
    EXPECT_GE(found, kCount);
}

struct JobParams {
    std::int32_t count;
    std::int32_t width;
    std::int32_t height;
    std::int32_t unused;
};

// Job slots 4k + m for the orientations of each keypoint: copied values,
// spatial bin and the two priority words; slots beyond a keypoint's count
// are left as they were.
TEST_F(SiftProgramTest, JobScoresAndBins) {
    constexpr int kWidth = 8;
    constexpr int kHeight = 16;
    const std::vector<Keypoint> keypoints = {
        {0.0F, 0.0F, 1.0F, 0.1F},         // top-left bin
        {8.0F, 16.0F, 1.0F, -0.1F},       // x = width, y = height clamp to bin 7
        {-2.0F, 3.5F, 7.96875F, 0.255F},  // scale code 0, response code 0, x clamps to 0
        {3.3F, 9.9F, 2.5F, 0.0031F},
        {7.99F, 1.0F, 0.25F, 1e-5F},
        {70000.0F, 2.0F, 1.6F, 0.05F},    // x beyond 65535 in the low word
    };
    const std::vector<std::uint32_t> counts = {1, 4, 2, 0, 3, 1};
    std::vector<float> orientations(4 * keypoints.size());
    for (std::size_t i = 0; i < orientations.size(); ++i) {
        orientations[i] = 0.1F * static_cast<float>(i + 1);
    }
    const std::size_t n = keypoints.size();
    const std::size_t slots = 4 * n;
    std::vector<float> raw(4 * n);
    __builtin_memcpy(raw.data(), keypoints.data(), raw.size() * 4);
    std::vector<gpu::shared_device_buffer_typed<float>> floats;
    for (int a = 0; a < 5; ++a) {
        floats.push_back(filled<float>(slots, 0.0F));
    }
    std::vector<gpu::shared_device_buffer_typed<std::uint32_t>> words;
    for (int a = 0; a < 3; ++a) {
        words.push_back(filled<std::uint32_t>(slots, 0U));
    }
    avk2::KernelSource(program_150_score_and_bin_oriented_jobs_comp)
        .exec(avk2::PushConstant(JobParams{static_cast<std::int32_t>(n), kWidth, kHeight, 0}),
              invocations(128, slots), upload(raw), upload(counts), upload(orientations), floats[0], floats[1],
              floats[2], floats[3], floats[4], words[0], words[1], words[2]);
    std::vector<std::vector<float>> f;
    for (const auto& b : floats) {
        f.push_back(download(b));
    }
    std::vector<std::vector<std::uint32_t>> w;
    for (const auto& b : words) {
        w.push_back(download(b));
    }
    for (std::size_t j = 0; j < slots; ++j) {
        SCOPED_TRACE("slot " + std::to_string(j));
        const std::size_t k = j / 4;
        const Keypoint& kp = keypoints[k];
        if (j % 4 >= counts[k]) {
            for (int a = 0; a < 5; ++a) {
                EXPECT_EQ(f[a][j], 0.0F);
            }
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(w[a][j], 0U);
            }
            continue;
        }
        EXPECT_EQ(f[0][j], kp.x);
        EXPECT_EQ(f[1][j], kp.y);
        EXPECT_EQ(f[2][j], kp.sigma);
        EXPECT_EQ(f[3][j], orientations[j]);
        EXPECT_EQ(f[4][j], kp.response);
        const std::uint32_t column = std::clamp(static_cast<int>(8.0F * kp.x / kWidth), 0, 7);
        const std::uint32_t row = std::clamp(static_cast<int>(8.0F * kp.y / kHeight), 0, 7);
        const std::uint32_t bin = column + 8 * row;
        const auto sigma_code = static_cast<std::uint32_t>(std::max(0.0F, 255.0F - std::min(32.0F * kp.sigma, 255.0F)));
        const auto response_code =
            static_cast<std::uint32_t>(std::max(0.0F, 255.0F - std::min(1000.0F * std::fabs(kp.response), 255.0F)));
        const auto xq = static_cast<std::uint32_t>(std::clamp(kp.x, 0.0F, 65535.0F));
        const auto yq = static_cast<std::uint32_t>(std::clamp(kp.y, 0.0F, 65535.0F));
        EXPECT_EQ(w[0][j], bin);
        EXPECT_EQ(w[1][j], (bin << 16) | (sigma_code << 8) | response_code);
        EXPECT_EQ(w[2][j], (xq << 16) | yq);
    }
    // Spot checks of the clamps and codes.
    EXPECT_EQ(w[0][0], 0U);
    EXPECT_EQ(w[0][4], 63U);
    EXPECT_EQ(w[1][8] & 0xFFFFU, 0U) << "scale and response codes saturate at 0";
    EXPECT_EQ(w[2][20], 0xFFFF0002U);
}

}  // namespace
}  // namespace sift_vk_test
