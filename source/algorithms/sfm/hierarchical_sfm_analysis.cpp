#include "algorithms/sfm/hierarchical_sfm_analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

using Vec3 = std::array<double, 3>;

// An int32 id enters as its 64-bit sign extension.
void hashId(std::uint64_t* hash, std::int32_t id) {
    hashValue(hash, static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
}

RowMajorRotation transposed(const RowMajorRotation& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

RowMajorRotation multiplied(const RowMajorRotation& a, const RowMajorRotation& b) {
    RowMajorRotation out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
        }
    }
    return out;
}

Vec3 applied(const RowMajorRotation& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

std::array<double, 4> quaternionOf(const RegisteredCamera& camera) {
    return {camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]};
}

Vec3 centreOf(const RegisteredCamera& camera) { return {camera.pose[4], camera.pose[5], camera.pose[6]}; }

RegisteredCamera makeCamera(std::int32_t image_id, const std::array<double, 4>& q, const Vec3& c) {
    RegisteredCamera camera;
    camera.image_id = image_id;
    camera.pose = {q[0], q[1], q[2], q[3], c[0], c[1], c[2]};
    return camera;
}

double squaredDistance(const Vec3& a, const Vec3& b) {
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double dz = b[2] - a[2];
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

void hashValue(std::uint64_t* hash, std::uint64_t value) {
    RASSERT(hash != nullptr);
    *hash = (*hash ^ value) * 0x100000001b3ULL;
}

void hashDouble(std::uint64_t* hash, double value) {
    RASSERT(std::isfinite(value), value);
    hashValue(hash, std::bit_cast<std::uint64_t>(value));
}

std::uint64_t hashCameras(const std::vector<RegisteredCamera>& cameras) {
    std::uint64_t hash = kHierarchicalHashStart;
    std::unordered_set<std::int32_t> seen;
    seen.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        RASSERT(camera.image_id >= 0, camera.image_id);
        const auto inserted = seen.insert(camera.image_id);
        RASSERT(inserted.second, camera.image_id);
        hashId(&hash, camera.image_id);
        for (const double value : camera.pose) {
            hashDouble(&hash, value);
        }
    }
    return hash;
}

std::uint64_t hashPoints(const std::vector<TriangulatedPoint>& points) {
    std::uint64_t hash = kHierarchicalHashStart;
    std::unordered_set<std::int32_t> seen;
    seen.reserve(points.size());
    for (const TriangulatedPoint& point : points) {
        RASSERT(point.track_id >= 0, point.track_id);
        const auto inserted = seen.insert(point.track_id);
        RASSERT(inserted.second, point.track_id);
        hashId(&hash, point.track_id);
        for (const double value : point.xyz) {
            hashDouble(&hash, value);
        }
    }
    return hash;
}

std::uint64_t hashCalibrations(const SfmCalibrationState& state) {
    std::vector<SfmCalibrationGroup> groups = state.groups;
    std::stable_sort(groups.begin(), groups.end(),
                     [](const SfmCalibrationGroup& a, const SfmCalibrationGroup& b) { return a.group_id < b.group_id; });
    std::uint64_t hash = kHierarchicalHashStart;
    std::unordered_set<std::int32_t> seen;
    seen.reserve(groups.size());
    for (const SfmCalibrationGroup& group : groups) {
        RASSERT(group.group_id >= 0, group.group_id);
        const auto inserted = seen.insert(group.group_id);
        RASSERT(inserted.second, group.group_id);
        const MetashapeFrameCalibration& c = group.calibration;
        RASSERT(group.calibration.width > 0 && group.calibration.height > 0, group.group_id, c.width, c.height);
        hashId(&hash, group.group_id);
        hashId(&hash, c.width);
        hashId(&hash, c.height);
        for (const double value : {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4}) {
            hashDouble(&hash, value);
        }
        for (const bool free : group.free_mask) {
            hashValue(&hash, static_cast<std::uint64_t>(static_cast<std::uint8_t>(free ? 1U : 0U)));
        }
    }
    return hash;
}

