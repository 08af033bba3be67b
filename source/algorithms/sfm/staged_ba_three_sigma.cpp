// The post-BA three-sigma filter: per-camera robust thresholds on the
// reprojection residuals of an adjusted reconstruction, and the tracks
// without the observations beyond them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "algorithms/sfm/staged_ba.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr std::uint64_t kMaxId = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

struct CameraResiduals {
    std::vector<double> residuals;
    int invalid = 0;
    int removed = 0;
    double median_px = -1.0;
    double scaled_mad_px = -1.0;
    double threshold_px = -1.0;
};

// The middle value, or the mean of the two middle values.
double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

PostBaThreeSigmaFilterResult buildPostBaThreeSigmaFilteredTracks(const StagedBaInput& input,
                                                                 const std::vector<RegisteredCamera>& cameras,
                                                                 const std::vector<TriangulatedPoint>& points,
                                                                 const std::vector<FrameCalibrationGroup>& frame_groups,
                                                                 const StagedBaConfig& config) {
    RASSERT(config.post_ba_sigma_multiplier > 0.0 && std::isfinite(config.post_ba_sigma_multiplier),
            config.post_ba_sigma_multiplier);
    RASSERT(config.post_ba_sigma_min_camera_samples >= 2, config.post_ba_sigma_min_camera_samples);

    PostBaThreeSigmaFilterResult result;
    result.tracks = input.tracks;
    PostBaThreeSigmaSummary& summary = result.summary;
    summary.requested = true;
    summary.evaluated = true;
    summary.accepted = false;
    summary.multiplier = config.post_ba_sigma_multiplier;
    summary.minimum_camera_samples = config.post_ba_sigma_min_camera_samples;

    std::unordered_map<int, const RegisteredCamera*> camera_by_image;
    camera_by_image.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        const auto inserted = camera_by_image.emplace(camera.image_id, &camera);
        RASSERT(inserted.second, camera.image_id);
    }
    std::unordered_map<int, const TriangulatedPoint*> point_by_track;
    point_by_track.reserve(points.size());
    for (const TriangulatedPoint& point : points) {
        const auto inserted = point_by_track.emplace(point.track_id, &point);
        RASSERT(inserted.second, point.track_id);
    }
    std::unordered_map<int, const FrameCalibrationGroup*> frame_by_group;
    frame_by_group.reserve(frame_groups.size());
    for (const FrameCalibrationGroup& group : frame_groups) {
        const auto inserted = frame_by_group.emplace(group.group_id, &group);
        RASSERT(inserted.second, group.group_id);
    }

    std::map<int, CameraResiduals> per_camera;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, double> residual_by_observation;
    for (const FeatureTrack& track : input.tracks) {
        if (track.track_id > kMaxId) {
            continue;
        }
        const int track_id = static_cast<int>(track.track_id);
        const auto point = point_by_track.find(track_id);
        if (point == point_by_track.end() || input.partition_excluded_track_ids.contains(track_id)) {
            continue;
        }
        for (const FeatureTrackObservation& observation : track.observations) {
            if (observation.image_index > kMaxId) {
                continue;
            }
            const int image_id = static_cast<int>(observation.image_index);
            const auto camera = camera_by_image.find(image_id);
            if (camera == camera_by_image.end()) {
                continue;
            }
            ++summary.input_observations;
            CameraResiduals& stats = per_camera[image_id];
            const auto group = input.calibration_group_by_image.find(image_id);
            const std::optional<KeypointPixel> pixel =
                input.keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (group == input.calibration_group_by_image.end() || !pixel.has_value()) {
                ++stats.invalid;
                continue;
            }
            const auto frame = frame_by_group.find(group->second);
            if (frame == frame_by_group.end()) {
                ++stats.invalid;
                continue;
            }
            // Measured through the group's own camera model, the one its
            // factors used: a fisheye group measured as a perspective camera
            // would show large residuals where the adjustment fits well.
            const std::array<double, 13> intrinsics = frameIntrinsicsValues(frame->second->calibration);
            double u = 0.0;
            double v = 0.0;
            if (!projectEuclideanPointWithProjection(static_cast<std::int32_t>(frame->second->calibration.projection),
                                                     camera->second->pose, point->second->xyz, intrinsics, u, v)) {
                ++stats.invalid;
                continue;
            }
            const double residual = std::hypot(u - (*pixel)[0], v - (*pixel)[1]);
            if (!std::isfinite(residual)) {
                ++stats.invalid;
                continue;
            }
            stats.residuals.push_back(residual);
            const auto inserted = residual_by_observation.emplace(
                std::make_tuple(track.track_id, observation.image_index, observation.keypoint_index), residual);
            RASSERT(inserted.second, track.track_id, observation.image_index, observation.keypoint_index);
        }
    }

    for (auto& [image_id, stats] : per_camera) {
        summary.behind_or_invalid += stats.invalid;
        const int n = static_cast<int>(stats.residuals.size());
        summary.valid_samples += n;
        if (n < config.post_ba_sigma_min_camera_samples) {
            continue;
        }
        const double median = medianOf(stats.residuals);
        std::vector<double> deviations;
        deviations.reserve(stats.residuals.size());
        for (const double r : stats.residuals) {
            deviations.push_back(std::abs(r - median));
        }
        // 1.4826 MAD estimates sigma of a normal; the floor keeps a camera
        // whose residuals all agree from removing anything by rounding.
        stats.scaled_mad_px = std::max(1.4826 * medianOf(std::move(deviations)), 1e-9);
        stats.threshold_px = median + config.post_ba_sigma_multiplier * stats.scaled_mad_px;
        stats.median_px = median;
    }

    for (FeatureTrack& track : result.tracks) {
        const std::size_t before = track.observations.size();
        std::erase_if(track.observations, [&](const FeatureTrackObservation& observation) {
            if (observation.image_index > kMaxId) {
                return false;
            }
            const auto stats = per_camera.find(static_cast<int>(observation.image_index));
            if (stats == per_camera.end() || !(stats->second.threshold_px >= 0.0)) {
                return false;
            }
            const auto residual = residual_by_observation.find(
                std::make_tuple(track.track_id, observation.image_index, observation.keypoint_index));
            if (residual == residual_by_observation.end() || !(residual->second > stats->second.threshold_px)) {
                return false;
            }
            ++stats->second.removed;
            ++summary.removed;
            return true;
        });
        if (track.observations.size() < before) {
            ++summary.affected_tracks;
            if (track.observations.size() <= 1) {
                ++summary.underconstrained_tracks;
            }
        }
    }

    summary.cameras.reserve(per_camera.size());
    for (const auto& [image_id, stats] : per_camera) {
        summary.cameras.push_back(PostBaThreeSigmaCameraStats{image_id, static_cast<int>(stats.residuals.size()),
                                                              stats.invalid, stats.removed, stats.median_px,
                                                              stats.scaled_mad_px, stats.threshold_px});
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
