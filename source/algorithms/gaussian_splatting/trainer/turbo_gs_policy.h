#pragma once

// Turbo-GS dilated rendering: a step renders only every d-th pixel in x and
// y, starting at an offset inside the d x d cell (one of the d^2 phases of
// a photo). The phase of a step is drawn from the run's seed and the
// iteration, so both back ends draw the same phases, and over many steps
// every phase, hence every source pixel, takes part.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// Render pixel (j, k) stands for source pixel (offset_x + d j, offset_y + d k).
struct TurboGsDilatedPhase {
    std::uint32_t dilation = 1;
    std::uint32_t offset_x = 0;
    std::uint32_t offset_y = 0;
    std::uint32_t reference_width = 0;
    std::uint32_t reference_height = 0;
    std::uint32_t render_width = 0;
    std::uint32_t render_height = 0;

    friend bool operator==(const TurboGsDilatedPhase&, const TurboGsDilatedPhase&) = default;
};

// Samples of one axis: ceil((reference - offset) / dilation), 0 when the
// offset lies outside the reference.
constexpr std::uint32_t turboGsDilatedExtent(std::uint32_t reference, std::uint32_t offset,
                                             std::uint32_t dilation) noexcept {
    return offset < reference ? (reference - offset - 1U) / dilation + 1U : 0U;
}

namespace detail {

// The published SplitMix64 output function.
constexpr std::uint64_t splitMix64(std::uint64_t x) noexcept {
    std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

} // namespace detail

// The phase of one training iteration. Consecutive iterations give
// unrelated phases, not a cycle through the d^2 offsets.
inline TurboGsDilatedPhase turboGsDilatedPhase(std::uint32_t reference_width, std::uint32_t reference_height,
                                               std::uint32_t dilation, std::uint64_t seed, std::uint32_t iteration) {
    RASSERT(reference_width > 0U && reference_height > 0U && dilation > 0U && dilation <= 16U, reference_width,
            reference_height, dilation, seed, iteration);
    const std::uint64_t hash = detail::splitMix64(seed ^ detail::splitMix64(std::uint64_t{iteration}));
    const std::uint64_t phase_index = hash % (std::uint64_t{dilation} * dilation);
    TurboGsDilatedPhase result;
    result.dilation = dilation;
    result.offset_x = static_cast<std::uint32_t>(phase_index % dilation);
    result.offset_y = static_cast<std::uint32_t>(phase_index / dilation);
    result.reference_width = reference_width;
    result.reference_height = reference_height;
    result.render_width = turboGsDilatedExtent(reference_width, result.offset_x, dilation);
    result.render_height = turboGsDilatedExtent(reference_height, result.offset_y, dilation);
    RASSERT(result.render_width > 0U && result.render_height > 0U, result.render_width, result.render_height,
            result.offset_x, result.offset_y, dilation);
    return result;
}

// The target pixels of one phase, copied (never filtered) from a packed
// reference image of Channels interleaved bytes per pixel.
template <std::size_t Channels>
std::vector<std::uint8_t> turboGsExtractPhase(std::span<const std::uint8_t> source, const TurboGsDilatedPhase& phase) {
    const std::size_t reference_pixels =
        static_cast<std::size_t>(phase.reference_width) * static_cast<std::size_t>(phase.reference_height);
    RASSERT(Channels > 0U && phase.dilation > 0U && phase.offset_x < phase.dilation &&
                phase.offset_y < phase.dilation && source.size() == reference_pixels * Channels &&
                phase.render_width == turboGsDilatedExtent(phase.reference_width, phase.offset_x, phase.dilation) &&
                phase.render_height == turboGsDilatedExtent(phase.reference_height, phase.offset_y, phase.dilation),
            Channels, phase.dilation, phase.offset_x, phase.offset_y, phase.reference_width, phase.reference_height,
            phase.render_width, phase.render_height, source.size());
    std::vector<std::uint8_t> output(
        static_cast<std::size_t>(phase.render_width) * static_cast<std::size_t>(phase.render_height) * Channels, 0U);
    for (std::uint32_t y = 0; y < phase.render_height; ++y) {
        const std::size_t source_y = static_cast<std::size_t>(y) * phase.dilation + phase.offset_y;
        RASSERT(source_y < phase.reference_height, source_y, phase.reference_height);
        for (std::uint32_t x = 0; x < phase.render_width; ++x) {
            const std::size_t source_x = static_cast<std::size_t>(x) * phase.dilation + phase.offset_x;
            RASSERT(source_x < phase.reference_width, source_x, phase.reference_width);
            const std::uint8_t* from = source.data() + (source_y * phase.reference_width + source_x) * Channels;
            std::uint8_t* to = output.data() + (static_cast<std::size_t>(y) * phase.render_width + x) * Channels;
            for (std::size_t c = 0; c < Channels; ++c) {
                to[c] = from[c];
            }
        }
    }
    return output;
}

// Whether a refinement window selects by appearance instead of position:
// a SplitMix64 hash of the refine event and the seed, mapped to [0, 1],
// below the probability. Every iteration of one window agrees.
inline bool turboGsAppearanceBranchEnabled(std::uint64_t refine_event, float probability, std::uint64_t seed) {
    const auto mix = [](std::uint64_t x) {
        std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31U);
    };
    const std::uint64_t h = mix(mix(refine_event ^ 0xA995F31DULL) ^ seed);
    const long double u = static_cast<long double>(h) / static_cast<long double>(~std::uint64_t{0});
    return u < static_cast<long double>(probability);
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
