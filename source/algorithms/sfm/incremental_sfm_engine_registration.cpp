#include "algorithms/sfm/incremental_sfm_engine_registration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <utility>

#include "algorithms/sfm/camera_insertion_unified_registration.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/pinhole_projection.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double millisecondsSince(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e6;
}

// Below this many points the check is not worth a team of threads.
constexpr std::size_t kParallelGoodPointMinimum = 10000;

// One registered image as the good-point check reads it, resolved once
// before the parallel phase and never changed while the jobs run.
struct PreparedRegisteredView {
    const RegisteredCamera* camera = nullptr;
    const MetashapeFrameCalibration* frame = nullptr;
    const PinholeIntrinsics* pinhole = nullptr;
    std::array<double, 13> frame_parameters{};
    // R(q)^T, row by row: world offsets to camera coordinates.
    std::array<double, 9> world_to_camera{};
};

// The point's mean reprojection error over its registered views, or nothing
// when some registered view cannot project it.
bool goodTrackPoint(const TriangulatedPoint& point,
                    const FeatureTrack& track,
                    const KeypointMap& keypoints,
                    const std::vector<PreparedRegisteredView>& dense_views,
                    const std::unordered_map<std::int32_t, PreparedRegisteredView>& sparse_views) {
    double sum = 0.0;
    int count = 0;
    for (const FeatureTrackObservation& observation : track.observations) {
        const PreparedRegisteredView* view = nullptr;
        if (observation.image_index < dense_views.size()) {
            view = &dense_views[observation.image_index];
        } else if (observation.image_index <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            const auto found = sparse_views.find(static_cast<std::int32_t>(observation.image_index));
            view = found == sparse_views.end() ? nullptr : &found->second;
        }
        if (view == nullptr || view->camera == nullptr) {
            continue;
        }
        const std::optional<KeypointPixel> pixel = keypoints.pixel(observation.image_index, observation.keypoint_index);
        if (!pixel) {
            continue;
        }
        const std::array<double, 7>& pose = view->camera->pose;
        const double dx = point.xyz[0] - pose[4];
        const double dy = point.xyz[1] - pose[5];
        const double dz = point.xyz[2] - pose[6];
        const std::array<double, 9>& r = view->world_to_camera;
        const double px = r[0] * dx + r[1] * dy + r[2] * dz;
        const double py = r[3] * dx + r[4] * dy + r[5] * dz;
        const double pz = r[6] * dx + r[7] * dy + r[8] * dz;
        double u = 0.0;
        double v = 0.0;
        if (view->frame != nullptr) {
            if (!projectPointWithCameraModel(view->frame->projection, px, py, pz, view->frame_parameters.data(),
                                             static_cast<double>(view->frame->width),
                                             static_cast<double>(view->frame->height), u, v, false)) {
                return false;
            }
        } else if (view->pinhole != nullptr) {
            if (pz <= 1e-12 || !projectPinholePoint(*view->pinhole, px / pz, py / pz, &u, &v)) {
                return false;
            }
        } else {
            return false;
        }
        sum += std::sqrt((u - (*pixel)[0]) * (u - (*pixel)[0]) + (v - (*pixel)[1]) * (v - (*pixel)[1]));
        ++count;
    }
    return count >= 2 && sum / count <= kGoodTrackPointMeanErrorGatePx;
}

std::vector<TrackPoint> asTrackPoints(const std::vector<TriangulatedPoint>& points) {
    std::vector<TrackPoint> out;
    out.reserve(points.size());
    for (const TriangulatedPoint& point : points) {
        out.push_back(TrackPoint{point.track_id, point.xyz});
    }
    return out;
}

