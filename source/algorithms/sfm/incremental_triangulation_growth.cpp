#include "algorithms/sfm/incremental_triangulation_growth.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/pinhole_projection.h"
#include "algorithms/sfm/pose_transform.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;
using Vec3 = std::array<double, 3>;

constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;

// A usable observation of a candidate track: its pixel (or normalised
// point) and the image it lies in.
struct UsableObservation {
    double x = 0.0;
    double y = 0.0;
    int image_id = 0;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Image ordinals beyond the int range name no registered image.
std::optional<int> imageIdOf(std::uint64_t image_index) {
    if (image_index > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(image_index);
}

// The camera's world-to-camera transform (R^T row by row, then -R^T C) and
// its centre, for depth tests and ray angles.
struct CameraFrame {
    std::array<double, 12> transform{};
    Vec3 centre{};

    explicit CameraFrame(const RegisteredCamera& camera) {
        worldToCameraTransform(camera.pose.data(), transform.data());
        centre = {camera.pose[4], camera.pose[5], camera.pose[6]};
    }

    Vec3 toCamera(const Vec3& x) const {
        return {transform[0] * x[0] + transform[1] * x[1] + transform[2] * x[2] + transform[9],
                transform[3] * x[0] + transform[4] * x[1] + transform[5] * x[2] + transform[10],
                transform[6] * x[0] + transform[7] * x[1] + transform[8] * x[2] + transform[11]};
    }

    double depth(const Vec3& x) const { return toCamera(x)[2]; }
};

// The angle in degrees between the rays from both centres to x, or nothing
// when a ray is shorter than 1e-15 (or not longer, with `strictly_longer`).
std::optional<double> rayAngleDeg(const Vec3& x, const Vec3& centre_a, const Vec3& centre_b, bool strictly_longer) {
    const Vec3 a{x[0] - centre_a[0], x[1] - centre_a[1], x[2] - centre_a[2]};
    const Vec3 b{x[0] - centre_b[0], x[1] - centre_b[1], x[2] - centre_b[2]};
    const double length_a = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double length_b = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    constexpr double kShortest = 1e-15;
    const bool too_short = strictly_longer ? (!(length_a > kShortest) || !(length_b > kShortest))
                                           : (!(length_a >= kShortest) || !(length_b >= kShortest));
    if (too_short) {
        return std::nullopt;
    }
    const double cosine = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (length_a * length_b);
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * kRadiansToDegrees;
}

// A point in front of every camera of the registered list (each camera
// passed in, whether or not it took part).
bool inFrontOfAll(const std::vector<CameraFrame>& frames, const Vec3& x) {
    return std::all_of(frames.begin(), frames.end(), [&x](const CameraFrame& f) { return f.depth(x) > 0.0; });
}

void addOutcome(TriangulationGrowthResult& result, TriangulationOutcome outcome) {
    switch (outcome) {
        case TriangulationOutcome::AlreadyTriangulated:
            ++result.rejected_already;
            break;
        case TriangulationOutcome::Insufficient:
            ++result.rejected_insufficient;
            break;
        case TriangulationOutcome::Conflicted:
            ++result.rejected_conflicted;
            break;
        case TriangulationOutcome::LowAngle:
            ++result.rejected_low_angle;
            break;
        case TriangulationOutcome::Behind:
            ++result.rejected_behind;
            break;
        case TriangulationOutcome::Numerical:
            ++result.rejected_numerical;
            break;
        case TriangulationOutcome::Reprojection:
            ++result.rejected_reprojection;
            break;
        case TriangulationOutcome::Accepted:
            break;
    }
}

TriangulatedPoint acceptedPoint(int track_id, const Vec3& x, double angle_deg, std::size_t observation_count) {
    TriangulatedPoint point;
    point.track_id = track_id;
    point.xyz = x;
    point.triangulation_angle_deg = angle_deg;
    point.observation_count = static_cast<std::int32_t>(observation_count);
    return point;
}

// ---------------------------------------------------------------------------
// Frame-calibration jobs

struct FrameGrowthContext {
    const std::vector<RegisteredCamera>& registered_cameras;
    const std::vector<FeatureTrack>& all_tracks;
    const std::unordered_set<int>& already_triangulated_track_ids;
    const KeypointMap& keypoints;
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations;
    const TriangulationGrowthConfig& config;
    const std::vector<std::size_t>* candidate_track_indices;
    const std::unordered_set<int>& registered;
    const std::unordered_map<int, const RegisteredCamera*>& registered_by_image;
    const std::vector<CameraFrame>& frames;  // parallel to registered_cameras
};

// The position of the first camera of the registered list with this image
// id, if any.
std::optional<std::size_t> findInList(const std::vector<RegisteredCamera>& cameras, int image_id) {
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        if (cameras[c].image_id == image_id) {
            return c;
        }
    }
    return std::nullopt;
}

// The DLT point of one observation pair, when it is finite.
std::optional<Vec3> triangulatePair(const CameraFrame& frame_a,
                                    const CameraFrame& frame_b,
                                    const UsableObservation& a,
                                    const UsableObservation& b,
                                    const MetashapeFrameCalibration& calibration_a,
                                    const MetashapeFrameCalibration& calibration_b) {
    std::vector<geometry::CameraExtrinsics> cameras(2);
    for (std::size_t k = 0; k < 2; ++k) {
        const std::array<double, 12>& transform = (k == 0 ? frame_a : frame_b).transform;
        std::copy(transform.begin(), transform.begin() + 9, cameras[k].rotation.begin());
        std::copy(transform.begin() + 9, transform.end(), cameras[k].translation.begin());
    }
    const geometry::TriangulationResult result =
        geometry::triangulateMultiViewDlt(cameras, {{{a.x, a.y}}, {{b.x, b.y}}}, {calibration_a, calibration_b});
    if (result.triangulated_count < 1) {
        return std::nullopt;
    }
    const auto& p = result.points.front();
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        return std::nullopt;
    }
    return Vec3{p[0], p[1], p[2]};
}

