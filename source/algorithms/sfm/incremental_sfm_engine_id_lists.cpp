#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"

#include <algorithm>
#include <cmath>

#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm {

namespace {

bool finite(const double value) {
    return std::isfinite(value);
}

}  // namespace

std::vector<std::int32_t> registeredImageIds(const std::span<const RegisteredCamera> cameras) {
    std::vector<std::int32_t> ids;
    ids.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        ids.push_back(camera.image_id);
    }
    return ids;
}

std::vector<std::int32_t> sortedCameraImageIds(const std::span<const RegisteredCamera> cameras) {
    std::vector<std::int32_t> ids = registeredImageIds(cameras);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::int32_t> sortedPointTrackIds(const std::span<const TriangulatedPoint> points) {
    std::vector<std::int32_t> ids;
    ids.reserve(points.size());
    for (const TriangulatedPoint& point : points) {
        ids.push_back(point.track_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void sortAndUniqueIds(std::vector<std::int32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void retainIdsInSet(std::vector<std::int32_t>& ids, const std::unordered_set<std::int32_t>& keep) {
    std::erase_if(ids, [&keep](const std::int32_t id) { return !keep.contains(id); });
    sortAndUniqueIds(ids);
}

void removeId(std::vector<std::int32_t>& ids, const std::int32_t id) {
    std::erase(ids, id);
}

void sortPointsByTrackId(std::vector<TriangulatedPoint>& points) {
    std::sort(points.begin(), points.end(),
              [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
}

void sortCamerasByImageId(std::vector<RegisteredCamera>& cameras) {
    std::sort(cameras.begin(), cameras.end(),
              [](const RegisteredCamera& a, const RegisteredCamera& b) { return a.image_id < b.image_id; });
}

std::vector<TriangulatedPoint>::const_iterator firstNonIncreasingPoint(const std::vector<TriangulatedPoint>& points) {
    return std::adjacent_find(points.begin(), points.end(), [](const TriangulatedPoint& a, const TriangulatedPoint& b) {
        return a.track_id < 0 || a.track_id >= b.track_id;
    });
}

const TriangulatedPoint* findPointByTrackId(const std::vector<TriangulatedPoint>& points, const std::int32_t track_id) {
    const auto found =
        std::lower_bound(points.begin(), points.end(), track_id,
                         [](const TriangulatedPoint& point, const std::int32_t id) { return point.track_id < id; });
    return found != points.end() && found->track_id == track_id ? &*found : nullptr;
}

bool allCameraPosesFinite(const std::span<const RegisteredCamera> cameras) {
    return std::all_of(cameras.begin(), cameras.end(), [](const RegisteredCamera& camera) {
        return std::all_of(camera.pose.begin(), camera.pose.end(), finite);
    });
}

bool allPointPositionsFinite(const std::span<const TriangulatedPoint> points) {
    return std::all_of(points.begin(), points.end(), [](const TriangulatedPoint& point) {
        return std::all_of(point.xyz.begin(), point.xyz.end(), finite);
    });
}

bool isValidCalibrationGroup(const CameraInsertionCalibrationGroup& group) {
    if (group.calibration.width <= 0 || group.calibration.height <= 0) {
        return false;
    }
    const std::array<double, 13> values = frameIntrinsicsValues(group.calibration);
    return std::all_of(values.begin(), values.end(), finite);
}

bool allCalibrationGroupsValid(const std::span<const CameraInsertionCalibrationGroup> groups) {
    return std::all_of(groups.begin(), groups.end(), isValidCalibrationGroup);
}

bool isStructurallyValidBaCandidate(const BaCandidateView& solved, const BaCandidateView& reference) {
    if (!solved.success) {
        return false;
    }
    if (sortedCameraImageIds(solved.cameras) != sortedCameraImageIds(reference.cameras)) {
        return false;
    }
    if (sortedPointTrackIds(solved.points) != sortedPointTrackIds(reference.points)) {
        return false;
    }
    const auto sortedGroupIds = [](const std::span<const CameraInsertionCalibrationGroup> groups) {
        std::vector<std::int32_t> ids;
        ids.reserve(groups.size());
        for (const CameraInsertionCalibrationGroup& group : groups) {
            ids.push_back(group.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    if (sortedGroupIds(solved.calibration_groups) != sortedGroupIds(reference.calibration_groups)) {
        return false;
    }
    return allCameraPosesFinite(solved.cameras) && allPointPositionsFinite(solved.points) &&
           allCalibrationGroupsValid(solved.calibration_groups);
}

double seedBaselineDistance(const std::span<const RegisteredCamera> cameras, const std::int32_t seed_image_a,
                            const std::int32_t seed_image_b) {
    const RegisteredCamera* first = nullptr;
    const RegisteredCamera* second = nullptr;
    for (const RegisteredCamera& camera : cameras) {
        if (camera.image_id == seed_image_a) {
            first = &camera;
        }
        if (camera.image_id == seed_image_b) {
            second = &camera;
        }
    }
    if (first == nullptr || second == nullptr) {
        return -1.0;
    }
    const double dx = first->pose[4] - second->pose[4];
    const double dy = first->pose[5] - second->pose[5];
    const double dz = first->pose[6] - second->pose[6];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace kestrivan::algorithms::sfm