RegistrationResult runRegistrationPath(IncrementalSfmEngineState& state,
                                       EngineRegistrationContext& context,
                                       const std::vector<TrackPoint>& pnp_input,
                                       const std::vector<std::int32_t>& attempt_candidates) {
    static const std::unordered_map<std::int32_t, PinholeIntrinsics> kNoPinhole;
    static const std::unordered_map<std::int32_t, MetashapeFrameCalibration> kNoFrame;
    const auto& pinhole = state.pinhole_calibrations != nullptr ? *state.pinhole_calibrations : kNoPinhole;
    if (context.use_metashape_pnp) {
        const auto& frame = state.frame_calibrations != nullptr ? *state.frame_calibrations : kNoFrame;
        return registerNextCameraWithKeypointsMetashape(state.registered_cams, pnp_input, *state.active_tracks,
                                                        attempt_candidates, state.default_intrinsics,
                                                        state.keypoints, frame, context.options);
    }
    // Prepared by the round; a missing index is a broken sequence of calls.
    const RegistrationTrackIndex& index = context.registration_track_index.value();
    return registerNextCameraWithKeypointsPerImage(state.registered_cams, pnp_input, *state.active_tracks,
                                                   attempt_candidates, pinhole, state.keypoints, context.options,
                                                   &index);
}

}  // namespace

// ---------------------------------------------------------------------------

std::unordered_map<std::int32_t, MetashapeFrameCalibration> frameCalibrationsByImage(
    const std::vector<RegisteredCamera>& registered_cams,
    const CameraInsertionCalibrationState& state) {
    const auto& group_by_image = state.group_by_image;
    std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> group_by_id(
        std::max<std::size_t>(state.groups.size(), 1U));
    for (const CameraInsertionCalibrationGroup& group : state.groups) {
        const auto inserted = group_by_id.emplace(group.id, &group);
        RASSERT(inserted.second, group.id);
    }
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> out(std::max<std::size_t>(registered_cams.size(), 1U));
    for (const RegisteredCamera& camera : registered_cams) {
        const auto owner = group_by_image.find(camera.image_id);
        RASSERT(owner != group_by_image.end(), camera.image_id);
        const auto group = group_by_id.find(owner->second);
        RASSERT(group != group_by_id.end(), camera.image_id, owner->second);
        const auto inserted = out.emplace(camera.image_id, group->second->calibration);
        RASSERT(inserted.second, camera.image_id);
    }
    return out;
}

std::unordered_map<std::int32_t, MetashapeFrameCalibration> buildCurrentMetashapeCalibrationMap(
    const CameraInsertionCalibrationState& state,
    const std::vector<RegisteredCamera>& registered_cams) {
    RASSERT(!state.groups.empty());
    std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> group_by_id(
        std::max<std::size_t>(state.groups.size(), 1U));
    for (const CameraInsertionCalibrationGroup& group : state.groups) {
        const auto inserted = group_by_id.emplace(group.id, &group);
        RASSERT(inserted.second, group.id);
    }
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> out(std::max<std::size_t>(registered_cams.size(), 1U));
    for (const RegisteredCamera& camera : registered_cams) {
        const auto owner = state.group_by_image.find(camera.image_id);
        RASSERT(owner != state.group_by_image.end(), camera.image_id);
        const auto group = group_by_id.find(owner->second);
        RASSERT(group != group_by_id.end(), camera.image_id, owner->second);
        MetashapeFrameCalibration centred = group->second->calibration;
        centred.cx = centred.cx - 0.5 * static_cast<double>(centred.width);
        centred.cy = centred.cy - 0.5 * static_cast<double>(centred.height);
        out.emplace(camera.image_id, centred);
    }
    return out;
}

