// Turbo-GS dilated phases: the extent rule, the seeded phase draw, and phase
// targets cut exactly from the reference pixels.

#include "algorithms/gaussian_splatting/trainer/turbo_gs_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

TEST(TurboGsDilatedPhases, ExtentRuleAndWorkedDraws) {
    for (std::uint32_t o = 0; o < 4; ++o) {
        EXPECT_EQ(turboGsDilatedExtent(1000, o, 4), 250U);
    }
    EXPECT_EQ(turboGsDilatedExtent(1001, 0, 4), 251U);
    EXPECT_EQ(turboGsDilatedExtent(1001, 1, 4), 250U);
    EXPECT_EQ(turboGsDilatedExtent(10, 1, 4), 3U);
    EXPECT_EQ(turboGsDilatedExtent(3, 3, 4), 0U);

    const std::uint32_t expected_offsets[][2] = {{1, 0}, {1, 1}, {0, 0}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const TurboGsDilatedPhase phase = turboGsDilatedPhase(640, 480, 2, 2391, i);
        EXPECT_EQ(phase, (TurboGsDilatedPhase{2, expected_offsets[i][0], expected_offsets[i][1], 640, 480, 320, 240}))
            << i;
    }
    for (std::uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(turboGsDilatedPhase(7, 5, 1, 99, i), (TurboGsDilatedPhase{1, 0, 0, 7, 5, 7, 5}));
    }
}

TEST(TurboGsDilatedPhases, DrawIsSeededAndReachesEveryPhase) {
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> other_seed;
    for (std::uint32_t i = 0; i < 400; ++i) {
        const TurboGsDilatedPhase phase = turboGsDilatedPhase(64, 48, 4, 12345, i);
        EXPECT_EQ(phase, turboGsDilatedPhase(64, 48, 4, 12345, i));
        seen.insert(phase.offset_y * 4U + phase.offset_x);
        first.push_back(phase.offset_y * 4U + phase.offset_x);
        const TurboGsDilatedPhase other = turboGsDilatedPhase(64, 48, 4, 54321, i);
        other_seed.push_back(other.offset_y * 4U + other.offset_x);
    }
    EXPECT_EQ(seen.size(), 16U);
    EXPECT_NE(first, other_seed);

    const std::string extents = "reference_width > 0U && reference_height > 0U && dilation > 0U && dilation <= 16U";
    EXPECT_EQ(failure([] { turboGsDilatedPhase(64, 64, 16, 1, 0); }), "");
    EXPECT_EQ(failure([] { turboGsDilatedPhase(64, 64, 17, 1, 0); }), extents);
    EXPECT_EQ(failure([] { turboGsDilatedPhase(64, 64, 0, 1, 0); }), extents);
    EXPECT_EQ(failure([] { turboGsDilatedPhase(0, 64, 2, 1, 0); }), extents);
    // A 3 x 3 reference with dilation 4 fails exactly when an offset is 3.
    for (std::uint32_t i = 0; i < 64; ++i) {
        const std::uint64_t phase_index =
            detail::splitMix64(7U ^ detail::splitMix64(i)) % 16U;
        const bool outside = phase_index % 4U == 3U || phase_index / 4U == 3U;
        EXPECT_EQ(failure([&] { turboGsDilatedPhase(3, 3, 4, 7, i); }),
                  outside ? "result.render_width > 0U && result.render_height > 0U" : "")
            << i;
    }
}

// Source pixel (x, y), channel c, of a width-wide image with distinct values.
std::uint8_t sourceByte(std::size_t x, std::size_t y, std::size_t c, std::size_t width, std::size_t channels) {
    return static_cast<std::uint8_t>(((y * width + x) * channels + c) * 7U % 251U);
}

template <std::size_t Channels>
void checkAgainstDirectSampling(std::uint32_t width, std::uint32_t height, std::uint32_t dilation) {
    std::vector<std::uint8_t> source(static_cast<std::size_t>(width) * height * Channels);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < Channels; ++c) {
                source[(y * width + x) * Channels + c] = sourceByte(x, y, c, width, Channels);
            }
        }
    }
    std::vector<int> covered(static_cast<std::size_t>(width) * height, 0);
    for (std::uint32_t oy = 0; oy < dilation; ++oy) {
        for (std::uint32_t ox = 0; ox < dilation; ++ox) {
            const TurboGsDilatedPhase phase{dilation, ox, oy, width, height,
                                            turboGsDilatedExtent(width, ox, dilation),
                                            turboGsDilatedExtent(height, oy, dilation)};
            if (phase.render_width == 0U || phase.render_height == 0U) {
                continue;
            }
            const std::vector<std::uint8_t> target = turboGsExtractPhase<Channels>(source, phase);
            ASSERT_EQ(target.size(), std::size_t{phase.render_width} * phase.render_height * Channels);
            for (std::size_t k = 0; k < phase.render_height; ++k) {
                for (std::size_t j = 0; j < phase.render_width; ++j) {
                    const std::size_t sx = ox + dilation * j;
                    const std::size_t sy = oy + dilation * k;
                    ++covered[sy * width + sx];
                    for (std::size_t c = 0; c < Channels; ++c) {
                        ASSERT_EQ(target[(k * phase.render_width + j) * Channels + c],
                                  sourceByte(sx, sy, c, width, Channels));
                    }
                }
            }
        }
    }
    // The d^2 phases together hold every source pixel exactly once.
    for (const int n : covered) {
        ASSERT_EQ(n, 1);
    }
}

TEST(TurboGsPhaseExtraction, PhasePixelsEqualDirectSampling) {
    checkAgainstDirectSampling<3>(5, 3, 2);
    checkAgainstDirectSampling<3>(17, 9, 4);
    checkAgainstDirectSampling<4>(10, 11, 3);
    checkAgainstDirectSampling<4>(6, 6, 1);

    // Reference 5 x 3, dilation 2, offset (1, 0): source pixels (1,0), (3,0), (1,2), (3,2).
    std::vector<std::uint8_t> gray(15 * 3);
    for (std::size_t i = 0; i < gray.size(); ++i) {
        gray[i] = static_cast<std::uint8_t>(i / 3U);
    }
    EXPECT_EQ(turboGsExtractPhase<3>(gray, {2, 1, 0, 5, 3, 2, 2}),
              (std::vector<std::uint8_t>{1, 1, 1, 3, 3, 3, 11, 11, 11, 13, 13, 13}));
    EXPECT_EQ(turboGsExtractPhase<3>(gray, {1, 0, 0, 5, 3, 5, 3}), gray);
}

TEST(TurboGsPhaseExtraction, RefusesInconsistentPhases) {
    const std::vector<std::uint8_t> source(5 * 3 * 3, 0);
    const std::string check =
        "Channels > 0U && phase.dilation > 0U && phase.offset_x < phase.dilation && phase.offset_y < "
        "phase.dilation && source.size() == reference_pixels * Channels && phase.render_width == "
        "turboGsDilatedExtent(phase.reference_width, phase.offset_x, phase.dilation) && phase.render_height == "
        "turboGsDilatedExtent(phase.reference_height, phase.offset_y, phase.dilation)";
    EXPECT_EQ(failure([&] { turboGsExtractPhase<3>(source, {2, 2, 0, 5, 3, 2, 2}); }), check);
    // Fits the image, but not the extent rule.
    EXPECT_EQ(failure([&] { turboGsExtractPhase<3>(source, {2, 0, 0, 5, 3, 2, 2}); }), check);
    EXPECT_EQ(failure([&] { turboGsExtractPhase<4>(source, {2, 1, 0, 5, 3, 2, 2}); }), check);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
