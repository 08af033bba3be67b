#include "algorithms/gaussian_splatting/renderer/gaussian_splat_camera_conversion.h"

#include <algorithm>
#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

GaussianSplatCamera convertNerfstudioFrameToCamera(const NerfstudioFrame& frame) {
    const char* const prefix = "convertNerfstudioFrameToCamera: frame '";
    RASSERT(frame.width > 0, prefix, frame.file_path, "' has width ", frame.width);
    RASSERT(frame.height > 0, prefix, frame.file_path, "' has height ", frame.height);
    RASSERT(frame.fl_x > 0.0, prefix, frame.file_path, "' has fl_x=", frame.fl_x);
    RASSERT(frame.fl_y > 0.0, prefix, frame.file_path, "' has fl_y=", frame.fl_y);
    GaussianSplatCamera camera;
    camera.image_id = frame.file_path;
    camera.image_width = static_cast<std::uint64_t>(frame.width);
    camera.image_height = static_cast<std::uint64_t>(frame.height);
    camera.fx = frame.fl_x;
    camera.fy = frame.fl_y;
    camera.cx = frame.cx;
    camera.cy = frame.cy;
    camera.camera_model = kGaussianSplatCameraPinhole;
    camera.camera_to_world = frame.transform_matrix;
    camera.camera_to_world.col(1) = -frame.transform_matrix.col(1);
    camera.camera_to_world.col(2) = -frame.transform_matrix.col(2);
    return camera;
}

GaussianSplatCamera rescaleCameraResolution(const GaussianSplatCamera& camera, std::size_t output_width,
                                            std::size_t output_height) {
    RASSERT(camera.image_width > 0U && camera.image_height > 0U && output_width > 0U && output_height > 0U,
            camera.image_width, camera.image_height, output_width, output_height);
    const double sx = static_cast<double>(output_width) / static_cast<double>(camera.image_width);
    const double sy = static_cast<double>(output_height) / static_cast<double>(camera.image_height);
    GaussianSplatCamera result = camera;
    result.image_width = output_width;
    result.image_height = output_height;
    result.fx = camera.fx * sx;
    result.cx = camera.cx * sx;
    // b2 multiplies the distorted normalised y into a pixel x offset.
    result.b2 = camera.b2 * sx;
    result.fy = camera.fy * sy;
    result.cy = camera.cy * sy;
    result.consumed_image_radius_pixels = camera.consumed_image_radius_pixels * std::max(sx, sy);
    return result;
}

GaussianSplatCamera limitCameraResolution(const GaussianSplatCamera& camera, std::size_t maximum_side) {
    const std::uint64_t longer = std::max(camera.image_width, camera.image_height);
    if (maximum_side == 0U || longer <= maximum_side) {
        return camera;
    }
    const double s = static_cast<double>(maximum_side) / static_cast<double>(longer);
    const auto side = [s](std::uint64_t extent) {
        const double rounded = std::round(static_cast<double>(extent) * s);
        return std::max<std::size_t>(1U, static_cast<std::size_t>(rounded));
    };
    return rescaleCameraResolution(camera, side(camera.image_width), side(camera.image_height));
}

} // namespace kestrivan::algorithms::gaussian_splatting