std::vector<GoodTrackPoint> buildGoodTrackPointsForIncrementalPnpImpl(
    const std::vector<TriangulatedPoint>& points,
    const std::vector<RegisteredCamera>& registered_cams,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_intrinsics_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_calibrations_by_image,
    std::int32_t maximum_workers,
    std::int32_t* workers_used,
    const FeatureTrackLookup* track_lookup) {
    RASSERT(maximum_workers >= 1, maximum_workers, points.size(), registered_cams.size());
    const Clock::time_point start = Clock::now();
    std::optional<FeatureTrackLookup> own_lookup;
    if (track_lookup == nullptr) {
        own_lookup.emplace(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
        track_lookup = &*own_lookup;
    }

    const std::size_t dense_capacity = keypoints.dense_coordinates.size();
    std::vector<PreparedRegisteredView> dense_views(dense_capacity);
    std::unordered_map<std::int32_t, PreparedRegisteredView> sparse_views(
        std::max<std::size_t>(registered_cams.size(), 1U));
    for (const RegisteredCamera& camera : registered_cams) {
        const bool dense = camera.image_id >= 0 && static_cast<std::size_t>(camera.image_id) < dense_capacity;
        PreparedRegisteredView& view =
            dense ? dense_views[static_cast<std::size_t>(camera.image_id)] : sparse_views[camera.image_id];
        view.camera = &camera;
        const std::array<double, 4> q =
            normalizedQuaternion({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]});
        // Columns of R(q) are the images of the camera axes; their transpose
        // takes world offsets into camera coordinates.
        for (int axis = 0; axis < 3; ++axis) {
            std::array<double, 3> unit{0.0, 0.0, 0.0};
            unit[static_cast<std::size_t>(axis)] = 1.0;
            const std::array<double, 3> column = rotateVector(q, unit);
            for (int k = 0; k < 3; ++k) {
                view.world_to_camera[static_cast<std::size_t>(axis * 3 + k)] = column[static_cast<std::size_t>(k)];
            }
        }
        const auto frame = frame_calibrations_by_image.find(camera.image_id);
        if (frame != frame_calibrations_by_image.end()) {
            view.frame = &frame->second;
            view.frame_parameters = frameIntrinsicsValues(frame->second);
        } else {
            const auto pinhole = pinhole_intrinsics_by_image.find(camera.image_id);
            if (pinhole != pinhole_intrinsics_by_image.end()) {
                view.pinhole = &pinhole->second;
            }
        }
    }
    const double preparation_ms = millisecondsSince(start);

    std::vector<std::uint8_t> good(points.size(), 0U);
    const std::int32_t limit = points.size() < kParallelGoodPointMinimum ? 1 : maximum_workers;
    const std::int32_t workers = runBoundedIndexedOpenMpJobs(points.size(), limit, [&](std::size_t i) {
        const TriangulatedPoint& point = points[i];
        if (point.track_id < 0) {
            return;
        }
        const FeatureTrack* track = track_lookup->find(point.track_id);
        if (track == nullptr || track->observations.empty()) {
            return;
        }
        good.at(i) = goodTrackPoint(point, *track, keypoints, dense_views, sparse_views) ? 1U : 0U;
    });
    if (workers_used != nullptr) {
        *workers_used = workers;
    }

    std::vector<GoodTrackPoint> out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (good[i] != 0U) {
            out.push_back(GoodTrackPoint{points[i].track_id, points[i].xyz});
        }
    }
    SfmLogLine(std::cerr) << "[pnp-point-quality] calibration_lookup=prepared_per_registered_view"
                          << " cache_lifetime=one_immutable_validation cameras=" << registered_cams.size()
                          << " points=" << points.size() << " dense_image_capacity=" << dense_capacity
                          << " sparse_view_entries=" << sparse_views.size() << " accepted=" << out.size()
                          << " mean_error_gate_px=" << kGoodTrackPointMeanErrorGatePx << " workers=" << workers
                          << " preparation_ms=" << preparation_ms << " elapsed_ms=" << millisecondsSince(start)
                          << "\n";
    return out;
}

std::vector<GoodTrackPoint> buildGoodTrackPointsForIncrementalPnp(
    const std::vector<TriangulatedPoint>& points,
    const std::vector<RegisteredCamera>& registered_cams,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_intrinsics_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_calibrations_by_image,
    std::int32_t maximum_workers,
    std::int32_t* workers_used) {
    return buildGoodTrackPointsForIncrementalPnpImpl(points, registered_cams, tracks, keypoints,
                                                     pinhole_intrinsics_by_image, frame_calibrations_by_image,
                                                     maximum_workers, workers_used, nullptr);
}

// ---------------------------------------------------------------------------

RegistrationOptions engineRegistrationOptions(const IncrementalSfmEngineConfig& config, bool point_sanity_check) {
    const bool ladder_like = config.admission_profile == IncrementalAdmissionProfile::LadderLike;
    RegistrationOptions options;
    options.min_corr = ladder_like ? 6 : 12;
    options.pnp_reprojection_error_px = 4.0;
    options.min_inliers = ladder_like ? 6 : 12;
    options.pnp_seed = 2391;
    options.pnp_solver = config.pnp_solver;
    options.filter_pnp_input = point_sanity_check;
    options.pnp_max_iterations = kMaximumPnpRansacIterations;
    options.opencv_current_use_epnp = ladder_like;
    options.opencv_current_refine_inliers = ladder_like;
    return options;
}

