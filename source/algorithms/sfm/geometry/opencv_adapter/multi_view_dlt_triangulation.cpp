#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;

// -1 until the switch has been read successfully, then 0 or 1. A bad value
// leaves it at -1, so the next call reads the environment again.
std::atomic<int> g_active_storage_state{-1};
std::mutex g_active_storage_mutex;

bool activeStorage() {
    const int state = g_active_storage_state.load(std::memory_order_acquire);
    if (state >= 0) {
        return state == 1;
    }
    const std::lock_guard<std::mutex> lock(g_active_storage_mutex);
    const int settled = g_active_storage_state.load(std::memory_order_relaxed);
    if (settled >= 0) {
        return settled == 1;
    }
    const bool active = parseDltActiveStorageSwitch(std::getenv("KESTRIVAN_SFM_DLT_ACTIVE_STORAGE"));
    SfmLogLine(std::cerr) << "[triangulation-workspace] active_storage=" << (active ? 1 : 0)
                          << " policy=omit_unconsumed_observation_vectors read_once_process=1"
                             " production_default=1 seed=2391\n";
    g_active_storage_state.store(active ? 1 : 0, std::memory_order_release);
    return active;
}

std::array<double, 13> parametersOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

// Row r of the camera's normalised projection matrix [rotation | translation].
std::array<double, 4> projectionRow(const CameraExtrinsics& camera, std::size_t r) {
    return {camera.rotation[r * 3], camera.rotation[r * 3 + 1], camera.rotation[r * 3 + 2], camera.translation[r]};
}

bool finiteAll(const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// The pixel distance of the point's reprojection from the raw observation,
// or nothing when the camera cannot image the point.
bool cameraReprojectionError(const CameraExtrinsics& camera,
                             const MetashapeFrameCalibration& calibration,
                             const Vec2& observed,
                             const std::array<double, 3>& point,
                             double* error) {
    std::array<double, 3> q{};
    for (std::size_t r = 0; r < 3; ++r) {
        const std::array<double, 4> p = projectionRow(camera, r);
        q[r] = p[0] * point[0] + p[1] * point[1] + p[2] * point[2] + p[3];
    }
    double a = 0.0;
    double b = 0.0;
    switch (calibration.projection) {
        case CentralCameraProjection::Frame:
            if (q[2] <= 0.0) {
                return false;
            }
            a = q[0] / q[2];
            b = q[1] / q[2];
            if (a * a + b * b > 4.0) {
                return false;
            }
            break;
        case CentralCameraProjection::Equidistant:
        case CentralCameraProjection::Equisolid: {
            const double r = std::sqrt(q[0] * q[0] + q[1] * q[1]);
            if (r <= 0.0) {
                if (q[2] <= 0.0) {
                    return false;
                }
                break;  // on the optical axis: (a, b) = (0, 0)
            }
            const double theta = std::atan2(r, q[2]);
            const double rho =
                calibration.projection == CentralCameraProjection::Equidistant ? theta : 2.0 * std::sin(theta / 2.0);
            a = q[0] * rho / r;
            b = q[1] * rho / r;
            break;
        }
        default:
            return false;
    }
    std::array<double, 13> parameters = parametersOf(calibration);
    parameters[1] += static_cast<double>(calibration.width) * 0.5;
    parameters[2] += static_cast<double>(calibration.height) * 0.5;
    const Vec2 pixel = projectNormalizedFrameCamera(parameters, a, b);
    *error = std::hypot(pixel[0] - observed[0], pixel[1] - observed[1]);
    return true;
}

}  // namespace

bool parseDltActiveStorageSwitch(const char* value) {
    if (value == nullptr || std::strcmp(value, "1") == 0) {
        return true;
    }
    if (std::strcmp(value, "0") == 0) {
        return false;
    }
    throw std::invalid_argument("KESTRIVAN_SFM_DLT_ACTIVE_STORAGE must be 0 or 1");
}

std::array<double, 2> projectNormalizedFrameCamera(const std::array<double, 13>& parameters, double a, double b) {
    const double f = parameters[0];
    const double cx = parameters[1];
    const double cy = parameters[2];
    const double b1 = parameters[3];
    const double b2 = parameters[4];
    const double k1 = parameters[5];
    const double k2 = parameters[6];
    const double k3 = parameters[7];
    const double k4 = parameters[8];
    const double p1 = parameters[9];
    const double p2 = parameters[10];
    const double p3 = parameters[11];
    const double p4 = parameters[12];
    const double r2 = a * a + b * b;
    const double r4 = r2 * r2;
    const double radial = 1.0 + k1 * r2 + k2 * r4 + k3 * r4 * r2 + k4 * r4 * r4;
    const double tangential_scale = 1.0 + p3 * r2 + p4 * r4;
    const double xd = a * radial + (p1 * (r2 + 2.0 * a * a) + 2.0 * p2 * a * b) * tangential_scale;
    const double yd = b * radial + (p2 * (r2 + 2.0 * b * b) + 2.0 * p1 * a * b) * tangential_scale;
    return {cx + xd * (f + b1) + b2 * yd, cy + f * yd};
}

