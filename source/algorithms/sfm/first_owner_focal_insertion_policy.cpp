#include "algorithms/sfm/first_owner_focal_insertion_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <unordered_set>

#include "algorithms/sfm/camera_insertion_selection.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/sfm_log_line.h"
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

namespace {

const CameraInsertionCalibrationGroup* findGroup(const CameraInsertionCalibrationState& state, std::int32_t group_id) {
    const auto found = std::find_if(state.groups.begin(), state.groups.end(),
                                    [group_id](const CameraInsertionCalibrationGroup& g) { return g.id == group_id; });
    return found == state.groups.end() ? nullptr : &*found;
}

CameraInsertionCalibrationGroup* findGroup(CameraInsertionCalibrationState& state, std::int32_t group_id) {
    return const_cast<CameraInsertionCalibrationGroup*>(
        findGroup(static_cast<const CameraInsertionCalibrationState&>(state), group_id));
}

std::int32_t ownerGroupOf(const CameraInsertionCalibrationState& insertion_calibrations, std::int32_t image_id) {
    const auto owner = insertion_calibrations.group_by_image.find(image_id);
    RASSERT(owner != insertion_calibrations.group_by_image.end(), image_id);
    return owner->second;
}

void removeAll(std::vector<std::int32_t>& remaining, const std::vector<std::int32_t>& failed) {
    remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                   [&failed](std::int32_t id) {
                                       return std::find(failed.begin(), failed.end(), id) != failed.end();
                                   }),
                    remaining.end());
}

void writeRestartLine(std::int32_t round, const char* reason, std::size_t failed_count, std::size_t remaining) {
    SfmLogLine(std::cout) << "[camera-insertion-focal-policy] restart round=" << round << " reason=" << reason
                          << " failed_count=" << failed_count << " remaining_candidates=" << remaining
                          << " state_mutated=0 action=rerank_from_clean_state seed=2391\n";
}

