// Rig lifecycle, rig transaction, rig capture completion and the progress
// fixed-point activation of the incremental engine.

#include "algorithms/sfm/incremental_sfm_engine_rigs.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_stall_recovery.h"
#include "algorithms/sfm/retriangulated_track_merge.h"
#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "algorithms/sfm/rig_calibration.h"
#include "algorithms/sfm/rig_capture_completion.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/track_observation_index.h"

namespace kestrivan::algorithms::sfm {

namespace {

bool rigsWithMembers(const IncrementalSfmEngineConfig& config) {
    return config.rig_model != nullptr && countRigCaptureMembers(config.rig_model) > 0;
}

const RigCalibrationState* findRigState(const std::vector<RigCalibrationState>& states, const std::int32_t rig_id) {
    const auto found = std::find_if(states.begin(), states.end(),
                                    [rig_id](const RigCalibrationState& rig) { return rig.rig_id == rig_id; });
    return found == states.end() ? nullptr : &*found;
}

bool wasActivated(const std::vector<RigCalibrationState>& states, const std::int32_t rig_id) {
    const RigCalibrationState* previous = findRigState(states, rig_id);
    return previous != nullptr && previous->activated;
}

// The calibrations a rig adjustment sees: each group with its accepted free
// mask, which the rig adjustment's policy either optimises or holds.
SfmCalibrationState rigAdjustmentCalibrations(const CameraInsertionCalibrationState& insertion) {
    SfmCalibrationState calibrations = toSfmCalibrationState(insertion);
    for (SfmCalibrationGroup& group : calibrations.groups) {
        if (const CameraInsertionCalibrationGroup* source = findGroup(insertion, group.group_id)) {
            group.free_mask = source->free;
        }
    }
    return calibrations;
}

// A joint rig solve standing in for a complete adjustment frees each group
// as that adjustment would: nothing under the fixed policy, the required mask
// when no group has its own, else the group's own mask. A group that owns a
// registered camera must then have one; a group without cameras stays fixed.
SfmCalibrationState jointRigCalibrations(const IncrementalSfmEngineState& state,
                                         const IncrementalFinalBaConfig* joint_complete_config) {
    SfmCalibrationState calibrations = toSfmCalibrationState(state.insertion_calibrations);
    std::unordered_set<std::int32_t> active_groups;
    for (const RegisteredCamera& camera : state.registered_cams) {
        const auto owner = state.insertion_calibrations.group_by_image.find(camera.image_id);
        if (owner != state.insertion_calibrations.group_by_image.end()) {
            active_groups.insert(owner->second);
        }
    }
    for (SfmCalibrationGroup& group : calibrations.groups) {
        if (joint_complete_config->requested_policy == FinalBaIntrinsicsPolicy::Fixed) {
            group.free_mask = fixedIntrinsicsFreeMask();
            continue;
        }
        if (joint_complete_config->explicit_group_free_masks.empty()) {
            group.free_mask = joint_complete_config->required_intrinsics;
            continue;
        }
        const auto mask = joint_complete_config->explicit_group_free_masks.find(group.group_id);
        const bool active_group = active_groups.count(group.group_id) != 0;
        KESTRIVAN_ENGINE_RASSERT(!active_group || mask != joint_complete_config ->explicit_group_free_masks.end(),
                                 group.group_id);
        group.free_mask = mask != joint_complete_config->explicit_group_free_masks.end() ? mask->second
                                                                                         : fixedIntrinsicsFreeMask();
    }
    return calibrations;
}

// The solved calibrations back in the insertion form; every group keeps the
// free mask it had.
CameraInsertionCalibrationState insertionCalibrationsAfterRigSolve(const SfmCalibrationState& solved,
                                                                   const CameraInsertionCalibrationState& before) {
    CameraInsertionCalibrationState state;
    state.group_by_image = solved.group_by_image;
    state.groups.reserve(solved.groups.size());
    for (const SfmCalibrationGroup& group : solved.groups) {
        CameraInsertionCalibrationGroup converted;
        converted.id = group.group_id;
        converted.calibration = group.calibration;
        const CameraInsertionCalibrationGroup* previous = findGroup(before, group.group_id);
        converted.free = previous != nullptr ? previous->free : group.free_mask;
        state.groups.push_back(converted);
    }
    return state;
}

void rebuildTriangulatedTrackIds(IncrementalSfmEngineState& state) {
    state.triangulated_track_ids.clear();
    state.triangulated_track_ids.reserve(state.points_3d_reg.size());
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        const auto inserted = state.triangulated_track_ids.insert(point.track_id);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id);
    }
}

