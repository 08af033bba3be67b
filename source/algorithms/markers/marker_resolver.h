#pragma once

// The 3D position of one marker from its pixel observations in the cameras
// of a finished alignment, or from the coordinate the marker is bound to.
//
// Triangulation starts from the closest-approach midpoint of the widest pair
// of observation rays from different cameras (preferring a pair that meets
// in front of both cameras) and refines it by damped Gauss-Newton
// (Levenberg-Marquardt) on the squared reprojection error, with a Jacobian
// by central differences. Every outcome is a result with a reason text;
// only broken preconditions raise a runtime check.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::markers {

struct MarkerResolverOptions {
    std::uint64_t maximumIterations = 50;  // > 0
    double relativeStepTolerance = 1e-10;  // finite, > 0
    double initialDamping = 1e-3;          // finite, > 0
};

// One sighting: a pixel (column x, row y) in cameras[cameraIndex].
struct MarkerObservation {
    std::uint64_t cameraIndex = 0;
    double x = 0.0;
    double y = 0.0;
};

// An aligned camera. `orientation` is the unit quaternion (w, x, y, z) of the
// camera-to-world rotation R and `center` the camera centre C: a world point
// X lies at R^T (X - C) in the camera frame. `imageKey` is the caller's.
struct MarkerResolverCamera {
    std::string imageKey;
    std::array<double, 4> orientation{1.0, 0.0, 0.0, 0.0};
    std::array<double, 3> center{0.0, 0.0, 0.0};
    sfm::MetashapeFrameCalibration calibration;
};

enum class MarkerResolutionMethod : std::int32_t {
    Unresolved = 0,
    ExplicitCoordinate = 1,
    StrictLeastSquares = 2,
};

struct MarkerResolution {
    MarkerResolutionMethod method = MarkerResolutionMethod::Unresolved;
    std::optional<std::array<double, 3>> position;  // present unless Unresolved
    std::uint64_t observationCount = 0;
    std::uint64_t distinctCameraCount = 0;
    double triangulationAngleDegrees = 0.0;  // between the rays of the starting pair
    double initialCost = 0.0;                // sum of squared residual components
    double finalCost = 0.0;
    double medianResidualPixels = 0.0;
    double p95ResidualPixels = 0.0;
    double maxResidualPixels = 0.0;
    std::uint64_t iterations = 0;  // the iteration whose step was accepted last; 0 for none
    std::string detail;            // the method on success, else why it failed
};

// Observations index `cameras`; each index must be in range and each pixel
// finite (runtime checks), as must the options. A finite explicit coordinate
// is returned as it is, without looking at the observations.
MarkerResolution resolveMarkerPosition(const std::vector<MarkerResolverCamera>& cameras,
                                       const std::vector<MarkerObservation>& observations,
                                       const std::optional<std::array<double, 3>>& explicitCoordinate,
                                       const MarkerResolverOptions& options = {});

namespace detail {

// The value at rank floor((n - 1) q) of the sorted values, without
// interpolation (so the median of an even count is the lower middle value);
// 0 for no values.
double percentile(std::vector<double> values, double q);

}  // namespace detail

}  // namespace kestrivan::algorithms::markers
