#include "algorithms/sfm/held_out_validator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

std::uint64_t splitMixFinalise(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

constexpr std::uint64_t kPartitionHashStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kPartitionHashPrime = 0x100000001b3ULL;

// Whole words are mixed, not their bytes.
std::uint64_t hashStep(std::uint64_t h, std::uint64_t id, bool held_out) {
    h = (h ^ id) * kPartitionHashPrime;
    return (h ^ (held_out ? 1U : 0U)) * kPartitionHashPrime;
}

constexpr std::uint64_t kLargestTrackId = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

// p = R(q)^T (X - c).
std::array<double, 3> cameraPoint(const RegisteredCamera& camera, const std::array<double, 3>& point) {
    const InsertionMat3 r = quaternionToRotation({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]});
    const double dx = point[0] - camera.pose[4];
    const double dy = point[1] - camera.pose[5];
    const double dz = point[2] - camera.pose[6];
    return {r[0] * dx + r[3] * dy + r[6] * dz, r[1] * dx + r[4] * dy + r[7] * dz, r[2] * dx + r[5] * dy + r[8] * dz};
}

bool inFrontOfPlane(const std::array<double, 3>& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && p[2] > 1e-10 &&
           std::isfinite(p[0] / p[2]) && std::isfinite(p[1] / p[2]);
}

// Only the frame model has a "behind": the fisheye models image points beside
// and behind the camera, and their refusals count as numerical.
HeldOutProjectionStatus projectHeldOut(const RegisteredCamera& camera,
                                       const MetashapeFrameCalibration& calibration,
                                       const std::array<double, 3>& point,
                                       std::array<double, 2>& pixel) {
    const std::array<double, 3> p = cameraPoint(camera, point);
    if (calibration.projection == CentralCameraProjection::Frame && !inFrontOfPlane(p)) {
        return HeldOutProjectionStatus::BehindCamera;
    }
    const std::array<double, 13> intrinsics = {calibration.f,  calibration.cx, calibration.cy, calibration.b1,
                                               calibration.b2, calibration.k1, calibration.k2, calibration.k3,
                                               calibration.k4, calibration.p1, calibration.p2, calibration.p3,
                                               calibration.p4};
    double u = 0.0;
    double v = 0.0;
    if (!projectPointWithCameraModel(calibration.projection, p[0], p[1], p[2], intrinsics.data(),
                                     static_cast<double>(calibration.width), static_cast<double>(calibration.height),
                                     u, v, false) ||
        !std::isfinite(u) || !std::isfinite(v)) {
        return HeldOutProjectionStatus::NumericalFailure;
    }
    pixel = {u, v};
    return HeldOutProjectionStatus::Valid;
}

HeldOutProjectionStatus projectHeldOut(const RegisteredCamera& camera,
                                       const PinholeIntrinsics& intrinsics,
                                       const std::array<double, 3>& point,
                                       std::array<double, 2>& pixel) {
    const std::array<double, 3> p = cameraPoint(camera, point);
    if (!inFrontOfPlane(p)) {
        return HeldOutProjectionStatus::BehindCamera;
    }
    const double x = p[0] / p[2];
    const double y = p[1] / p[2];
    if (!(std::isfinite(intrinsics.f) && intrinsics.f > 0.0) || !std::isfinite(intrinsics.cx) ||
        !std::isfinite(intrinsics.cy) || !std::isfinite(intrinsics.k1) || !std::isfinite(intrinsics.k2)) {
        return HeldOutProjectionStatus::NumericalFailure;
    }
    const double r2 = x * x + y * y;
    const double d = 1.0 + intrinsics.k1 * r2 + intrinsics.k2 * r2 * r2;
    const double u = intrinsics.f * d * x + intrinsics.cx;
    const double v = intrinsics.f * d * y + intrinsics.cy;
    if (!std::isfinite(u) || !std::isfinite(v)) {
        return HeldOutProjectionStatus::NumericalFailure;
    }
    pixel = {u, v};
    return HeldOutProjectionStatus::Valid;
}