HierarchicalAnalysisCheckpoint buildHierarchicalAnalysisCheckpoint(HierarchicalAnalysisStage stage,
                                                                   std::int32_t context_id,
                                                                   std::vector<std::int32_t>&& lineage_group_ids,
                                                                   const std::array<std::int32_t, 9>& detail_ids,
                                                                   const std::vector<RegisteredCamera>& cameras,
                                                                   const std::vector<TriangulatedPoint>& points,
                                                                   const SfmCalibrationState& calibration_state) {
    std::sort(lineage_group_ids.begin(), lineage_group_ids.end());
    RASSERT(std::adjacent_find(lineage_group_ids.begin(), lineage_group_ids.end()) == lineage_group_ids.end(),
            lineage_group_ids.size());
    HierarchicalAnalysisCheckpoint checkpoint;
    checkpoint.stage = stage;
    checkpoint.context_id = context_id;
    checkpoint.detail_ids = detail_ids;
    checkpoint.lineage_group_ids = std::move(lineage_group_ids);
    lineage_group_ids.clear();
    checkpoint.camera_ordered_hash = kHierarchicalHashStart;
    checkpoint.camera_canonical_hash = kHierarchicalHashStart;
    checkpoint.point_ordered_hash = kHierarchicalHashStart;
    checkpoint.point_canonical_hash = kHierarchicalHashStart;
    checkpoint.calibration_canonical_hash = kHierarchicalHashStart;
    checkpoint.cameras = cameras.size();
    checkpoint.points = points.size();

    checkpoint.camera_ordered_hash = hashCameras(cameras);
    checkpoint.point_ordered_hash = hashPoints(points);
    checkpoint.calibration_canonical_hash = hashCalibrations(calibration_state);
    std::vector<RegisteredCamera> sorted_cameras = cameras;
    std::stable_sort(sorted_cameras.begin(), sorted_cameras.end(),
                     [](const RegisteredCamera& a, const RegisteredCamera& b) { return a.image_id < b.image_id; });
    checkpoint.camera_canonical_hash = hashCameras(sorted_cameras);
    std::vector<TriangulatedPoint> sorted_points = points;
    std::stable_sort(sorted_points.begin(), sorted_points.end(),
                     [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    checkpoint.point_canonical_hash = hashPoints(sorted_points);
    return checkpoint;
}

bool hierarchicalAnalysisWantsLineage(const HierarchicalSfmAnalysisConfig& config,
                                      const std::vector<std::int32_t>& lineage_group_ids) {
    if (config.mode == HierarchicalSfmAnalysisMode::Off) {
        return false;
    }
    RASSERT(config.mode == HierarchicalSfmAnalysisMode::Detailed, static_cast<std::int32_t>(config.mode));
    if (config.focus_group_id < 0) {
        return true;
    }
    return std::find(lineage_group_ids.begin(), lineage_group_ids.end(), config.focus_group_id) !=
           lineage_group_ids.end();
}

const char* hierarchicalSfmAnalysisModeName(HierarchicalSfmAnalysisMode mode) noexcept {
    switch (mode) {
        case HierarchicalSfmAnalysisMode::Off:
            return "off";
        case HierarchicalSfmAnalysisMode::Detailed:
            return "detailed";
    }
    return "invalid";
}

const char* hierarchicalAnalysisStageName(HierarchicalAnalysisStage stage) noexcept {
    static constexpr const char* kNames[] = {"current_seed",
                                             "current_camera_accepted",
                                             "mini_group_seed",
                                             "mini_group_camera_accepted",
                                             "mini_group_before_local_ba",
                                             "mini_group_after_local_ba",
                                             "merge_before_reconciliation_a",
                                             "merge_before_reconciliation_b",
                                             "merge_after_recondition_a",
                                             "merge_after_recondition_b",
                                             "merge_before_joint_ba",
                                             "merge_after_joint_ba"};
    const auto value = static_cast<std::int32_t>(stage);
    return value >= 0 && value < 12 ? kNames[value] : "invalid";
}

const char* hierarchicalAnalysisReferenceKindName(HierarchicalAnalysisReferenceKind kind) noexcept {
    static constexpr const char* kNames[] = {"none", "reference_seed_pose", "reference_camera_pose",
                                             "reference_seed_and_camera_pose", "reference_all_camera_poses"};
    const auto value = static_cast<std::int32_t>(kind);
    return value >= 0 && value < 5 ? kNames[value] : "invalid";
}

RowMajorRotation quaternionRotationMatrix(const std::array<double, 4>& q) {
    const double w = q[0];
    const double x = q[1];
    const double y = q[2];
    const double z = q[3];
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

std::array<double, 4> rotationQuaternion(const RowMajorRotation& r) {
    const auto at = [&r](int row, int column) { return r[row * 3 + column]; };
    double w = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    const double trace = at(0, 0) + at(1, 1) + at(2, 2);
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        w = s / 4.0;
        x = (at(2, 1) - at(1, 2)) / s;
        y = (at(0, 2) - at(2, 0)) / s;
        z = (at(1, 0) - at(0, 1)) / s;
    } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + at(0, 0) - at(1, 1) - at(2, 2));
        w = (at(2, 1) - at(1, 2)) / s;
        x = s / 4.0;
        y = (at(0, 1) + at(1, 0)) / s;
        z = (at(0, 2) + at(2, 0)) / s;
    } else if (at(1, 1) > at(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + at(1, 1) - at(0, 0) - at(2, 2));
        w = (at(0, 2) - at(2, 0)) / s;
        x = (at(0, 1) + at(1, 0)) / s;
        y = s / 4.0;
        z = (at(1, 2) + at(2, 1)) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + at(2, 2) - at(0, 0) - at(1, 1));
        w = (at(1, 0) - at(0, 1)) / s;
        x = (at(0, 2) + at(2, 0)) / s;
        y = (at(1, 2) + at(2, 1)) / s;
        z = s / 4.0;
    }
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    RASSERT(norm > 0.0 && std::isfinite(norm), norm);
    std::array<double, 4> q{w / norm, x / norm, y / norm, z / norm};
    if (q[0] < 0.0) {
        for (double& value : q) {
            value = -value;
        }
    }
    return q;
}

