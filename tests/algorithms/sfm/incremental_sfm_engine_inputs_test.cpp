#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/stream_capture.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::EngineScene;
using testing::ScriptedStages;

constexpr const char* kThreadCondition =
    "config.total_thread_budget >= 1U && config.ba_total_thread_budget >= 1U && config.ba_total_thread_budget <= "
    "static_cast<std::size_t>( std::numeric_limits<int>::max()) && config.maximum_ba_solver_threads >= 1 && "
    "config.intermediate_ba_solver_num_threads >= 1 && config.camera_insertion_maximum_metric_pnp_workers >= 1 && "
    "config.camera_insertion_bundle_max_iterations > 0 && std::is_sorted( "
    "config.camera_insertion_focal_sweep_excluded_group_ids.begin(), "
    "config.camera_insertion_focal_sweep_excluded_group_ids.end()) && std::adjacent_find( "
    "config.camera_insertion_focal_sweep_excluded_group_ids.begin(), "
    "config.camera_insertion_focal_sweep_excluded_group_ids.end()) == "
    "config.camera_insertion_focal_sweep_excluded_group_ids.end() && "
    "(!config.camera_insertion_adaptive_bundle.enabled || (config.camera_insertion_adaptive_bundle "
    ".minimum_factor_observations > 0U && config.camera_insertion_adaptive_bundle .minimum_existing_points > 0))";

constexpr const char* kLifecycleCondition =
    "lifecycle_policy.valid && (!lifecycle_policy.bounds_complete_ba_mutable_point_state || "
    "(!online_track_reactivation && (config.rig_model == nullptr || config.rig_model->rigImageCount() == 0U || "
    "lifecycle_policy .retains_wide_camera_insertion_point_evidence)))";

const RigModel& twoRoleRig() {
    static const RigModel model = [] {
        RigModel m;
        RigDefinition rig;
        rig.roles = {RigRoleDefinition{0, "a"}, RigRoleDefinition{1, "b"}};
        m.rigs.push_back(rig);
        m.captures.push_back(RigCapture{0, 0, "c0", {{2, 0}, {3, 1}}});
        return m;
    }();
    return model;
}

struct InputCase {
    const char* name;
    std::function<void(EngineScene&)> change;
    const char* condition;  // "" when the run must get past the checks
    const char* values;     // nullptr: not compared
};

std::string failedCondition(const EngineScene& e, std::string* values = nullptr,
                            const char* function = "runIncrementalSfmEngine") {
    ScriptedStages stages;
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    try {
        testing::runEngine(e, stages);
    } catch (const base::rassert::RuntimeAssertError& error) {
        if (values != nullptr) {
            *values = error.message();
        }
        EXPECT_EQ(error.function(), function) << error.what();
        return error.condition();
    }
    return std::string();
}

