#pragma once

// Pixels and normalised camera coordinates for a pinhole calibration with two
// radial terms (PinholeIntrinsics: f, principal point (cx, cy) from the
// image's top-left corner, k1, k2). A normalised point (x, y) is a camera
// direction divided by its depth; with r^2 = x^2 + y^2 the pixel is
//   u = cx + f x (1 + k1 r^2 + k2 r^4),   v = cy + f y (1 + k1 r^2 + k2 r^4).
// Both functions are pure and report failure only through their result.

#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// Normalised (x, y) to pixel (*u, *v). False for a missing output, f not
// finite or not positive, or any non-finite intrinsic or input; the outputs
// are written once the inputs pass those checks, and the result is true only
// when both pixels are finite.
bool projectPinholePoint(const PinholeIntrinsics& intrinsics, double x, double y, double* u, double* v);

// Pixel (u, v) to normalised (*x, *y), inverting the radial factor by a
// fixed-point iteration. False, with nothing written, for a missing output,
// invalid intrinsics or pixel, an iteration that leaves the finite numbers,
// or a point beyond the rising part of the distortion curve (where r d(r)
// stops growing with r and the inversion is not unique).
bool unprojectPinholePixel(const PinholeIntrinsics& intrinsics, double u, double v, double* x, double* y);

}  // namespace kestrivan::algorithms::sfm