std::vector<RegisteredCamera> buildReferenceRelativeSeedCameras(
    std::int32_t image_a,
    std::int32_t image_b,
    const std::unordered_map<std::int32_t, RegisteredCamera>& reference_cameras_by_image) {
    RASSERT(image_a >= 0 && image_b >= 0 && image_a != image_b, image_a, image_b);
    const auto reference_a = reference_cameras_by_image.find(image_a);
    RASSERT(reference_a != reference_cameras_by_image.end(), image_a);
    const auto reference_b = reference_cameras_by_image.find(image_b);
    RASSERT(reference_b != reference_cameras_by_image.end(), image_b);
    const RowMajorRotation a_t = transposed(quaternionRotationMatrix(quaternionOf(reference_a->second)));
    const RowMajorRotation b = quaternionRotationMatrix(quaternionOf(reference_b->second));
    const Vec3 ca = centreOf(reference_a->second);
    const Vec3 cb = centreOf(reference_b->second);
    const Vec3 d = applied(a_t, {cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]});
    const double baseline = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    RASSERT(baseline > 0.0 && std::isfinite(baseline), image_a, image_b, baseline);
    return {makeCamera(image_a, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}),
            makeCamera(image_b, rotationQuaternion(multiplied(a_t, b)),
                       {d[0] / baseline, d[1] / baseline, d[2] / baseline})};
}

RegisteredCamera buildReferenceRelativeCamera(
    std::int32_t image_id,
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::unordered_map<std::int32_t, RegisteredCamera>& reference_cameras_by_image) {
    RASSERT(image_id >= 0 && registered_cameras.size() >= 2U, image_id, registered_cameras.size());
    const auto candidate_reference = reference_cameras_by_image.find(image_id);
    RASSERT(candidate_reference != reference_cameras_by_image.end(), image_id);

    std::vector<double> scale_ratios;
    for (std::size_t i = 0; i < registered_cameras.size(); ++i) {
        const auto reference_lhs = reference_cameras_by_image.find(registered_cameras[i].image_id);
        RASSERT(reference_lhs != reference_cameras_by_image.end(), registered_cameras[i].image_id);
        for (std::size_t j = i + 1; j < registered_cameras.size(); ++j) {
            const auto reference_rhs = reference_cameras_by_image.find(registered_cameras[j].image_id);
            RASSERT(reference_rhs != reference_cameras_by_image.end(), registered_cameras[i].image_id,
                    registered_cameras[j].image_id);
            const double current = squaredDistance(centreOf(registered_cameras[i]), centreOf(registered_cameras[j]));
            const double reference = squaredDistance(centreOf(reference_lhs->second), centreOf(reference_rhs->second));
            if (current > 1e-20 && reference > 1e-20) {
                scale_ratios.push_back(std::sqrt(reference / current));
            }
        }
    }
    RASSERT(!scale_ratios.empty(), image_id, registered_cameras.size());
    std::sort(scale_ratios.begin(), scale_ratios.end());
    const double s = scale_ratios[scale_ratios.size() / 2U];

    const RegisteredCamera& anchor = registered_cameras.front();
    const auto reference_anchor = reference_cameras_by_image.find(anchor.image_id);
    RASSERT(reference_anchor != reference_cameras_by_image.end(), anchor.image_id);
    const RowMajorRotation m = multiplied(quaternionRotationMatrix(quaternionOf(reference_anchor->second)),
                                          transposed(quaternionRotationMatrix(quaternionOf(anchor))));
    const Vec3 c0 = centreOf(anchor);
    const Vec3 c0_reference = centreOf(reference_anchor->second);
    const Vec3 m_c0 = applied(m, c0);
    const Vec3 t{c0_reference[0] - s * m_c0[0], c0_reference[1] - s * m_c0[1], c0_reference[2] - s * m_c0[2]};

    const RowMajorRotation m_t = transposed(m);
    const Vec3 c_reference = centreOf(candidate_reference->second);
    const Vec3 back = applied(m_t, {c_reference[0] - t[0], c_reference[1] - t[1], c_reference[2] - t[2]});
    return makeCamera(image_id,
                      rotationQuaternion(multiplied(m_t, quaternionRotationMatrix(quaternionOf(candidate_reference->second)))),
                      {back[0] / s, back[1] / s, back[2] / s});
}

}  // namespace kestrivan::algorithms::sfm