void writeLifecycleLine(const std::string& trigger, const RigCalibrationState& rig, const bool newly_supported) {
    SfmLogLine(std::cout) << "[incremental-rig] lifecycle trigger=" << trigger << " rig_id=" << rig.rig_id
                          << " activated=" << rig.activated
                          << " activation_source=" << rigActivationSourceName(rig.activation_source)
                          << " complete_captures=" << rig.complete_captures
                          << " available_complete_captures=" << rig.available_complete_captures
                          << " required_captures=" << rig.required_complete_captures
                          << " evidence_hash=" << rig.evidence_hash << " newly_supported=" << newly_supported
                          << " seed=2391\n";
}

void writeTransactionLine(const IncrementalRigLifecycleRequest& request, const RigBundleAdjustmentReport& record,
                          const bool applied) {
    const std::size_t local_images =
        request.local_variable_image_ids != nullptr ? request.local_variable_image_ids->size() : 0U;
    SfmLogLine(std::cout) << "[incremental-rig] transaction trigger=" << request.trigger
                          << " joint_complete_state=" << (request.joint_complete_config != nullptr)
                          << " local_recovery=" << (request.local_variable_image_ids != nullptr)
                          << " local_variable_images=" << local_images << " attempted=" << record.attempted
                          << " applied=" << applied << " reason=" << record.reason
                          << " active_rigs=" << record.active_rigs << " active_captures=" << record.active_captures
                          << " constrained_cameras=" << record.constrained_cameras
                          << " independent_cameras=" << record.independent_cameras
                          << " variable_role_extrinsics=" << record.variable_role_extrinsics
                          << " observations=" << record.observations
                          << " target_projections_per_camera=" << record.target_projections_per_camera
                          << " control_selection_applied=" << record.control_selection_applied
                          << " control_selection_tracks=" << record.control_selection_eligible_tracks << "->"
                          << record.control_selection_selected_tracks
                          << " control_selection_projections=" << record.control_selection_eligible_projections
                          << "->" << record.control_selection_selected_projections
                          << " calibration_groups=" << record.calibration_groups
                          << " calibration_policy=" << record.calibration_policy
                          << " variable_calibration_groups=" << record.variable_calibration_groups
                          << " calibration_max_abs_change=" << record.calibration_max_abs_change
                          << " moved_cameras=" << record.moved_cameras
                          << " stale_points_detected=" << record.stale_points_detected
                          << " stale_points_retriangulated=" << record.stale_points_retriangulated
                          << " stale_points_retained=" << record.stale_points_retained
                          << " stale_points_removed=" << record.stale_points_removed
                          << " gauge_baseline=" << record.gauge_baseline_before << "->" << record.gauge_baseline_after
                          << " seed_gauge_canonicalized=" << record.seed_gauge_canonicalized
                          << " cost=" << record.cost_before << "->" << record.cost_after
                          << " solver_threads=" << request.solver_threads << " elapsed_ms=" << record.elapsed_ms
                          << " seed=2391\n";
}