void ensureRegistrationTrackIndex(IncrementalSfmEngineState& state, EngineRegistrationContext& context) {
    if (context.registration_track_index.has_value()) {
        return;
    }
    const Clock::time_point start = Clock::now();
    context.registration_track_index = buildRegistrationTrackIndex(*state.active_tracks);
    std::size_t observation_count = 0;
    for (const auto& [image, entries] : *context.registration_track_index) {
        observation_count += entries.size();
    }
    SfmLogLine(std::cout) << "[reconstruct-dataset] registration_track_index image_count="
                          << context.registration_track_index->size() << " observation_count=" << observation_count
                          << " construction_policy=lazy_once_before_first_pinhole_pnp elapsed_seconds="
                          << secondsSince(start) << "\n";
}

void prepareRegistration(IncrementalSfmEngineState& state, EngineRegistrationContext& context) {
    context.options = engineRegistrationOptions(state.config, context.point_sanity_check);
    context.options.candidate_dump = context.candidate_dump;
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frame;
    if (state.frame_calibrations != nullptr) {
        frame = *state.frame_calibrations;
    }
    bool every_camera_framed = !frame.empty();
    for (const RegisteredCamera& camera : state.registered_cams) {
        if (!every_camera_framed) {
            break;
        }
        every_camera_framed = frame.find(camera.image_id) != frame.end();
    }
    context.use_metashape_pnp = every_camera_framed;
    if (context.use_metashape_pnp) {
        SfmLogLine(std::cout) << "[reconstruct-dataset] using Metashape PnP path for registration\n";
    } else {
        ensureRegistrationTrackIndex(state, context);
    }
    const RegistrationOptions& o = context.options;
    SfmLogLine(std::cout) << "[reconstruct-dataset] registration_config ladder_like=" << (state.ladder_like ? 1 : 0)
                          << " use_metashape_pnp=" << (context.use_metashape_pnp ? 1 : 0)
                          << " pnp_solver=" << geometry::toString(o.pnp_solver)
                          << " pnp_solver_available=" << (geometry::pnpSolverAvailable(o.pnp_solver) ? 1 : 0)
                          << " pnp_seed=" << o.pnp_seed << " pnp_reprojection_error_px=" << o.pnp_reprojection_error_px
                          << " pnp_max_iterations=" << o.pnp_max_iterations << " min_corr=" << o.min_corr
                          << " min_inliers=" << o.min_inliers << "\n";
}

std::vector<TriangulatedPoint> registrationInformationPoints(const IncrementalSfmEngineState& state,
                                                             std::size_t* count_before_stale_filter) {
    std::vector<TriangulatedPoint> information;
    if (state.lifecycle_policy.retains_wide_camera_insertion_point_evidence) {
        // Both lists ascend by track id; the current point wins a shared id.
        const auto& archive = state.wide_insertion_point_archive;
        const auto& current = state.points_3d_reg;
        information.reserve(archive.size() + current.size());
        std::size_t a = 0;
        std::size_t c = 0;
        while (a < archive.size() || c < current.size()) {
            if (c == current.size() || (a < archive.size() && archive[a].track_id < current[c].track_id)) {
                information.push_back(archive[a++]);
            } else {
                if (a < archive.size() && archive[a].track_id == current[c].track_id) {
                    ++a;
                }
                information.push_back(current[c++]);
            }
        }
    } else {
        information = state.points_3d_reg;
    }
    if (count_before_stale_filter != nullptr) {
        *count_before_stale_filter = information.size();
    }
    const bool use_retained = state.config.use_retained_points_after_failed_retriangulation;
    if (!use_retained && !state.stale_track_ids.empty()) {
        std::erase_if(information,
                      [&state](const TriangulatedPoint& p) { return state.stale_track_ids.count(p.track_id) != 0; });
    }
    SfmLogLine(std::cout) << "[incremental-sfm-engine] RETAINED_POINT_INFORMATION_VIEW round=" << state.round
                          << " total_points=" << state.points_3d_reg.size()
                          << " archived_wide_insertion_points=" << state.wide_insertion_point_archive.size()
                          << " stale_points=" << state.stale_track_ids.size()
                          << " information_points=" << information.size()
                          << " policy=" << (use_retained ? "use_retained_compatibility" : "disable_until_retriangulated")
                          << "\n";
    return information;
}

