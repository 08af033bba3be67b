#pragma once

// Fiducial detection in one 8-bit gray image: the single entry of marker
// detection and the records every detection branch fills.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/markers/fiducial_family.h"
#include "base/image/image.h"

namespace kestrivan::algorithms::markers {

// Image position in pixels, x to the right and y down.
struct FiducialImagePoint {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const FiducialImagePoint&, const FiducialImagePoint&) = default;
};

struct FiducialDetectionOptions {
    // Processed in this order; empty means the single family "aruco4x4_250".
    std::vector<FiducialFamily> families;
    // Square tags only: OpenCV's sub-pixel corner refinement, or none.
    bool subpixelCornerRefinement = true;
};

// A point of a marker known by its meaning rather than a corner number; the
// same index on two images of one marker is the same physical point.
struct FiducialCodeCorner {
    std::uint8_t semantic_index = 0;
    FiducialImagePoint point;
    double canonical_x = 0.0;  // in the marker's own planar frame
    double canonical_y = 0.0;
};

struct FiducialDetection {
    FiducialFamily family = FiducialFamily::AprilTag16h5;
    // Square tag: the dictionary's id; circular target: its id (from 1);
    // QR code: 0, its identity being its content.
    std::uint32_t id = 0;
    FiducialImagePoint center;  // square tag: mean of the corners
    // Square tag: clockwise from the marker's top-left corner, as OpenCV
    // returns them.
    std::array<FiducialImagePoint, 4> corners{};
    std::vector<FiducialCodeCorner> code_corners;  // empty for square tags
    std::string qr_content;                        // bytes; empty unless QR
    std::string qr_modules;                        // "1"/"0" per module, row by row; empty unless QR
};

struct FiducialDetectionResult {
    std::vector<FiducialDetection> detections;  // admitted, in fiducialDetectionLess order
    std::uint64_t rejected_by_mask = 0;
    std::uint64_t raw = 0;  // found before the ignored-region test
    double elapsed_seconds = 0.0;
    std::string backend;  // provenance, ";"-separated
    std::uint64_t qr_refined_corners = 0;
    std::uint64_t qr_rejected_corners = 0;
};

using GrayImageView = base::image::ConstImageView<std::uint8_t, 1>;

// Detects the requested families in the image and drops detections that
// touch ignored pixels (non-zero mask bytes). Broken preconditions (an empty
// image, a mask of another size, an unknown or repeated family) raise a
// runtime check. QR codes are masked landmark by landmark instead (see
// detectQrFiducials). Reentrant; keeps no state.
FiducialDetectionResult detectFiducials(const GrayImageView& gray, const GrayImageView* ignoredMask,
                                        const FiducialDetectionOptions& options);

// The ignored-region rule: the centre, the four corners and every code
// corner must each round (halves away from zero) to a pixel inside the mask
// whose byte is 0. Without a mask everything is admitted.
bool isAdmittedByIgnoredMask(const FiducialDetection& detection, const GrayImageView* ignoredMask);

// Output order: family, QR content (byte-wise, a proper prefix first), id,
// then the centre's y and x.
bool fiducialDetectionLess(const FiducialDetection& lhs, const FiducialDetection& rhs);

}  // namespace kestrivan::algorithms::markers