// The applied solve's stale and verified track ids refer only to tracks that
// still have a point.
void reconcilePointLifecycle(IncrementalSfmEngineState& state, const std::string& trigger,
                             const RigBundleAdjustmentReport& record, const std::size_t points_before,
                             const std::size_t stale_before, const std::size_t verified_before) {
    for (const std::int32_t id : record.stale_retriangulated_track_ids) {
        state.stale_track_ids.erase(id);
    }
    for (const std::int32_t id : record.stale_retained_track_ids) {
        state.stale_track_ids.insert(id);
    }
    for (const std::int32_t id : record.stale_removed_track_ids) {
        state.stale_track_ids.erase(id);
    }
    std::int32_t absent_preexisting_stale_removed = 0;
    for (auto it = state.stale_track_ids.begin(); it != state.stale_track_ids.end();) {
        if (state.triangulated_track_ids.count(*it) == 0) {
            it = state.stale_track_ids.erase(it);
            ++absent_preexisting_stale_removed;
        } else {
            ++it;
        }
    }
    std::vector<std::int32_t>& verified = state.result.final_ba_report.final_ba_verified_track_ids;
    retainIdsInSet(verified, state.triangulated_track_ids);
    verified.erase(std::remove_if(verified.begin(), verified.end(),
                                  [&state](const std::int32_t id) { return state.stale_track_ids.count(id) != 0; }),
                   verified.end());
    IncrementalSfmEngineResult& result = state.result;
    const std::unordered_set<std::int32_t>& triangulated_track_ids = state.triangulated_track_ids;
    const auto has_point = [&triangulated_track_ids](const std::int32_t id) {
        return triangulated_track_ids.count(id) != 0;
    };
    KESTRIVAN_ENGINE_RASSERT(
        std::all_of( result.final_ba_report.final_ba_verified_track_ids.begin(),
                    result.final_ba_report.final_ba_verified_track_ids.end(), has_point) &&
            std::all_of(state.stale_track_ids.begin(), state.stale_track_ids.end(), has_point),
        result.final_ba_report.final_ba_verified_track_ids.size(), state.stale_track_ids.size());
    SfmLogLine(std::cout) << "[incremental-rig] point_lifecycle_reconciliation trigger=" << trigger
                          << " points=" << points_before << "->" << state.points_3d_reg.size()
                          << " strict_retriangulated=" << record.stale_retriangulated_track_ids.size()
                          << " retained_stale=" << record.stale_retained_track_ids.size()
                          << " removed=" << record.stale_removed_track_ids.size()
                          << " absent_preexisting_stale_removed=" << absent_preexisting_stale_removed
                          << " stale=" << stale_before << "->" << state.stale_track_ids.size()
                          << " final_verified=" << verified_before << "->" << verified.size() << " seed=2391\n";
}

// The step diagnostic of one synthesized camera.
IncrementalSfmStepDiagnostic propagatedCameraDiagnostic(IncrementalSfmEngineState& state,
                                                        const RigCaptureCompletionProposal& proposal,
                                                        const RegisteredCamera& camera, const std::size_t points_before,
                                                        const std::int32_t accepted_tracks) {
    IncrementalSfmStepDiagnostic diagnostic;
    diagnostic.sequence = state.step_diagnostic_sequence++;
    diagnostic.round = state.round;
    diagnostic.registration_phase = 3;
    diagnostic.step_kind = "rig_capture_propagated";
    diagnostic.image_id = camera.image_id;
    diagnostic.registered_cameras = static_cast<std::int32_t>(state.registered_cams.size());
    diagnostic.points_before = static_cast<std::int32_t>(points_before);
    diagnostic.points = static_cast<std::int32_t>(state.points_3d_reg.size());
    diagnostic.triangulated_points = accepted_tracks;
    diagnostic.pose = camera.pose;
    diagnostic.pose_source = "rig_capture_propagated";
    diagnostic.rig_values = {proposal.rig_id, proposal.capture_id, proposal.source_image_id, proposal.source_role_id};
    diagnostic.registered_image_ids = registeredImageIds(state.registered_cams);
    if (state.config.step_callback) {
        diagnostic.callback_text = state.config.step_callback(diagnostic, state.registered_cams, state.points_3d_reg,
                                                              state.insertion_calibrations);
    }
    return diagnostic;
}

}  // namespace

std::uint64_t orderedTrackIdByteHash(const std::vector<FeatureTrack>& tracks,
                                     const std::vector<std::size_t>& track_indices) {
    std::uint64_t hash = kOrderedIdHashStart;
    for (const std::size_t index : track_indices) {
        const std::uint64_t id = tracks[index].track_id;
        for (int byte = 0; byte < 8; ++byte) {
            hash = orderedIdHashStep(hash, (id >> (8 * byte)) & 0xffU);
        }
    }
    return hash;
}