// Widest-angle pair of the usable observations.
TriangulationOutcome chooseBestAnglePair(const FrameGrowthContext& context,
                                         const std::vector<UsableObservation>& usable,
                                         Vec3* best_point,
                                         double* best_angle) {
    const TriangulationGrowthConfig& config = context.config;
    bool found = false;
    *best_angle = -1.0;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        for (std::size_t j = i + 1; j < usable.size(); ++j) {
            const std::optional<std::size_t> camera_a = findInList(context.registered_cameras, usable[i].image_id);
            const std::optional<std::size_t> camera_b = findInList(context.registered_cameras, usable[j].image_id);
            if (!camera_a || !camera_b) {
                continue;
            }
            const CameraFrame& frame_a = context.frames[*camera_a];
            const CameraFrame& frame_b = context.frames[*camera_b];
            const std::optional<Vec3> x =
                triangulatePair(frame_a, frame_b, usable[i], usable[j], context.calibrations.at(usable[i].image_id),
                                context.calibrations.at(usable[j].image_id));
            if (!x) {
                continue;
            }
            // A pair whose point lies behind its first camera is not used.
            // Reflecting the point through the world origin instead would
            // give a point that neither observation sees.
            if (config.require_positive_depth && !(frame_a.depth(*x) > 0.0)) {
                continue;
            }
            const std::optional<double> angle = rayAngleDeg(*x, frame_a.centre, frame_b.centre, false);
            if (!angle) {
                continue;
            }
            if (*angle > *best_angle) {
                *best_angle = *angle;
                *best_point = *x;
                found = true;
            }
        }
    }
    if (!found) {
        return TriangulationOutcome::Numerical;
    }
    if (*best_angle < config.min_triangulation_angle_deg) {
        return TriangulationOutcome::LowAngle;
    }
    if (config.require_positive_depth && !inFrontOfAll(context.frames, *best_point)) {
        return TriangulationOutcome::Behind;
    }
    return TriangulationOutcome::Accepted;
}

