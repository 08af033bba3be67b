#include "algorithms/sfm/incremental_camera_registration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;
using geometry::Point2;
using geometry::Point3;
using geometry::PnpSolverConfig;
using geometry::PnpSolverResult;

// The convention number under which a BA pose block holds the camera's own
// quaternion and centre (staged_ba.h).
constexpr int kCameraToWorldPoseBlock = 1;

// Points farther out than this are not taken as evidence for a pose: they are
// either numerically broken or at the horizon, where PnP learns nothing.
constexpr double kPlausibleCoordinateBound = 100000.0;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool finitePosition(const std::array<double, 3>& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

bool plausiblePosition(const std::array<double, 3>& p) {
    return finitePosition(p) && std::abs(p[0]) <= kPlausibleCoordinateBound &&
           std::abs(p[1]) <= kPlausibleCoordinateBound && std::abs(p[2]) <= kPlausibleCoordinateBound;
}

std::unordered_set<std::int32_t> registeredImageSet(const std::vector<RegisteredCamera>& cameras) {
    std::unordered_set<std::int32_t> registered;
    registered.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        registered.insert(camera.image_id);
    }
    return registered;
}

// Track id -> position; the points must come by strictly increasing id.
std::unordered_map<std::int32_t, std::array<double, 3>> buildPointMap(const std::vector<TrackPoint>& points) {
    std::unordered_map<std::int32_t, std::array<double, 3>> map;
    map.reserve(points.size());
    std::int32_t previous_track_id = -1;
    for (const TrackPoint& pt : points) {
        RASSERT(pt.track_id >= 0 && pt.track_id > previous_track_id, pt.track_id, previous_track_id);
        previous_track_id = pt.track_id;
        const auto inserted = map.emplace(pt.track_id, pt.position);
        RASSERT(inserted.second, pt.track_id);
    }
    return map;
}

// Track id -> track; a later track of the same id wins.
std::unordered_map<std::int32_t, const FeatureTrack*> buildTrackMap(const std::vector<FeatureTrack>& tracks) {
    std::unordered_map<std::int32_t, const FeatureTrack*> map;
    map.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        map[static_cast<std::int32_t>(track.track_id)] = &track;
    }
    return map;
}

const FeatureTrackObservation* firstObservationOf(const FeatureTrack& track, std::int32_t image) {
    for (const FeatureTrackObservation& observation : track.observations) {
        if (static_cast<std::int32_t>(observation.image_index) == image) {
            return &observation;
        }
    }
    return nullptr;
}

bool hasKeypointsForImage(const KeypointMap& keypoints, std::int32_t image) {
    if (image < 0) {
        return false;
    }
    const auto key = static_cast<std::uint64_t>(image);
    if (key < keypoints.dense_coordinates.size() && !keypoints.dense_coordinates[key].empty()) {
        return true;
    }
    return keypoints.map.find(key) != keypoints.map.end();
}

// Counted scoring of one candidate from the point list.
void countCandidateFromPoints(RegistrationCandidate& candidate,
                              const std::vector<TrackPoint>& points,
                              const std::unordered_map<std::int32_t, const FeatureTrack*>& track_by_id,
                              const std::unordered_set<std::int32_t>& registered) {
    for (const TrackPoint& point : points) {
        const auto track = track_by_id.find(point.track_id);
        if (track == track_by_id.end() || firstObservationOf(*track->second, candidate.image_id) == nullptr) {
            continue;
        }
        ++candidate.correspondences;
        if (!finitePosition(point.position)) {
            ++candidate.nonfinite;
        } else if (hasRegisteredKeypointConflict(*track->second, registered)) {
            ++candidate.conflict;
        } else {
            ++candidate.eligible;
        }
    }
}