// One insertion attempt per uncertain image and focal exponent, each on its
// own calibration copy; the best by the accepted-network order. True when
// the best has a selected proposal.
bool runFocalSweep(const FocalPolicyInsertionContext& context,
                   const CameraInsertionSelectionConfig& selection,
                   const std::vector<std::int32_t>& uncertain,
                   FocalPolicyInsertionOutcome& outcome) {
    outcome.focal_sweep_used = true;
    std::vector<FocalInsertionSweepJob> jobs;
    for (const std::int32_t image_id : uncertain) {
        const std::int32_t group_id = ownerGroupOf(context.insertion_calibrations, image_id);
        const CameraInsertionCalibrationGroup* group = findGroup(context.insertion_calibrations, group_id);
        RASSERT(group != nullptr && std::isfinite(group->calibration.f) && group->calibration.f > 0.0, image_id,
                group_id);
        for (const std::int32_t exponent :
             focalSweepExponentsForProjection(static_cast<std::int32_t>(group->calibration.projection))) {
            FocalInsertionSweepJob& job = jobs.emplace_back();
            job.image_id = image_id;
            job.group_id = group_id;
            job.exponent = exponent;
            job.scale = std::pow(1.1, static_cast<double>(exponent));
            job.calibrations = context.insertion_calibrations;
            CameraInsertionCalibrationGroup* mutable_group = findGroup(job.calibrations, group_id);
            RASSERT(mutable_group != nullptr, group_id);
            mutable_group->calibration.f *= job.scale;
            mutable_group->calibration.b1 *= job.scale;
        }
    }
    outcome.focal_sweep_jobs += static_cast<std::int32_t>(jobs.size());

    const std::size_t total_threads = context.config.total_thread_budget;
    const std::size_t ba_threads = context.config.ba_total_thread_budget;
    const std::size_t maximum_outer_workers = std::min({jobs.size(), total_threads, ba_threads});
    RASSERT(!jobs.empty() && maximum_outer_workers >= 1, jobs.size(), maximum_outer_workers);
    CameraInsertionSelectionConfig job_selection = selection;
    job_selection.total_thread_budget = std::max<std::size_t>(1U, total_threads / maximum_outer_workers);
    job_selection.ba_total_thread_budget = std::max<std::size_t>(1U, ba_threads / maximum_outer_workers);
    job_selection.maximum_ba_solver_threads = std::min(
        job_selection.maximum_ba_solver_threads, static_cast<std::int32_t>(job_selection.ba_total_thread_budget));

    SfmLogLine(std::cout) << "[camera-insertion-focal-sweep] START round=" << context.round
                          << " cameras=" << uncertain.size() << " jobs=" << jobs.size()
                          << " outer_workers=" << maximum_outer_workers << " total_thread_budget=" << total_threads
                          << " ba_total_thread_budget=" << ba_threads
                          << " job_threads=" << job_selection.total_thread_budget
                          << " job_ba_threads=" << job_selection.ba_total_thread_budget
                          << " candidate_selection=top_established_xyz_support seed=2391\n";
    // Lines of the parallel jobs come out whole until the sweep's last line.
    std::optional<ScopedConcurrentSfmLogging> whole_lines;
    whole_lines.emplace();
    outcome.focal_sweep_workers = runBoundedIndexedOpenMpJobs(
        jobs.size(), static_cast<int>(maximum_outer_workers), [&](const std::size_t job_index) {
            RASSERT(job_index < jobs.size(), job_index, jobs.size());
            FocalInsertionSweepJob& job = jobs[job_index];
            job.result = selectAndRefineCameraInsertion({job.image_id}, context.registered_cams, context.points,
                                                        context.tracks, context.keypoints, job.calibrations,
                                                        job_selection, context.track_observation_index,
                                                        context.exclusion);
        });

    std::optional<std::size_t> best_job;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const FocalInsertionSweepJob& job = jobs[i];
        const CameraInsertionCalibrationGroup* job_group = findGroup(job.calibrations, job.group_id);
        RASSERT(job_group != nullptr, job.group_id);
        const CameraInsertionBundleProposal* proposal = selectedInsertionProposal(job.result);
        SfmLogLine line(std::cout);
        line << "[camera-insertion-focal-sweep] candidate round=" << context.round << " image_id=" << job.image_id
             << " group_id=" << job.group_id << " exponent=" << job.exponent << " scale=" << job.scale
             << " focal=" << job_group->calibration.f << " success=" << (proposal != nullptr ? 1 : 0);
        if (proposal != nullptr) {
            line << " accepted_network_inliers=" << proposal->accepted_network_inliers
                 << " accepted_network_ratio=" << proposal->accepted_network_inlier_ratio
                 << " accepted_network_cost=" << proposal->accepted_network_truncated_cost
                 << " accepted_network_median=" << proposal->accepted_network_median_px
                 << " accepted_network_p95=" << proposal->accepted_network_p95_px
                 << " local_robust_cost=" << proposal->robust_cost_per_valid;
        } else {
            line << " accepted_network_inliers=-1 accepted_network_ratio=-1 accepted_network_cost=-1"
                    " accepted_network_median=-1 accepted_network_p95=-1 local_robust_cost=-1";
        }
        line << " reason=" << job.result.reason << " seed=2391\n";
        if (!best_job || isBetterFocalSweepJob(job, jobs[*best_job])) {
            best_job = i;
        }
    }
    RASSERT(best_job.has_value() && *best_job < jobs.size(), jobs.size());
    FocalInsertionSweepJob& best = jobs[*best_job];
    if (selectedInsertionProposal(best.result) != nullptr) {
        const CameraInsertionCalibrationGroup* winning_group = findGroup(best.calibrations, best.group_id);
        RASSERT(winning_group != nullptr, best.group_id);
        outcome.winning_group_calibration = *winning_group;
        outcome.insertion = std::move(best.result);
        const std::span<const std::int32_t> ladder =
            focalSweepExponentsForProjection(static_cast<std::int32_t>(winning_group->calibration.projection));
        const bool boundary = best.exponent == ladder.front() || best.exponent == ladder.back();
        SfmLogLine(boundary ? std::cerr : std::cout)
            << "[camera-insertion-focal-sweep] SELECTED round=" << context.round << " image_id=" << best.image_id
            << " group_id=" << best.group_id << " exponent=" << best.exponent << " scale=" << best.scale
            << " focal=" << winning_group->calibration.f << " boundary_warning=" << (boundary ? 1 : 0)
            << " workers=" << outcome.focal_sweep_workers << " jobs=" << outcome.focal_sweep_jobs
            << " ranking=accepted_network_lexicographic seed=2391\n";
        whole_lines.reset();
        return true;
    }
    outcome.insertion = std::move(best.result);
    outcome.insertion.success = false;
    outcome.insertion.reason = "NO_ADMISSIBLE_FIRST_OWNER_FOCAL_INSERTION";
    whole_lines.reset();
    return false;
}

}  // namespace

