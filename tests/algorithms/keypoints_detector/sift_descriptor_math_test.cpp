#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "algorithms/keypoints_detector/sift_math/sift_descriptor_math.h"

namespace {

namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;

constexpr double kPi = 3.14159265358979323846;
using Descriptor = std::array<float, 128>;

// The normalisation as written: L2, clip at 0.2, L2 again; RootSIFT takes the
// square root of the L1-normalised values. In double.
std::array<double, 128> referenceNormalise(const std::array<double, 128>& in, bool root_sift) {
    std::array<double, 128> h = in;
    double s = 0.0;
    for (double v : h) {
        s += v * v;
    }
    const double n1 = std::sqrt(s) + 1e-12;
    s = 0.0;
    for (double& v : h) {
        v = std::min(v / n1, 0.2);
        s += v * v;
    }
    const double r2 = 1.0 / (std::sqrt(s) + 1e-12);
    double l1 = 0.0;
    for (double& v : h) {
        v *= r2;
        l1 += v;
    }
    if (root_sift) {
        for (double& v : h) {
            v = std::sqrt(v / (l1 + 1e-12));
        }
    }
    return h;
}

TEST(SiftDescriptorMathTest, Normalisation) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(0.0F, 3.0F);
    Descriptor spiky{};
    for (float& v : spiky) {
        v = dist(rng);
    }
    spiky[17] = 60.0F;  // clipped at 0.2 after the first normalisation
    Descriptor flat{};
    for (std::size_t i = 0; i < 25; ++i) {
        flat[i * 5] = 1.0F;  // every value exactly 0.2 after the first normalisation: kept
    }
    for (const Descriptor& input : {spiky, flat}) {
        for (const bool root_sift : {false, true}) {
            SCOPED_TRACE(root_sift);
            Descriptor h = input;
            sm::normalizeDescriptor(h.data(), root_sift);
            std::array<double, 128> in{};
            std::copy(input.begin(), input.end(), in.begin());
            const std::array<double, 128> reference = referenceNormalise(in, root_sift);
            double squares = 0.0;
            for (std::size_t i = 0; i < 128; ++i) {
                EXPECT_NEAR(h[i], reference[i], 1e-6) << i;
                squares += static_cast<double>(h[i]) * h[i];
            }
            // Unit L2 norm either way (RootSIFT: the L1 norm of the squares).
            EXPECT_NEAR(squares, 1.0, 1e-5);
        }
    }
    Descriptor flat_plain = flat;
    sm::normalizeDescriptor(flat_plain.data(), false);
    EXPECT_NEAR(flat_plain[0], 0.2F, 1e-6);

    // No samples: all zero in both modes, no NaN.
    for (const bool root_sift : {false, true}) {
        Descriptor zero{};
        sm::normalizeDescriptor(zero.data(), root_sift);
        for (float v : zero) {
            EXPECT_EQ(v, 0.0F);
        }
    }
}

// An independent formulation of the descriptor histogram: every interior
// pixel of the square window adds its Gaussian-weighted magnitude to every
// bin with the tent weights max(0, 1 - distance) in column (centres at
// rx = c - 1.5), row and circular orientation (centres at ob = o).
std::array<double, 128> referenceHistogram(const std::vector<float>& mag, const std::vector<float>& ang, int width,
                                           int height, float x, float y, float sigma, float theta) {
    std::array<double, 128> h{};
    const int xi = static_cast<int>(x + 0.5F);
    const int yi = static_cast<int>(y + 0.5F);
    const double hw = 3.0 * sigma;
    const int radius = static_cast<int>(std::floor(static_cast<float>(3.0F * sigma + 1e-12F) * 1.41421356F * 5.0F * 0.5F + 0.5F));
    for (int py = std::max(1, yi - radius); py <= std::min(height - 2, yi + radius); ++py) {
        for (int px = std::max(1, xi - radius); px <= std::min(width - 2, xi + radius); ++px) {
            const double m = mag[static_cast<std::size_t>(py * width + px)];
            if (m <= 0.0) {
                continue;
            }
            const double dx = px - x;
            const double dy = py - y;
            const double rx = (std::cos(theta) * dx + std::sin(theta) * dy) / hw;
            const double ry = (std::cos(theta) * dy - std::sin(theta) * dx) / hw;
            double rel = ang[static_cast<std::size_t>(py * width + px)] - theta;
            rel = std::fmod(rel + 4.0 * kPi, 2.0 * kPi);
            const double ob = rel * 8.0 / (2.0 * kPi);
            const double v = m * std::exp(-(rx * rx + ry * ry) * 0.125);
            for (int row = 0; row < 4; ++row) {
                const double wy = std::max(0.0, 1.0 - std::abs(ry - (row - 1.5)));
                for (int col = 0; col < 4; ++col) {
                    const double wx = std::max(0.0, 1.0 - std::abs(rx - (col - 1.5)));
                    for (int o = 0; o < 8; ++o) {
                        double d = std::abs(ob - o);
                        d = std::min(d, 8.0 - d);
                        const double wo = std::max(0.0, 1.0 - d);
                        h[static_cast<std::size_t>(32 * row + 8 * col + o)] += v * wx * wy * wo;
                    }
                }
            }
        }
    }
    return h;
}