// Counted scoring of one candidate from its index entries.
void countCandidateFromIndex(RegistrationCandidate& candidate,
                             const RegistrationTrackIndex& index,
                             const std::unordered_map<std::int32_t, std::array<double, 3>>& point_by_track,
                             const std::unordered_set<std::int32_t>& registered) {
    const auto entries = index.find(candidate.image_id);
    if (entries == index.end()) {
        return;
    }
    for (const RegistrationTrackObservation& observation : entries->second) {
        const auto point = point_by_track.find(observation.track_id);
        if (point == point_by_track.end()) {
            continue;
        }
        ++candidate.correspondences;
        RASSERT(observation.track != nullptr, observation.track_id);
        if (!finitePosition(point->second)) {
            ++candidate.nonfinite;
        } else if (hasRegisteredKeypointConflict(*observation.track, registered)) {
            ++candidate.conflict;
        } else {
            ++candidate.eligible;
        }
    }
}

// Valid candidates (empty reason) by eligible correspondences, larger first,
// then by image id; repeated ids keep the caller's order.
std::vector<std::size_t> validCandidateOrder(const std::vector<RegistrationCandidate>& candidates) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].reason.empty()) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&candidates](std::size_t a, std::size_t b) {
        if (candidates[a].eligible != candidates[b].eligible) {
            return candidates[a].eligible > candidates[b].eligible;
        }
        return candidates[a].image_id < candidates[b].image_id;
    });
    return order;
}

// The 2D-3D pairs of one image, row by row.
struct Correspondences {
    std::vector<std::int32_t> track_ids;
    std::vector<Point3> points;
    std::vector<Point2> pixels;
    std::vector<CorrespondenceEvidence> evidence;
};

bool skippedByFilter(bool filter,
                     const std::array<double, 3>& position,
                     const FeatureTrack& track,
                     const std::unordered_set<std::int32_t>& registered) {
    return filter && (!plausiblePosition(position) || hasRegisteredKeypointConflict(track, registered));
}

Correspondences correspondencesFromIndex(std::int32_t image,
                                         const RegistrationTrackIndex& index,
                                         const std::unordered_map<std::int32_t, std::array<double, 3>>& point_by_track,
                                         const KeypointMap& keypoints,
                                         bool filter,
                                         const std::unordered_set<std::int32_t>& registered) {
    Correspondences out;
    const auto entries = index.find(image);
    if (entries == index.end()) {
        return out;
    }
    for (const RegistrationTrackObservation& observation : entries->second) {
        const auto point = point_by_track.find(observation.track_id);
        if (point == point_by_track.end()) {
            continue;
        }
        RASSERT(observation.track != nullptr, observation.track_id);
        if (skippedByFilter(filter, point->second, *observation.track, registered)) {
            continue;
        }
        // Only the index's keypoint counts: a later observation of the same
        // image is not searched.
        const std::optional<KeypointPixel> pixel =
            keypoints.pixel(static_cast<std::uint64_t>(image), observation.keypoint_index);
        if (!pixel) {
            continue;
        }
        out.track_ids.push_back(observation.track_id);
        out.points.push_back(point->second);
        out.pixels.push_back(*pixel);
    }
    return out;
}

Correspondences correspondencesFromPoints(std::int32_t image,
                                          const std::vector<TrackPoint>& points,
                                          const std::unordered_map<std::int32_t, const FeatureTrack*>& track_by_id,
                                          const KeypointMap& keypoints,
                                          bool filter,
                                          const std::unordered_set<std::int32_t>& registered,
                                          bool with_evidence) {
    Correspondences out;
    for (const TrackPoint& point : points) {
        const auto track = track_by_id.find(point.track_id);
        if (track == track_by_id.end()) {
            continue;
        }
        if (skippedByFilter(filter, point.position, *track->second, registered)) {
            continue;
        }
        for (const FeatureTrackObservation& observation : track->second->observations) {
            if (static_cast<std::int32_t>(observation.image_index) != image) {
                continue;
            }
            const std::optional<KeypointPixel> pixel =
                keypoints.pixel(static_cast<std::uint64_t>(image), observation.keypoint_index);
            if (!pixel) {
                continue;
            }
            out.track_ids.push_back(point.track_id);
            out.points.push_back(point.position);
            out.pixels.push_back(*pixel);
            if (with_evidence) {
                out.evidence.push_back(track->second->evidence);
            }
            break;
        }
    }
    return out;
}

