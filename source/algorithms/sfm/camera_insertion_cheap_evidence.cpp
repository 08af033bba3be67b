#include "algorithms/sfm/camera_insertion_cheap_evidence.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <optional>

#include "algorithms/sfm/camera_insertion_image_id.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

void addCheapEvidenceCount(std::int32_t& destination, std::size_t source) {
    RASSERT(destination >= 0 && source <= static_cast<std::size_t>(std::numeric_limits<int>::max() - destination),
            destination, source);
    destination += static_cast<std::int32_t>(source);
}

CheapConnectivitySet::CheapConnectivitySet(std::size_t candidates, bool bitset, bool verify)
    : candidates_(candidates), bitset_(bitset), verify_(bitset && verify) {
    if (bitset_) {
        words_.assign((candidates + 63U) / 64U, 0U);
    }
}

void CheapConnectivitySet::insert(std::size_t candidate, std::int32_t image_id) {
    if (!bitset_) {
        reference_.insert(image_id);
        return;
    }
    RASSERT(candidate < candidates_ && candidate / 64U < words_.size(), candidate, candidates_, words_.size());
    const std::uint64_t bit = std::uint64_t{1} << (candidate % 64U);
    std::uint64_t& word = words_[candidate / 64U];
    const bool present = (word & bit) != 0U;
    if (verify_) {
        RASSERT(present == reference_.contains(image_id), candidate, image_id, present);
    }
    if (!present) {
        RASSERT(cardinality_ < candidates_, cardinality_, candidates_);
        word |= bit;
        ++cardinality_;
    }
    if (verify_) {
        reference_.insert(image_id);
    }
}

void CheapConnectivitySet::merge(const CheapConnectivitySet& other) {
    RASSERT(bitset_ && other.bitset_ && candidates_ == other.candidates_ && verify_ == other.verify_ &&
                words_.size() == other.words_.size(),
            bitset_, other.bitset_, candidates_, other.candidates_, verify_, other.verify_);
    std::size_t cardinality = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
        words_[i] |= other.words_[i];
        cardinality += static_cast<std::size_t>(std::popcount(words_[i]));
    }
    cardinality_ = cardinality;
    RASSERT(cardinality_ <= candidates_, cardinality_, candidates_);
    if (verify_) {
        reference_.insert(other.reference_.begin(), other.reference_.end());
    }
}

std::size_t CheapConnectivitySet::size() const {
    if (verify_) {
        RASSERT(cardinality_ == reference_.size(), cardinality_, reference_.size());
    }
    return bitset_ ? cardinality_ : reference_.size();
}

bool CheapConnectivitySet::sameMembership(const CheapConnectivitySet& other) const {
    return candidates_ == other.candidates_ && bitset_ == other.bitset_ && verify_ == other.verify_ &&
           cardinality_ == other.cardinality_ && words_ == other.words_ && reference_ == other.reference_;
}

void prepareCheapEvidenceWorkspace(CheapEvidenceWorkspace& workspace,
                                   std::size_t candidate_count,
                                   const CheapConnectivitySet& prototype,
                                   std::int32_t moment_count,
                                   bool temporal_candidates) {
    workspace.scores.assign(candidate_count, CheapEvidenceScore{});
    workspace.future.assign(candidate_count, prototype);
    workspace.touched_candidates.reserve(candidate_count);
    if (!temporal_candidates) {
        return;
    }
    const auto moments = static_cast<std::size_t>(std::max(moment_count, 0));
    workspace.temporal_scores.resize(candidate_count);
    workspace.temporal_future.resize(candidate_count);
    for (std::vector<CheapEvidenceScore>& row : workspace.temporal_scores) {
        row.resize(moments);
    }
    for (std::vector<CheapConnectivitySet>& row : workspace.temporal_future) {
        row.assign(moments, prototype);
    }
}