std::unordered_map<int, MetashapeFrameCalibration> centreReferenced(
    const std::unordered_map<int, MetashapeFrameCalibration>& corner) {
    std::unordered_map<int, MetashapeFrameCalibration> centre;
    centre.reserve(corner.size());
    for (const auto& [image, calibration] : corner) {
        MetashapeFrameCalibration moved = calibration;
        moved.cx -= 0.5 * static_cast<double>(calibration.width);
        moved.cy -= 0.5 * static_cast<double>(calibration.height);
        const auto inserted = centre.emplace(image, moved);
        RASSERT(inserted.second, image);
    }
    return centre;
}

std::unordered_map<int, const RegisteredCamera*> cameraMap(const std::vector<RegisteredCamera>& cameras) {
    std::unordered_map<int, const RegisteredCamera*> by_image;
    by_image.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        by_image[camera.image_id] = &camera;  // a later camera replaces an earlier one
    }
    return by_image;
}

void countStatus(HeldOutProjectionStatus status, int& valid, int& behind, int& numerical) {
    valid += status == HeldOutProjectionStatus::Valid ? 1 : 0;
    behind += status == HeldOutProjectionStatus::BehindCamera ? 1 : 0;
    numerical += status == HeldOutProjectionStatus::NumericalFailure ? 1 : 0;
}

// The per-group accounting; present only when the caller gave a group map.
class GroupScope {
public:
    GroupScope(const std::unordered_map<int, int>& group_by_image,
               const std::unordered_map<int, const RegisteredCamera*>& baseline_by_image,
               const std::unordered_map<int, const RegisteredCamera*>& candidate_by_image,
               HeldOutEvaluation& evaluation)
        : group_by_image_(group_by_image),
          baseline_by_image_(baseline_by_image),
          candidate_by_image_(candidate_by_image),
          evaluation_(evaluation) {}

    void prepare(const std::vector<RegisteredCamera>& baseline_cameras,
                 const std::vector<RegisteredCamera>& candidate_cameras,
                 const std::vector<FeatureTrack>& tracks,
                 const BaObservationPartition& partition) {
        std::map<int, std::set<int>> cameras_by_group;
        for (const std::vector<RegisteredCamera>* cameras : {&baseline_cameras, &candidate_cameras}) {
            for (const RegisteredCamera& camera : *cameras) {
                const auto group = group_by_image_.find(camera.image_id);
                if (group != group_by_image_.end() && group->second >= 0) {
                    cameras_by_group[group->second].insert(camera.image_id);
                } else {
                    fail("MISSING_CALIBRATION_GROUP_FOR_CAMERA_", camera.image_id);
                }
            }
        }
        for (const auto& [group_id, images] : cameras_by_group) {
            group_index_[group_id] = evaluation_.group_evaluations.size();
            HeldOutGroupEvaluation record;
            record.group_id = group_id;
            record.camera_count = static_cast<int>(images.size());
            evaluation_.group_evaluations.push_back(record);
        }
        baseline_errors_.resize(evaluation_.group_evaluations.size());
        candidate_errors_.resize(evaluation_.group_evaluations.size());

        for (const FeatureTrack& track : tracks) {
            const int id = static_cast<int>(track.track_id);
            const bool training = partition.training_track_ids.count(id) != 0U;
            const bool held_out = partition.held_out_track_ids.count(id) != 0U;
            std::set<int> touched;
            for (const FeatureTrackObservation& observation : track.observations) {
                const int image = static_cast<int>(observation.image_index);
                const auto group = group_by_image_.find(image);
                if (group == group_by_image_.end()) {
                    if (baseline_by_image_.count(image) != 0U || candidate_by_image_.count(image) != 0U) {
                        fail("MISSING_CALIBRATION_GROUP_FOR_OBSERVATION_CAMERA_", image);
                    }
                    continue;
                }
                const auto index = group_index_.find(group->second);
                if (index == group_index_.end()) {
                    continue;
                }
                HeldOutGroupEvaluation& record = evaluation_.group_evaluations[index->second];
                record.training_observation_count += training ? 1 : 0;
                record.held_out_observation_count += held_out ? 1 : 0;
                touched.insert(group->second);
            }
            for (const int group_id : touched) {
                const auto index = group_index_.find(group_id);
                RASSERT(index != group_index_.end(), group_id);
                HeldOutGroupEvaluation& record = evaluation_.group_evaluations[index->second];
                record.training_track_count += training ? 1 : 0;
                record.held_out_track_count += held_out ? 1 : 0;
            }
        }
    }