PnpSolverConfig pnpConfigOf(const CameraRegistrationConfig& config) {
    PnpSolverConfig pnp;
    pnp.solver = config.pnp_solver;
    pnp.reprojection_error_px = config.pnp_reprojection_error_px;
    pnp.confidence = 0.99;
    pnp.min_inliers = config.min_inliers;
    pnp.max_iterations = config.pnp_max_iterations;
    pnp.seed = config.pnp_seed;
    pnp.maximum_workers = 1;
    pnp.owned_parallel_serial_prefix_iterations = 4;
    pnp.owned_parallel_minimum_remaining_iterations = 96;
    pnp.owned_epnp_use_opencv_symmetric_mtm = false;
    pnp.owned_epnp_source_recheck_inlier_margin = 2;
    pnp.opencv_current_use_epnp = config.opencv_current_use_epnp;
    pnp.opencv_current_refine_inliers = config.opencv_current_refine_inliers;
    pnp.min_sample_fiducial_groups = 0;
    pnp.min_inlier_fiducial_groups = 0;
    return pnp;
}

void checkIterationBound(const CameraRegistrationConfig& config) {
    RASSERT(config.pnp_max_iterations >= 1 && config.pnp_max_iterations <= kMaximumPnpRansacIterations,
            config.pnp_max_iterations);
}

void copyPnpOutcome(RegistrationCandidate& candidate, const PnpSolverResult& pnp) {
    candidate.pnp_inliers = pnp.inlier_count;
    candidate.inlier_weight = pnp.weighted_inlier_support;
    candidate.inlier_fiducial_groups = pnp.inlier_fiducial_groups;
}

void storePose(RegistrationCandidate& candidate, const PnpSolverResult& pnp) {
    const std::array<double, 7> pose = registeredPoseFromPnpPose(pnp.pose);
    candidate.rotation = {pose[0], pose[1], pose[2], pose[3]};
    candidate.translation = {pose[4], pose[5], pose[6]};
}

void logPnpFailure(std::int32_t image,
                   const CameraRegistrationConfig& config,
                   const PnpSolverResult& pnp,
                   const RegistrationCandidate& candidate,
                   bool with_undistorted) {
    SfmLogLine line(std::cerr);
    line << "[registration] PnP failed for img=" << image << " solver=" << geometry::toString(pnp.solver)
         << " seed=" << config.pnp_seed << " iterations=" << pnp.iterations << " hypotheses=" << pnp.hypotheses
         << " solve_seconds=" << pnp.solver_seconds << ": " << pnp.error_code
         << " (corr=" << candidate.correspondences << " pnp_in=" << candidate.pnp_input;
    if (with_undistorted) {
        line << " und=" << candidate.undistorted;
    }
    line << " eligible=" << candidate.eligible << " inliers=" << pnp.inlier_count << ")\n";
}

void fillSelected(NextCameraRegistrationResult& result, RegistrationCandidate& candidate) {
    candidate.selected = true;
    candidate.reason.clear();
    result.registered = true;
    result.image_id = candidate.image_id;
    result.rotation = candidate.rotation;
    result.translation = candidate.translation;
    result.status = 0;
    result.reason.clear();
}

}  // namespace

// ---------------------------------------------------------------------------

