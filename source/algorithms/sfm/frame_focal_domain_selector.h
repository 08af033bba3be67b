#pragma once

// Frame focal domains: small groups of images of one calibration group,
// each around one split-stable seed pair, on which a later focal sweep
// estimates one focal length per domain. This file holds the focal curve of
// one fundamental matrix, the content keys that break every tie, and the
// assembly of pair evidence into disjoint domains. Ties are broken by the
// images' geometry content keys, never by their ids, so the result does not
// depend on how images were numbered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/focal_selection_identity.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// How well a fundamental matrix agrees with the calibration when its focal
// is scaled by 1.1^k, k = -8 .. 4.
struct FrameFocalCurve {
    bool valid = false;
    std::int32_t best_exponent = 0;
    // (second-lowest - lowest score) / (median score + 1e-30).
    double margin = 0.0;
};

// Both images share the calibration (principal point from the image
// centre; distortion plays no part).
FrameFocalCurve evaluateFrameFocalCurve(const std::array<double, 9>& fundamental,
                                        const MetashapeFrameCalibration& calibration);

struct FrameFocalGeometryKeys {
    std::vector<std::int32_t> image_ids;  // input ids with keypoints, in input order
    std::unordered_map<std::int32_t, GeometryContentKey> geometry_keys;
    bool unique = true;  // no two images share a key
};

// Keys the images that have keypoints; ids must be distinct and below
// canonical_image_count. Logs one "[frame-focal-domain-identity]" line.
FrameFocalGeometryKeys buildGeometryKeys(const std::vector<std::int32_t>& image_ids,
                                         const KeypointMap& keypoints,
                                         std::uint64_t canonical_image_count);

struct FrameFocalPairEvidence {
    std::int32_t image_a = -1;
    std::int32_t image_b = -1;
    std::int32_t correspondences = 0;
    std::int32_t inliers = 0;
    double inlier_ratio = 0.0;
    double coverage = 0.0;
    std::int32_t full_exponent = 0;
    std::int32_t even_exponent = 0;
    std::int32_t odd_exponent = 0;
    double margin = 0.0;
    std::string reason;  // "ELIGIBLE_SPLIT_STABLE" lets the pair seed a domain
};

struct SplitStableFrameFocalDomains {
    bool success = false;
    std::string reason;
    double elapsed_seconds = 0.0;
    std::vector<std::vector<std::int32_t>> domains;  // ascending ids per domain, in acceptance order
    std::vector<std::pair<std::int32_t, std::int32_t>> seed_pairs;  // parallel to domains
    std::vector<FrameFocalPairEvidence> evaluations;                 // the evidence given
};

// Up to `requested_domains` (1 to 3) disjoint domains of exactly
// `maximum_cameras` (8) images, seeded by the best eligible pairs and grown
// by covisibility.
SplitStableFrameFocalDomains assembleSplitStableFrameFocalDomainsImpl(
    const std::vector<std::int32_t>& image_ids,
    const std::vector<FrameFocalPairEvidence>& evidence,
    const std::unordered_map<std::int32_t, GeometryContentKey>& geometry_keys,
    const CovisibilityReport& covisibility,
    std::size_t requested_domains,
    std::size_t maximum_cameras);

// The same from precomputed evidence, keying the images itself; ambiguous
// keys refuse with "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY".
SplitStableFrameFocalDomains assembleSplitStableFrameFocalDomains(const std::vector<std::int32_t>& image_ids,
                                                                  const std::vector<FrameFocalPairEvidence>& evidence,
                                                                  const KeypointMap& keypoints,
                                                                  const CovisibilityReport& covisibility,
                                                                  std::size_t requested_domains,
                                                                  std::size_t maximum_cameras);

// The split-stable focal domains of calibration group `group_id` (a frame
// calibration) over `image_ids`: every pair of `pairs` is evaluated on all its
// correspondences and on their even and odd halves (the fundamental matrix of
// each fold scored against the 13 focal scales), and pairs whose folds agree
// within one step, with strong and well-spread evidence, seed up to
// `requested_domains` (1 to 3) disjoint domains of `maximum_cameras` (8)
// images. Estimator seeds come from the images' geometry content keys, so
// the result does not depend on image numbering or match order. Broken
// preconditions fail runtime checks; weak pairs only get their verdict.
SplitStableFrameFocalDomains selectSplitStableFrameFocalDomains(const std::vector<std::int32_t>& image_ids,
                                                                const std::vector<PairwiseMatches>& pairs,
                                                                const KeypointMap& keypoints,
                                                                const CovisibilityReport& covisibility,
                                                                const SfmCalibrationState& calibration_state,
                                                                std::int32_t group_id,
                                                                std::size_t requested_domains,
                                                                std::size_t maximum_cameras);

}  // namespace kestrivan::algorithms::sfm