// The pair whose point reprojects best into every usable observation.
TriangulationOutcome chooseValidatedPair(const FrameGrowthContext& context,
                                         const std::vector<UsableObservation>& usable,
                                         Vec3* best_point,
                                         double* best_angle) {
    const TriangulationGrowthConfig& config = context.config;
    const auto& registered_by_image = context.registered_by_image;
    const auto& metashape_calibrations = context.calibrations;
    const auto frameOf = [&context](const RegisteredCamera* camera) -> const CameraFrame& {
        return context.frames[static_cast<std::size_t>(camera - context.registered_cameras.data())];
    };
    double best_largest = std::numeric_limits<double>::infinity();
    double best_mean = std::numeric_limits<double>::infinity();
    *best_angle = -1.0;
    bool found = false;
    bool low_angle = false;
    bool behind = false;
    bool reprojection = false;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        for (std::size_t j = i + 1; j < usable.size(); ++j) {
            const auto camera_a = registered_by_image.find(usable[i].image_id);
            const auto camera_b = registered_by_image.find(usable[j].image_id);
            RASSERT(camera_a != registered_by_image.end() && camera_b != registered_by_image.end(), usable[i].image_id,
                    usable[j].image_id);
            const CameraFrame& frame_a = frameOf(camera_a->second);
            const CameraFrame& frame_b = frameOf(camera_b->second);
            const std::optional<Vec3> x =
                triangulatePair(frame_a, frame_b, usable[i], usable[j], metashape_calibrations.at(usable[i].image_id),
                                metashape_calibrations.at(usable[j].image_id));
            if (!x) {
                continue;
            }
            const std::optional<double> angle = rayAngleDeg(*x, frame_a.centre, frame_b.centre, true);
            if (!angle) {
                continue;
            }
            if (*angle < config.min_triangulation_angle_deg) {
                low_angle = true;
                continue;
            }
            double sum = 0.0;
            double largest = 0.0;
            bool abandoned = false;
            for (const UsableObservation& observation : usable) {
                const auto camera = registered_by_image.find(observation.image_id);
                RASSERT(camera != registered_by_image.end(), observation.image_id);
                const auto calibration = metashape_calibrations.find(observation.image_id);
                RASSERT(calibration != metashape_calibrations.end(), observation.image_id);
                const MetashapeFrameCalibration& c = calibration->second;
                const Vec3 q = frameOf(camera->second).toCamera(*x);
                if (config.require_positive_depth && c.projection == CentralCameraProjection::Frame && q[2] <= 1e-12) {
                    behind = true;
                    abandoned = true;
                    break;
                }
                const double parameters[kMetashapeIntrinsicsCount] = {c.f,  c.cx, c.cy, c.b1, c.b2, c.k1, c.k2,
                                                                      c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
                double u = 0.0;
                double v = 0.0;
                if (!projectPointWithCameraModel(c.projection, q[0], q[1], q[2], static_cast<const double*>(parameters),
                                                 static_cast<double>(c.width), static_cast<double>(c.height), u, v,
                                                 false)) {
                    abandoned = true;
                    break;
                }
                const double error = std::hypot(u - observation.x, v - observation.y);
                if (!std::isfinite(error)) {
                    abandoned = true;
                    break;
                }
                sum += error;
                largest = std::max(largest, error);
            }
            if (abandoned) {
                continue;
            }
            if (largest > config.max_reprojection_error_px) {
                reprojection = true;
                continue;
            }
            const double mean = sum / static_cast<double>(usable.size());
            // Pairs come in lexicographic order, so on a full tie the pair
            // found first stays.
            const bool better = !found || largest < best_largest || (largest == best_largest && mean < best_mean) ||
                                (largest == best_largest && mean == best_mean && *angle > *best_angle);
            if (better) {
                found = true;
                best_largest = largest;
                best_mean = mean;
                *best_angle = *angle;
                *best_point = *x;
            }
        }
    }
    if (found) {
        return TriangulationOutcome::Accepted;
    }
    if (reprojection) {
        return TriangulationOutcome::Reprojection;
    }
    if (behind) {
        return TriangulationOutcome::Behind;
    }
    if (low_angle) {
        return TriangulationOutcome::LowAngle;
    }
    return TriangulationOutcome::Numerical;
}

