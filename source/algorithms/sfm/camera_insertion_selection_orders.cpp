#include "algorithms/sfm/camera_insertion_selection_orders.h"

#include <algorithm>
#include <tuple>

namespace kestrivan::algorithms::sfm {

bool cheapScoreBefore(std::size_t a,
                      std::size_t b,
                      std::span<const CheapEvidenceScore> scores,
                      const std::vector<CameraInsertionCandidate>& candidates) {
    const CheapEvidenceScore& sa = scores[a];
    const CheapEvidenceScore& sb = scores[b];
    if (sa.existing_point_tracks != sb.existing_point_tracks) {
        return sa.existing_point_tracks > sb.existing_point_tracks;
    }
    if (sa.registered_tracks != sb.registered_tracks) {
        return sa.registered_tracks > sb.registered_tracks;
    }
    if (sa.registered_observations != sb.registered_observations) {
        return sa.registered_observations > sb.registered_observations;
    }
    return candidates[a].image_id < candidates[b].image_id;
}

bool evidenceBefore(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates) {
    const CameraInsertionEvidence& ea = candidates[a].evidence;
    const CameraInsertionEvidence& eb = candidates[b].evidence;
    // Larger keys first, the image id last and ascending.
    const auto key = [](const CameraInsertionEvidence& e) {
        return std::make_tuple(e.valid, e.existing_points, e.tracks.size(), e.grid_cells, e.anchor_cameras);
    };
    const auto ka = key(ea);
    const auto kb = key(eb);
    if (ka != kb) {
        return ka > kb;
    }
    return candidates[a].image_id < candidates[b].image_id;
}

void appendBestBundleCandidate(std::vector<std::size_t>& bundle_order,
                               const CameraInsertionSelectionConfig& config,
                               const std::vector<CameraInsertionCandidate>& candidates) {
    if (static_cast<long long>(bundle_order.size()) >= static_cast<long long>(config.maximum_shortlisted_candidates)) {
        return;
    }
    bool found = false;
    std::size_t best = 0;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const CameraInsertionCandidate& candidate = candidates[index];
        if (!candidate.initializer_screened) {
            continue;
        }
        const bool available = std::any_of(candidate.initializers.begin(), candidate.initializers.end(),
                                           [](const CameraInsertionInitializer& i) { return i.available; });
        if (!available || std::find(bundle_order.begin(), bundle_order.end(), index) != bundle_order.end()) {
            continue;
        }
        if (!found || evidenceBefore(index, best, candidates)) {
            best = index;
            found = true;
        }
    }
    if (found) {
        bundle_order.push_back(best);
    }
}

}  // namespace kestrivan::algorithms::sfm