void accumulateCheapTrackEvidence(const CheapEvidenceContext& context,
                                  const FeatureTrack& track,
                                  CheapEvidenceWorkspace& workspace) {
    const CameraInsertionSelectionConfig& config = context.config;
    const CameraInsertionSelectionResult& result = context.result;
    const std::unordered_set<std::int32_t>& registered_image_ids = context.registered_image_ids;
    std::vector<std::size_t>& touched = workspace.touched_candidates;
    touched.clear();
    std::int32_t registered_observations = 0;
    for (const FeatureTrackObservation& observation : track.observations) {
        const std::optional<std::int32_t> id = insertionImageId(observation.image_index);
        if (!id) {
            continue;
        }
        const std::int32_t image_id = *id;
        bool registered = false;
        std::int64_t candidate = -1;
        const auto hashedCandidate = [&]() -> std::int64_t {
            const auto found = context.candidate_index_by_image.find(image_id);
            return found == context.candidate_index_by_image.end() ? -1 : found->second;
        };
        if (image_id >= 0 && static_cast<std::size_t>(image_id) < context.image_table.size()) {
            const CheapEvidenceImageSlot& slot = context.image_table[static_cast<std::size_t>(image_id)];
            registered = slot.registered;
            candidate = slot.candidate_index;
            if (config.verify_dense_cheap_evidence_image_lookup) {
                const std::int64_t expected_candidate = hashedCandidate();
                RASSERT(registered == (registered_image_ids.count(image_id) != 0U) && candidate == expected_candidate,
                        image_id, registered, candidate, expected_candidate);
            }
        } else {
            registered = registered_image_ids.count(image_id) != 0U;
            candidate = hashedCandidate();
        }
        if (registered) {
            addCheapEvidenceCount(registered_observations, 1U);
        }
        if (candidate != -1) {
            touched.push_back(static_cast<std::size_t>(candidate));
        }
    }
    if (registered_observations == 0) {
        return;
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    const bool has_point = context.existing_point_track_ids.contains(static_cast<std::int32_t>(track.track_id));

    std::size_t moment = 0;
    if (context.temporal_candidates) {
        RASSERT(track.track_id < config.temporal_evidence.track_moments.originalIdExtent(), track.track_id,
                config.temporal_evidence.track_moments.originalIdExtent());
        const std::int32_t track_moment = config.temporal_evidence.track_moments.momentForTrack(track.track_id);
        RASSERT(track_moment >= 0 && track_moment < config.temporal_evidence.moment_count, track.track_id,
                track_moment, config.temporal_evidence.moment_count);
        moment = static_cast<std::size_t>(track_moment);
    }

    const std::vector<CheapEvidenceScore>& cheap_scores = workspace.scores;
    const std::vector<CheapConnectivitySet>& future_connected_cameras = workspace.future;
    const std::size_t others = touched.size() - 1U;
    for (const std::size_t candidate_index : touched) {
        RASSERT(candidate_index < cheap_scores.size() && candidate_index < future_connected_cameras.size(),
                candidate_index, cheap_scores.size(), future_connected_cameras.size());
        CheapEvidenceScore& score = context.temporal_candidates
                                        ? workspace.temporal_scores.at(candidate_index).at(moment)
                                        : workspace.scores[candidate_index];
        addCheapEvidenceCount(score.registered_tracks, 1U);
        addCheapEvidenceCount(score.registered_observations, static_cast<std::size_t>(registered_observations));
        if (has_point) {
            addCheapEvidenceCount(score.existing_point_tracks, 1U);
        }
        if (others == 0U) {
            continue;
        }
        addCheapEvidenceCount(score.future_tracks, 1U);
        addCheapEvidenceCount(score.future_observations, others);
        CheapConnectivitySet& set = context.temporal_candidates
                                        ? workspace.temporal_future.at(candidate_index).at(moment)
                                        : workspace.future[candidate_index];
        for (const std::size_t other_index : touched) {
            if (other_index == candidate_index) {
                continue;
            }
            RASSERT(other_index < result.candidates.size(), other_index, result.candidates.size());
            set.insert(other_index, result.candidates[other_index].image_id);
        }
    }
}

void runCheapEvidenceWorker(const CheapEvidenceContext& context,
                            std::span<CheapEvidenceWorkspace> cheap_workspaces,
                            std::size_t worker) {
    RASSERT(worker < cheap_workspaces.size(), worker, cheap_workspaces.size());
    const std::span<const FeatureTrack> tracks = context.tracks;
    const std::size_t workers = cheap_workspaces.size();
    const std::size_t base = tracks.size() / workers;
    const std::size_t extra = tracks.size() % workers;
    const std::size_t begin = worker * base + std::min(worker, extra);
    const std::size_t end = begin + base + (worker < extra ? 1U : 0U);
    RASSERT(begin <= end && end <= tracks.size(), begin, end, tracks.size());
    CheapEvidenceWorkspace& workspace = cheap_workspaces[worker];
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = begin; i < end; ++i) {
        const FeatureTrack& track = tracks[i];
        if (context.exclusion.excludes(track.track_id)) {
            continue;
        }
        accumulateCheapTrackEvidence(context, track, workspace);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    workspace.active_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

namespace {

void addScore(CheapEvidenceScore& into, const CheapEvidenceScore& from) {
    addCheapEvidenceCount(into.existing_point_tracks, static_cast<std::size_t>(from.existing_point_tracks));
    addCheapEvidenceCount(into.registered_tracks, static_cast<std::size_t>(from.registered_tracks));
    addCheapEvidenceCount(into.registered_observations, static_cast<std::size_t>(from.registered_observations));
    addCheapEvidenceCount(into.future_tracks, static_cast<std::size_t>(from.future_tracks));
    addCheapEvidenceCount(into.future_observations, static_cast<std::size_t>(from.future_observations));
}

}  // namespace

void mergeCheapEvidenceWorkspaces(std::span<CheapEvidenceWorkspace> cheap_workspaces,
                                  std::size_t candidates,
                                  bool temporal_candidates,
                                  std::int32_t moment_count) {
    RASSERT(!cheap_workspaces.empty());
    const auto moments = static_cast<std::size_t>(std::max(moment_count, 0));
    for (const CheapEvidenceWorkspace& workspace : cheap_workspaces) {
        RASSERT(workspace.scores.size() == candidates && workspace.future.size() == candidates,
                workspace.scores.size(), workspace.future.size(), candidates);
        if (temporal_candidates) {
            RASSERT(workspace.temporal_scores.size() == candidates && workspace.temporal_future.size() == candidates,
                    workspace.temporal_scores.size(), workspace.temporal_future.size(), candidates);
        }
    }
    CheapEvidenceWorkspace& into = cheap_workspaces[0];
    for (std::size_t w = 1; w < cheap_workspaces.size(); ++w) {
        const CheapEvidenceWorkspace& from = cheap_workspaces[w];
        for (std::size_t candidate = 0; candidate < candidates; ++candidate) {
            addScore(into.scores[candidate], from.scores[candidate]);
            into.future[candidate].merge(from.future[candidate]);
            if (!temporal_candidates) {
                continue;
            }
            for (std::size_t moment = 0; moment < moments; ++moment) {
                addScore(into.temporal_scores[candidate].at(moment), from.temporal_scores[candidate].at(moment));
                into.temporal_future[candidate].at(moment).merge(from.temporal_future[candidate].at(moment));
            }
        }
    }
}

}  // namespace kestrivan::algorithms::sfm