RegistrationTrackIndex buildRegistrationTrackIndex(const std::vector<FeatureTrack>& tracks) {
    RegistrationTrackIndex index;
    std::unordered_set<std::int32_t> seen;
    seen.reserve(tracks.size());
    std::unordered_set<std::uint64_t> contributed;
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
        const auto track_id = static_cast<std::int32_t>(track.track_id);
        const auto unique_track = seen.insert(track_id);
        RASSERT(unique_track.second, track.track_id);
        contributed.clear();
        for (const FeatureTrackObservation& observation : track.observations) {
            RASSERT(observation.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                    observation.image_index);
            if (!contributed.insert(observation.image_index).second) {
                continue;
            }
            index[static_cast<std::int32_t>(observation.image_index)].push_back(
                RegistrationTrackObservation{track_id, observation.keypoint_index, &track});
        }
    }
    for (auto& [image, entries] : index) {
        std::sort(entries.begin(), entries.end(),
                  [](const RegistrationTrackObservation& a, const RegistrationTrackObservation& b) {
                      if (a.track_id != b.track_id) {
                          return a.track_id < b.track_id;
                      }
                      return a.keypoint_index < b.keypoint_index;
                  });
    }
    return index;
}

RegisteredCamera registeredCameraOf(const NextCameraRegistrationResult& result) {
    RegisteredCamera camera;
    camera.image_id = result.image_id;
    camera.pose = {result.rotation[0],    result.rotation[1],    result.rotation[2],   result.rotation[3],
                   result.translation[0], result.translation[1], result.translation[2]};
    return camera;
}

std::array<double, 4> pnpRotationQuaternion(const std::array<double, 12>& pnp_pose) {
    // Read row by row, the first nine values of the column-major
    // world-to-camera rotation are its transpose: the camera-to-world
    // rotation, which is what a registered camera keeps.
    const auto r = [&pnp_pose](int row, int column) {
        return pnp_pose[static_cast<std::size_t>(row * 3 + column)];
    };
    std::array<double, 4> q{};  // w, x, y, z
    const double trace = r(0, 0) + r(1, 1) + r(2, 2);
    if (trace > 0.0) {
        const double root = std::sqrt(trace + 1.0);
        const double s = 0.5 / root;
        q = {0.5 * root, (r(2, 1) - r(1, 2)) * s, (r(0, 2) - r(2, 0)) * s, (r(1, 0) - r(0, 1)) * s};
        return q;
    }
    int i = 0;
    if (r(1, 1) > r(0, 0)) {
        i = 1;
    }
    if (r(2, 2) > r(i, i)) {
        i = 2;
    }
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const double root = std::sqrt(r(i, i) - r(j, j) - r(k, k) + 1.0);
    const double s = 0.5 / root;
    std::array<double, 3> v{};
    v[static_cast<std::size_t>(i)] = 0.5 * root;
    v[static_cast<std::size_t>(j)] = (r(j, i) + r(i, j)) * s;
    v[static_cast<std::size_t>(k)] = (r(k, i) + r(i, k)) * s;
    q = {(r(k, j) - r(j, k)) * s, v[0], v[1], v[2]};
    return q;
}

std::array<double, 7> registeredPoseFromPnpPose(const std::array<double, 12>& pnp_pose) {
    const std::array<double, 4> q = pnpRotationQuaternion(pnp_pose);
    const std::array<double, 7> block{q[0], q[1], q[2], q[3], pnp_pose[9], pnp_pose[10], pnp_pose[11]};
    // The BA pose pair is the one place that turns pose numbers into a
    // registered camera's; it also normalises the quaternion.
    return baPoseToRegisteredCamera(block, kCameraToWorldPoseBlock);
}

bool hasRegisteredKeypointConflict(const FeatureTrack& track, const std::unordered_set<std::int32_t>& registered) {
    std::unordered_map<std::int32_t, std::uint64_t> first_keypoint;
    for (const FeatureTrackObservation& observation : track.observations) {
        const auto image = static_cast<std::int32_t>(observation.image_index);
        if (registered.find(image) == registered.end()) {
            continue;
        }
        const auto known = first_keypoint.emplace(image, observation.keypoint_index);
        if (!known.second && known.first->second != observation.keypoint_index) {
            return true;
        }
    }
    return false;
}

