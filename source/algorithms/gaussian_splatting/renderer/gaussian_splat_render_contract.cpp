#include "algorithms/gaussian_splatting/renderer/gaussian_splat_render_contract.h"

#include <cmath>
#include <limits>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_camera_projection.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

void rassertCameraContract(const GaussianSplatCamera& camera) {
    RASSERT(camera.image_width > 0, "renderer: camera width is zero");
    RASSERT(camera.image_height > 0, "renderer: camera height is zero");
    RASSERT(camera.image_width <= std::numeric_limits<std::uint32_t>::max() &&
                camera.image_height <= std::numeric_limits<std::uint32_t>::max() &&
                camera.image_width <= std::numeric_limits<std::size_t>::max() / camera.image_height,
            camera.image_width, camera.image_height);
    RASSERT(camera.fx > 0, "renderer: camera fx is zero or negative", camera.fx);
    RASSERT(camera.fy > 0, "renderer: camera fy is zero or negative", camera.fy);
    RASSERT(std::isfinite(camera.fx) && std::isfinite(camera.fy) && std::isfinite(camera.cx) &&
                std::isfinite(camera.cy) && camera.camera_to_world.allFinite(),
            camera.fx, camera.fy, camera.cx, camera.cy);
    RASSERT(isSupportedGaussianSplatCameraModel(camera.camera_model),
            "renderer camera model is not a supported pinhole/frame/equidistant/equisolid value",
            camera.camera_model);
    RASSERT(std::isfinite(camera.consumed_image_radius_pixels) && camera.consumed_image_radius_pixels >= 0.0,
            camera.consumed_image_radius_pixels);
    if (camera.camera_model == 2U || camera.camera_model == 3U) {
        const double maximumAngularRadius = cameraMaximumAngularRadius(camera);
        RASSERT(maximumAngularRadius < kGaussianSplatPiRadians - 0.5 * kGaussianSplatFovValidationToleranceRadians,
                "renderer EWA consumed fisheye domain reaches the singular 360-degree rear axis",
                maximumAngularRadius);
    }
    RASSERT(std::isfinite(camera.b2) && std::isfinite(camera.k1) && std::isfinite(camera.k2) &&
                std::isfinite(camera.k3) && std::isfinite(camera.k4) && std::isfinite(camera.p1) &&
                std::isfinite(camera.p2) && std::isfinite(camera.p3) && std::isfinite(camera.p4),
            "renderer camera distortion must be finite");
}

void rassertOptionsContract(const GaussianSplatRenderOptions& options) {
    RASSERT(options.background_linear_rgb.x() >= 0.0F && options.background_linear_rgb.x() <= 1.0F,
            "renderer: background RGB must be in [0,1] range", options.background_linear_rgb.x());
    RASSERT(options.background_linear_rgb.y() >= 0.0F && options.background_linear_rgb.y() <= 1.0F,
            "renderer: background RGB must be in [0,1] range", options.background_linear_rgb.y());
    RASSERT(options.background_linear_rgb.z() >= 0.0F && options.background_linear_rgb.z() <= 1.0F,
            "renderer: background RGB must be in [0,1] range", options.background_linear_rgb.z());
    RASSERT(std::isfinite(options.depth_accumulated_opacity_threshold) &&
                options.depth_accumulated_opacity_threshold > 0.0F &&
                options.depth_accumulated_opacity_threshold < 1.0F,
            options.depth_accumulated_opacity_threshold);
    RASSERT(options.dilation >= 1U && options.dilation <= 16U && options.dilation_offset_x < options.dilation &&
                options.dilation_offset_y < options.dilation,
            options.dilation, options.dilation_offset_x, options.dilation_offset_y);
    RASSERT(std::isfinite(options.force_opaque_at_or_above_opacity) &&
                options.force_opaque_at_or_above_opacity >= 0.0F && options.force_opaque_at_or_above_opacity <= 1.0F,
            "renderer force-opaque threshold must be in [0,1]", options.force_opaque_at_or_above_opacity);
}

void rassertRefinementContract(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options) {
    RASSERT((options.refinement_reference_width == 0U && options.refinement_reference_height == 0U &&
             options.refinement_crop_begin_x == 0U && options.refinement_crop_begin_y == 0U) ||
                (options.refinement_reference_width >= camera.image_width &&
                 options.refinement_reference_height >= camera.image_height &&
                 options.refinement_crop_begin_x + camera.image_width <= options.refinement_reference_width &&
                 options.refinement_crop_begin_y + camera.image_height <= options.refinement_reference_height),
            options.refinement_reference_width, options.refinement_reference_height, options.refinement_crop_begin_x,
            options.refinement_crop_begin_y, camera.image_width, camera.image_height);
}

} // namespace kestrivan::algorithms::gaussian_splatting