std::vector<std::size_t> trackIndicesObservedInImages(const TrackObservationIndex& index,
                                                      const std::vector<std::int32_t>& image_ids) {
    std::vector<std::size_t> selected;
    for (const std::int32_t image : image_ids) {
        if (image < 0 || static_cast<std::size_t>(image) >= index.track_indices_by_image.size()) {
            continue;
        }
        const auto& rows = index.track_indices_by_image[static_cast<std::size_t>(image)];
        selected.insert(selected.end(), rows.begin(), rows.end());
    }
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

bool runIncrementalRigLifecycle(IncrementalSfmEngineState& state, const IncrementalRigLifecycleRequest& request) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (!rigsWithMembers(config)) {
        return false;
    }
    IncrementalSfmEngineResult& result = state.result;
    const std::vector<RigCalibrationState> previous = result.rig_states;
    std::vector<RigCalibrationState> updated = updateRigCalibrationState(
        *config.rig_model, state.registered_cams, previous, RigActivationEvaluation::OrdinaryGrowth);
    bool any_ready = false;
    bool any_newly_supported = false;
    for (const RigCalibrationState& rig : updated) {
        const RigCalibrationState* before = findRigState(previous, rig.rig_id);
        const std::int32_t previous_complete = before != nullptr ? before->complete_captures : 0;
        const bool newly_supported = previous_complete < rig.complete_captures;
        any_ready = any_ready || (rig.activated && rig.complete_captures > 0);
        any_newly_supported = any_newly_supported || (rig.activated && newly_supported);
        writeLifecycleLine(request.trigger, rig, newly_supported);
    }
    result.rig_states = std::move(updated);
    if (!any_ready || (!any_newly_supported && !request.forced_transaction)) {
        return false;
    }

    const IncrementalFinalBaConfig* joint_complete_config = request.joint_complete_config;
    const std::vector<std::int32_t>* local_variable_image_ids = request.local_variable_image_ids;
    KESTRIVAN_ENGINE_RASSERT(joint_complete_config == nullptr || local_variable_image_ids == nullptr);
    RigBundleAdjustmentConfig options = config.rig_bundle_adjustment;
    options.solver_threads = request.solver_threads;
    options.target_projections_per_camera = config.final_ba.target_projections_per_camera;
    options.control_ranking = static_cast<std::uint32_t>(config.final_ba.control_track_ranking);
    options.retain_stale_points = config.use_retained_points_after_failed_retriangulation;
    options.calibration_policy = request.calibration_policy;
    SfmCalibrationState calibrations;
    if (local_variable_image_ids != nullptr) {
        options.variable_image_ids = *local_variable_image_ids;
        options.optimize_role_extrinsics = false;
        calibrations = rigAdjustmentCalibrations(state.insertion_calibrations);
    } else if (joint_complete_config != nullptr) {
        options.solver_backend = joint_complete_config->complete_ba_backend;
        options.linear_solver = joint_complete_config->complete_ba_solver;
        options.huber_delta_px = joint_complete_config->huber_delta_px;
        options.initial_gate_px = joint_complete_config->initial_gate_px;
        options.target_projections_per_camera = joint_complete_config->target_projections_per_camera;
        options.control_ranking = static_cast<std::uint32_t>(joint_complete_config->control_track_ranking);
        options.bounded_track_lifecycle = joint_complete_config->bounded_track_lifecycle;
        calibrations = jointRigCalibrations(state, joint_complete_config);
    } else {
        calibrations = rigAdjustmentCalibrations(state.insertion_calibrations);
    }

    SfmDataset dataset;
    dataset.image_count = state.image_count;
    dataset.tracks = state.active_tracks;
    dataset.keypoints = &state.keypoints;
    const RigBaKeypointEvidence evidence;
    RigBundleAdjustmentResult solved =
        runRigBundleAdjustment(*config.rig_model, result.rig_states, state.registered_cams, state.points_3d_reg,
                               *state.active_tracks, dataset, evidence, calibrations, config.seed_image_a,
                               config.seed_image_b, options);
    IncrementalRigTransactionRecord record;
    record.report = std::move(solved.report);
    record.report.trigger = request.trigger;
    record.trigger = request.trigger;
    record.attempted = record.report.attempted;
    record.reason = record.report.reason;
    const bool applied = solved.applied && record.report.applied;
    record.applied = applied;
    writeTransactionLine(request, record.report, applied);

    if (applied) {
        const std::size_t points_before = state.points_3d_reg.size();
        const std::size_t stale_before = state.stale_track_ids.size();
        const std::size_t verified_before = result.final_ba_report.final_ba_verified_track_ids.size();
        state.registered_cams = std::move(solved.cameras);
        state.points_3d_reg = std::move(solved.points);
        state.insertion_calibrations = insertionCalibrationsAfterRigSolve(solved.calibrations, state.insertion_calibrations);
        result.rig_states = std::move(solved.rig_states);
        rebuildTriangulatedTrackIds(state);
        reconcilePointLifecycle(state, request.trigger, record.report, points_before, stale_before, verified_before);
        ++state.complete_ba_count;
    } else if (record.attempted) {
        result.warnings.push_back("WARN_INCREMENTAL_RIG_BA_NOT_APPLIED_TRIGGER=" + request.trigger +
                                  "_REASON=" + record.reason);
    }
    result.rig_transactions.push_back(std::move(record));
    return applied;
}