NextCameraRegistrationResult registerNextCamera(const std::vector<RegisteredCamera>& registered_cameras,
                                                const std::vector<TrackPoint>& points,
                                                const std::vector<FeatureTrack>& tracks,
                                                const std::vector<std::int32_t>& candidate_images,
                                                const CameraRegistrationConfig& config) {
    const Clock::time_point start = Clock::now();
    NextCameraRegistrationResult result;
    const std::unordered_set<std::int32_t> registered = registeredImageSet(registered_cameras);
    const auto point_by_track = buildPointMap(points);
    if (points.empty()) {
        result.reason = "NO_3D_POINTS";
        result.status = 2;
        result.elapsed_seconds = secondsSince(start);
        return result;
    }
    const auto track_by_id = buildTrackMap(tracks);

    result.candidates.reserve(candidate_images.size());
    for (const std::int32_t image : candidate_images) {
        RegistrationCandidate candidate;
        candidate.image_id = image;
        if (registered.count(image) != 0) {
            candidate.reason = "ALREADY_REGISTERED";
        } else {
            countCandidateFromPoints(candidate, points, track_by_id, registered);
            if (candidate.correspondences < config.min_corr) {
                candidate.reason = "INSUFFICIENT_CORRESPONDENCES";
            }
        }
        result.candidates.push_back(std::move(candidate));
    }

    RegistrationCandidate* best = nullptr;
    for (RegistrationCandidate& candidate : result.candidates) {
        if (!candidate.reason.empty()) {
            continue;
        }
        if (best == nullptr || candidate.correspondences > best->correspondences ||
            (candidate.correspondences == best->correspondences && candidate.image_id < best->image_id)) {
            best = &candidate;
        }
    }
    if (best != nullptr) {
        fillSelected(result, *best);
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cerr) << "[registration] selected img=" << best->image_id
                              << " corr=" << best->correspondences << " elapsed=" << result.elapsed_seconds << "s\n";
        return result;
    }
    result.reason = "NO_VALID_CANDIDATES";
    result.status = 2;
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine(std::cerr) << "[registration] no valid candidates among " << candidate_images.size() << " images\n";
    return result;
}

