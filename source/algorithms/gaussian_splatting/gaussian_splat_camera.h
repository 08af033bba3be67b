#pragma once

#include <cstdint>
#include <string>

#include <Eigen/Core>

namespace kestrivan::algorithms::gaussian_splatting {

// The camera of a rendered or trained view.
//
// Camera frame: x right, y down, looking along +z. Pixels are continuous
// from the image's top-left corner, the principal point (cx, cy) measured
// from there. camera_model: 0 pinhole without distortion, 1 frame camera
// with distortion, 2 equidistant fisheye, 3 equisolid fisheye. Distortion on
// the normalised plane (xn, yn) with s2 = xn^2 + yn^2:
//   xd = xn (1 + k1 s2 + k2 s2^2 + k3 s2^3 + k4 s2^4) + (p1 (s2 + 2 xn^2) + 2 p2 xn yn)(1 + p3 s2 + p4 s2^2)
//   yd = yn (1 + ...)                                 + (p2 (s2 + 2 yn^2) + 2 p1 xn yn)(1 + p3 s2 + p4 s2^2)
//   u = fx xd + cx + b2 yd,  v = fy yd + cy
struct GaussianSplatCamera {
    std::string image_id;
    std::uint64_t image_width = 0;
    std::uint64_t image_height = 0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::uint32_t camera_model = 0;
    double b2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;
    // Radius in pixels of the circle around the image centre that a fisheye
    // really uses; 0 when the whole image is used.
    double consumed_image_radius_pixels = 0.0;
    // Column-major: rotation in the upper-left 3 x 3 block, the camera centre
    // in the last column.
    Eigen::Matrix4d camera_to_world = Eigen::Matrix4d::Identity();
};

inline constexpr std::uint32_t kGaussianSplatCameraPinhole = 0;
inline constexpr std::uint32_t kGaussianSplatCameraFrame = 1;
inline constexpr std::uint32_t kGaussianSplatCameraEquidistant = 2;
inline constexpr std::uint32_t kGaussianSplatCameraEquisolid = 3;

} // namespace kestrivan::algorithms::gaussian_splatting
