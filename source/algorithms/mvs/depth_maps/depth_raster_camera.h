#pragma once

// The camera of one depth raster: projection, what a stored depth means, the
// raster size, intrinsics and distortion; its validity rule, the mapping
// between pixels, depths and camera-frame points in both directions, and the
// camera of the next coarser level of detail.
//
// Camera frame: +z looks forward, x grows with the column, y with the row.
// Continuous pixel coordinates: pixel (x, y) covers [x, x+1) x [y, y+1), its
// centre is (x + 0.5, y + 0.5); cx and cy are given in this frame.
//
// Forward model of a camera point (x, y, z):
//   Frame:   (a, b) = (x / z, y / z), z > 0
//   fisheye: theta = atan2(r, z) with r = hypot(x, y); rho = theta
//            (Equidistant) or 2 sin(theta / 2) (Equisolid);
//            (a, b) = (x, y) rho / r, and the principal point on the axis.
//   s = a^2 + b^2, radial = 1 + k1 s + k2 s^2 + k3 s^3 + k4 s^4,
//   T = 1 + p3 s + p4 s^2,
//   a' = a radial + (p1 (s + 2a^2) + 2 p2 a b) T,
//   b' = b radial + (p2 (s + 2b^2) + 2 p1 a b) T,
//   u = fx a' + b2 b' + cx,  v = fy b' + cy.
// A Frame camera stores z depths, a fisheye camera distances along the ray.

#include <array>
#include <cstdint>
#include <optional>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::mvs::depth_maps {

enum class DepthSemantics : std::uint8_t {
    ZDepth = 0,       // the camera-frame z of the surface point
    RayDistance = 1,  // the distance from the centre along the viewing ray
};

struct DepthRasterCamera {
    sfm::CentralCameraProjection projection = sfm::CentralCameraProjection::Frame;
    DepthSemantics depth_semantics = DepthSemantics::ZDepth;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double b2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;
};

struct DepthPixelCoordinate {
    double x = 0.0;
    double y = 0.0;
};

// Frame with ZDepth or a fisheye with RayDistance; both sizes in
// 1 .. 2^31 - 1; positive focal lengths; all thirteen coefficients finite.
bool validDepthRasterCamera(const DepthRasterCamera& camera);

// Fails a runtime check when the camera is not valid.
void validateCamera(const DepthRasterCamera& camera);

// (x + 0.5, y + 0.5).
DepthPixelCoordinate depthPixelCenter(std::uint32_t x, std::uint32_t y);

// The same place in the next coarser level: (0.5 x, 0.5 y). Coarse pixel i
// covers fine pixels 2i and 2i + 1.
DepthPixelCoordinate depthCoordinateInParentLod(DepthPixelCoordinate finer_coordinate);

// The camera of the next coarser level: sizes halved rounding up, fx, fy,
// cx, cy and b2 halved, distortion unchanged.
DepthRasterCamera depthRasterCameraInParentLod(const DepthRasterCamera& camera);

// Camera-frame point to continuous pixel, not compared with the raster
// bounds. Empty for non-finite input, a Frame point at or behind the image
// plane, a fisheye point on the axis at or behind the centre, or a
// non-finite pixel.
std::optional<DepthPixelCoordinate> projectDepthRasterPoint(const DepthRasterCamera& camera,
                                                            const std::array<double, 3>& point);

// Pixel and depth to camera-frame point. Built once per camera: the
// coefficients are held in the form of the shared pixel-to-bearing routine,
// so per-pixel work does not rebuild it. Immutable; safe to share.
class DepthRasterInverse {
public:
    explicit DepthRasterInverse(const DepthRasterCamera& camera);

    // Empty for a non-finite pixel or depth, depth <= 0, a pixel without a
    // bearing, a ZDepth bearing parallel to the image plane or a non-finite
    // result. A ZDepth point has z = depth; a RayDistance point lies at
    // distance depth from the centre.
    std::optional<std::array<double, 3>> point(DepthPixelCoordinate pixel, double depth) const;

private:
    sfm::MetashapeFrameCalibration calibration_;
    DepthSemantics depth_semantics_;
};

// One-off back-projection; per-pixel loops use a DepthRasterInverse.
std::optional<std::array<double, 3>> depthRasterPoint(const DepthRasterCamera& camera,
                                                      DepthPixelCoordinate pixel,
                                                      double depth);

// |a - b| <= 1e-12 max(|a|, |b|, 1); false for any NaN.
bool nearlyEqual(double a, double b);

}  // namespace kestrivan::algorithms::mvs::depth_maps