TEST(IncrementalSfmEngineInputsTest, EveryBrokenInputFailsItsCheck) {
    const std::vector<InputCase> cases = {
        {"valid", [](EngineScene&) {}, "", nullptr},
        {"no images", [](EngineScene& e) { e.image_count = 0; }, "image_count > 0", "0"},
        {"covisibility of another image count", [](EngineScene& e) { e.covis.image_count = 5; },
         "covis.image_count == static_cast<std::size_t>(image_count)", "5 6"},
        {"covisibility matrix size", [](EngineScene& e) { e.covis.covisibility_matrix.resize(35); },
         "covis.covisibility_matrix.size() == static_cast<std::size_t>(image_count) * "
         "static_cast<std::size_t>(image_count)",
         "35 6"},
        {"one seed camera", [](EngineScene& e) { e.seed_cameras.pop_back(); }, "initial_cameras.size() >= 2U", "1"},
        {"equal seeds", [](EngineScene& e) { e.config.seed_image_b = 0; },
         "config.seed_image_a >= 0 && config.seed_image_a < image_count && config.seed_image_b >= 0 && "
         "config.seed_image_b < image_count && config.seed_image_a != config.seed_image_b",
         "0 0 6"},
        {"seed out of range", [](EngineScene& e) { e.config.seed_image_a = 6; },
         "config.seed_image_a >= 0 && config.seed_image_a < image_count && config.seed_image_b >= 0 && "
         "config.seed_image_b < image_count && config.seed_image_a != config.seed_image_b",
         "6 1 6"},
        {"no thread budget", [](EngineScene& e) { e.config.total_thread_budget = 0; }, kThreadCondition,
         "0 1 1 1 1 1 0 100000 1000"},
        {"unsorted excluded groups",
         [](EngineScene& e) { e.config.camera_insertion_focal_sweep_excluded_group_ids = {2, 1}; }, kThreadCondition,
         nullptr},
        {"adaptive bundle without point minimum",
         [](EngineScene& e) {
             e.config.camera_insertion_adaptive_bundle.enabled = true;
             e.config.camera_insertion_adaptive_bundle.minimum_existing_points = 0;
         },
         kThreadCondition, "1 1 1 1 1 1 0 100000 0"},
        {"new-group focal restriction without focal step",
         [](EngineScene& e) { e.config.focal_only_new_groups_since_latest_complete_ba = true; },
         "!config.focal_only_new_groups_since_latest_complete_ba || "
         "config.final_ba.focal_only_before_required_intrinsics",
         "1 0"},
        {"fixing earlier points without the restriction",
         [](EngineScene& e) { e.config.focal_only_fix_previous_complete_ba_points = true; },
         "!(config.focal_only_fix_previous_complete_ba_cameras || config.focal_only_fix_previous_complete_ba_points) "
         "|| config.focal_only_new_groups_since_latest_complete_ba",
         "0 1 0"},
        {"unavailable pnp solver", [](EngineScene& e) { e.config.pnp_solver = static_cast<geometry::PnpSolver>(99); },
         "geometry::pnpSolverAvailable(config.pnp_solver)", "invalid"},
        {"unavailable insertion pnp solver",
         [](EngineScene& e) { e.config.camera_insertion_metric_pnp_solver = static_cast<geometry::PnpSolver>(-1); },
         "geometry::pnpSolverAvailable( config.camera_insertion_metric_pnp_solver)", "invalid"},
        {"negative periodic interval", [](EngineScene& e) { e.config.periodic_full_ba_camera_interval = -1; },
         "config.periodic_full_ba_camera_interval >= 0 && config.periodic_full_ba_minimum_additions >= 0 && "
         "config.periodic_full_ba_max_remaining_images >= 0",
         "-1 0 0"},
        {"negative stall cycles", [](EngineScene& e) { e.config.stall_recovery_full_ba_cycles = -1; },
         "config.stall_recovery_full_ba_cycles >= 0 && config.stall_full_ba_minimum_camera_additions >= 0", "-1 0"},
        {"image without calibration group",
         [](EngineScene& e) { e.config.camera_insertion_calibrations.group_by_image.erase(4); },
         "calibration_state_error.empty()", nullptr},
        {"excluded group that does not exist",
         [](EngineScene& e) { e.config.camera_insertion_focal_sweep_excluded_group_ids = {0, 5}; },
         "group != config.camera_insertion_calibrations.groups.cend()", "5 1"},
        {"reactivation minimum below three",
         [](EngineScene& e) {
             e.config.proof_online_track_reactivation_candidates.push_back(FeatureTrack{});
             e.config.proof_online_track_reactivation_minimum_registered_observations = 2;
         },
         "config.proof_online_track_reactivation_candidates.empty() || "
         "config.proof_online_track_reactivation_minimum_registered_observations >= 3",
         "2"},
        {"seed camera outside the images", [](EngineScene& e) { e.seed_cameras.push_back(e.trueCamera(0)); e.seed_cameras.back().image_id = 9; },
         "camera.image_id >= 0 && camera.image_id < image_count", "9 6"},
        {"forced image outside the images", [](EngineScene& e) { e.config.proof_forced_camera_image_ids = {3, -1}; },
         "image_id >= 0 && image_id < image_count", "-1 6"},
        {"forced image twice", [](EngineScene& e) { e.config.proof_forced_camera_image_ids = {3, 4, 3}; },
         "inserted.second", "3"},
        {"allowed images unsorted", [](EngineScene& e) { e.config.allowed_image_ids = {0, 1, 5, 3, 3}; },
         "std::is_sorted(config.allowed_image_ids.begin(), config.allowed_image_ids.end())", "3"},
        {"allowed image twice", [](EngineScene& e) { e.config.allowed_image_ids = {0, 1, 3, 3}; },
         "std::adjacent_find(config.allowed_image_ids.begin(), config.allowed_image_ids.end()) == "
         "config.allowed_image_ids.end()",
         "2"},
        {"allowed image outside the images", [](EngineScene& e) { e.config.allowed_image_ids = {0, 1, 6}; },
         "image_id >= 0 && image_id < image_count", "6 6"},
        {"seed camera not allowed",
         [](EngineScene& e) {
             e.config.allowed_image_ids = {0, 2, 3};
             e.config.seed_image_b = 2;
         },
         "image_allowed[static_cast<std::size_t>(camera.image_id)]", "1"},
        {"seed image not allowed",
         [](EngineScene& e) {
             e.config.allowed_image_ids = {0, 1, 3};
             e.config.seed_image_b = 2;
         },
         "image_allowed[static_cast<std::size_t>(config.seed_image_a)] && "
         "image_allowed[static_cast<std::size_t>(config.seed_image_b)]",
         "0 2"},
        {"online reactivation with original ids",
         [](EngineScene& e) {
             e.config.proof_online_track_reactivation_candidates.push_back(FeatureTrack{});
             e.config.track_id_layout = FeatureTrackIdLayout::OrderedOriginalIds;
         },
         "!online_track_reactivation || config.track_id_layout == FeatureTrackIdLayout::DenseCanonical", ""},
        {"stale ids unsorted",
         [](EngineScene& e) {
             e.config.initial_stale_retained_point_track_ids = {e.seed_points[1].track_id, e.seed_points[0].track_id};
         },
         "std::is_sorted( config.initial_stale_retained_point_track_ids.begin(), "
         "config.initial_stale_retained_point_track_ids.end())",
         "1"},
        {"stale id twice",
         [](EngineScene& e) {
             e.config.initial_stale_retained_point_track_ids = {e.seed_points[0].track_id, e.seed_points[0].track_id};
         },
         "std::adjacent_find( config.initial_stale_retained_point_track_ids.begin(), "
         "config.initial_stale_retained_point_track_ids.end()) == "
         "config.initial_stale_retained_point_track_ids.end()",
         "0"},
        {"stale id without a seed point",
         [](EngineScene& e) {
             e.config.initial_stale_retained_point_track_ids = {static_cast<std::int32_t>(e.tracks.size())};
         },
         "triangulated_track_ids.contains(track_id)", nullptr},
        {"consensus with retained points",
         [](EngineScene& e) {
             e.config.stable_consensus_after_each_accepted_complete_ba = true;
             e.config.use_retained_points_after_failed_retriangulation = true;
         },
         "!config.stable_consensus_after_each_accepted_complete_ba || "
         "!config.use_retained_points_after_failed_retriangulation",
         "1 1"},
        {"consensus with skipped final filter",
         [](EngineScene& e) {
             e.config.stable_consensus_after_each_accepted_complete_ba = true;
             e.config.diagnostic_skip_final_tie_point_filter = true;
         },
         "!config.stable_consensus_after_each_accepted_complete_ba || !config.diagnostic_skip_final_tie_point_filter",
         "1 1"},
        {"lifecycle without a policy",
         [](EngineScene& e) { e.config.final_ba.bounded_track_lifecycle = static_cast<BoundedTrackLifecycle>(7); },
         kLifecycleCondition, "7 0 0 0"},
        {"bounded lifecycle with online reactivation",
         [](EngineScene& e) {
             e.config.proof_online_track_reactivation_candidates.push_back(FeatureTrack{});
             e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::SelectedOnly;
         },
         kLifecycleCondition, "2 0 1 0"},
        {"restoring lifecycle with rig members",
         [](EngineScene& e) {
             e.config.rig_model = &twoRoleRig();
             e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
             e.config.final_ba.target_projections_per_camera = 4000;
         },
         kLifecycleCondition, "1 4000 0 2"},
        {"wide insertion lifecycle with rig members",
         [](EngineScene& e) {
             e.config.rig_model = &twoRoleRig();
             e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
         },
         "", nullptr},
        {"bounded lifecycle without rig", [](EngineScene& e) {
             e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::SelectedOnly;
         }, "", nullptr},
    };
    const EngineScene base = testing::makeEngineScene();
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineScene e = base;
        c.change(e);
        std::string values;
        EXPECT_EQ(failedCondition(e, &values), c.condition);
        if (c.values != nullptr) {
            EXPECT_EQ(values, c.values);
        }
    }
}