    void startTrack() { evaluated_groups_.clear(); }

    // The record an evaluable observation belongs to, or none.
    std::optional<std::size_t> attribute(int image) {
        const auto group = group_by_image_.find(image);
        if (group == group_by_image_.end()) {
            fail("MISSING_CALIBRATION_GROUP_FOR_EVALUATED_CAMERA_", image);
            return std::nullopt;
        }
        const auto index = group_index_.find(group->second);
        if (index == group_index_.end()) {
            fail("UNKNOWN_CALIBRATION_GROUP_", group->second);
            return std::nullopt;
        }
        evaluated_groups_.insert(group->second);
        return index->second;
    }

    void countObservation(std::size_t record_index,
                          HeldOutProjectionStatus baseline,
                          HeldOutProjectionStatus candidate,
                          double baseline_error,
                          double candidate_error) {
        HeldOutGroupEvaluation& record = evaluation_.group_evaluations[record_index];
        countStatus(baseline, record.baseline_valid_observations, record.baseline_behind_observations,
                    record.baseline_numerical_failures);
        countStatus(candidate, record.candidate_valid_observations, record.candidate_behind_observations,
                    record.candidate_numerical_failures);
        if (baseline == HeldOutProjectionStatus::Valid && candidate == HeldOutProjectionStatus::Valid) {
            baseline_errors_[record_index].push_back(baseline_error);
            candidate_errors_[record_index].push_back(candidate_error);
            ++record.common_valid_observations;
        }
    }

    void countTrack(bool baseline_triangulated, bool candidate_triangulated) {
        for (const int group_id : evaluated_groups_) {
            const auto index = group_index_.find(group_id);
            RASSERT(index != group_index_.end(), group_id);
            HeldOutGroupEvaluation& record = evaluation_.group_evaluations[index->second];
            if (baseline_triangulated) {
                ++record.baseline_valid_tracks;
                if (candidate_triangulated) {
                    ++record.candidate_valid_tracks;
                    ++record.common_valid_tracks;
                }
            } else if (candidate_triangulated) {
                ++record.candidate_valid_tracks;
            }
        }
    }

    void judge() {
        for (std::size_t i = 0; i < evaluation_.group_evaluations.size(); ++i) {
            HeldOutGroupEvaluation& record = evaluation_.group_evaluations[i];
            const HeldOutScopeStatistics s = heldOutScopeStatistics(baseline_errors_[i], candidate_errors_[i]);
            record.baseline_median_px = s.baseline_median_px;
            record.baseline_p95_px = s.baseline_p95_px;
            record.baseline_max_px = s.baseline_max_px;
            record.candidate_median_px = s.candidate_median_px;
            record.candidate_p95_px = s.candidate_p95_px;
            record.candidate_max_px = s.candidate_max_px;
            record.median_ratio = s.median_ratio;
            record.p95_ratio = s.p95_ratio;
            HeldOutComparison c;
            c.common_valid_observations = record.common_valid_observations;
            c.baseline_valid_tracks = record.baseline_valid_tracks;
            c.candidate_valid_tracks = record.candidate_valid_tracks;
            c.baseline_valid_observations = record.baseline_valid_observations;
            c.candidate_valid_observations = record.candidate_valid_observations;
            c.baseline_behind_observations = record.baseline_behind_observations;
            c.candidate_behind_observations = record.candidate_behind_observations;
            c.baseline_numerical_failures = record.baseline_numerical_failures;
            c.candidate_numerical_failures = record.candidate_numerical_failures;
            c.baseline_median_px = record.baseline_median_px;
            c.candidate_median_px = record.candidate_median_px;
            c.baseline_p95_px = record.baseline_p95_px;
            c.candidate_p95_px = record.candidate_p95_px;
            const HeldOutAcceptance verdict = evaluateHeldOutAcceptance(c, evaluation_.thresholds);
            record.accepted = verdict.accepted;
            record.reason = verdict.reason;
        }
        if (!evaluation_.group_ownership_valid) {
            evaluation_.accepted = false;
            evaluation_.reason = "INVALID_CALIBRATION_GROUP_OWNERSHIP";
        }
    }

private:
    // The text names the last failure.
    void fail(const char* code, int number) {
        evaluation_.group_ownership_valid = false;
        evaluation_.group_ownership_reason = code + std::to_string(number);
    }