FocalPolicyInsertionOutcome selectCameraInsertionWithFocalPolicy(const FocalPolicyInsertionContext& context,
                                                                 const CameraInsertionSelectionConfig& selection) {
    FocalPolicyInsertionOutcome outcome;
    const IncrementalSfmEngineConfig& config = context.config;
    const bool policy = config.camera_insertion_focal_sweep;
    const bool established = config.initial_state_declared_established ||
                             (context.accepted_complete_ba && config.first_complete_ba_focal_only_then_core8);
    if (policy && !established) {
        SfmLogLine(std::cout) << "[camera-insertion-focal-policy] decision round=" << context.round
                              << " path=ordinary_before_established_reference initial_state_declared_established="
                              << (config.initial_state_declared_established ? 1 : 0)
                              << " accepted_complete_ba=" << (context.accepted_complete_ba ? 1 : 0)
                              << " first_complete_focal_stage=" << (config.first_complete_ba_focal_only_then_core8 ? 1 : 0)
                              << " reason=no_focal_established_reference seed=2391\n";
    }
    if (!policy || !established) {
        outcome.insertion = selectAndRefineCameraInsertion(
            context.candidate_image_ids, context.registered_cams, context.points, context.tracks, context.keypoints,
            context.insertion_calibrations, selection, context.track_observation_index, context.exclusion);
        return outcome;
    }

    std::vector<std::int32_t> remaining = context.candidate_image_ids;
    while (true) {
        if (remaining.empty()) {
            if (outcome.insertion.reason.empty()) {
                outcome.insertion.reason = "ALL_CAMERA_INSERTION_POLICY_CANDIDATES_EXHAUSTED";
            }
            return outcome;
        }
        const std::vector<CameraCandidateSupport> shortlist = rankCameraCandidatesByEstablishedPointSupport(
            remaining, context.points, context.tracks, context.track_observation_index, 2);
        std::unordered_set<std::int32_t> owning_groups;
        for (const RegisteredCamera& camera : context.registered_cams) {
            owning_groups.insert(ownerGroupOf(context.insertion_calibrations, camera.image_id));
        }
        if (shortlist.empty()) {
            outcome.insertion.reason = "FOCAL_POLICY_SHORTLIST_EMPTY";
            return outcome;
        }
        std::vector<std::int32_t> confident;
        std::vector<std::int32_t> uncertain;
        for (const CameraCandidateSupport& entry : shortlist) {
            const std::int32_t group_id = ownerGroupOf(context.insertion_calibrations, entry.image_id);
            const bool scouted = std::binary_search(config.camera_insertion_focal_sweep_excluded_group_ids.begin(),
                                                    config.camera_insertion_focal_sweep_excluded_group_ids.end(),
                                                    group_id);
            const bool owns = owning_groups.count(group_id) != 0U;
            const bool is_confident = scouted || owns;
            (is_confident ? confident : uncertain).push_back(entry.image_id);
            SfmLogLine(std::cout) << "[camera-insertion-focal-policy] shortlist round=" << context.round
                                  << " image_id=" << entry.image_id << " group_id=" << group_id
                                  << " established_point_support=" << entry.established_point_support
                                  << " group_has_registered_camera=" << (owns ? 1 : 0)
                                  << " scout_or_locked_manual=" << (scouted ? 1 : 0)
                                  << " focal_status=" << (is_confident ? "confident" : "uncertain")
                                  << " shortlist_k=2 seed=2391\n";
        }
        if (!confident.empty()) {
            SfmLogLine(std::cout) << "[camera-insertion-focal-policy] decision round=" << context.round
                                  << " path=confident_candidates_only confident_count=" << confident.size()
                                  << " uncertain_deferred=" << uncertain.size() << " seed=2391\n";
            outcome.insertion = selectAndRefineCameraInsertion(
                confident, context.registered_cams, context.points, context.tracks, context.keypoints,
                context.insertion_calibrations, selection, context.track_observation_index, context.exclusion);
            if (outcome.insertion.success) {
                return outcome;
            }
            removeAll(remaining, confident);
            writeRestartLine(context.round, "confident_subset_failed", confident.size(), remaining.size());
            continue;
        }
        if (runFocalSweep(context, selection, uncertain, outcome)) {
            return outcome;
        }
        removeAll(remaining, uncertain);
        writeRestartLine(context.round, "uncertain_focal_shadows_failed", uncertain.size(), remaining.size());
    }
}

}  // namespace kestrivan::algorithms::sfm