void runFrameGrowthJob(const FrameGrowthContext& context, std::size_t job, TriangulationJobSlot& slot) {
    const std::size_t track_index =
        context.candidate_track_indices != nullptr ? context.candidate_track_indices->at(job) : job;
    const std::vector<FeatureTrack>& all_tracks = context.all_tracks;
    RASSERT(track_index < all_tracks.size(), track_index, all_tracks.size());
    const FeatureTrack& track = all_tracks[track_index];
    slot.track_id = static_cast<int>(track.track_id);
    if (context.already_triangulated_track_ids.count(slot.track_id) != 0) {
        slot.outcome = TriangulationOutcome::AlreadyTriangulated;
        return;
    }
    slot.attempted = true;

    const TriangulationGrowthConfig& config = context.config;
    std::unordered_set<int> seen;
    std::vector<UsableObservation> usable;
    for (const FeatureTrackObservation& observation : track.observations) {
        const std::optional<int> image_id = imageIdOf(observation.image_index);
        if (!image_id || context.registered.count(*image_id) == 0) {
            continue;
        }
        if (config.reject_conflicting_observations && seen.count(*image_id) != 0) {
            slot.outcome = TriangulationOutcome::Conflicted;
            return;
        }
        seen.insert(*image_id);
        if (context.calibrations.count(*image_id) == 0) {
            slot.outcome = TriangulationOutcome::Numerical;
            return;
        }
        const std::optional<KeypointPixel> pixel =
            context.keypoints.pixel(observation.image_index, observation.keypoint_index);
        if (!pixel) {
            continue;
        }
        // Pixels stay raw: the calibration goes with them to the solver.
        usable.push_back({(*pixel)[0], (*pixel)[1], *image_id});
    }
    if (config.reject_conflicting_observations && usable.empty() && !seen.empty()) {
        slot.outcome = TriangulationOutcome::Conflicted;
        return;
    }
    if (usable.size() < config.min_registered_observations) {
        slot.outcome = TriangulationOutcome::Insufficient;
        return;
    }
    if (usable.empty()) {
        slot.outcome = TriangulationOutcome::Numerical;
        return;
    }

    Vec3 point{};
    double angle = -1.0;
    slot.outcome = config.validation == TriangulationValidation::ObservingTrackStrict
                       ? chooseValidatedPair(context, usable, &point, &angle)
                       : chooseBestAnglePair(context, usable, &point, &angle);
    if (slot.outcome == TriangulationOutcome::Accepted) {
        slot.point = acceptedPoint(slot.track_id, point, angle, usable.size());
    }
}

}  // namespace

geometry::ProjectionMatrix makePinholeProjectionMatrix(const RegisteredCamera& camera,
                                                       const PinholeIntrinsics& intrinsics) {
    std::array<double, 12> e{};
    worldToCameraTransform(camera.pose.data(), e.data());
    // Rows of [R^T | t].
    const std::array<double, 4> row0{e[0], e[1], e[2], e[9]};
    const std::array<double, 4> row1{e[3], e[4], e[5], e[10]};
    const std::array<double, 4> row2{e[6], e[7], e[8], e[11]};
    geometry::ProjectionMatrix p{};
    for (std::size_t k = 0; k < 4; ++k) {
        p[k] = intrinsics.f * row0[k] + intrinsics.cx * row2[k];
        p[4 + k] = intrinsics.f * row1[k] + intrinsics.cy * row2[k];
        p[8 + k] = row2[k];
    }
    return p;
}