    const std::unordered_map<int, int>& group_by_image_;
    const std::unordered_map<int, const RegisteredCamera*>& baseline_by_image_;
    const std::unordered_map<int, const RegisteredCamera*>& candidate_by_image_;
    HeldOutEvaluation& evaluation_;
    std::map<int, std::size_t> group_index_;
    std::vector<std::vector<double>> baseline_errors_;
    std::vector<std::vector<double>> candidate_errors_;
    std::set<int> evaluated_groups_;
};

// The shared walk of both forms; `triangulate` runs one state's
// triangulation and `project` one state's projection.
template <typename Calibration, typename Triangulate>
HeldOutEvaluation evaluateHeldOut(const std::vector<RegisteredCamera>& baseline_cameras,
                                  const std::vector<RegisteredCamera>& candidate_cameras,
                                  const std::vector<FeatureTrack>& tracks,
                                  const KeypointMap& keypoints,
                                  const BaObservationPartition& partition,
                                  const std::unordered_map<int, Calibration>& baseline_calibrations,
                                  const std::unordered_map<int, Calibration>& candidate_calibrations,
                                  const std::unordered_map<int, int>* group_by_image,
                                  const HeldOutAcceptanceThresholds& thresholds,
                                  const Triangulate& triangulate) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<FeatureTrack> held_out = collectHeldOutTracks(tracks, partition);
    const TriangulationGrowthResult baseline_triangulation =
        triangulate(baseline_cameras, held_out, baseline_calibrations);
    const TriangulationGrowthResult candidate_triangulation =
        triangulate(candidate_cameras, held_out, candidate_calibrations);

    HeldOutEvaluation e;
    e.thresholds = thresholds;
    e.training_track_count = static_cast<int>(partition.training_track_ids.size());
    e.held_out_track_count = static_cast<int>(partition.held_out_track_ids.size());
    e.partition_seed = partition.seed;
    e.partition_stride = partition.stride;
    e.partition_ordered_hash = partition.ordered_hash;
    e.partition_canonical_hash = partition.canonical_hash;

    const auto baseline_points = pointMap(baseline_triangulation);
    const auto candidate_points = pointMap(candidate_triangulation);
    const auto baseline_by_image = cameraMap(baseline_cameras);
    const auto candidate_by_image = cameraMap(candidate_cameras);

    std::optional<GroupScope> groups;
    if (group_by_image != nullptr) {
        groups.emplace(*group_by_image, baseline_by_image, candidate_by_image, e);
        groups->prepare(baseline_cameras, candidate_cameras, tracks, partition);
    }

    std::vector<double> baseline_errors;
    std::vector<double> candidate_errors;
    e.track_evaluations.reserve(held_out.size());
    for (const FeatureTrack& track : held_out) {
        HeldOutTrackEvaluation t;
        t.track_id = static_cast<int>(track.track_id);
        const auto baseline_point = baseline_points.find(t.track_id);
        const auto candidate_point = candidate_points.find(t.track_id);
        t.baseline_triangulated = baseline_point != baseline_points.end();
        t.candidate_triangulated = candidate_point != candidate_points.end();
        if (t.baseline_triangulated) {
            t.baseline_point = baseline_point->second;
            ++e.baseline_valid_tracks;
            if (t.candidate_triangulated) {
                ++e.candidate_valid_tracks;
                ++e.common_valid_tracks;
            }
        } else if (t.candidate_triangulated) {
            ++e.candidate_valid_tracks;
        }
        if (t.candidate_triangulated) {
            t.candidate_point = candidate_point->second;
        }
        if (groups) {
            groups->startTrack();
        }
        for (const FeatureTrackObservation& observation : track.observations) {
            const int image = static_cast<int>(observation.image_index);
            const auto baseline_camera = baseline_by_image.find(image);
            const auto candidate_camera = candidate_by_image.find(image);
            const auto baseline_calibration = baseline_calibrations.find(image);
            const auto candidate_calibration = candidate_calibrations.find(image);
            const std::optional<KeypointPixel> observed =
                keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (baseline_camera == baseline_by_image.end() || candidate_camera == candidate_by_image.end() ||
                baseline_calibration == baseline_calibrations.end() ||
                candidate_calibration == candidate_calibrations.end() || !observed.has_value()) {
                continue;
            }
            const std::optional<std::size_t> record = groups ? groups->attribute(image) : std::nullopt;
            std::array<double, 2> baseline_pixel{};
            std::array<double, 2> candidate_pixel{};
            const HeldOutProjectionStatus baseline_status =
                t.baseline_triangulated ? projectHeldOut(*baseline_camera->second, baseline_calibration->second,
                                                         baseline_point->second, baseline_pixel)
                                        : HeldOutProjectionStatus::NumericalFailure;
            const HeldOutProjectionStatus candidate_status =
                t.candidate_triangulated ? projectHeldOut(*candidate_camera->second, candidate_calibration->second,
                                                          candidate_point->second, candidate_pixel)
                                         : HeldOutProjectionStatus::NumericalFailure;
            int ignored = 0;
            countStatus(baseline_status, e.baseline_valid_observations, e.baseline_behind_observations,
                        e.baseline_numerical_failures);
            countStatus(candidate_status, e.candidate_valid_observations, e.candidate_behind_observations,
                        e.candidate_numerical_failures);
            countStatus(baseline_status, ignored, t.baseline_behind_observations, t.baseline_numerical_failures);
            countStatus(candidate_status, ignored, t.candidate_behind_observations, t.candidate_numerical_failures);
            double baseline_error = 0.0;
            double candidate_error = 0.0;
            if (baseline_status == HeldOutProjectionStatus::Valid &&
                candidate_status == HeldOutProjectionStatus::Valid) {
                const KeypointPixel& k = *observed;
                baseline_error = std::hypot(baseline_pixel[0] - k[0], baseline_pixel[1] - k[1]);
                candidate_error = std::hypot(candidate_pixel[0] - k[0], candidate_pixel[1] - k[1]);
                t.baseline_errors_px.push_back(baseline_error);
                t.candidate_errors_px.push_back(candidate_error);
                t.image_ids.push_back(image);
                ++t.common_valid_observations;
                baseline_errors.push_back(baseline_error);
                candidate_errors.push_back(candidate_error);
                ++e.common_valid_observations;
            }
            if (record) {
                groups->countObservation(*record, baseline_status, candidate_status, baseline_error, candidate_error);
            }
        }
        if (groups) {
            groups->countTrack(t.baseline_triangulated, t.candidate_triangulated);
        }
        e.track_evaluations.push_back(std::move(t));
    }

    const HeldOutScopeStatistics s = heldOutScopeStatistics(baseline_errors, candidate_errors);
    e.baseline_median_px = s.baseline_median_px;
    e.baseline_p95_px = s.baseline_p95_px;
    e.baseline_max_px = s.baseline_max_px;
    e.candidate_median_px = s.candidate_median_px;
    e.candidate_p95_px = s.candidate_p95_px;
    e.candidate_max_px = s.candidate_max_px;
    e.median_ratio = s.median_ratio;
    e.p95_ratio = s.p95_ratio;

    HeldOutComparison c;
    c.common_valid_observations = e.common_valid_observations;
    c.baseline_valid_tracks = e.baseline_valid_tracks;
    c.candidate_valid_tracks = e.candidate_valid_tracks;
    c.baseline_valid_observations = e.baseline_valid_observations;
    c.candidate_valid_observations = e.candidate_valid_observations;
    c.baseline_behind_observations = e.baseline_behind_observations;
    c.candidate_behind_observations = e.candidate_behind_observations;
    c.baseline_numerical_failures = e.baseline_numerical_failures;
    c.candidate_numerical_failures = e.candidate_numerical_failures;
    c.baseline_median_px = e.baseline_median_px;
    c.candidate_median_px = e.candidate_median_px;
    c.baseline_p95_px = e.baseline_p95_px;
    c.candidate_p95_px = e.candidate_p95_px;
    const HeldOutAcceptance verdict = evaluateHeldOutAcceptance(c, thresholds);
    e.accepted = verdict.accepted;
    e.reason = verdict.reason;
    if (groups) {
        groups->judge();
    }

    for (const FeatureTrack& track : tracks) {
        const int id = static_cast<int>(track.track_id);
        const int observations = static_cast<int>(track.observations.size());
        if (partition.training_track_ids.count(id) != 0U) {
            e.training_observation_count += observations;
        } else if (partition.held_out_track_ids.count(id) != 0U) {
            e.held_out_observation_count += observations;
        }
    }
    e.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return e;
}

}  // namespace

