#pragma once

// What a training loop trains on for one photograph: the camera at the
// active raster, the RGB8 (and for masked photos RGBA8) target, the targets
// of every Turbo-GS phase, and the buffers of the Opti3DGS curriculum.
// Buffers are row-major with rows packed without gaps.

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

struct GaussianSplatPreparedTrainingView {
    // image_width x image_height is the active raster.
    GaussianSplatCamera camera;
    // 3 bytes a pixel; empty while the view refers to a shared streamed target.
    std::vector<std::uint8_t> target_rgb;
    // Streamed targets used in place without copying; null otherwise.
    std::shared_ptr<const std::vector<std::uint8_t>> shared_target_rgb;
    std::shared_ptr<const std::vector<std::uint8_t>> shared_masked_target_rgba;
    // One target per Turbo-GS phase (index offset_y x dilation + offset_x);
    // empty at dilation 1.
    std::vector<std::vector<std::uint8_t>> dilated_target_rgb;
    // 4 bytes a pixel, the alpha carrying the mask; empty for unmasked photos.
    std::vector<std::uint8_t> masked_target_rgba;
    std::vector<std::vector<std::uint8_t>> dilated_masked_target_rgba;
    // The curriculum's unfiltered full-resolution target, its blur work
    // buffer and the full-resolution alpha plane.
    std::vector<std::uint8_t> opti3dgs_original_rgb;
    std::vector<std::uint8_t> opti3dgs_scratch_rgb;
    std::vector<std::uint8_t> opti3dgs_original_alpha;
    // The camera at the photograph's full target resolution.
    GaussianSplatCamera opti3dgs_source_camera;
    Opti3dgsFrequencyCurriculumConfig opti3dgs_config;
    // Blur kernel of the current target: 1 unfiltered, 0 while preparing.
    std::uint32_t opti3dgs_active_kernel = 1;
    // Turbo-GS dilation the curriculum's pixel plan asks for.
    std::uint32_t opti3dgs_active_dilation = 1;
};

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