TriangulationGrowthResult triangulateNewTracksWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<FeatureTrack>& all_tracks,
    const std::unordered_set<int>& already_triangulated_track_ids,
    const std::unordered_map<int, PinholeIntrinsics>& intrinsics_by_image,
    const KeypointMap& keypoints,
    const TriangulationGrowthConfig& config,
    const std::vector<std::size_t>* candidate_track_indices) {
    const Clock::time_point start = Clock::now();
    TriangulationGrowthResult result;
    result.min_triangulation_angle_deg = config.min_triangulation_angle_deg;

    // Any lens term anywhere moves the whole call to normalised
    // coordinates: the pair triangulation must see one kind of coordinate.
    const bool normalised = std::any_of(intrinsics_by_image.begin(), intrinsics_by_image.end(), [](const auto& entry) {
        return std::abs(entry.second.k1) > 1e-15 || std::abs(entry.second.k2) > 1e-15;
    });

    std::unordered_map<int, geometry::ProjectionMatrix> projection_by_image;
    std::unordered_set<int> registered;
    std::vector<CameraFrame> frames;
    frames.reserve(registered_cameras.size());
    for (const RegisteredCamera& camera : registered_cameras) {
        frames.emplace_back(camera);
        const auto intrinsics = intrinsics_by_image.find(camera.image_id);
        if (intrinsics == intrinsics_by_image.end()) {
            SfmLogLine(std::cerr) << "[triangulation] missing pinhole intrinsics for registered image="
                                  << camera.image_id << "\n";
            continue;
        }
        const PinholeIntrinsics k = normalised ? PinholeIntrinsics{1.0, 0.0, 0.0, 0.0, 0.0} : intrinsics->second;
        projection_by_image.emplace(camera.image_id, makePinholeProjectionMatrix(camera, k));
        registered.insert(camera.image_id);
    }
    if (registered.size() < 2) {
        result.elapsed_seconds = secondsSince(start);
        return result;
    }
    // The first camera of the registered list by image id.
    std::unordered_map<int, std::size_t> first_camera_of_image;
    for (std::size_t c = 0; c < registered_cameras.size(); ++c) {
        first_camera_of_image.emplace(registered_cameras[c].image_id, c);
    }

    const std::size_t candidate_count =
        candidate_track_indices != nullptr ? candidate_track_indices->size() : all_tracks.size();
    for (std::size_t candidate = 0; candidate < candidate_count; ++candidate) {
        const std::size_t track_index =
            candidate_track_indices != nullptr ? (*candidate_track_indices)[candidate] : candidate;
        RASSERT(track_index < all_tracks.size(), track_index, all_tracks.size());
        const FeatureTrack& track = all_tracks[track_index];
        const int track_id = static_cast<int>(track.track_id);
        ++result.attempted;
        if (already_triangulated_track_ids.count(track_id) != 0) {
            ++result.rejected_already;
            continue;
        }
        result.attempted_track_ids.push_back(track_id);

        std::unordered_set<int> seen;
        std::vector<UsableObservation> usable;
        bool conflicted = false;
        for (const FeatureTrackObservation& observation : track.observations) {
            const std::optional<int> image_id = imageIdOf(observation.image_index);
            if (!image_id || registered.count(*image_id) == 0) {
                continue;
            }
            if (config.reject_conflicting_observations && seen.count(*image_id) != 0) {
                conflicted = true;
                break;
            }
            seen.insert(*image_id);
            const std::optional<KeypointPixel> pixel =
                keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel) {
                continue;
            }
            UsableObservation usable_observation{(*pixel)[0], (*pixel)[1], *image_id};
            if (normalised && !unprojectPinholePixel(intrinsics_by_image.at(*image_id), (*pixel)[0], (*pixel)[1],
                                                     &usable_observation.x, &usable_observation.y)) {
                continue;
            }
            usable.push_back(usable_observation);
        }
        if (config.reject_conflicting_observations && !conflicted && usable.empty() && !seen.empty()) {
            conflicted = true;
        }
        if (conflicted) {
            ++result.rejected_conflicted;
            continue;
        }
        if (usable.size() < config.min_registered_observations) {
            ++result.rejected_insufficient;
            continue;
        }
        if (usable.empty()) {
            ++result.rejected_numerical;
            continue;
        }

        bool found = false;
        double best_angle = -1.0;
        Vec3 best_point{};
        for (std::size_t i = 0; i < usable.size(); ++i) {
            for (std::size_t j = i + 1; j < usable.size(); ++j) {
                const geometry::TriangulationResult pair = geometry::triangulatePoints(
                    projection_by_image.at(usable[i].image_id), projection_by_image.at(usable[j].image_id),
                    {{usable[i].x, usable[i].y}}, {{usable[j].x, usable[j].y}});
                if (pair.triangulated_count < 1) {
                    continue;
                }
                const auto& p = pair.points.front();
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(p[3]) ||
                    std::abs(p[3]) < 1e-15) {
                    continue;
                }
                const Vec3 x{p[0], p[1], p[2]};
                const std::size_t camera_a =
                    config.locate_first_view_camera ? first_camera_of_image.at(usable[i].image_id) : 0;
                const std::size_t camera_b = first_camera_of_image.at(usable[j].image_id);
                // A pair whose point lies behind its first camera is not used;
                // see chooseBestAnglePair.
                if (config.require_positive_depth && !(frames[camera_a].depth(x) > 0.0)) {
                    continue;
                }
                const std::optional<double> angle =
                    rayAngleDeg(x, frames[camera_a].centre, frames[camera_b].centre, false);
                if (!angle) {
                    continue;
                }
                if (*angle > best_angle) {
                    best_angle = *angle;
                    best_point = x;
                    found = true;
                }
            }
        }
        if (!found) {
            ++result.rejected_numerical;
        } else if (best_angle < config.min_triangulation_angle_deg) {
            ++result.rejected_low_angle;
        } else if (config.require_positive_depth && !inFrontOfAll(frames, best_point)) {
            ++result.rejected_behind;
        } else {
            result.points.push_back(acceptedPoint(track_id, best_point, best_angle, usable.size()));
        }
    }

    result.accepted = static_cast<int>(result.points.size());
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine(std::cerr) << "[triangulation] attempted=" << result.attempted << " accepted=" << result.accepted
                          << " rejected(already=" << result.rejected_already
                          << " insufficient=" << result.rejected_insufficient
                          << " conflicted=" << result.rejected_conflicted << " low_angle=" << result.rejected_low_angle
                          << " behind=" << result.rejected_behind << " invalid=" << result.rejected_invalid
                          << " numerical=" << result.rejected_numerical << ")"
                          << " elapsed=" << result.elapsed_seconds << "s\n";
    return result;
}