BaObservationPartition buildBaObservationPartition(const std::vector<FeatureTrack>& tracks,
                                                   std::uint64_t seed,
                                                   int stride) {
    RASSERT(stride >= 2, stride);
    BaObservationPartition partition;
    partition.stride = stride;
    partition.seed = seed;
    partition.ordered_hash = kPartitionHashStart;
    const std::uint64_t m = splitMixFinalise(seed);
    std::vector<std::pair<std::uint64_t, bool>> flags;
    flags.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), track.track_id);
        const bool fiducial = track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
        const bool held_out = !fiducial && splitMixFinalise(track.track_id ^ m) % static_cast<std::uint64_t>(stride) ==
                                               static_cast<std::uint64_t>(stride - 1);
        const auto inserted =
            (held_out ? partition.held_out_track_ids : partition.training_track_ids).insert(static_cast<int>(track.track_id));
        RASSERT(inserted.second, track.track_id);
        partition.ordered_hash = hashStep(partition.ordered_hash, track.track_id, held_out);
        flags.emplace_back(track.track_id, held_out);
    }
    std::sort(flags.begin(), flags.end());
    partition.canonical_hash = kPartitionHashStart;
    for (const auto& [id, held_out] : flags) {
        partition.canonical_hash = hashStep(partition.canonical_hash, id, held_out);
    }
    const std::size_t total = partition.training_track_ids.size() + partition.held_out_track_ids.size();
    RASSERT(total == tracks.size(), total, tracks.size());
    return partition;
}