// The descriptor as the single-thread schedule builds it from the shared maths.
Descriptor sharedDescriptor(const std::vector<float>& mag, const std::vector<float>& ang, int width, int height,
                            float x, float y, float sigma, float theta, bool root_sift) {
    Descriptor h{};
    const sm::DescriptorWindow win = sm::makeDescriptorWindow(x, y, sigma, theta, width, height);
    if (!win.inside) {
        return h;
    }
    for (long long s = 0; s < win.sample_count; ++s) {
        sm::DescriptorVote vote{};
        sm::descriptorSampleVote(win, s, mag.data(), ang.data(), width, height, vote);
        for (int c = 0; c < vote.count; ++c) {
            h[static_cast<std::size_t>(vote.bin[c])] += vote.value[c] * vote.factor[c];
        }
    }
    sm::normalizeDescriptor(h.data(), root_sift);
    return h;
}

TEST(SiftDescriptorMathTest, HistogramMatchesTheTrilinearReference) {
    const int width = 48;
    const int height = 40;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<float> mag(static_cast<std::size_t>(width * height));
    std::vector<float> ang(mag.size());
    for (std::size_t i = 0; i < mag.size(); ++i) {
        mag[i] = unit(rng) < 0.1F ? 0.0F : unit(rng);
        ang[i] = static_cast<float>(unit(rng) * 2.0 * kPi * 0.999999);
    }
    const struct {
        float x, y, sigma, theta;
    } jobs[] = {
        {20.3F, 18.7F, 1.6F, 0.0F},
        {24.0F, 20.0F, 2.5F, 1.3F},
        {3.2F, 4.9F, 1.8F, 5.9F},    // window cut by the border
        {30.6F, 12.1F, 3.1F, 3.14159F},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.x);
        const std::array<double, 128> reference = referenceNormalise(
            referenceHistogram(mag, ang, width, height, job.x, job.y, job.sigma, job.theta), true);
        const Descriptor d = sharedDescriptor(mag, ang, width, height, job.x, job.y, job.sigma, job.theta, true);
        for (std::size_t i = 0; i < 128; ++i) {
            EXPECT_NEAR(d[i], reference[i], 2e-4) << i;
        }
    }
}

TEST(SiftDescriptorMathTest, WindowEdgeCases) {
    // Rounded position outside the image: no samples (the kernel writes zeros).
    EXPECT_FALSE(sm::makeDescriptorWindow(-1.6F, 3.0F, 2.0F, 0.0F, 10, 10).inside);
    EXPECT_FALSE(sm::makeDescriptorWindow(3.0F, 9.5F, 2.0F, 0.0F, 10, 10).inside);
    EXPECT_EQ(sm::makeDescriptorWindow(3.0F, 9.5F, 2.0F, 0.0F, 10, 10).sample_count, 0);
    // trunc(x + 0.5) rounds -0.6 to 0: still inside.
    EXPECT_TRUE(sm::makeDescriptorWindow(-0.6F, 9.4F, 2.0F, 0.0F, 10, 10).inside);
    // hw = 3 sigma, radius floor(hw sqrt 2 x 2.5 + 0.5).
    const sm::DescriptorWindow win = sm::makeDescriptorWindow(5.0F, 5.0F, 2.0F, 0.0F, 100, 100);
    EXPECT_EQ(win.radius, 21);
    EXPECT_EQ(win.sample_count, 43LL * 43LL);
    // A huge sigma does not overflow the sample count.
    EXPECT_GT(sm::makeDescriptorWindow(5.0F, 5.0F, 1e9F, 0.0F, 100, 100).sample_count, 0);

    // A 2 x 2 level has no interior pixel: the descriptor is all zero.
    const std::vector<float> mag(4, 1.0F);
    const std::vector<float> ang(4, 0.5F);
    const Descriptor d = sharedDescriptor(mag, ang, 2, 2, 0.5F, 0.5F, 1.0F, 0.0F, true);
    for (float v : d) {
        EXPECT_EQ(v, 0.0F);
    }
}

}  // namespace
