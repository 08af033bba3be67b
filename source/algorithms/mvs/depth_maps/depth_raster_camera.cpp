#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using sfm::CentralCameraProjection;

// The iteration limit and residual tolerance of every back-projection.
constexpr std::int32_t kInverseIterations = 50;
constexpr double kInverseTolerance = 1e-10;

bool finiteCoefficients(const DepthRasterCamera& c) {
    const double values[] = {c.fx, c.fy, c.cx, c.cy, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
    return std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); });
}

}  // namespace

bool validDepthRasterCamera(const DepthRasterCamera& camera) {
    const bool frame = camera.projection == CentralCameraProjection::Frame &&
                       camera.depth_semantics == DepthSemantics::ZDepth;
    const bool fisheye = (camera.projection == CentralCameraProjection::Equidistant ||
                          camera.projection == CentralCameraProjection::Equisolid) &&
                         camera.depth_semantics == DepthSemantics::RayDistance;
    if (!frame && !fisheye) {
        return false;
    }
    constexpr auto kLargest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (camera.width < 1 || camera.height < 1 || camera.width > kLargest || camera.height > kLargest) {
        return false;
    }
    // Negated comparisons so that NaN focal lengths are refused here too.
    if (!(camera.fx > 0.0) || !(camera.fy > 0.0)) {
        return false;
    }
    return finiteCoefficients(camera);
}

void validateCamera(const DepthRasterCamera& camera) {
    RASSERT(validDepthRasterCamera(camera), camera.width, camera.height, camera.fx, camera.fy, camera.cx, camera.cy,
            camera.b2, camera.k1, camera.k2, camera.k3, camera.k4, camera.p1, camera.p2, camera.p3, camera.p4,
            static_cast<std::int32_t>(camera.projection), static_cast<std::uint32_t>(camera.depth_semantics));
}

DepthPixelCoordinate depthPixelCenter(std::uint32_t x, std::uint32_t y) {
    return {static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5};
}

DepthPixelCoordinate depthCoordinateInParentLod(DepthPixelCoordinate finer_coordinate) {
    RASSERT(std::isfinite(finer_coordinate.x) && std::isfinite(finer_coordinate.y), finer_coordinate.x,
            finer_coordinate.y);
    return {0.5 * finer_coordinate.x, 0.5 * finer_coordinate.y};
}

DepthRasterCamera depthRasterCameraInParentLod(const DepthRasterCamera& camera) {
    validateCamera(camera);
    DepthRasterCamera parent = camera;
    // The larger half, so that an odd last column or row keeps a pixel.
    parent.width = camera.width / 2 + (camera.width & 1U);
    parent.height = camera.height / 2 + (camera.height & 1U);
    parent.fx = camera.fx * 0.5;
    parent.fy = camera.fy * 0.5;
    parent.cx = camera.cx * 0.5;
    parent.cy = camera.cy * 0.5;
    parent.b2 = camera.b2 * 0.5;
    return parent;
}