RegistrationResult registerCameraAttempt(IncrementalSfmEngineState& state,
                                         EngineRegistrationContext& context,
                                         const std::vector<std::int32_t>& attempt_candidates) {
    clearPendingInsertion(state);
    std::size_t information_count_before = 0;
    const std::vector<TriangulatedPoint> information = registrationInformationPoints(state, &information_count_before);

    std::vector<TrackPoint> pnp_input;
    if (state.ladder_like && state.config.ladder_like_pnp_good_point_filter) {
        static const std::unordered_map<std::int32_t, PinholeIntrinsics> kNoPinhole;
        const auto frame = buildCurrentMetashapeCalibrationMap(state.insertion_calibrations, state.registered_cams);
        const Clock::time_point start = Clock::now();
        std::int32_t workers_used = 1;
        const FeatureTrackLookup* lookup =
            !state.online_track_reactivation && state.source_track_lookup.has_value() ? &*state.source_track_lookup
                                                                                      : nullptr;
        pnp_input = buildGoodTrackPointsForIncrementalPnpImpl(
            information, state.registered_cams, *state.pnp_track_view, state.keypoints,
            state.pinhole_calibrations != nullptr ? *state.pinhole_calibrations : kNoPinhole, frame,
            static_cast<std::int32_t>(std::min<std::size_t>(state.config.total_thread_budget, 1U << 30)),
            &workers_used, lookup);
        SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP good_point_filter input=" << information.size()
                              << " stale_excluded=" << information_count_before - information.size()
                              << " output=" << pnp_input.size() << " workers=" << workers_used
                              << " elapsed_seconds=" << secondsSince(start) << "\n";
    } else {
        if (state.ladder_like) {
            SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP good_point_filter "
                                  << "proof_disabled=1 production=0 input=" << information.size() << "\n";
        }
        pnp_input = asTrackPoints(information);
    }

    RegistrationResult result =
        state.config.camera_insertion_mode == CameraInsertionMode::UnifiedBundle
            ? registerCameraUnified(state, context.options, information, information_count_before, pnp_input,
                                    attempt_candidates)
            : runRegistrationPath(state, context, pnp_input, attempt_candidates);
    if (!result.registered && state.ladder_like && !context.use_metashape_pnp &&
        state.config.camera_insertion_mode == CameraInsertionMode::LegacyPnp) {
        const std::vector<TrackPoint> unfiltered = asTrackPoints(information);
        SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP rescue_unfiltered input=" << unfiltered.size()
                              << " candidates=" << attempt_candidates.size()
                              << " previous_failure=" << result.reason << "\n";
        RegistrationResult rescue = runRegistrationPath(state, context, unfiltered, attempt_candidates);
        if (rescue.registered) {
            std::int32_t inliers = -1;
            std::int32_t correspondences = -1;
            for (const RegistrationAttempt& attempt : rescue.candidates) {
                if (attempt.selected) {
                    inliers = attempt.pnp_inliers;
                    correspondences = attempt.correspondences;
                    break;
                }
            }
            SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP rescue_unfiltered accepted img="
                                  << rescue.image_id << " inliers=" << inliers << " corr=" << correspondences << "\n";
            result = std::move(rescue);
        } else {
            SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP rescue_unfiltered failed reason="
                                  << rescue.reason << "\n";
        }
    }
    return result;
}

EngineRegistrationOutcome engineRegistrationOutcomeOf(const RegistrationResult& result, bool frame_camera_path) {
    EngineRegistrationOutcome outcome;
    outcome.success = result.registered;
    outcome.image_id = result.registered ? result.image_id : -1;
    if (result.registered) {
        outcome.pose = registeredCameraOf(result).pose;
    }
    outcome.reason = result.reason;
    outcome.status = result.status;
    outcome.elapsed_seconds = result.elapsed_seconds;
    outcome.frame_camera_path = frame_camera_path;
    for (const RegistrationAttempt& attempt : result.candidates) {
        if (attempt.selected || (result.registered && attempt.image_id == result.image_id)) {
            outcome.correspondences = attempt.correspondences;
            outcome.inliers = attempt.pnp_inliers;
            break;
        }
    }
    return outcome;
}

}  // namespace kestrivan::algorithms::sfm
