#pragma once

// What the fine matches say about the final tracks of an alignment: for each
// pair of aligned images, every track correspondence (two keypoints that see
// the same 3D point) and whether a fine match confirms it directly.

#include "project/project_domain/alignment.h"
#include "project/project_domain/point3d.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrivan::service {

struct TrackCorrespondence {
    std::uint32_t lowKeypointIndex = 0;  // keypoint in the image with the lower ordinal
    std::uint32_t highKeypointIndex = 0; // keypoint in the other image
    std::uint32_t pointIndex = 0;
    std::uint32_t directFine = 0; // 1 when a fine match joins the two keypoints

    bool operator==(const TrackCorrespondence&) const = default;
};

struct TrackPairSupport {
    std::uint32_t lowImageOrdinal = 0;
    std::uint32_t highImageOrdinal = 0;
    std::vector<TrackCorrespondence> correspondences; // in generation order
};

struct AlignmentMatchSupport {
    std::string alignmentId;
    std::vector<TrackPairSupport> trackPairs; // ascending by (low, high)
    domain::Alignment alignment;
    // Whole alignment: every point in pack order, deletions applied.
    std::vector<domain::Point3D> points;
    // One key moment: the visible points its images observe.
    std::unordered_map<std::uint32_t, domain::Point3D> pointsById;
    std::uint64_t alignedImageCount = 0;
    std::uint64_t finalPointCount = 0;
    std::uint64_t finalObservationCount = 0;
    std::uint64_t finePairCount = 0;
    std::uint64_t fineMatchCount = 0;
    std::uint64_t directFineSupportCount = 0;
    std::uint64_t trackCorrespondenceCount = 0;
    std::uint64_t indirectTrackCorrespondenceCount = 0;
    // Fine matches with a keypoint that sees no visible final point.
    std::uint64_t rejectedMissingFinalEndpoint = 0;
    // Fine matches whose keypoints see two different points.
    std::uint64_t rejectedDifferentPoint = 0;
};

} // namespace kestrivan::service
