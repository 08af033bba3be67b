#pragma once

// Problems in the Bundle Adjustment in the Large (BAL) text format, as Ceres
// ships them (problem-16-22106-pre): read, scored with BAL's own camera, and
// turned into a BaProblem of our frame-camera model.
//
// BAL's camera: angle-axis rotation w, translation t, focal length f and two
// radial terms k1, k2. A world point X goes to P = R(w) X + t; the camera
// looks down -z, so p = -P.xy / P.z, and the observation, measured from the
// image centre with y up, is f (1 + k1 r^2 + k2 r^4) p with r^2 = |p|^2.

#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"

namespace kestrivan::bench {

struct BalProblem {
    int num_cameras = 0;
    int num_points = 0;
    std::vector<int> camera_index;
    std::vector<int> point_index;
    std::vector<double> observations;  // x, y per observation
    std::vector<double> parameters;    // 9 per camera, then 3 per point
};

// False when the file cannot be read or is not a well-formed BAL problem.
bool loadBal(const char* path, BalProblem* problem);

// 1/2 the sum of squared reprojection errors under BAL's camera, in BAL's
// own arithmetic (Ceres's cost for the same problem).
double balCost(const BalProblem& problem);

// The BAL problem as a BaProblem: a camera-to-world SE3 pose per camera
// (through registeredCameraToBaPose), a normalised homogeneous point per
// point, a 13-intrinsics frame block per camera with f, k1, k2 free and the
// rest zero, and a MetashapeReprojectionFactor per observation. Our camera
// frame is BAL's turned half a turn about x (y down, z forward); the pixels
// are BAL's observations moved to a top-left origin with y down, in an even
// sized image that holds them all, centred on the principal point. Nothing is
// constant: the gauge stays free, as in Ceres's BAL solver. Returns the empty
// text on success, else why not.
std::string balToBaProblem(const BalProblem& bal, algorithms::sfm::ba::BaProblem& out);

}  // namespace kestrivan::bench
