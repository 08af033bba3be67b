#include "algorithms/sfm/calibration_group_scout_pair_matches.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

std::vector<PairwiseMatches> buildCalibrationScoutPairMatchesFromCleanTracks(
    const std::vector<FeatureTrack>& tracks,
    const std::vector<std::int32_t>& owner_image_ids) {
    RASSERT(owner_image_ids.size() >= 3U && std::is_sorted(owner_image_ids.cbegin(), owner_image_ids.cend()) &&
                std::adjacent_find(owner_image_ids.cbegin(), owner_image_ids.cend()) == owner_image_ids.cend(),
            owner_image_ids.size());
    std::unordered_set<std::uint64_t> owners;
    owners.reserve(owner_image_ids.size());
    for (const std::int32_t id : owner_image_ids) {
        // A negative id can never match an observation's unsigned image index.
        if (id >= 0) {
            owners.insert(static_cast<std::uint64_t>(id));
        }
    }

    std::map<std::pair<std::uint64_t, std::uint64_t>, PairwiseMatches> by_pair;
    std::vector<const FeatureTrackObservation*> in_owners;
    for (const FeatureTrack& track : tracks) {
        in_owners.clear();
        for (const FeatureTrackObservation& observation : track.observations) {
            if (owners.count(observation.image_index) != 0U) {
                in_owners.push_back(&observation);
            }
        }
        std::stable_sort(in_owners.begin(), in_owners.end(),
                         [](const FeatureTrackObservation* a, const FeatureTrackObservation* b) {
                             return a->image_index < b->image_index;
                         });
        for (std::size_t i = 0; i < in_owners.size(); ++i) {
            for (std::size_t j = i + 1; j < in_owners.size(); ++j) {
                const FeatureTrackObservation* first = in_owners[i];
                const FeatureTrackObservation* second = in_owners[j];
                RASSERT(first->image_index < second->image_index, track.track_id, first->image_index,
                        second->image_index);
                PairwiseMatches& pair = by_pair[{first->image_index, second->image_index}];
                pair.image_index_a = static_cast<std::size_t>(first->image_index);
                pair.image_index_b = static_cast<std::size_t>(second->image_index);
                KeypointMatch match;
                match.keypoint_index_a = first->keypoint_index;
                match.keypoint_index_b = second->keypoint_index;
                match.distance = 0.0F;
                match.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::NaturalMatch, 1.0, 0U};
                pair.matches.push_back(match);
            }
        }
    }

    std::vector<PairwiseMatches> result;
    result.reserve(by_pair.size());
    for (auto& entry : by_pair) {
        PairwiseMatches& pair = entry.second;
        pair.selection_score = static_cast<std::int32_t>(
            std::min<std::size_t>(pair.matches.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
        pair.fiducial_correspondence_count = 0;
        pair.distinct_fiducial_tag_count = 0;
        pair.effective_support = 0;
        pair.accepted = true;
        result.push_back(std::move(pair));
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