TriangulationResult triangulateMultiViewDlt(const std::vector<CameraExtrinsics>& cameras,
                                            const std::vector<std::vector<std::array<double, 2>>>& observations,
                                            const std::vector<MetashapeFrameCalibration>& calibrations) {
    TriangulationResult result;
    const std::size_t camera_count = cameras.size();
    if (camera_count < 2 || observations.size() != camera_count || calibrations.size() != camera_count) {
        return result;
    }
    std::size_t n = observations.front().size();
    for (const auto& list : observations) {
        n = std::min(n, list.size());
    }
    if (n == 0) {
        return result;
    }

    // One fisheye turns every camera to bearings: the rows of all cameras
    // must come from one kind of observation.
    const bool bearing_mode =
        std::any_of(calibrations.begin(), calibrations.end(),
                    [](const MetashapeFrameCalibration& c) { return c.projection != CentralCameraProjection::Frame; });

    // Active storage allocates only the observation family this mode reads;
    // without it both families get their per-camera vectors.
    const bool active = activeStorage();
    std::vector<std::vector<Vec2>> planar;
    std::vector<std::vector<Vec3>> bearings;
    if (!bearing_mode || !active) {
        planar.resize(camera_count);
        for (auto& list : planar) {
            list.reserve(n);
        }
    }
    if (bearing_mode || !active) {
        bearings.resize(camera_count);
        for (auto& list : bearings) {
            list.reserve(n);
        }
    }

    const domain::UndistortOptions options{50, 1e-10};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t c = 0; c < camera_count; ++c) {
        for (std::size_t j = 0; j < n; ++j) {
            const Vec2& pixel = observations[c][j];
            if (bearing_mode) {
                Vec3 bearing{};
                if (!domain::cameraPixelToBearing(calibrations[c], bearing.data(), options, pixel[0], pixel[1])) {
                    bearing = {nan, nan, nan};
                }
                bearings[c].push_back(bearing);
            } else {
                Vec2 normalised{};
                if (!domain::undistortPixelIteratively(calibrations[c], &normalised[0], &normalised[1], options,
                                                       pixel[0], pixel[1])) {
                    normalised = {nan, nan};
                }
                planar[c].push_back(normalised);
            }
        }
    }

    const std::size_t rows_per_camera = bearing_mode ? 3 : 2;
    cv::Mat design(static_cast<int>(rows_per_camera * camera_count), 4, CV_64F);
    cv::Mat singular_values;
    cv::Mat u;
    cv::Mat vt;
    result.points.reserve(n);
    result.reprojection_errors.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        bool usable = true;
        for (std::size_t c = 0; c < camera_count && usable; ++c) {
            const std::array<double, 4> p0 = projectionRow(cameras[c], 0);
            const std::array<double, 4> p1 = projectionRow(cameras[c], 1);
            const std::array<double, 4> p2 = projectionRow(cameras[c], 2);
            if (bearing_mode) {
                const Vec3& v = bearings[c][j];
                if (!finiteAll(v.data(), 3)) {
                    usable = false;
                    break;
                }
                // Rows of [v]x P: the bearing is parallel to P X.
                double* r0 = design.ptr<double>(static_cast<int>(3 * c));
                double* r1 = design.ptr<double>(static_cast<int>(3 * c + 1));
                double* r2 = design.ptr<double>(static_cast<int>(3 * c + 2));
                for (std::size_t k = 0; k < 4; ++k) {
                    r0[k] = v[1] * p2[k] - v[2] * p1[k];
                    r1[k] = v[2] * p0[k] - v[0] * p2[k];
                    r2[k] = v[0] * p1[k] - v[1] * p0[k];
                }
            } else {
                const Vec2& v = planar[c][j];
                if (!finiteAll(v.data(), 2)) {
                    usable = false;
                    break;
                }
                double* r0 = design.ptr<double>(static_cast<int>(2 * c));
                double* r1 = design.ptr<double>(static_cast<int>(2 * c + 1));
                for (std::size_t k = 0; k < 4; ++k) {
                    r0[k] = v[0] * p2[k] - p0[k];
                    r1[k] = v[1] * p2[k] - p1[k];
                }
            }
        }
        if (!usable) {
            continue;
        }
        cv::SVD::compute(design, singular_values, u, vt, cv::SVD::MODIFY_A);
        const double* solution = vt.ptr<double>(3);
        const double w = solution[3];
        if (std::abs(w) < 1e-15) {
            continue;
        }
        const double s = 1.0 / w;
        const std::array<double, 3> point{solution[0] * s, solution[1] * s, solution[2] * s};
        if (!finiteAll(point.data(), 3)) {
            continue;
        }
        result.points.push_back({point[0], point[1], point[2], w});
        ++result.triangulated_count;

        bool in_front = true;
        double error_sum = 0.0;
        std::size_t error_count = 0;
        for (std::size_t c = 0; c < camera_count; ++c) {
            if (calibrations[c].projection == CentralCameraProjection::Frame) {
                const std::array<double, 4> p2 = projectionRow(cameras[c], 2);
                if (!(p2[0] * point[0] + p2[1] * point[1] + p2[2] * point[2] + p2[3] > 0.0)) {
                    in_front = false;
                }
            }
            double error = 0.0;
            if (cameraReprojectionError(cameras[c], calibrations[c], observations[c][j], point, &error)) {
                error_sum += error;
                ++error_count;
            }
        }
        if (in_front) {
            ++result.positive_depth_count;
        }
        result.reprojection_errors.push_back(error_count > 0 ? error_sum / static_cast<double>(error_count) : nan);
    }

    std::vector<double> finite_errors;
    finite_errors.reserve(result.reprojection_errors.size());
    for (const double e : result.reprojection_errors) {
        if (std::isfinite(e)) {
            finite_errors.push_back(e);
        }
    }
    summarizeReprojectionErrors(std::move(finite_errors), &result.median_reprojection_error,
                                &result.p95_reprojection_error);
    return result;
}

}  // namespace kestrivan::algorithms::sfm::geometry