TriangulationGrowthResult triangulateNewTracksWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<FeatureTrack>& all_tracks,
    const std::unordered_set<int>& already_triangulated_track_ids,
    const KeypointMap& keypoints,
    const std::unordered_map<int, MetashapeFrameCalibration>& metashape_calibrations,
    const TriangulationGrowthConfig& config,
    const std::vector<std::size_t>* candidate_track_indices) {
    const Clock::time_point start = Clock::now();
    TriangulationGrowthResult result;
    result.min_triangulation_angle_deg = config.min_triangulation_angle_deg;
    if (config.validation == TriangulationValidation::ObservingTrackStrict) {
        RASSERT(std::isfinite(config.max_reprojection_error_px) && config.max_reprojection_error_px > 0.0,
                config.max_reprojection_error_px);
    }

    std::unordered_set<int> registered;
    std::unordered_map<int, const RegisteredCamera*> registered_by_image;
    std::vector<CameraFrame> frames;
    frames.reserve(registered_cameras.size());
    for (const RegisteredCamera& camera : registered_cameras) {
        const auto inserted = registered.insert(camera.image_id);
        RASSERT(inserted.second, camera.image_id);
        const auto mapped = registered_by_image.emplace(camera.image_id, &camera);
        RASSERT(mapped.second, camera.image_id);
        frames.emplace_back(camera);
    }
    if (registered.size() < 2) {
        result.elapsed_seconds = secondsSince(start);
        return result;
    }
    RASSERT(config.maximum_workers >= 1, config.maximum_workers);

    const std::size_t job_count =
        candidate_track_indices != nullptr ? candidate_track_indices->size() : all_tracks.size();
    std::vector<TriangulationJobSlot> slots(job_count);
    const FrameGrowthContext context{registered_cameras,     all_tracks, already_triangulated_track_ids, keypoints,
                                     metashape_calibrations, config,     candidate_track_indices,        registered,
                                     registered_by_image,    frames};
    // The runner bounds the team by the job count itself.
    const int workers = runBoundedIndexedOpenMpJobs(
        job_count, config.maximum_workers,
        [&context, &slots](std::size_t job) { runFrameGrowthJob(context, job, slots[job]); });

    result.attempted = static_cast<int>(slots.size());
    for (const TriangulationJobSlot& slot : slots) {
        if (slot.attempted) {
            result.attempted_track_ids.push_back(slot.track_id);
        }
        addOutcome(result, slot.outcome);
        if (slot.outcome == TriangulationOutcome::Accepted) {
            RASSERT(slot.point.has_value(), slot.track_id);
            result.points.push_back(*slot.point);
        }
    }
    result.accepted = static_cast<int>(result.points.size());
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine(std::cerr) << "[triangulation_metashape] attempted=" << result.attempted << " workers=" << workers
                          << " accepted=" << result.accepted << " rejected(already=" << result.rejected_already
                          << " insufficient=" << result.rejected_insufficient
                          << " conflicted=" << result.rejected_conflicted << " low_angle=" << result.rejected_low_angle
                          << " behind=" << result.rejected_behind << " invalid=" << result.rejected_invalid
                          << " numerical=" << result.rejected_numerical
                          << " reprojection=" << result.rejected_reprojection << ")"
                          << " elapsed=" << result.elapsed_seconds << "s\n";
    return result;
}

}  // namespace kestrivan::algorithms::sfm