std::vector<FeatureTrack> collectHeldOutTracks(const std::vector<FeatureTrack>& tracks,
                                               const BaObservationPartition& partition) {
    std::vector<FeatureTrack> held_out;
    held_out.reserve(partition.held_out_track_ids.size());
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), track.track_id);
        if (partition.held_out_track_ids.count(static_cast<int>(track.track_id)) != 0U) {
            held_out.push_back(track);
        }
    }
    std::sort(held_out.begin(), held_out.end(),
              [](const FeatureTrack& a, const FeatureTrack& b) { return a.track_id < b.track_id; });
    return held_out;
}

std::unordered_map<int, std::array<double, 3>> pointMap(const TriangulationGrowthResult& triangulation) {
    std::unordered_map<int, std::array<double, 3>> points;
    points.reserve(triangulation.points.size());
    for (const TriangulatedPoint& point : triangulation.points) {
        const auto inserted = points.emplace(point.track_id, point.xyz);
        RASSERT(inserted.second, point.track_id);
    }
    return points;
}

HeldOutEvaluation evaluateFromTriangulations(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const TriangulationGrowthConfig& triangulation_config,
    const std::unordered_map<int, int>* group_by_image,
    const HeldOutAcceptanceThresholds& thresholds) {
    const std::unordered_set<int> none;
    return evaluateHeldOut(
        baseline_cameras, candidate_cameras, tracks, keypoints, partition, baseline_calibrations,
        candidate_calibrations, group_by_image, thresholds,
        [&](const std::vector<RegisteredCamera>& cameras, const std::vector<FeatureTrack>& held_out,
            const std::unordered_map<int, MetashapeFrameCalibration>& calibrations) {
            return triangulateNewTracksWithKeypointsMetashape(cameras, held_out, none, keypoints, calibrations,
                                                              triangulation_config, nullptr);
        });
}