std::optional<DepthPixelCoordinate> projectDepthRasterPoint(const DepthRasterCamera& camera,
                                                            const std::array<double, 3>& point) {
    validateCamera(camera);
    const double x = point[0];
    const double y = point[1];
    const double z = point[2];
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return std::nullopt;
    }
    double a = 0.0;
    double b = 0.0;
    if (camera.projection == CentralCameraProjection::Frame) {
        if (!(z > 0.0)) {
            return std::nullopt;
        }
        a = x / z;
        b = y / z;
    } else {
        const double r = std::sqrt(x * x + y * y);
        if (r <= 0.0) {
            if (z <= 0.0) {
                return std::nullopt;
            }
        } else {
            // Directions beside and behind the camera (theta up to pi) still
            // have an image in a fisheye.
            const double theta = std::atan2(r, z);
            const double rho =
                camera.projection == CentralCameraProjection::Equidistant ? theta : 2.0 * std::sin(theta / 2.0);
            a = x * rho / r;
            b = y * rho / r;
        }
    }
    // The distortion terms are the SfM camera model's (same slots, same
    // formula); only the pixel mapping with two focal lengths is local.
    double intrinsics[sfm::kMetashapeIntrinsicsCount] = {};
    intrinsics[sfm::intrinsic::kK1] = camera.k1;
    intrinsics[sfm::intrinsic::kK2] = camera.k2;
    intrinsics[sfm::intrinsic::kK3] = camera.k3;
    intrinsics[sfm::intrinsic::kK4] = camera.k4;
    intrinsics[sfm::intrinsic::kP1] = camera.p1;
    intrinsics[sfm::intrinsic::kP2] = camera.p2;
    intrinsics[sfm::intrinsic::kP3] = camera.p3;
    intrinsics[sfm::intrinsic::kP4] = camera.p4;
    double ad = 0.0;
    double bd = 0.0;
    sfm::distortNormalisedPoint(static_cast<const double*>(intrinsics), a, b, ad, bd);
    const double u = camera.fx * ad + camera.b2 * bd + camera.cx;
    const double v = camera.fy * bd + camera.cy;
    if (!std::isfinite(u) || !std::isfinite(v)) {
        return std::nullopt;
    }
    return DepthPixelCoordinate{u, v};
}

DepthRasterInverse::DepthRasterInverse(const DepthRasterCamera& camera) : depth_semantics_(camera.depth_semantics) {
    validateCamera(camera);
    // The shared routine takes one focal length f = fy with the affinity
    // b1 = fx - fy, and the principal point relative to the image centre.
    calibration_.projection = camera.projection;
    calibration_.width = static_cast<std::int32_t>(camera.width);
    calibration_.height = static_cast<std::int32_t>(camera.height);
    calibration_.f = camera.fy;
    calibration_.cx = camera.cx - static_cast<double>(camera.width) / 2.0;
    calibration_.cy = camera.cy - static_cast<double>(camera.height) / 2.0;
    calibration_.b1 = camera.fx - camera.fy;
    calibration_.b2 = camera.b2;
    calibration_.k1 = camera.k1;
    calibration_.k2 = camera.k2;
    calibration_.k3 = camera.k3;
    calibration_.k4 = camera.k4;
    calibration_.p1 = camera.p1;
    calibration_.p2 = camera.p2;
    calibration_.p3 = camera.p3;
    calibration_.p4 = camera.p4;
}

std::optional<std::array<double, 3>> DepthRasterInverse::point(DepthPixelCoordinate pixel, double depth) const {
    if (!std::isfinite(pixel.x) || !std::isfinite(pixel.y) || !std::isfinite(depth) || !(depth > 0.0)) {
        return std::nullopt;
    }
    std::array<double, 3> bearing{};
    const domain::UndistortOptions options{kInverseIterations, kInverseTolerance};
    if (!domain::cameraPixelToBearing(calibration_, bearing.data(), options, pixel.x, pixel.y)) {
        return std::nullopt;
    }
    double scale = depth;
    if (depth_semantics_ == DepthSemantics::ZDepth) {
        if (!(bearing[2] > 1e-12)) {
            return std::nullopt;
        }
        scale = depth / bearing[2];
    }
    const std::array<double, 3> result{bearing[0] * scale, bearing[1] * scale, bearing[2] * scale};
    if (!std::isfinite(result[0]) || !std::isfinite(result[1]) || !std::isfinite(result[2])) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::array<double, 3>> depthRasterPoint(const DepthRasterCamera& camera,
                                                      DepthPixelCoordinate pixel,
                                                      double depth) {
    return DepthRasterInverse(camera).point(pixel, depth);
}

bool nearlyEqual(double a, double b) {
    return std::abs(a - b) <= 1e-12 * std::max({std::abs(a), std::abs(b), 1.0});
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
