#pragma once

// The GPU memory modes of splat training and the storage layout each stands
// for. The mode travels as an 8-bit number in run settings and may hold any
// value there, so every function here accepts values outside the enumerators.

#include <cstdint>
#include <string_view>

namespace kestrivan::algorithms::gaussian_splatting {

enum class GaussianSplatVramMode : std::uint8_t {
    LegacyBaseline = 0,
    Compressed = 1,
    StrongCompressed = 2,
    DiagnosticTiledAccumulation = 3,
    DiagnosticTiledAllBf16Moments = 4,
};

struct GaussianSplatVramModeLayout {
    // Directional SH coefficients (all but the 3 DC values) as packed fp16,
    // two per 32-bit lane, with a bf16 first moment; else fp32.
    bool packed_directional_sh = false;
    // Per-splat gradients worked in chunks of 65,536 rows.
    bool bounded_gradient_chunks = false;
    // Every Adam moment in bf16.
    bool all_bf16_moments = false;
};

constexpr bool isValidGaussianSplatVramMode(GaussianSplatVramMode mode) noexcept {
    return static_cast<std::uint8_t>(mode) <= 4U;
}

// Modes 3 and 4 are diagnostic; settings save only production modes.
constexpr bool isProductionGaussianSplatVramMode(GaussianSplatVramMode mode) noexcept {
    return static_cast<std::uint8_t>(mode) <= 2U;
}

constexpr std::string_view gaussianSplatVramModeName(GaussianSplatVramMode mode) noexcept {
    switch (mode) {
        case GaussianSplatVramMode::LegacyBaseline:
            return "legacy_fp32";
        case GaussianSplatVramMode::Compressed:
            return "compressed_fp16_sh_bf16_m1_factorized_sh_gradients";
        case GaussianSplatVramMode::StrongCompressed:
            return "strong_compressed_all_bf16_moments_factorized_sh_gradients";
        case GaussianSplatVramMode::DiagnosticTiledAccumulation:
            return "diagnostic_compressed_tiled_accumulation";
        case GaussianSplatVramMode::DiagnosticTiledAllBf16Moments:
            return "diagnostic_compressed_tiled_all_bf16_moments";
    }
    return "invalid";
}

constexpr GaussianSplatVramModeLayout gaussianSplatVramModeLayout(GaussianSplatVramMode mode) noexcept {
    switch (mode) {
        case GaussianSplatVramMode::LegacyBaseline:
            return {false, false, false};
        case GaussianSplatVramMode::Compressed:
        case GaussianSplatVramMode::DiagnosticTiledAccumulation:
            return {true, true, false};
        case GaussianSplatVramMode::StrongCompressed:
        case GaussianSplatVramMode::DiagnosticTiledAllBf16Moments:
            return {true, true, true};
    }
    return {false, false, false};
}

constexpr bool gaussianSplatUsesPackedDirectionalSh(GaussianSplatVramMode mode) noexcept {
    return gaussianSplatVramModeLayout(mode).packed_directional_sh;
}

constexpr bool gaussianSplatUsesAllBfloat16Moments(GaussianSplatVramMode mode) noexcept {
    return gaussianSplatVramModeLayout(mode).all_bf16_moments;
}

// 32-bit lanes of one splat's packed coefficients for c coefficients per
// channel: 3 DC floats plus ceil(3 (c - 1) / 2) lanes of fp16 pairs.
constexpr std::uint32_t gaussianSplatPackedDirectionalShStorageLanes(std::uint32_t coefficients_per_channel) noexcept {
    if (coefficients_per_channel == 0U) {
        return 3U;
    }
    return 3U + ((coefficients_per_channel - 1U) * 3U + 1U) / 2U;
}

constexpr std::uint32_t gaussianSplatShStorageLanes(GaussianSplatVramMode mode,
                                                    std::uint32_t coefficients_per_channel) noexcept {
    return gaussianSplatUsesPackedDirectionalSh(mode)
               ? gaussianSplatPackedDirectionalShStorageLanes(coefficients_per_channel)
               : 3U * coefficients_per_channel;
}

} // namespace kestrivan::algorithms::gaussian_splatting