HeldOutEvaluation evaluateFromTriangulations(const std::vector<RegisteredCamera>& baseline_cameras,
                                             const std::vector<RegisteredCamera>& candidate_cameras,
                                             const std::vector<FeatureTrack>& tracks,
                                             const KeypointMap& keypoints,
                                             const BaObservationPartition& partition,
                                             const std::unordered_map<int, PinholeIntrinsics>& baseline_intrinsics,
                                             const std::unordered_map<int, PinholeIntrinsics>& candidate_intrinsics,
                                             const TriangulationGrowthConfig& triangulation_config,
                                             const HeldOutAcceptanceThresholds& thresholds) {
    const std::unordered_set<int> none;
    return evaluateHeldOut(baseline_cameras, candidate_cameras, tracks, keypoints, partition, baseline_intrinsics,
                           candidate_intrinsics, nullptr, thresholds,
                           [&](const std::vector<RegisteredCamera>& cameras, const std::vector<FeatureTrack>& held_out,
                               const std::unordered_map<int, PinholeIntrinsics>& intrinsics) {
                               return triangulateNewTracksWithKeypointsPerImage(cameras, held_out, none, intrinsics,
                                                                                keypoints, triangulation_config,
                                                                                nullptr);
                           });
}

HeldOutEvaluation evaluateHeldOutProposalFrame(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const TriangulationGrowthConfig& triangulation_config,
    const HeldOutAcceptanceThresholds& thresholds) {
    return evaluateFromTriangulations(baseline_cameras, candidate_cameras, tracks, keypoints, partition,
                                      centreReferenced(baseline_calibrations),
                                      centreReferenced(candidate_calibrations), triangulation_config, nullptr,
                                      thresholds);
}

HeldOutEvaluation evaluateHeldOutProposalFrameByGroup(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const std::unordered_map<int, int>& group_by_image,
    const TriangulationGrowthConfig& triangulation_config,
    const HeldOutAcceptanceThresholds& thresholds) {
    return evaluateFromTriangulations(baseline_cameras, candidate_cameras, tracks, keypoints, partition,
                                      centreReferenced(baseline_calibrations),
                                      centreReferenced(candidate_calibrations), triangulation_config, &group_by_image,
                                      thresholds);
}

TriangulationGrowthResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations,
    const TriangulationGrowthConfig& config) {
    const std::unordered_set<int> none;
    return triangulateNewTracksWithKeypointsMetashape(cameras, tracks, none, keypoints, centreReferenced(calibrations),
                                                      config, nullptr);
}

}  // namespace kestrivan::algorithms::sfm