TEST(IncrementalSfmEngineInputsTest, ARigCalibrationGroupSharedByTwoRigsFailsBeforeAnyOtherCheck) {
    EngineScene e = testing::makeEngineScene();
    RigModel model = twoRoleRig();
    model.captures.push_back(RigCapture{1, 1, "c1", {{4, 0}}});
    e.config.rig_model = &model;
    e.image_count = 0;  // would fail first if the order were different
    EXPECT_EQ(failedCondition(e), "image_count > 0");
    e.image_count = 6;
    EXPECT_EQ(failedCondition(e, nullptr, "rassertSingleRigCalibrationGroupOwnership"),
              "inserted || existing->second == capture.rig_id");
}

std::string lineStarting(const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
        return std::string();
    }
    return text.substr(at, text.find('\n', at) + 1 - at);
}

std::uint64_t orderedHash(const std::vector<FeatureTrack>& tracks, const bool skip_singletons) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const FeatureTrack& track : tracks) {
        if (!skip_singletons || track.observations.size() >= 2U) {
            hash = (hash ^ track.track_id) * 0x100000001b3ULL;
        }
    }
    return hash;
}

TEST(IncrementalSfmEngineInputsTest, WorkingTrackSetLinesDescribeTheChosenView) {
    EngineScene base = testing::makeEngineScene();
    // Two one-observation tracks at the end of the list.
    for (int i = 0; i < 2; ++i) {
        FeatureTrack singleton;
        singleton.track_id = base.tracks.size();
        singleton.observations.push_back({static_cast<std::uint64_t>(2 + i), 0});
        base.tracks.push_back(singleton);
    }
    std::uint64_t observations = 0;
    std::uint64_t singletons = 0;
    for (const FeatureTrack& track : base.tracks) {
        observations += track.observations.size();
        singletons += track.observations.size() <= 1U ? 1U : 0U;
    }
    const std::string singleton_count = std::to_string(singletons);
    const std::size_t n = base.tracks.size();

    struct Case {
        const char* name;
        bool filter;
        bool online;
        bool ladder;
        std::string expected;
    };
    const std::string total = std::to_string(observations);
    const std::vector<Case> cases = {
        {"plain", false, false, false,
         " source_tracks=" + std::to_string(n) + " source_observations=" + total + " singleton_tracks=" + singleton_count + " working_tracks=" +
             std::to_string(n) + " working_observations=" + total + " ordered_track_id_hash=" +
             std::to_string(orderedHash(base.tracks, false)) +
             " singleton_filter_requested=0 singleton_filter_applied=0 online_reactivation=0"
             " identity_policy=preserve_canonical_track_id lookup_layout=dense_canonical lookup_pointer_table_bytes=0"
             " original_id_mask_extent=" +
             std::to_string(n) + " geometry_graph_copied=0\n"},
        {"singleton filter", true, false, false,
         " source_tracks=" + std::to_string(n) + " source_observations=" + total + " singleton_tracks=" + singleton_count + " working_tracks=" +
             std::to_string(n - singletons) + " working_observations=" + std::to_string(observations - singletons) +
             " ordered_track_id_hash=" + std::to_string(orderedHash(base.tracks, true)) +
             " singleton_filter_requested=1 singleton_filter_applied=1 online_reactivation=0"
             " identity_policy=preserve_canonical_track_id lookup_layout=dense_canonical lookup_pointer_table_bytes=0"
             " original_id_mask_extent=" +
             std::to_string(n) + " geometry_graph_copied=1\n"},
        {"filter with online reactivation", true, true, true,
         " source_tracks=" + std::to_string(n) + " source_observations=" + total + " singleton_tracks=" + singleton_count + " working_tracks=" +
             std::to_string(n) + " working_observations=" + total + " ordered_track_id_hash=" +
             std::to_string(orderedHash(base.tracks, false)) +
             " singleton_filter_requested=1 singleton_filter_applied=0 online_reactivation=1"
             " identity_policy=preserve_canonical_track_id lookup_layout=dense_canonical lookup_pointer_table_bytes=0"
             " original_id_mask_extent=" +
             std::to_string(n) + " geometry_graph_copied=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineScene e = base;
        e.config.geometry_track_view_singleton_filter = c.filter;
        if (c.online) {
            e.config.proof_online_track_reactivation_candidates.push_back(FeatureTrack{});
        }
        if (c.ladder) {
            e.config.admission_profile = IncrementalAdmissionProfile::LadderLike;
            e.config.ladder_retriangulation = true;
        }
        ScriptedStages stages;
        testing::StreamCapture out(std::cout);
        testing::StreamCapture err(std::cerr);
        testing::runEngine(e, stages);
        EXPECT_EQ(lineStarting(out.text(), "[incremental-sfm-engine] geometry_track_view"),
                  "[incremental-sfm-engine] geometry_track_view" + c.expected);
        EXPECT_EQ(lineStarting(out.text(), "[incremental-sfm-engine] ladder_retriangulation"),
                  c.ladder ? "[incremental-sfm-engine] ladder_retriangulation mode=affected_tracks indexed_images=6"
                             " pose_update_policy=registered_poses_fixed_in_ladder_loop\n"
                           : "[incremental-sfm-engine] ladder_retriangulation mode=full indexed_images=0"
                             " pose_update_policy=registered_poses_fixed_in_ladder_loop\n");
    }
}

TEST(IncrementalSfmEngineInputsTest, EmptyTracksGiveTheHashStartAndNoExtent) {
    EngineScene e = testing::makeEngineScene();
    e.tracks.clear();
    e.seed_points.clear();
    e.config.track_id_layout = FeatureTrackIdLayout::OrderedOriginalIds;
    ScriptedStages stages;
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    testing::runEngine(e, stages);
    const std::string line = lineStarting(out.text(), "[incremental-sfm-engine] geometry_track_view");
    EXPECT_NE(line.find(" ordered_track_id_hash=" + std::to_string(0x14650fb0739d0383ULL) + " "), std::string::npos)
        << line;
    EXPECT_NE(line.find(" lookup_layout=ordered_original_ids "), std::string::npos) << line;
    EXPECT_NE(line.find(" original_id_mask_extent=0 "), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