NextCameraRegistrationResult registerNextCameraWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<TrackPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const std::vector<std::int32_t>& candidate_images,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_intrinsics_by_image,
    const KeypointMap& keypoints,
    const CameraRegistrationConfig& config,
    const RegistrationTrackIndex* track_index) {
    checkIterationBound(config);
    NextCameraRegistrationResult result;
    const Clock::time_point start = Clock::now();

    const std::unordered_set<std::int32_t> registered = registeredImageSet(registered_cameras);
    const auto point_by_track = buildPointMap(points);
    if (points.empty()) {
        result.reason = "NO_3D_POINTS";
        result.status = 2;
        result.elapsed_seconds = secondsSince(start);
        return result;
    }
    std::unordered_map<std::int32_t, const FeatureTrack*> track_by_id;
    if (track_index == nullptr) {
        track_by_id = buildTrackMap(tracks);
    }
    const double index_build_seconds = secondsSince(start);

    const Clock::time_point scoring_start = Clock::now();
    result.candidates.reserve(candidate_images.size());
    for (const std::int32_t image : candidate_images) {
        RegistrationCandidate candidate;
        candidate.image_id = image;
        if (registered.count(image) != 0) {
            candidate.reason = "ALREADY_REGISTERED";
        } else {
            if (track_index != nullptr) {
                countCandidateFromIndex(candidate, *track_index, point_by_track, registered);
            } else {
                countCandidateFromPoints(candidate, points, track_by_id, registered);
            }
            if (candidate.correspondences < config.min_corr) {
                candidate.reason = "INSUFFICIENT_CORRESPONDENCES";
            }
        }
        result.candidates.push_back(std::move(candidate));
    }
    const double candidate_scoring_seconds = secondsSince(scoring_start);

    const std::vector<std::size_t> order = validCandidateOrder(result.candidates);
    if (order.empty()) {
        result.reason = "NO_VALID_CANDIDATES";
        result.status = 2;
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cerr) << "[registration] no valid candidates among " << candidate_images.size()
                              << " images\n";
        for (const RegistrationCandidate& candidate : result.candidates) {
            SfmLogLine(std::cerr) << "[registration]   img=" << candidate.image_id
                                  << " corr=" << candidate.correspondences << " eligible=" << candidate.eligible
                                  << " behind=" << candidate.behind << " conflict=" << candidate.conflict
                                  << " nonfin=" << candidate.nonfinite << " reject=" << candidate.reason << "\n";
        }
        return result;
    }

    const PnpSolverConfig pnp_config = pnpConfigOf(config);
    double correspondence_build_seconds = 0.0;
    double solve_seconds = 0.0;
    std::int32_t attempts = 0;
    std::string last_failure;
    std::optional<std::size_t> selected;
    PnpSolverResult selected_pnp;
    for (const std::size_t position : order) {
        RegistrationCandidate& candidate = result.candidates[position];
        const std::int32_t image = candidate.image_id;
        if (!hasKeypointsForImage(keypoints, image)) {
            candidate.reason = "NO_KEYPOINTS_FOR_IMAGE";
            candidate.pnp_inliers = -1;
            last_failure = candidate.reason;
            continue;
        }
        const auto intrinsics = pinhole_intrinsics_by_image.find(image);
        if (intrinsics == pinhole_intrinsics_by_image.end()) {
            candidate.reason = "NO_PINHOLE_INTRINSICS_FOR_IMAGE";
            candidate.pnp_inliers = -1;
            last_failure = candidate.reason;
            continue;
        }
        const Clock::time_point build_start = Clock::now();
        const Correspondences pairs =
            track_index != nullptr
                ? correspondencesFromIndex(image, *track_index, point_by_track, keypoints, config.filter_pnp_input,
                                           registered)
                : correspondencesFromPoints(image, points, track_by_id, keypoints, config.filter_pnp_input,
                                            registered, false);
        correspondence_build_seconds += secondsSince(build_start);
        ++attempts;
        candidate.pnp_input = static_cast<std::int32_t>(pairs.points.size());
        candidate.undistorted = candidate.pnp_input;

        const Clock::time_point solve_start = Clock::now();
        const PnpSolverResult pnp =
            geometry::solvePnpRansacPinhole(pairs.points, pairs.pixels, pnp_config, {}, intrinsics->second);
        solve_seconds += secondsSince(solve_start);
        dumpPnpCandidateIfRequested(config.candidate_dump, image, attempts, pairs.track_ids, pairs.points,
                                    pairs.pixels, pnp);
        copyPnpOutcome(candidate, pnp);
        if (!pnp.error_code.empty()) {
            candidate.reason = pnp.error_code;
            last_failure = "PNP_FAILED: " + pnp.error_code;
            logPnpFailure(image, config, pnp, candidate, false);
            continue;
        }
        storePose(candidate, pnp);
        selected = position;
        selected_pnp = pnp;
        break;
    }

    if (selected) {
        RegistrationCandidate& candidate = result.candidates[*selected];
        fillSelected(result, candidate);
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cerr) << "[registration] selected img=" << candidate.image_id
                              << " corr=" << candidate.correspondences << " eligible=" << candidate.eligible
                              << " pnp_inliers=" << candidate.pnp_inliers
                              << " pnp_solver=" << geometry::toString(selected_pnp.solver)
                              << " pnp_seed=" << config.pnp_seed << " pnp_iterations=" << selected_pnp.iterations
                              << " pnp_hypotheses=" << selected_pnp.hypotheses
                              << " pnp_refinement_applied=" << (selected_pnp.refinement_applied ? 1 : 0)
                              << " pnp_backend_serialized=" << (selected_pnp.backend_serialized ? 1 : 0)
                              << " index_build_seconds=" << index_build_seconds
                              << " candidate_scoring_seconds=" << candidate_scoring_seconds
                              << " pnp_correspondence_build_seconds=" << correspondence_build_seconds
                              << " pnp_solve_seconds=" << solve_seconds << " elapsed=" << result.elapsed_seconds
                              << "s\n";
        return result;
    }
    result.reason = last_failure;
    result.status = last_failure == "NO_KEYPOINTS_FOR_IMAGE" ? 3 : 2;
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine(std::cerr) << "[registration] all " << attempts << " PnP attempts failed (last: " << result.reason
                          << ")\n";
    return result;
}

