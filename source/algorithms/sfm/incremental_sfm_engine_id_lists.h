#pragma once

// Id lists of the incremental engine and the checks that a solved bundle
// adjustment state keeps the shape of its input.
//
// Sets of ids (image, track, calibration group) are vectors of int32 sorted
// ascending without repeats and compare as vectors, so no result depends on
// the iteration order of a hash set. Collections whose order reaches the
// result or the log are put in order by a unique key before they are merged,
// appended or walked: points by track id, cameras synthesized for rig
// captures by image id, rig captures by (rig id, capture id) and a capture's
// members by (role id, image id).

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// The image ids in camera-list order (no sorting).
std::vector<std::int32_t> registeredImageIds(std::span<const RegisteredCamera> cameras);
// The image ids ascending; repeats remain.
std::vector<std::int32_t> sortedCameraImageIds(std::span<const RegisteredCamera> cameras);
// The track ids ascending; repeats remain.
std::vector<std::int32_t> sortedPointTrackIds(std::span<const TriangulatedPoint> points);

// Sorts ascending and drops adjacent repeats: the list becomes a sorted id set.
void sortAndUniqueIds(std::vector<std::int32_t>& ids);
// Drops every id that is not in `keep`, then sorts and drops repeats.
void retainIdsInSet(std::vector<std::int32_t>& ids, const std::unordered_set<std::int32_t>& keep);
// Erases every element equal to `id`; the others keep their order.
void removeId(std::vector<std::int32_t>& ids, std::int32_t id);

// Points by track id, cameras by image id; both keys are unique within one
// list, so the order is total.
void sortPointsByTrackId(std::vector<TriangulatedPoint>& points);
void sortCamerasByImageId(std::vector<RegisteredCamera>& cameras);

// The first point (not the last one) whose track id is negative or not below
// its successor's; end() when the list is strictly ascending and
// non-negative.
std::vector<TriangulatedPoint>::const_iterator firstNonIncreasingPoint(const std::vector<TriangulatedPoint>& points);
// The point of this track in a list strictly ascending by track id, or
// nullptr (lower-bound search).
const TriangulatedPoint* findPointByTrackId(const std::vector<TriangulatedPoint>& points, std::int32_t track_id);

// True for empty lists.
bool allCameraPosesFinite(std::span<const RegisteredCamera> cameras);
bool allPointPositionsFinite(std::span<const TriangulatedPoint> points);
// Positive image size and 13 finite parameters.
bool isValidCalibrationGroup(const CameraInsertionCalibrationGroup& group);
bool allCalibrationGroupsValid(std::span<const CameraInsertionCalibrationGroup> groups);

// A bundle adjustment state: the solved one, or the input it was solved from.
struct BaCandidateView {
    bool success = true;
    std::span<const RegisteredCamera> cameras;
    std::span<const TriangulatedPoint> points;
    std::span<const CameraInsertionCalibrationGroup> calibration_groups;
};

// The solve succeeded, the camera, point and group id lists equal the
// reference's (as sorted lists) and every value is finite and valid.
bool isStructurallyValidBaCandidate(const BaCandidateView& solved, const BaCandidateView& reference);

// Distance between the centres of the two seed cameras; -1 when either is
// missing (a later camera of the same id replaces an earlier one).
double seedBaselineDistance(std::span<const RegisteredCamera> cameras, std::int32_t seed_image_a,
                            std::int32_t seed_image_b);

}  // namespace kestrivan::algorithms::sfm
