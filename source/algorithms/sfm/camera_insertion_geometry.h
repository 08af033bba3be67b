#pragma once

// Small 3-vector and 3x3 helpers shared by the camera insertion steps, and
// the robust intersection of the anchor lines that places a candidate camera
// from several relative poses. Matrices are 9 doubles, row-major. Nothing
// here throws except on allocation failure.

#include <array>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"

namespace kestrivan::algorithms::sfm {

using InsertionVec3 = std::array<double, 3>;
using InsertionMat3 = std::array<double, 9>;

struct NormalizedVec3 {
    InsertionVec3 unit{0.0, 0.0, 0.0};
    double norm = 0.0;
};

// v / |v|, or zero when |v| is not finite or at most 1e-12; the norm is
// reported in both cases.
NormalizedVec3 normalizedOrZero(const InsertionVec3& v) noexcept;

struct Solve3x3Result {
    InsertionVec3 solution{0.0, 0.0, 0.0};
    bool ok = false;
};

// Gauss-Jordan elimination with partial pivoting (first row on ties); fails
// on a pivot below 1e-10 in magnitude or a solution that is not finite.
Solve3x3Result solve3x3(InsertionMat3 a, const InsertionVec3& b) noexcept;

InsertionMat3 multiply3x3(const InsertionMat3& a, const InsertionMat3& b) noexcept;
InsertionVec3 multiply3x3Vector(const InsertionMat3& m, const InsertionVec3& v) noexcept;
double norm3(const InsertionVec3& v) noexcept;

// The angle of A^T B in degrees; the cosine is clamped to [-1, 1] so that
// rounding never yields NaN for valid rotations.
double rotationDifferenceDegrees(const InsertionMat3& a, const InsertionMat3& b) noexcept;

// The point closest to all lines (anchor_center + t * direction), found by
// iteratively reweighted least squares: five passes, each line counted
// max(support, 1) times, and after each of the first four passes a line
// farther than 2.5 x the upper median residual (at least 1e-9) is weighted
// down by scale / residual. Fails with fewer than two lines, a direction of
// length at most 1e-12 or a singular system (parallel lines); point and
// residuals (distance of the point to each line, in line order) are written
// only on success.
bool intersectAnchorLines(const std::vector<BearingAnchorSlot>& lines,
                          InsertionVec3& point,
                          std::vector<double>& residuals);

}  // namespace kestrivan::algorithms::sfm