NextCameraRegistrationResult registerNextCameraWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<TrackPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const std::vector<std::int32_t>& candidate_images,
    const PinholeIntrinsics& fallback_intrinsics,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_calibrations_by_image,
    const CameraRegistrationConfig& config) {
    checkIterationBound(config);
    NextCameraRegistrationResult result;
    const Clock::time_point start = Clock::now();
    if (candidate_images.empty()) {
        result.reason = "NO_CANDIDATES";
        result.status = 3;
        result.elapsed_seconds = secondsSince(start);
        return result;
    }
    const auto track_by_id = buildTrackMap(tracks);
    const std::unordered_set<std::int32_t> registered = registeredImageSet(registered_cameras);

    for (const std::int32_t image : candidate_images) {
        if (registered.count(image) != 0) {
            continue;
        }
        RegistrationCandidate candidate;
        candidate.image_id = image;
        candidate.pnp_inliers = -1;
        for (const TrackPoint& point : points) {
            const auto track = track_by_id.find(point.track_id);
            if (track == track_by_id.end() || firstObservationOf(*track->second, image) == nullptr) {
                continue;
            }
            const double weight = track->second->evidence.weight;
            ++candidate.correspondences;
            candidate.weighted_correspondences += weight;
            if (!plausiblePosition(point.position)) {
                ++candidate.nonfinite;
            } else if (hasRegisteredKeypointConflict(*track->second, registered)) {
                ++candidate.conflict;
            } else {
                ++candidate.eligible;
                candidate.weighted_eligible += weight;
            }
        }
        if (candidate.correspondences < 4 ||
            candidate.weighted_correspondences < static_cast<double>(config.min_corr)) {
            candidate.reason = "INSUFFICIENT_WEIGHTED_CORRESPONDENCES";
        }
        result.candidates.push_back(std::move(candidate));
    }
    if (result.candidates.empty()) {
        result.reason = "NO_VALID_CANDIDATES";
        result.status = 3;
        result.elapsed_seconds = secondsSince(start);
        return result;
    }

    std::string last_failure = "NO_VALID_CANDIDATES";
    std::int32_t attempts = 0;
    std::optional<std::size_t> best;
    PnpSolverResult best_pnp;
    for (const std::size_t position : validCandidateOrder(result.candidates)) {
        RegistrationCandidate& candidate = result.candidates[position];
        const std::int32_t image = candidate.image_id;
        if (!hasKeypointsForImage(keypoints, image)) {
            candidate.reason = "NO_KEYPOINTS_FOR_IMAGE";
            candidate.pnp_inliers = -1;
            last_failure = candidate.reason;
            continue;
        }
        const Correspondences pairs = correspondencesFromPoints(image, points, track_by_id, keypoints,
                                                                config.filter_pnp_input, registered, true);
        const std::vector<CorrespondenceEvidence>& pnp_evidence = pairs.evidence;
        const std::vector<Point3>& p3d_vec = pairs.points;
        const std::vector<Point2>& p2d_vec = pairs.pixels;
        ++attempts;
        candidate.pnp_input = static_cast<std::int32_t>(p3d_vec.size());
        RASSERT(pnp_evidence.size() == p3d_vec.size() && pnp_evidence.size() == p2d_vec.size(),
                pnp_evidence.size(), p3d_vec.size(), p2d_vec.size());

        PnpSolverConfig pnp_config = pnpConfigOf(config);
        const auto ordinary = std::count_if(pnp_evidence.begin(), pnp_evidence.end(), [](const auto& item) {
            return item.source == CorrespondenceEvidenceSource::NaturalMatch;
        });
        // Too few ordinary correspondences to stand alone: the pose must then
        // rest on several markers, not on the corners of a single one.
        if (ordinary < config.min_inliers) {
            pnp_config.min_sample_fiducial_groups = 3;
            pnp_config.min_inlier_fiducial_groups = 3;
        }

        PnpSolverResult pnp;
        const auto calibration = frame_calibrations_by_image.find(image);
        if (calibration != frame_calibrations_by_image.end()) {
            const MetashapeFrameCalibration& model = calibration->second;
            if (!(std::isfinite(model.f) && model.f > 0.0)) {
                candidate.reason = "INVALID_METASHAPE_CALIBRATION";
                last_failure = candidate.reason;
                SfmLogLine(std::cerr) << "[registration] Metashape calibration invalid for img=" << image << "\n";
                continue;
            }
            domain::UndistortOptions options;
            options.maxIterations = 50;
            options.tolerance = 1e-10;
            std::int32_t undistorted = 0;
            for (const Point2& pixel : p2d_vec) {
                double x = 0.0;
                double y = 0.0;
                if (domain::undistortPixelIteratively(model, &x, &y, options, pixel[0], pixel[1])) {
                    ++undistorted;
                }
            }
            candidate.undistorted = undistorted;
            pnp = geometry::solvePnpRansacFrameCalibration(p3d_vec, p2d_vec, model, pnp_config, pnp_evidence);
        } else {
            candidate.undistorted = candidate.pnp_input;
            pnp = geometry::solvePnpRansacPinhole(p3d_vec, p2d_vec, pnp_config, pnp_evidence, fallback_intrinsics);
        }
        dumpPnpCandidateIfRequested(config.candidate_dump, image, attempts, pairs.track_ids, p3d_vec, p2d_vec,
                                    pnp);
        copyPnpOutcome(candidate, pnp);
        if (!pnp.error_code.empty()) {
            candidate.reason = pnp.error_code;
            last_failure = "PNP_FAILED: " + pnp.error_code;
            logPnpFailure(image, config, pnp, candidate, true);
            continue;
        }
        storePose(candidate, pnp);
        candidate.reason.clear();
        bool better = !best.has_value();
        if (!better) {
            const RegistrationCandidate& current = result.candidates[*best];
            if (candidate.pnp_inliers != current.pnp_inliers) {
                better = candidate.pnp_inliers > current.pnp_inliers;
            } else if (candidate.eligible != current.eligible) {
                better = candidate.eligible > current.eligible;
            } else {
                better = candidate.image_id < current.image_id;
            }
        }
        if (better) {
            best = position;
            best_pnp = pnp;
        }
    }

    if (best) {
        RegistrationCandidate& candidate = result.candidates[*best];
        fillSelected(result, candidate);
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cerr) << "[registration-metashape] selected img=" << candidate.image_id
                              << " corr=" << candidate.correspondences << " eligible=" << candidate.eligible
                              << " pnp_inliers=" << candidate.pnp_inliers
                              << " pnp_solver=" << geometry::toString(best_pnp.solver)
                              << " pnp_seed=" << config.pnp_seed << " pnp_iterations=" << best_pnp.iterations
                              << " pnp_hypotheses=" << best_pnp.hypotheses
                              << " pnp_refinement_applied=" << (best_pnp.refinement_applied ? 1 : 0)
                              << " pnp_backend_serialized=" << (best_pnp.backend_serialized ? 1 : 0)
                              << " pnp_solve_seconds=" << best_pnp.solver_seconds
                              << " elapsed=" << result.elapsed_seconds << "s\n";
        return result;
    }
    result.reason = last_failure;
    result.status = last_failure == "NO_KEYPOINTS_FOR_IMAGE" ? 3 : 2;
    result.elapsed_seconds = secondsSince(start);
    return result;
}

}  // namespace kestrivan::algorithms::sfm
