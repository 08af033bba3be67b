#pragma once

// Multi-view DLT triangulation of a batch of points that one set of posed
// frame-model cameras (frame, equidistant or equisolid fisheye) all observe.
// Every point is solved over all cameras at once, tested for positive depth
// and scored by its mean pixel reprojection error.

#include <array>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/two_view_triangulation.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm::geometry {

// World-to-camera pose: camera coordinates of X are rotation X + translation,
// so [rotation | translation] is the camera's normalised projection matrix.
// `rotation` is row by row.
struct CameraExtrinsics {
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
};

// Triangulates point j of every camera's observation list (pixels, x then y)
// for j below the shortest list's length. `calibrations` are the cameras'
// models with the principal point measured from the image centre.
//
// Cameras, observation lists and calibrations must be equally many and at
// least two, and the shortest list not empty; otherwise the result is empty.
// Observations become normalised image points when every camera is a frame
// camera, and unit bearings for every camera as soon as one is a fisheye.
// A point whose observation cannot be converted in some camera, whose
// homogeneous scale is below 1e-15 or that is not finite after division is
// left out (the result keeps no input indices: pass one point per call when
// the correspondence matters). Positive depth is tested in frame cameras
// only. Each stored point gets one reprojection error, the mean over the
// cameras that can image it, NaN when none can; only finite errors enter the
// median and 95th percentile.
//
// How much workspace a call allocates follows the process-wide switch
// KESTRIVAN_SFM_DLT_ACTIVE_STORAGE ("1", the default, or "0"), read at the
// first call with a non-empty batch; it never changes the result. A value
// other than "0" or "1" throws std::invalid_argument from every such call.
TriangulationResult triangulateMultiViewDlt(const std::vector<CameraExtrinsics>& cameras,
                                            const std::vector<std::vector<std::array<double, 2>>>& observations,
                                            const std::vector<MetashapeFrameCalibration>& calibrations);

// Normalised coordinates (a, b) to a pixel through the frame-model
// distortion, `parameters` being f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2,
// p3, p4 with (cx, cy) as pixel positions:
//   r2 = a^2 + b^2, radial = 1 + k1 r2 + k2 r2^2 + k3 r2^3 + k4 r2^4,
//   T = 1 + p3 r2 + p4 r2^2,
//   xd = a radial + (p1 (r2 + 2a^2) + 2 p2 a b) T,
//   yd = b radial + (p2 (r2 + 2b^2) + 2 p1 a b) T,
//   u = cx + xd (f + b1) + b2 yd,  v = cy + f yd.
std::array<double, 2> projectNormalizedFrameCamera(const std::array<double, 13>& parameters, double a, double b);

// The storage policy a switch value stands for: nullptr (unset) and "1" give
// active storage (true), "0" gives false; anything else, the empty text
// included, throws std::invalid_argument("KESTRIVAN_SFM_DLT_ACTIVE_STORAGE
// must be 0 or 1").
bool parseDltActiveStorageSwitch(const char* value);

}  // namespace kestrivan::algorithms::sfm::geometry
