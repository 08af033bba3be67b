#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_view_preparation.h"

#include <limits>
#include <span>
#include <utility>

#include "algorithms/gaussian_splatting/trainer/opti3dgs_frequency_curriculum.h"
#include "algorithms/gaussian_splatting/trainer/turbo_gs_policy.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

std::vector<GaussianSplatPreparedTrainingView> preparePhaseViews(std::vector<GaussianSplatPreparedTrainingView> views,
                                                                 const GaussianSplatDensificationConfig& densification) {
    const bool fixed_turbo_dilation = densification.dilated_rendering_enabled;
    for (GaussianSplatPreparedTrainingView& view : views) {
        RASSERT(!(fixed_turbo_dilation &&
                  view.opti3dgs_config.pixel_reduction_mode != trainer::Opti3dgsPixelReductionMode::FullResolution),
                fixed_turbo_dilation, static_cast<std::uint32_t>(view.opti3dgs_config.pixel_reduction_mode),
                view.camera.image_id);
        const std::uint32_t dilation =
            fixed_turbo_dilation ? densification.dilated_rendering_factor : view.opti3dgs_active_dilation;
        view.dilated_target_rgb.clear();
        view.dilated_masked_target_rgba.clear();
        if (dilation == 1U) {
            continue;
        }
        RASSERT(view.camera.image_width <= std::numeric_limits<std::uint32_t>::max() &&
                    view.camera.image_height <= std::numeric_limits<std::uint32_t>::max() &&
                    (!fixed_turbo_dilation ||
                     (view.camera.image_width % dilation == 0U && view.camera.image_height % dilation == 0U)),
                view.camera.image_id, view.camera.image_width, view.camera.image_height, dilation,
                fixed_turbo_dilation);
        const auto width = static_cast<std::uint32_t>(view.camera.image_width);
        const auto height = static_cast<std::uint32_t>(view.camera.image_height);
        const std::size_t phase_count = static_cast<std::size_t>(dilation) * dilation;
        const bool masked = !view.masked_target_rgba.empty();
        view.dilated_target_rgb.reserve(phase_count);
        if (masked) {
            view.dilated_masked_target_rgba.reserve(phase_count);
        }
        for (std::uint32_t offset_y = 0; offset_y < dilation; ++offset_y) {
            for (std::uint32_t offset_x = 0; offset_x < dilation; ++offset_x) {
                TurboGsDilatedPhase phase;
                phase.dilation = dilation;
                phase.offset_x = offset_x;
                phase.offset_y = offset_y;
                phase.reference_width = width;
                phase.reference_height = height;
                phase.render_width = turboGsDilatedExtent(width, offset_x, dilation);
                phase.render_height = turboGsDilatedExtent(height, offset_y, dilation);
                view.dilated_target_rgb.push_back(
                    turboGsExtractPhase<3>(std::span<const std::uint8_t>(view.target_rgb), phase));
                if (masked) {
                    view.dilated_masked_target_rgba.push_back(
                        turboGsExtractPhase<4>(std::span<const std::uint8_t>(view.masked_target_rgba), phase));
                }
            }
        }
        RASSERT(view.dilated_target_rgb.size() == phase_count &&
                    (view.masked_target_rgba.empty() || view.dilated_masked_target_rgba.size() == phase_count),
                view.dilated_target_rgb.size(), view.dilated_masked_target_rgba.size(), phase_count);
    }
    return views;
}

GaussianSplatPreparedTrainingView prepareStreamedBackendView(const GaussianSplatTrainingTarget& target,
                                                             const GaussianSplatPreparedTrainingView& metadata,
                                                             std::uint32_t active_kernel,
                                                             const Opti3dgsFrequencyCurriculumConfig& curriculum,
                                                             const GaussianSplatDensificationConfig& densification) {
    RASSERT(metadata.camera.image_width > 0U && metadata.camera.image_height > 0U &&
                metadata.camera.image_width <= std::numeric_limits<std::size_t>::max() / metadata.camera.image_height / 4U,
            metadata.camera.image_id, metadata.camera.image_width, metadata.camera.image_height);
    const std::size_t pixels = metadata.camera.image_width * metadata.camera.image_height;
    RASSERT(target.width == metadata.camera.image_width && target.height == metadata.camera.image_height &&
                target.target_rgb != nullptr && target.target_rgb->size() == pixels * 3U &&
                ((target.alpha_mode != GaussianSplatTrainingAlphaMode::Masked && target.masked_target_rgba == nullptr) ||
                 (target.masked_target_rgba != nullptr && target.masked_target_rgba->size() == pixels * 4U)),
            metadata.camera.image_id, target.width, target.height, metadata.camera.image_width,
            metadata.camera.image_height, target.target_rgb != nullptr ? target.target_rgb->size() : 0U,
            static_cast<std::uint32_t>(target.alpha_mode),
            target.masked_target_rgba != nullptr ? target.masked_target_rgba->size() : 0U);
    GaussianSplatPreparedTrainingView view;
    view.camera = metadata.camera;
    view.shared_target_rgb = target.target_rgb;
    view.shared_masked_target_rgba = target.masked_target_rgba;
    view.opti3dgs_source_camera = metadata.camera;
    view.opti3dgs_config = curriculum;
    if (curriculum.enabled || densification.dilated_rendering_enabled) {
        // Filtering and phase cutting write into the view: it needs own bytes.
        view.target_rgb = *view.shared_target_rgb;
        if (view.shared_masked_target_rgba != nullptr) {
            view.masked_target_rgba = *view.shared_masked_target_rgba;
        }
        view.shared_target_rgb.reset();
        view.shared_masked_target_rgba.reset();
        prepareOpti3dgsTrainingTarget(view, view.camera.image_width, view.camera.image_height, active_kernel,
                                      curriculum);
    }
    std::vector<GaussianSplatPreparedTrainingView> one;
    one.push_back(std::move(view));
    std::vector<GaussianSplatPreparedTrainingView> phase_views = preparePhaseViews(std::move(one), densification);
    RASSERT(phase_views.size() == 1U, phase_views.size());
    return std::move(phase_views.front());
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
