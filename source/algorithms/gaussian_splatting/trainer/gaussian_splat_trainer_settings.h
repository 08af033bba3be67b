#pragma once

// Small setting records of a training run and the policies that read them:
// the training tile limit, the photo order policy, the Opti3DGS frequency
// curriculum settings and the exported brightness row of one photo. Every
// enumeration has a name function that gives "invalid" for values outside
// it, because the numbers arrive unchecked from settings.

#include <cstdint>
#include <string>

namespace kestrivan::algorithms::gaussian_splatting {

// Largest render extent of one training tile in active-raster pixels, halo
// included. {0, 0} disables tiling; otherwise both sides must be at least
// 21 (two 10-pixel halos around a one-pixel core).
struct GaussianSplatTrainingTileConfig {
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;

    friend bool operator==(const GaussianSplatTrainingTileConfig&, const GaussianSplatTrainingTileConfig&) = default;
};

constexpr bool isValidGaussianSplatTrainingTileConfig(const GaussianSplatTrainingTileConfig& config) noexcept {
    return (config.tile_width == 0U && config.tile_height == 0U) ||
           (config.tile_width >= 21U && config.tile_height >= 21U);
}

constexpr bool gaussianSplatTrainingTilingEnabled(const GaussianSplatTrainingTileConfig& config) noexcept {
    return config.tile_width != 0U || config.tile_height != 0U;
}

enum class GaussianSplatPhotoOrderPolicy : std::uint32_t {
    ShuffledCompleteSweeps = 0,
    PairedEvenThenOddCompleteSweeps = 1,
    AlternatingParityHalfSweeps = 2,
};

constexpr const char* gaussianSplatPhotoOrderPolicyName(GaussianSplatPhotoOrderPolicy policy) noexcept {
    switch (policy) {
        case GaussianSplatPhotoOrderPolicy::ShuffledCompleteSweeps:
            return "shuffled_complete";
        case GaussianSplatPhotoOrderPolicy::PairedEvenThenOddCompleteSweeps:
            return "paired_even_then_odd_complete";
        case GaussianSplatPhotoOrderPolicy::AlternatingParityHalfSweeps:
            return "alternating_parity_half";
    }
    return "invalid";
}

// The exported brightness correction of one photo after a run.
struct PhotoBrightnessValue {
    std::string image_id;
    float multiplier = 1.0F;
    float offset = 0.0F;
    std::uint32_t update_count = 0;
    std::uint32_t offset_update_count = 0;
    std::uint32_t multiplier_clamp_count = 0;
    std::uint32_t offset_clamp_count = 0;
};

namespace trainer {

enum class Opti3dgsScheduleMode : std::uint32_t {
    // Kernel boundaries at 1000, 4000, 8000 and 12000 global iterations.
    PaperFixed30000 = 0,
    // The same boundaries stretched from 30000 to the run's duration.
    ScaledToTrainingDuration = 1,
};

enum class Opti3dgsBorderMode : std::uint32_t {
    Zero = 0,
    Replicate = 1,
};

enum class Opti3dgsPixelReductionMode : std::uint32_t {
    FullResolution = 0,
    DilatedPhase = 1,
    ResizedImage = 2,
};

// 0 is deliberately no value: a zeroed record must not pass as valid.
enum class Opti3dgsResizeVariant : std::uint32_t {
    Mild = 1,
    Moderate = 2,
    Balanced = 3,
    Strong = 4,
    Aggressive = 5,
};

struct Opti3dgsFrequencyCurriculumConfig {
    bool enabled = false;
    Opti3dgsScheduleMode schedule_mode = Opti3dgsScheduleMode::PaperFixed30000;
    // Iterations the scaled schedule spans; 0 takes the duration the caller passes.
    std::uint32_t schedule_duration = 0;
    Opti3dgsBorderMode border_mode = Opti3dgsBorderMode::Replicate;
    Opti3dgsPixelReductionMode pixel_reduction_mode = Opti3dgsPixelReductionMode::FullResolution;
    Opti3dgsResizeVariant resize_variant = Opti3dgsResizeVariant::Balanced;

    friend bool operator==(const Opti3dgsFrequencyCurriculumConfig&,
                           const Opti3dgsFrequencyCurriculumConfig&) = default;
};

constexpr const char* opti3dgsScheduleModeName(Opti3dgsScheduleMode mode) noexcept {
    switch (mode) {
        case Opti3dgsScheduleMode::PaperFixed30000:
            return "paper_fixed_30000";
        case Opti3dgsScheduleMode::ScaledToTrainingDuration:
            return "scaled_to_training_duration";
    }
    return "invalid";
}

constexpr const char* opti3dgsBorderModeName(Opti3dgsBorderMode mode) noexcept {
    switch (mode) {
        case Opti3dgsBorderMode::Zero:
            return "zero";
        case Opti3dgsBorderMode::Replicate:
            return "replicate";
    }
    return "invalid";
}

constexpr const char* opti3dgsPixelReductionModeName(Opti3dgsPixelReductionMode mode) noexcept {
    switch (mode) {
        case Opti3dgsPixelReductionMode::FullResolution:
            return "full_resolution";
        case Opti3dgsPixelReductionMode::DilatedPhase:
            return "dilated_phase";
        case Opti3dgsPixelReductionMode::ResizedImage:
            return "resized_image";
    }
    return "invalid";
}

constexpr const char* opti3dgsResizeVariantName(Opti3dgsResizeVariant variant) noexcept {
    switch (variant) {
        case Opti3dgsResizeVariant::Mild:
            return "mild";
        case Opti3dgsResizeVariant::Moderate:
            return "moderate";
        case Opti3dgsResizeVariant::Balanced:
            return "balanced";
        case Opti3dgsResizeVariant::Strong:
            return "strong";
        case Opti3dgsResizeVariant::Aggressive:
            return "aggressive";
    }
    return "invalid";
}

} // namespace trainer
} // namespace kestrivan::algorithms::gaussian_splatting
