#pragma once

// QR codes as fiducials: every code that the QR detector locates and decodes
// becomes one detection of the QR family with up to 16 semantic corners
// (finder corners, finder centres and the code's fourth corner) refined to
// sub-pixel precision and labelled by their place in the module grid.

#include "algorithms/markers/fiducial_detector.h"

namespace kestrivan::algorithms::markers {

// The ignored mask (non-zero bytes ignored) never suppresses a whole code:
// the detector sees the whole image and each landmark is kept only when the
// pixels it was measured on are unmasked. Fills detections (in the
// detector's order), raw, backend, qr_refined_corners and
// qr_rejected_corners. Broken preconditions raise a runtime check.
// Reentrant; keeps no state.
FiducialDetectionResult detectQrFiducials(const GrayImageView& gray, const GrayImageView* ignoredMask);

}  // namespace kestrivan::algorithms::markers
