#pragma once

// Cameras for another raster or from another convention: a nerfstudio frame
// as a pinhole camera, and a camera rescaled or limited to a new raster.

#include <cstddef>
#include <cstdint>
#include <string>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"

namespace kestrivan::algorithms::gaussian_splatting {

// One frame of a nerfstudio camera list.
struct NerfstudioFrame {
    std::string file_path;
    // Column-major camera-to-world; the camera looks along -z with y up.
    Eigen::Matrix4d transform_matrix = Eigen::Matrix4d::Identity();
    double fl_x = 0.0;
    double fl_y = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A pinhole camera without distortion; the y and z axes are flipped into
// this system's convention (looking along +z, y down).
GaussianSplatCamera convertNerfstudioFrameToCamera(const NerfstudioFrame& frame);

// The camera for an output_width x output_height raster: every pixel-unit
// quantity (fx, cx, b2 by the x scale; fy, cy by the y scale; the consumed
// radius by the larger scale) scales, the principal point without a
// half-pixel offset; pose and the unitless distortion stay.
GaussianSplatCamera rescaleCameraResolution(const GaussianSplatCamera& camera, std::size_t output_width,
                                            std::size_t output_height);

// Shrinks the camera so its longer side is at most maximum_side, keeping
// the aspect ratio (sides rounded, at least 1); 0 means no limit.
GaussianSplatCamera limitCameraResolution(const GaussianSplatCamera& camera, std::size_t maximum_side);

} // namespace kestrivan::algorithms::gaussian_splatting
