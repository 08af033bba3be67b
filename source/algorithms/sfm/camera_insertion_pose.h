#pragma once

// Pose and projection helpers of camera insertion: quaternion and rotation
// conversions, pose perturbation, the world-to-camera matrix, reprojection
// residuals of an observation, pixel-to-direction conversion and the
// percentile that every insertion statistic uses. Pure functions.
//
// A pose is seven doubles, the registered-camera convention: the quaternion
// (w, x, y, z) of the camera-to-world rotation R(q), then the centre C. A
// world point X has camera coordinates R(q)^T (X - C). Rotation matrices are
// nine doubles, row-major. Calibrations are those of the calibration groups,
// with the principal point measured from the image's top-left corner.

#include <array>
#include <vector>

#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

using InsertionPose = std::array<double, 7>;
using InsertionQuaternion = std::array<double, 4>;
using InsertionProjectionMatrix = std::array<double, 12>;  // R^T row by row, then -R^T C

// Calibration groups measure the principal point from the image's top-left
// corner; the camera model, the pixel-to-ray conversions and the DLT take it
// relative to the image centre. The two conversions, each the other's
// inverse: cx -/+ width / 2, cy -/+ height / 2.
MetashapeFrameCalibration withCentredPrincipalPoint(const MetashapeFrameCalibration& corner_referenced);
MetashapeFrameCalibration withCornerPrincipalPoint(const MetashapeFrameCalibration& centre_referenced);

// The rotation of q / |q|; |q| must be finite and above 1e-12 (runtime check).
InsertionMat3 quaternionToRotation(const InsertionQuaternion& q);

// The unit quaternion of a rotation matrix, w >= 0, by the branch of the
// largest of the trace and the diagonal entries; a matrix whose quaternion
// has a length that is not finite or not above 1e-12 fails a runtime check.
InsertionQuaternion rotationToQuaternion(const InsertionMat3& r);

// A copy of the pose with one coordinate moved: dimensions 0..2 turn the
// camera by `step` radians about its own x, y or z axis (q times the axis
// rotation, not renormalised); 3..5 add step * translation_scale to Cx, Cy or
// Cz. Another dimension fails a runtime check.
InsertionPose perturbPose(const InsertionPose& pose, int dimension, double step, double translation_scale);

// [R^T | -R^T C], the world-to-camera matrix of the pose.
InsertionProjectionMatrix poseProjectionMatrix(const InsertionPose& pose);

// R v, normalised (zero when its length is not finite or at most 1e-12),
// with the length before normalising.
NormalizedVec3 worldBearingDirection(const InsertionPose& pose, const InsertionVec3& camera_vector);

// Projected minus observed pixel of world point X. False when the point does
// not project; *behind is set when a frame camera sees it at a depth of at
// most 1e-10 (fisheyes see every finite direction, and the camera model
// decides). Broken poses (zero quaternion) fail a runtime check.
bool computeObservationResidual(const InsertionPose& pose,
                                const InsertionVec3& point,
                                const MetashapeFrameCalibration& calibration,
                                const std::array<double, 2>& observed,
                                std::array<double, 2>* residual,
                                bool* behind);

struct ObservationReprojection {
    bool ok = false;
    bool behind = false;
    double error = -1.0;  // pixel distance; -1 unless ok
};

ObservationReprojection observationReprojectionError(const InsertionPose& pose,
                                                     const InsertionVec3& point,
                                                     const MetashapeFrameCalibration& calibration,
                                                     const std::array<double, 2>& observed);

// The undistorted normalised coordinates and the unit bearing of a pixel.
// The bearing is written once the pixel converts to a finite bearing; the
// normalised coordinates only on success. A frame bearing at or behind the
// image plane is a broken invariant (runtime check).
bool observationDirections(const MetashapeFrameCalibration& calibration,
                           const std::array<double, 2>& pixel,
                           std::array<double, 2>* normalized,
                           std::array<double, 3>* unit_bearing);

// Element floor((n - 1) p) of the values sorted ascending, no interpolation;
// -1 for no values. A fraction that reaches outside the values (above 1,
// negative or NaN) fails a runtime check.
double percentile(std::vector<double> values, double p);

}  // namespace kestrivan::algorithms::sfm
