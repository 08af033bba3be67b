#include "algorithms/sfm/first_owner_focal_insertion_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr std::array<std::int32_t, 13> kFrameSweepExponents = {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4};
constexpr std::array<std::int32_t, 10> kFisheyeSweepExponents = {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4};

// The projection kinds whose focal length the calibration scout can sweep:
// frame, equidistant and equisolid.
bool fisheyeCalibrationScoutSupportsProjection(std::int32_t projection) {
    return projection >= 0 && projection <= 2;
}

// Non-finite ratios rank last; two of them are equal.
int compareRatioDescending(double lhs, double rhs) {
    const double l = std::isfinite(lhs) ? lhs : -std::numeric_limits<double>::infinity();
    const double r = std::isfinite(rhs) ? rhs : -std::numeric_limits<double>::infinity();
    if (l > r) {
        return -1;
    }
    return r > l ? 1 : 0;
}

// A cost that is not finite or negative is no measurement: it ranks last.
double usableCost(double cost) {
    return std::isfinite(cost) && cost >= 0.0 ? cost : std::numeric_limits<double>::infinity();
}

bool tieBreakBefore(const FocalInsertionSweepJob& lhs, const FocalInsertionSweepJob& rhs) {
    // The unscaled focal first, then the smaller image, then the smaller focal.
    const std::int64_t lhsMagnitude = std::abs(static_cast<std::int64_t>(lhs.exponent));
    const std::int64_t rhsMagnitude = std::abs(static_cast<std::int64_t>(rhs.exponent));
    if (lhsMagnitude != rhsMagnitude) {
        return lhsMagnitude < rhsMagnitude;
    }
    if (lhs.image_id != rhs.image_id) {
        return lhs.image_id < rhs.image_id;
    }
    return lhs.exponent < rhs.exponent;
}

}  // namespace

std::span<const std::int32_t> focalSweepExponentsForProjection(std::int32_t projection) {
    RASSERT(fisheyeCalibrationScoutSupportsProjection(projection), projection);
    if (projection == 0) {
        return kFrameSweepExponents;
    }
    return kFisheyeSweepExponents;
}

const CameraInsertionBundleProposal* selectedInsertionProposal(const CameraInsertionSelectionResult& result) {
    if (!result.success) {
        return nullptr;
    }
    const auto candidate =
        std::find_if(result.candidates.begin(), result.candidates.end(),
                     [&result](const CameraInsertionCandidate& c) { return c.image_id == result.selected_image_id; });
    if (candidate == result.candidates.end() || candidate->bundle.selected_proposal_index < 0) {
        return nullptr;
    }
    const auto proposal_index = static_cast<std::size_t>(candidate->bundle.selected_proposal_index);
    RASSERT(proposal_index < candidate->bundle.proposals.size(), proposal_index, candidate->bundle.proposals.size(),
            result.selected_image_id);
    return &candidate->bundle.proposals[proposal_index];
}

bool isBetterFocalSweepJob(const FocalInsertionSweepJob& lhs, const FocalInsertionSweepJob& rhs) {
    const CameraInsertionBundleProposal* p = selectedInsertionProposal(lhs.result);
    const CameraInsertionBundleProposal* q = selectedInsertionProposal(rhs.result);
    if ((p == nullptr) != (q == nullptr)) {
        return p != nullptr;
    }
    if (p != nullptr) {
        if (p->accepted_network_inliers != q->accepted_network_inliers) {
            return p->accepted_network_inliers > q->accepted_network_inliers;
        }
        if (const int ratio = compareRatioDescending(p->accepted_network_inlier_ratio, q->accepted_network_inlier_ratio);
            ratio != 0) {
            return ratio < 0;
        }
        const double lhsCosts[] = {p->accepted_network_truncated_cost, p->accepted_network_median_px,
                                   p->accepted_network_p95_px, p->robust_cost_per_valid};
        const double rhsCosts[] = {q->accepted_network_truncated_cost, q->accepted_network_median_px,
                                   q->accepted_network_p95_px, q->robust_cost_per_valid};
        for (std::size_t i = 0; i < std::size(lhsCosts); ++i) {
            const double l = usableCost(lhsCosts[i]);
            const double r = usableCost(rhsCosts[i]);
            if (l != r) {
                return l < r;
            }
        }
    }
    return tieBreakBefore(lhs, rhs);
}

std::vector<CameraCandidateSupport> rankCameraCandidatesByEstablishedPointSupport(
    const std::vector<std::int32_t>& candidate_images,
    const std::vector<TriangulatedPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const TrackObservationIndex* track_observation_index,
    std::int32_t maximum_candidates) {
    RASSERT(maximum_candidates >= 1, maximum_candidates, candidate_images.size(), points.size());

    std::unordered_set<std::int32_t> established;
    established.reserve(std::max<std::size_t>(points.size(), 1U));
    for (const TriangulatedPoint& point : points) {
        established.insert(point.track_id);
    }

    std::vector<CameraCandidateSupport> ranked;
    ranked.reserve(candidate_images.size());
    for (const std::int32_t image_id : candidate_images) {
        std::int32_t support = 0;
        if (track_observation_index != nullptr) {
            RASSERT(image_id >= 0 &&
                        static_cast<std::size_t>(image_id) < track_observation_index->track_indices_by_image.size(),
                    image_id, track_observation_index->track_indices_by_image.size());
            for (const std::uint64_t track_index :
                 track_observation_index->track_indices_by_image[static_cast<std::size_t>(image_id)]) {
                RASSERT(track_index < tracks.size(), track_index, tracks.size());
                RASSERT(tracks[track_index].track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                        tracks[track_index].track_id);
                if (established.count(static_cast<std::int32_t>(tracks[track_index].track_id)) != 0) {
                    ++support;
                }
            }
        } else {
            for (const FeatureTrack& track : tracks) {
                RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
                if (image_id < 0 || established.count(static_cast<std::int32_t>(track.track_id)) == 0) {
                    continue;
                }
                const bool observes = std::any_of(
                    track.observations.begin(), track.observations.end(), [image_id](const FeatureTrackObservation& o) {
                        return o.image_index == static_cast<std::uint64_t>(image_id);
                    });
                if (observes) {
                    ++support;
                }
            }
        }
        ranked.push_back(CameraCandidateSupport{image_id, support});
    }

    std::sort(ranked.begin(), ranked.end(), [](const CameraCandidateSupport& a, const CameraCandidateSupport& b) {
        if (a.established_point_support != b.established_point_support) {
            return a.established_point_support > b.established_point_support;
        }
        return a.image_id < b.image_id;
    });
    if (ranked.size() > static_cast<std::size_t>(maximum_candidates)) {
        ranked.resize(static_cast<std::size_t>(maximum_candidates));
    }
    return ranked;
}

}  // namespace kestrivan::algorithms::sfm
