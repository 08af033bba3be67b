#pragma once

// The Opti3DGS frequency curriculum: training starts against box-blurred
// targets (k x k means, k = 15, 9, 5, 3, then 1 = unfiltered) on the
// published schedule of 30,000 iterations (15 until 1,000, 9 until 4,000,
// 5 until 8,000, 3 until 12,000), optionally stretched to the run's length.
// Only the RGB target the loss compares against is filtered, and it stays
// rounded RGB8; alpha, renders and evaluation stay unfiltered. A blur stage
// may also train fewer pixels: a smaller resized target with the camera
// rescaled to it, or a Turbo-GS dilation recorded for the back end. All
// work is on the host, in buffers sized when the view is prepared.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

inline constexpr std::uint32_t kOpti3dgsMaximumKernelSize = 15;
inline constexpr std::size_t kRgbChannels = 3;
inline constexpr std::size_t kRgbaChannels = 4;

// Global iterations at which kernels 15, 9, 5 and 3 end.
struct Opti3dgsScheduleBoundaries {
    std::uint32_t kernel_15_end = 0;
    std::uint32_t kernel_9_end = 0;
    std::uint32_t kernel_5_end = 0;
    std::uint32_t blur_end = 0;

    friend bool operator==(const Opti3dgsScheduleBoundaries&, const Opti3dgsScheduleBoundaries&) = default;
};

struct Opti3dgsPixelPlan {
    std::uint32_t kernel_size = 1;
    // 1 to 4.
    std::uint32_t dilation = 1;
    // 25 to 100.
    std::uint8_t resize_percent = 100;

    friend bool operator==(const Opti3dgsPixelPlan&, const Opti3dgsPixelPlan&) = default;
};

// The paper's boundaries, or each scaled by d / 30000 (at least 1), with d
// the configured schedule_duration or else `duration`.
Opti3dgsScheduleBoundaries opti3dgsScheduleBoundaries(const Opti3dgsFrequencyCurriculumConfig& config,
                                                      std::uint32_t duration);

// 1 when the curriculum is off; equal boundaries skip a stage.
std::uint32_t opti3dgsKernelForIteration(const Opti3dgsFrequencyCurriculumConfig& config,
                                         std::uint32_t global_iteration, std::uint32_t duration);

// The percentage of an extent rounded half up, never 0.
std::uint32_t opti3dgsScaledExtent(std::uint32_t reference_extent, std::uint32_t resize_percent);

// The pixels a kernel trains on under the configured reduction mode.
Opti3dgsPixelPlan opti3dgsPixelPlan(const Opti3dgsFrequencyCurriculumConfig& config, std::uint32_t kernel_size);

// k x k box mean of each channel, same size in and out, in two running-sum
// passes; Zero counts outside samples as 0 (borders darken), Replicate
// clamps coordinates. Rounds to nearest.
void opti3dgsBoxBlurRgb8Same(std::span<const std::uint8_t> source_rgb, std::size_t width, std::size_t height,
                             std::uint32_t kernel_size, Opti3dgsBorderMode border_mode,
                             std::span<std::uint8_t> destination_rgb);

// Bilinear resize with pixel centres aligned ((y + 0.5) scale - 0.5),
// edges clamped, rounded half away from zero.
void opti3dgsResizeRgb8Bilinear(std::span<const std::uint8_t> source_rgb, std::size_t source_width,
                                std::size_t source_height, std::size_t destination_width,
                                std::size_t destination_height, std::span<std::uint8_t> destination_rgb);

// Saves the view's full-resolution target, alpha and camera and applies the
// initial kernel; with the curriculum off only marks the view unfiltered.
// A view is prepared once.
void prepareOpti3dgsTrainingTarget(GaussianSplatPreparedTrainingView& view, std::size_t width, std::size_t height,
                                   std::uint32_t initial_kernel, const Opti3dgsFrequencyCurriculumConfig& config);

// Moves the view to a smaller kernel (kernel 1 is final), rebuilding
// target, masked target and camera from the saved full-resolution data.
// The active kernel again is a no-op.
void setOpti3dgsTrainingTargetKernel(GaussianSplatPreparedTrainingView& view, std::uint32_t kernel);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
