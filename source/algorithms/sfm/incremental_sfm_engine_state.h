#pragma once

// The working state that every phase and stage of one engine run shares, the
// seam through which the round loop calls the stages (registration, camera
// trial, complete bundle adjustment, rig lifecycle, stall recovery, ...), and
// the engine's phase operations. Stages are free functions or callables
// taking the state by reference; they run one at a time on the engine's
// thread, in the order the run fixes.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/feature_track_lookup.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "base/rassert/rassert.h"

// Every check of the engine reports the engine's entry as its function,
// whichever phase or stage runs it.
#define KESTRIVAN_ENGINE_RASSERT(cond, ...)                                                               \
    do {                                                                                                  \
        if (!static_cast<bool>(cond)) [[unlikely]] {                                                      \
            ::kestrivan::base::rassert::detail::raiseWithValues(                                          \
                #cond,                                                                                    \
                ::kestrivan::base::rassert::detail::compileTimeSiteCode(                                  \
                    __FILE__, static_cast<std::int32_t>(__LINE__), #cond),                                \
                ::kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__),                         \
                static_cast<std::int32_t>(__LINE__), "runIncrementalSfmEngine" __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                 \
    } while (false)

namespace kestrivan::algorithms::sfm {

// What the bounded track lifecycle asks of the run; all false for a value
// without a policy.
struct IncrementalTrackLifecyclePolicy {
    bool valid = false;
    bool bounds_complete_ba_mutable_point_state = false;
    bool bounds_camera_insertion_graph = false;
    bool retains_wide_camera_insertion_point_evidence = false;
    bool restores_tracks_after_final_alignment = false;
    bool keeps_selected_tracks_only = false;
};

IncrementalTrackLifecyclePolicy trackLifecyclePolicy(BoundedTrackLifecycle lifecycle) noexcept;

// The ordered id hash: from 0x14650fb0739d0383, per id in list order XOR the
// whole 64-bit id, then multiply by 0x100000001b3 (mod 2^64).
inline constexpr std::uint64_t kOrderedIdHashStart = 0x14650fb0739d0383ULL;
inline constexpr std::uint64_t kOrderedIdHashFactor = 0x100000001b3ULL;
constexpr std::uint64_t orderedIdHashStep(const std::uint64_t hash, const std::uint64_t id) noexcept {
    return (hash ^ id) * kOrderedIdHashFactor;
}

// The outcome of one registration step of the round loop.
struct EngineRegistrationOutcome {
    bool success = false;
    std::int32_t image_id = -1;
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::string reason;  // empty on success
    std::int32_t status = 2;
    double elapsed_seconds = 0.0;
    // Of the first attempt that was accepted or names the registered image;
    // -1 when there is none.
    std::int32_t correspondences = -1;
    std::int32_t inliers = -1;
    bool frame_camera_path = false;
    // The registration step's own result (attempts, status, ...), carried
    // into the step diagnostics.
    RegistrationResult result;
    // The insertion evidence probe of the step, when it ran.
    bool insertion_probe_ran = false;
    std::int32_t insertion_probe_image_id = -1;
    std::string insertion_probe_reason;
    std::vector<CameraInsertionEvidence> insertion_probe_evidence;
    std::vector<CameraInsertionCandidate> insertion_probe_evaluations;
};

// The admission record of one camera trial, as the step diagnostic carries it.
struct IncrementalCameraAdmissionRecord {
    bool would_reject_gauge = false;
    bool would_reject_cost = false;
    bool would_reject_behind = false;
    double behind_ratio = 0.0;
    bool would_reject_pose_delta = false;
    bool would_reject_pairwise = false;
    std::string reject_reason;
    std::int32_t pairwise_strong_edges = 0;
    std::int32_t pairwise_contradictions = 0;
    double pairwise_median_disagree = 0.0;
    double pairwise_max_disagree = 0.0;
    double pairwise_dispersion = 0.0;
    double local_ba_initial_cost = 0.0;
    double local_ba_final_cost = 0.0;
    std::int32_t local_ba_observations = 0;
};

// The outcome of inserting, trying and admitting one posed camera. A
// rejected trial has restored the state it found.
struct EngineCameraTrialOutcome {
    bool accepted = false;
    std::int32_t triangulated_points = 0;  // reported by the triangulation update
    IncrementalCameraAdmissionRecord admission;
};

// One call of the rig lifecycle.
struct IncrementalRigLifecycleRequest {
    std::string trigger;  // "initial", "complete_capture", "final", ...
    bool forced_transaction = false;
    std::int32_t solver_threads = 1;
    std::int32_t calibration_policy = 0;  // 0 optimize_accepted_free_masks, 1 fix_values_preserve_accepted_masks
    // A joint rig solve in place of a complete adjustment takes these
    // options; null otherwise.
    const IncrementalFinalBaConfig* joint_complete_config = nullptr;
    // A bounded recovery solves only these images (ascending); null solves
    // the whole reconstruction. Never set together with the joint options.
    const std::vector<std::int32_t>* local_variable_image_ids = nullptr;
};

// The final tie-point filter's points (track id and position of every
// point it returns) and its report.
struct EngineFinalTiePointFilterOutcome {
    std::vector<TriangulatedPoint> points;
    IncrementalFinalTiePointFilterCounters report;
};

struct IncrementalSfmEngineState;

// The stages the run calls. Every hook is set: the engine's defaults wire the
// real stages and stand in for the ones a run configuration switches off.
struct IncrementalSfmEngineStages {
    // Online track reactivation at the start of a round.
    std::function<void(IncrementalSfmEngineState&)> reactivate_tracks;
    // Once per round before its attempts: registration options, the path
    // choice, the lazy registration track index and the configuration line.
    std::function<void(IncrementalSfmEngineState&)> prepare_registration_round;
    // One registration step over the attempt's candidates.
    std::function<EngineRegistrationOutcome(IncrementalSfmEngineState&, const std::vector<std::int32_t>&)>
        register_camera;
    // After every registration step, with the sequence number already
    // advanced and before the registration diagnostic observer.
    std::function<void(IncrementalSfmEngineState&, const EngineRegistrationOutcome&, const std::vector<std::int32_t>&)>
        report_registration_step;
    // Insertion, trial and admission of a posed camera.
    std::function<EngineCameraTrialOutcome(IncrementalSfmEngineState&, const RegisteredCamera&,
                                           const EngineRegistrationOutcome&)>
        try_camera;
    // Completes the rig capture of an accepted image (-1: sweep every
    // activated rig); cameras committed, or -1 after a rollback.
    std::function<std::int32_t(IncrementalSfmEngineState&, std::int32_t, bool)> complete_rig_captures;
    // Returns whether a rig transaction was applied.
    std::function<bool(IncrementalSfmEngineState&, const IncrementalRigLifecycleRequest&)> run_rig_lifecycle;
    std::function<bool(IncrementalSfmEngineState&)> activate_rigs_at_progress_fixed_point;
    // True when the loop shall go on.
    std::function<bool(IncrementalSfmEngineState&, bool)> run_stall_recovery;
    // A complete bundle adjustment of the whole state: trigger, options,
    // solver threads, configured camera interval.
    std::function<IncrementalFinalBaReport(IncrementalSfmEngineState&, CompleteBaTrigger,
                                           const IncrementalFinalBaConfig&, std::int32_t, std::int32_t)>
        dispatch_complete_state_ba;
    // Reconciles the bounded track working set after an applied adjustment.
    std::function<void(IncrementalSfmEngineState&, const std::string&, const IncrementalFinalBaReport&)>
        apply_bounded_track_working_set;
    // The intermediate stable observation consensus after an applied
    // adjustment (changes the points and the stale set in place).
    std::function<void(IncrementalSfmEngineState&, const std::string&)> apply_intermediate_stable_consensus;
    // The final tie-point filter over the registered cameras and points.
    std::function<EngineFinalTiePointFilterOutcome(IncrementalSfmEngineState&)> filter_final_tie_points;
    // Re-triangulates the given source tracks against the registered cameras
    // held fixed (the terminal track restore).
    std::function<TriangulationGrowthResult(IncrementalSfmEngineState&, const std::vector<FeatureTrack>&)>
        restore_terminal_tracks;
};

// The stages as built today (incremental_sfm_engine_stages.cpp).
IncrementalSfmEngineStages defaultIncrementalSfmEngineStages();

struct EngineRegistrationContext;
// After the registration settings of a round were prepared: the round's
// path, settings and track index become visible in the state; the pinhole
// path without a track index is a broken invariant.
void publishRegistrationRound(IncrementalSfmEngineState& state, const EngineRegistrationContext& context);

struct IncrementalSfmEngineState {
    // Inputs, alive for the whole run.
    std::int32_t image_count = 0;
    const std::vector<FeatureTrack>& tracks;
    const CovisibilityReport& covis;
    const KeypointMap& keypoints;
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_calibrations = nullptr;
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations = nullptr;
    PinholeIntrinsics default_intrinsics;
    const IncrementalSfmEngineConfig& config;
    IncrementalSfmEngineStages stages;

    // The result as it fills; cameras, points and calibrations move in at
    // the end.
    IncrementalSfmEngineResult result;

    // The reconstruction.
    std::vector<RegisteredCamera> registered_cams;  // one per registered image
    std::vector<TriangulatedPoint> points_3d_reg;   // strictly ascending track ids
    CameraInsertionCalibrationState insertion_calibrations;

    // Image set.
    std::vector<bool> image_allowed;
    std::int32_t allowed_image_count = 0;
    std::int32_t seed_camera_count = 0;
    bool ladder_like = false;

    // Working tracks.
    std::optional<FeatureTrackLookup> source_track_lookup;
    bool online_track_reactivation = false;
    std::vector<FeatureTrack> active_tracks_storage;
    const std::vector<FeatureTrack>* active_tracks = nullptr;
    CovisibilityReport active_covisibility_storage;
    const CovisibilityReport* active_covisibility = nullptr;
    // Rows of this list are what track ids are looked up against when
    // existing points are screened for PnP.
    const std::vector<FeatureTrack>* pnp_track_view = nullptr;
    TrackObservationIndex track_observation_index;
    bool track_observation_index_built_before_loop = false;
    std::vector<FeatureTrack> pending_reactivation_tracks;

    // Point bookkeeping.
    std::unordered_set<std::int32_t> triangulated_track_ids;
    std::unordered_set<std::int32_t> stale_track_ids;
    IncrementalTrackLifecyclePolicy lifecycle_policy;
    bool bounded_working_set_applied = false;
    std::vector<std::uint8_t> insertion_excluded_track_mask;
    std::vector<std::int32_t> insertion_excluded_track_ids;
    std::vector<TriangulatedPoint> wide_insertion_point_archive;  // ascending unique track ids

    // Camera trial.
    struct RollbackSnapshot {
        std::vector<RegisteredCamera> registered_cams;
        std::vector<TriangulatedPoint> points_3d_reg;
        std::unordered_set<std::int32_t> stale_track_ids;
        CameraInsertionCalibrationState insertion_calibrations;
    };
    std::optional<RollbackSnapshot> rollback_state;
    std::optional<CameraInsertionCalibrationGroup> pending_insertion_focal_group;
    // What a unified insertion hands its trial: the new points it made for
    // itself and the selected candidate's evidence (invalid, id -1, when
    // none). Cleared at the start of every registration attempt.
    std::vector<TriangulatedPoint> pending_committable_points;
    CameraInsertionEvidence pending_insertion_evidence;
    double admission_baseline_cost = 0.0;

    // Registration inputs.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, KeypointPixel>> registration_keypoints;
    // The index the round's pinhole registration uses, owned by the
    // registration stage; null until a pinhole round needs it.
    const RegistrationTrackIndex* registration_track_index = nullptr;
    // The round's registration settings and path, set once per round.
    RegistrationOptions registration_options;
    bool registration_frame_camera_path = false;

    // Counters and the complete adjustment epoch.
    std::int32_t accepted_camera_additions = 0;
    std::int32_t accepted_additions_at_latest_complete_ba = -1;  // -1: none yet
    std::optional<IncrementalFinalBaReport> latest_complete_ba_report;
    std::unordered_set<std::int32_t> cameras_at_latest_complete_ba;
    std::unordered_set<std::int32_t> point_tracks_at_latest_complete_ba;
    std::int32_t stall_local_recovery_additions = -1;
    bool unresolved_retry_spent = true;
    bool stall_local_recovery_applied = false;
    std::int32_t stall_full_ba_cycles = 0;
    std::int32_t successful_registrations = 0;
    std::int32_t complete_ba_count = 0;
    std::int32_t step_diagnostic_sequence = 0;
    std::int32_t registration_step_sequence = 0;

    // Round loop.
    std::int32_t round = 0;
    std::int32_t maximum_rounds = 0;
    std::int32_t registration_phase = 1;  // 1 baseline, 2 retry
    std::int32_t accepted_image_id_this_round = -1;

    IncrementalSfmEngineState(std::int32_t image_count_in, const std::vector<FeatureTrack>& tracks_in,
                              const CovisibilityReport& covis_in, const KeypointMap& keypoints_in,
                              const IncrementalSfmEngineConfig& config_in)
        : image_count(image_count_in), tracks(tracks_in), covis(covis_in), keypoints(keypoints_in), config(config_in) {}
};

// Phase operations of the run, in run order.
// Entry checks and the image set; raises on the first failing check.
void checkEngineInputs(IncrementalSfmEngineState& state, const std::vector<RegisteredCamera>& initial_cameras);
// The working track set, its two lines and the seed bookkeeping.
void buildWorkingTrackSet(IncrementalSfmEngineState& state);
void startGrowth(IncrementalSfmEngineState& state);
void buildRegistrationKeypointAdapter(IncrementalSfmEngineState& state);
// The round loop; returns whether the latest complete adjustment may stand
// as the final one.
bool runRegistrationRounds(IncrementalSfmEngineState& state);
void finishEngineRun(IncrementalSfmEngineState& state, bool reuse_latest_complete_ba_as_final);

// Stage operations the phases share.
// True when a periodic complete adjustment ran and was applied.
bool runPeriodicCompleteBaIfDue(IncrementalSfmEngineState& state, std::int32_t additions_before_batch,
                                bool force_before_growth);
// One complete adjustment of the whole state as a transaction: cameras,
// points and calibration groups are replaced together when it is applied and
// left untouched otherwise.
IncrementalFinalBaReport runCompleteStateBa(IncrementalSfmEngineState& state, CompleteBaTrigger trigger,
                                            const IncrementalFinalBaConfig& options, std::int32_t configured_interval);
// After every complete adjustment, applied or not: the epoch starts at the
// current additions, cameras and points, and the report becomes the latest.
void openCompleteBaEpoch(IncrementalSfmEngineState& state, const IncrementalFinalBaReport& report);
// "before->after", each with the C format "%f".
std::string formatCostPair(double before, double after);

namespace internal {

// The run with the given stages in place of the defaults.
IncrementalSfmEngineResult runIncrementalSfmEngineWithStages(
    std::int32_t image_count,
    std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_calibrations,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations,
    const PinholeIntrinsics& default_intrinsics,
    const IncrementalSfmEngineConfig& config,
    IncrementalSfmEngineStages stages);

}  // namespace internal

}  // namespace kestrivan::algorithms::sfm
