#include "algorithms/sfm/camera_insertion_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_image_id.h"
#include "algorithms/sfm/camera_insertion_ordering.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr int kGridCells = 6;

bool usableGroup(const CameraInsertionCalibrationGroup& group) {
    const MetashapeFrameCalibration& c = group.calibration;
    return c.width >= 1 && c.height >= 1 && std::isfinite(c.f) && c.f > 0.0;
}

// Column (or row) of a 6 x 6 grid: truncated toward zero, clamped to 0..5.
int gridCoordinate(double position, std::int32_t extent) {
    const double scaled = std::trunc(position * kGridCells / static_cast<double>(extent));
    return static_cast<int>(std::clamp(scaled, 0.0, static_cast<double>(kGridCells - 1)));
}

CameraInsertionEvidence failed(CameraInsertionEvidence evidence, const char* reason) {
    evidence.reason = reason;
    return evidence;
}

}  // namespace

CameraInsertionEvidence buildCameraInsertionEvidenceWithPointIndex(std::int32_t candidate_image_id,
                                                                   const std::vector<RegisteredCamera>& registered,
                                                                   const std::vector<TriangulatedPoint>& points,
                                                                   const std::vector<FeatureTrack>& tracks,
                                                                   const KeypointMap& keypoints,
                                                                   const CameraInsertionCalibrationState& calibrations,
                                                                   const std::vector<std::size_t>* track_indices,
                                                                   const InsertionPointIndex* point_index,
                                                                   CameraInsertionTrackExclusion exclusion) {
    CameraInsertionEvidence evidence;
    evidence.candidate_image_id = candidate_image_id;

    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, candidate_image_id);
    if (candidate_group == nullptr) {
        return failed(std::move(evidence), "MISSING_CANDIDATE_CALIBRATION_OWNERSHIP");
    }
    if (!usableGroup(*candidate_group)) {
        return failed(std::move(evidence), "INVALID_CANDIDATE_CALIBRATION");
    }
    const MetashapeFrameCalibration& candidate_calibration = candidate_group->calibration;

    // Every registered camera is checked before any track is read.
    std::unordered_set<std::int32_t> registered_ids;
    for (const RegisteredCamera& camera : registered) {
        const auto inserted = registered_ids.insert(camera.image_id);
        RASSERT(inserted.second, camera.image_id);
        const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, camera.image_id);
        if (group == nullptr) {
            return failed(std::move(evidence), "MISSING_ANCHOR_CALIBRATION_OWNERSHIP");
        }
        if (!usableGroup(*group)) {
            return failed(std::move(evidence), "INVALID_ANCHOR_CALIBRATION");
        }
    }

    InsertionPointIndex built_index;
    if (point_index == nullptr) {
        built_index.reserve(points.size());
        for (const TriangulatedPoint& point : points) {
            const auto inserted = built_index.emplace(point.track_id, point.xyz);
            RASSERT(inserted.second, point.track_id);
        }
        point_index = &built_index;
    }

    std::set<std::int32_t> anchor_images;
    std::set<std::pair<int, int>> cells;
    std::unordered_set<std::int32_t> seen;
    const std::size_t track_count = track_indices != nullptr ? track_indices->size() : tracks.size();
    for (std::size_t position = 0; position < track_count; ++position) {
        const std::size_t track_index = track_indices != nullptr ? (*track_indices)[position] : position;
        RASSERT(track_index < tracks.size(), track_index, tracks.size());
        const FeatureTrack& track = tracks[track_index];

        const FeatureTrackObservation* candidate_observation = nullptr;
        bool repeated = false;
        for (const FeatureTrackObservation& observation : track.observations) {
            if (insertionImageId(observation.image_index) != candidate_image_id) {
                continue;
            }
            repeated = candidate_observation != nullptr;
            candidate_observation = &observation;
            if (repeated) {
                break;
            }
        }
        if (candidate_observation == nullptr || repeated) {
            continue;
        }
        const std::optional<KeypointPixel> pixel =
            keypoints.pixel(candidate_observation->image_index, candidate_observation->keypoint_index);
        if (!pixel) {
            continue;
        }
        RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), track.track_id);
        CameraInsertionEvidenceTrack item;
        item.track_id = static_cast<std::int32_t>(track.track_id);
        item.evidence = track.evidence;
        item.keypoint_index = candidate_observation->keypoint_index;
        item.pixel = *pixel;
        if (!observationDirections(candidate_calibration, item.pixel, &item.normalized, &item.bearing)) {
            continue;
        }
        const auto point = point_index->find(item.track_id);
        if (point != point_index->end()) {
            item.has_point = true;
            item.point = point->second;
        }

        // A registered image seen twice makes the track's anchors ambiguous:
        // it keeps none.
        seen.clear();
        for (const FeatureTrackObservation& observation : track.observations) {
            const std::optional<std::int32_t> id = insertionImageId(observation.image_index);
            if (!id || !registered_ids.contains(*id)) {
                continue;
            }
            const std::int32_t image_id = *id;
            if (!seen.insert(image_id).second) {
                item.anchors.clear();
                break;
            }
            const CameraInsertionCalibrationGroup* anchor_group = groupForImage(calibrations, image_id);
            RASSERT(anchor_group != nullptr, image_id);
            const std::optional<KeypointPixel> anchor_pixel =
                keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!anchor_pixel) {
                continue;
            }
            CameraInsertionAnchorObservation anchor;
            anchor.image_id = image_id;
            anchor.keypoint_index = observation.keypoint_index;
            anchor.pixel = *anchor_pixel;
            if (!observationDirections(anchor_group->calibration, anchor.pixel, &anchor.normalized,
                                       &anchor.bearing)) {
                continue;
            }
            item.anchors.push_back(anchor);
        }
        std::sort(item.anchors.begin(), item.anchors.end(), anchorObservationBefore);

        if (exclusion.excludes(track.track_id)) {
            ++evidence.admission_excluded_tracks;
            continue;
        }
        if (item.has_point) {
            ++evidence.existing_points;
        }
        for (const CameraInsertionAnchorObservation& anchor : item.anchors) {
            anchor_images.insert(anchor.image_id);
        }
        cells.emplace(gridCoordinate(item.pixel[0], candidate_calibration.width),
                      gridCoordinate(item.pixel[1], candidate_calibration.height));
        evidence.tracks.push_back(std::move(item));
    }

    evidence.anchor_cameras = static_cast<std::int32_t>(anchor_images.size());
    evidence.grid_cells = static_cast<std::int32_t>(cells.size());
    if (evidence.tracks.empty()) {
        return failed(std::move(evidence), "NO_CANONICAL_TRACK_EVIDENCE");
    }
    std::sort(evidence.tracks.begin(), evidence.tracks.end(), evidenceTrackBefore);
    evidence.valid = true;
    return evidence;
}