std::int32_t completeRigCaptures(IncrementalSfmEngineState& state, const std::int32_t source_image_id,
                                 const bool explicit_initial_sweep) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (!config.rig_capture_completion || !rigsWithMembers(config)) {
        return 0;
    }
    const RigModel& model = *config.rig_model;
    IncrementalSfmEngineResult& result = state.result;
    const std::vector<RigCalibrationState> previous = result.rig_states;
    const std::vector<RigCalibrationState> updated_states =
        updateRigCalibrationState(model, state.registered_cams, previous, RigActivationEvaluation::OrdinaryGrowth);

    std::unordered_set<std::int32_t> swept_rigs;
    for (const RigCalibrationState& rig : updated_states) {
        if (rig.activated && (explicit_initial_sweep || !wasActivated(previous, rig.rig_id))) {
            swept_rigs.insert(rig.rig_id);
        }
    }

    // Source images: the first registered member of every capture of a swept
    // rig, else the accepted image.
    std::vector<std::int32_t> sources;
    if (!swept_rigs.empty()) {
        std::unordered_set<std::int32_t> registered;
        for (const RegisteredCamera& camera : state.registered_cams) {
            registered.insert(camera.image_id);
        }
        std::vector<const RigCapture*> captures;
        for (const RigCapture& capture : model.captures) {
            if (swept_rigs.count(capture.rig_id) != 0) {
                captures.push_back(&capture);
            }
        }
        std::sort(captures.begin(), captures.end(), [](const RigCapture* a, const RigCapture* b) {
            return std::pair(a->rig_id, a->capture_id) < std::pair(b->rig_id, b->capture_id);
        });
        for (const RigCapture* capture : captures) {
            std::vector<RigImageAssignment> members = capture->images;
            std::sort(members.begin(), members.end(), [](const RigImageAssignment& a, const RigImageAssignment& b) {
                return std::pair(a.role_id, a.image_id) < std::pair(b.role_id, b.image_id);
            });
            const auto first_registered =
                std::find_if(members.begin(), members.end(),
                             [&registered](const RigImageAssignment& m) { return registered.count(m.image_id) != 0; });
            if (first_registered != members.end()) {
                sources.push_back(first_registered->image_id);
            }
        }
    } else if (source_image_id >= 0) {
        sources.push_back(source_image_id);
    }
    sortAndUniqueIds(sources);
    if (sources.empty()) {
        result.rig_states = updated_states;
        return 0;
    }

    std::vector<RigCaptureCompletionProposal> proposals;
    for (const std::int32_t source : sources) {
        RigCaptureCompletionProposal proposal = proposeRigCaptureCompletion(model, updated_states, source,
                                                                            state.registered_cams,
                                                                            config.allowed_image_ids);
        SfmLogLine(std::cout) << "[incremental-rig] capture_completion_proposal source_image_id=" << source
                              << " rig_id=" << proposal.rig_id << " capture_id=" << proposal.capture_id
                              << " source_role_id=" << proposal.source_role_id << " valid=" << proposal.valid
                              << " existing=" << proposal.existing << " missing=" << proposal.missing
                              << " synthesized=" << proposal.synthesized
                              << " deferred=" << proposal.deferred_image_ids.size() << " reason=" << proposal.reason
                              << " swept_active_rigs=" << swept_rigs.size()
                              << " explicit_initial_sweep=" << explicit_initial_sweep << " seed=2391\n";
        if (proposal.valid) {
            proposals.push_back(std::move(proposal));
        }
    }
    if (proposals.empty()) {
        result.rig_states = updated_states;
        return 0;
    }

    // The transaction: everything below either commits as a whole or is
    // restored from these copies.
    const std::vector<RegisteredCamera> cameras_before = state.registered_cams;
    const std::vector<TriangulatedPoint> points_before = state.points_3d_reg;
    const CameraInsertionCalibrationState calibrations_before = state.insertion_calibrations;
    const std::unordered_set<std::int32_t> triangulated_before = state.triangulated_track_ids;
    const std::size_t first_new_proposal = result.rig_capture_proposals.size();
    for (RigCaptureCompletionProposal& proposal : proposals) {
        result.rig_capture_proposals.push_back(std::move(proposal));
    }

    std::unordered_set<std::int32_t> registered;
    for (const RegisteredCamera& camera : state.registered_cams) {
        registered.insert(camera.image_id);
    }
    std::vector<RegisteredCamera> synthesized;
    std::unordered_set<std::int32_t> synthesized_ids;
    for (std::size_t p = first_new_proposal; p < result.rig_capture_proposals.size(); ++p) {
        for (const RegisteredCamera& camera : result.rig_capture_proposals[p].synthesized_cameras) {
            const auto inserted = synthesized_ids.insert(camera.image_id);
            KESTRIVAN_ENGINE_RASSERT(inserted.second, camera.image_id);
            const bool already_registered = registered.count(camera.image_id) != 0;
            KESTRIVAN_ENGINE_RASSERT(!already_registered, camera.image_id);
            synthesized.push_back(camera);
        }
    }
    if (synthesized.empty()) {
        return 0;
    }
    std::sort(synthesized.begin(), synthesized.end(),
              [](const RegisteredCamera& a, const RegisteredCamera& b) { return a.image_id < b.image_id; });
    std::vector<std::int32_t> synthesized_image_ids;
    for (const RegisteredCamera& camera : synthesized) {
        synthesized_image_ids.push_back(camera.image_id);
        state.registered_cams.push_back(camera);
    }

    // The tracks the new cameras see.
    const std::vector<FeatureTrack>* active_tracks = state.active_tracks;
    TrackObservationIndex built_index;
    const TrackObservationIndex* index = &state.track_observation_index;
    if (index->track_indices_by_image.empty()) {
        built_index = buildTrackObservationIndex(*active_tracks, state.image_count);
        index = &built_index;
    }
    const std::vector<std::size_t> affected = trackIndicesObservedInImages(*index, synthesized_image_ids);
    for (const std::size_t track_index : affected) {
        KESTRIVAN_ENGINE_RASSERT(track_index < active_tracks->size(), track_index, active_tracks->size());
    }
    SfmLogLine(std::cout) << "[incremental-rig] affected_track_selection mode=indexed_multi_image_canonical_order"
                          << " synthesized_images=" << synthesized_image_ids.size()
                          << " selected_tracks=" << affected.size()
                          << " ordered_hash=" << orderedTrackIdByteHash(*active_tracks, affected) << " seed=2391\n";

    TriangulationGrowthConfig triangulation;
    triangulation.min_triangulation_angle_deg = state.ladder_like ? 0.0 : 2.0;
    triangulation.max_reprojection_error_px = 8.0;
    triangulation.require_positive_depth = !state.ladder_like;
    triangulation.reject_conflicting_observations = true;
    triangulation.locate_first_view_camera = false;
    triangulation.min_registered_observations = 2;
    triangulation.maximum_workers = static_cast<int>(std::max<std::size_t>(config.total_thread_budget, 1U));
    triangulation.validation = TriangulationValidation::BestAnglePair;
    // Under the ladder-like profile the affected tracks are triangulated
    // again, points they already have included.
    const std::unordered_set<std::int32_t> no_tracks;
    const std::unordered_set<std::int32_t>& already = state.ladder_like ? no_tracks : triangulated_before;
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration> frame_calibrations =
        buildCurrentMetashapeCalibrationMap(state.insertion_calibrations, state.registered_cams);
    const bool every_camera_calibrated =
        std::all_of(state.registered_cams.begin(), state.registered_cams.end(), [&](const RegisteredCamera& camera) {
            return frame_calibrations.count(camera.image_id) != 0;
        });
    const std::unordered_map<std::int32_t, PinholeIntrinsics> no_pinholes;
    const TriangulationGrowthResult triangulated =
        every_camera_calibrated
            ? triangulateNewTracksWithKeypointsMetashape(state.registered_cams, *active_tracks, already, state.keypoints,
                                                         frame_calibrations, triangulation, &affected)
            : triangulateNewTracksWithKeypointsPerImage(
                  state.registered_cams, *active_tracks, already,
                  state.pinhole_calibrations != nullptr ? *state.pinhole_calibrations : no_pinholes, state.keypoints,
                  triangulation, &affected);
    if (state.ladder_like) {
        state.points_3d_reg = mergeRetriangulatedTrackIndexSubset(*active_tracks, points_before, affected,
                                                                  triangulated.points);
    } else {
        state.points_3d_reg = points_before;
        state.points_3d_reg.insert(state.points_3d_reg.end(), triangulated.points.begin(), triangulated.points.end());
        std::sort(state.points_3d_reg.begin(), state.points_3d_reg.end(),
                  [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    }
    rebuildTriangulatedTrackIds(state);
    SfmLogLine(std::cout) << "[incremental-rig] capture_completion_triangulation synthesized_cameras="
                          << synthesized.size() << " affected_tracks=" << affected.size()
                          << " accepted_tracks=" << triangulated.accepted
                          << " rejected_angle=" << triangulated.rejected_low_angle
                          << " rejected_behind=" << triangulated.rejected_behind
                          << " rejected_conflict=" << triangulated.rejected_conflicted
                          << " points_before=" << points_before.size() << " points_after=" << state.points_3d_reg.size()
                          << '\n';

    const bool deferred = config.skip_per_addition_capture_lifecycle;
    if (deferred) {
        result.rig_states = updateRigCalibrationState(model, state.registered_cams, updated_states,
                                                      RigActivationEvaluation::OrdinaryGrowth);
        SfmLogLine(std::cout) << "[incremental-rig] capture_completion_ba_deferred synthesized_cameras="
                              << synthesized.size() << " registered_cameras=" << state.registered_cams.size()
                              << " affected_tracks=" << affected.size()
                              << " next_rig_ba=periodic_or_final production_policy=periodic_complete_state_batch"
                              << " seed=2391\n";
    } else {
        IncrementalRigLifecycleRequest request;
        request.trigger = "capture_completion";
        request.forced_transaction = false;
        request.solver_threads = config.intermediate_ba_solver_num_threads;
        request.calibration_policy = 0;
        if (!state.stages.run_rig_lifecycle(state, request)) {
            state.registered_cams = cameras_before;
            state.points_3d_reg = points_before;
            state.insertion_calibrations = calibrations_before;
            state.triangulated_track_ids = triangulated_before;
            result.rig_states = updated_states;
            for (std::size_t p = first_new_proposal; p < result.rig_capture_proposals.size(); ++p) {
                result.rig_capture_proposals[p].reason += ":RIG_BA_NOT_APPLIED";
            }
            result.warnings.push_back("WARN_INCREMENTAL_RIG_CAPTURE_COMPLETION_NOT_APPLIED");
            return -1;
        }
    }

    std::int32_t committed = 0;
    for (std::size_t p = first_new_proposal; p < result.rig_capture_proposals.size(); ++p) {
        RigCaptureCompletionProposal& proposal = result.rig_capture_proposals[p];
        proposal.engine_flag = true;
        proposal.reason = deferred ? "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION_BA_DEFERRED"
                                   : "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION";
        committed += proposal.synthesized;
        for (const RegisteredCamera& camera : proposal.synthesized_cameras) {
            const auto committed_camera =
                std::find_if(state.registered_cams.begin(), state.registered_cams.end(),
                             [&camera](const RegisteredCamera& c) { return c.image_id == camera.image_id; });
            KESTRIVAN_ENGINE_RASSERT(committed_camera != state.registered_cams.end(), camera.image_id);
            result.step_diagnostics.push_back(propagatedCameraDiagnostic(
                state, proposal, *committed_camera, points_before.size(), triangulated.accepted));
        }
    }
    SfmLogLine(std::cout) << "[incremental-rig] capture_completion_commit synthesized_cameras=" << committed
                          << " registered_cameras=" << state.registered_cams.size()
                          << " points=" << state.points_3d_reg.size() << " rig_ba_applied=" << !deferred
                          << " rig_ba_deferred=" << deferred << '\n';
    return committed;
}

bool activateRigsAtProgressFixedPoint(IncrementalSfmEngineState& state) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (!config.rig_capture_completion || !rigsWithMembers(config)) {
        return false;
    }
    IncrementalSfmEngineResult& result = state.result;
    const std::vector<RigCalibrationState> previous = result.rig_states;
    std::vector<RigCalibrationState> new_states = updateRigCalibrationState(
        *config.rig_model, state.registered_cams, previous, RigActivationEvaluation::ProgressFixedPointFallback);
    std::int32_t newly_activated_rigs = 0;
    for (const RigCalibrationState& rig : new_states) {
        const bool was_active = wasActivated(previous, rig.rig_id);
        if (!was_active && rig.activated &&
            rig.activation_source == RigActivationSource::ProgressFixedPointFallback) {
            ++newly_activated_rigs;
        }
        SfmLogLine(std::cout) << "[incremental-rig] progress_fixed_point_activation rig_id=" << rig.rig_id
                              << " was_active=" << was_active << " activated=" << rig.activated
                              << " activation_source=" << rigActivationSourceName(rig.activation_source)
                              << " complete_captures=" << rig.complete_captures
                              << " ordinary_required_captures=" << rig.required_complete_captures
                              << " fallback_minimum_complete_captures=1 zero_complete_capture_activation=0"
                              << " newly_activated=" << (!was_active && rig.activated) << " seed=2391\n";
    }
    result.rig_states = std::move(new_states);
    if (newly_activated_rigs == 0) {
        return false;
    }
    const std::int32_t materialized = state.stages.complete_rig_captures(state, -1, true);
    if (materialized > 0) {
        state.accepted_camera_additions += materialized;
    }
    SfmLogLine(std::cout) << "[incremental-rig] progress_fixed_point_recovery newly_activated_rigs="
                          << newly_activated_rigs << " materialized_cameras=" << materialized
                          << " accepted_camera_additions=" << state.accepted_camera_additions
                          << " registered_cameras=" << state.registered_cams.size()
                          << " next_action=joint_complete_state_ba_then_insertion_retry completion_transaction="
                          << (materialized == -1 ? "rolled_back" : "applied_or_not_needed") << " seed=2391\n";
    return true;
}

void installRigAndStallRecoveryStages(IncrementalSfmEngineStages& stages) {
    stages.run_rig_lifecycle = [](IncrementalSfmEngineState& state, const IncrementalRigLifecycleRequest& request) {
        return runIncrementalRigLifecycle(state, request);
    };
    stages.complete_rig_captures = [](IncrementalSfmEngineState& state, const std::int32_t source_image_id,
                                      const bool explicit_initial_sweep) {
        return completeRigCaptures(state, source_image_id, explicit_initial_sweep);
    };
    stages.activate_rigs_at_progress_fixed_point = [](IncrementalSfmEngineState& state) {
        return activateRigsAtProgressFixedPoint(state);
    };
    stages.run_stall_recovery = [](IncrementalSfmEngineState& state, const bool force_full_rig_recovery) {
        return runStallRecovery(state, force_full_rig_recovery);
    };
}

}  // namespace kestrivan::algorithms::sfm