CameraInsertionEvidence buildCameraInsertionEvidence(std::int32_t candidate_image_id,
                                                     const std::vector<RegisteredCamera>& registered,
                                                     const std::vector<TriangulatedPoint>& points,
                                                     const std::vector<FeatureTrack>& tracks,
                                                     const KeypointMap& keypoints,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     const std::vector<std::size_t>* track_indices,
                                                     CameraInsertionTrackExclusion exclusion) {
    return buildCameraInsertionEvidenceWithPointIndex(candidate_image_id, registered, points, tracks, keypoints,
                                                      calibrations, track_indices, nullptr, exclusion);
}

void runCameraInsertionEvidenceJob(const CameraInsertionEvidenceJobContext& context, std::size_t job) {
    const std::vector<std::size_t>& evidence_jobs = context.evidence_jobs;
    CameraInsertionSelectionResult& result = context.result;
    const TrackObservationIndex* track_observation_index = context.track_observation_index;
    const CameraInsertionSelectionConfig& config = context.config;
    const std::vector<FeatureTrack>& tracks = context.tracks;
    RASSERT(job < evidence_jobs.size(), job, evidence_jobs.size());
    const std::size_t candidate_index = evidence_jobs[job];
    RASSERT(candidate_index < result.candidates.size(), candidate_index, result.candidates.size());
    CameraInsertionCandidate& candidate = result.candidates[candidate_index];

    const auto inEvidenceMoment = [&](std::size_t track_index) {
        RASSERT(track_index < tracks.size(), track_index, tracks.size());
        const FeatureTrack& track = tracks[track_index];
        RASSERT(track.track_id < config.temporal_evidence.track_moments.originalIdExtent(), track.track_id,
                config.temporal_evidence.track_moments.originalIdExtent());
        return config.temporal_evidence.track_moments.momentForTrack(track.track_id) == candidate.evidence_moment_id;
    };

    std::vector<std::size_t> subset;
    const std::vector<std::size_t>* track_list = nullptr;
    if (track_observation_index != nullptr) {
        RASSERT(candidate.image_id >= 0 && static_cast<std::size_t>(candidate.image_id) <
                                               track_observation_index->track_indices_by_image.size(),
                candidate.image_id, track_observation_index->track_indices_by_image.size());
        const std::vector<std::size_t>& observing =
            track_observation_index->track_indices_by_image[static_cast<std::size_t>(candidate.image_id)];
        track_list = &observing;
        if (context.temporal_candidates) {
            for (const std::size_t track_index : observing) {
                if (inEvidenceMoment(track_index)) {
                    subset.push_back(track_index);
                }
            }
            track_list = &subset;
        }
    } else if (context.temporal_candidates) {
        for (std::size_t track_index = 0; track_index < tracks.size(); ++track_index) {
            if (inEvidenceMoment(track_index)) {
                subset.push_back(track_index);
            }
        }
        track_list = &subset;
    }

    candidate.evidence = buildCameraInsertionEvidenceWithPointIndex(
        candidate.image_id, context.registered, context.points, tracks, context.keypoints, context.calibrations,
        track_list, context.point_index, context.exclusion);
}

}  // namespace kestrivan::algorithms::sfm
