#include "algorithms/sfm/camera_insertion_bearing_initializer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinimumBearingEdgePairs = 8;
constexpr double kRelativePoseConfidence = 0.999;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double degrees(double radians) { return radians * 180.0 / 3.141592653589793; }

std::int32_t clampedSupport(double support) {
    if (!(support > 0.0)) {
        return 0;
    }
    if (support >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(support);
}

InsertionMat3 transposed(const InsertionMat3& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

double dot3(const InsertionVec3& a, const InsertionVec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

InsertionVec3 centerOf(const RegisteredCamera& camera) { return {camera.pose[4], camera.pose[5], camera.pose[6]}; }

RelativePoseConfig relativePoseConfig(const CameraInsertionInitializerConfig& config) {
    RelativePoseConfig settings;
    settings.min_inliers = config.min_pair_correspondences;
    settings.ransac_threshold_normalized = config.relative_pose_threshold_normalized;
    settings.ransac_confidence = kRelativePoseConfidence;
    settings.ransac_max_iterations = config.relative_pose_max_iterations;
    settings.ransac_seed = config.deterministic_seed;
    return settings;
}

void writeBearingAuditLines(const std::vector<BearingAnchorSlot>& filled,
                            const BearingRotationMedoid& medoid,
                            const InsertionVec3& center,
                            double max_anchor_line_angle_deg,
                            std::int32_t candidate_image_id,
                            const CameraInsertionInitializerConfig& config) {
    const BearingAnchorSlot& medoid_slot = filled[medoid.medoid];
    for (const BearingAnchorSlot& slot : filled) {
        const InsertionVec3 offset{center[0] - slot.anchor_center[0], center[1] - slot.anchor_center[1],
                                   center[2] - slot.anchor_center[2]};
        const InsertionVec3& d = slot.direction;
        const double along = dot3(offset, d);
        const double residual =
            norm3({offset[0] - along * d[0], offset[1] - along * d[1], offset[2] - along * d[2]});
        SfmLogLine(std::cout) << "[camera-insertion-bearing-audit] stage=initializer candidate=" << candidate_image_id
                              << " anchor=" << slot.anchor_image_id << " support=" << slot.support
                              << " rotation_medoid_anchor=" << medoid_slot.anchor_image_id
                              << " rotation_deviation_deg="
                              << rotationDifferenceDegrees(medoid_slot.rotation, slot.rotation)
                              << " rotation_cluster_gate_deg=" << config.rotation_cluster_gate_deg
                              << " center_line_residual=" << residual << " signed_center_distance=" << along
                              << " max_anchor_line_angle_deg=" << max_anchor_line_angle_deg
                              << " seed=" << config.deterministic_seed << " mode=observational_only\n";
    }
}

}  // namespace

std::size_t bearingEdgePairCount(const BearingEdgeCorrespondences& edge) noexcept {
    return edge.uses_full_sphere ? edge.bearing_pairs.size() : edge.pinhole_pairs.size();
}

std::map<std::int32_t, BearingEdgeCorrespondences> collectBearingEdges(
    const CameraInsertionEvidence& evidence,
    const CameraInsertionCalibrationState& calibration) {
    const CameraInsertionCalibrationGroup* bearing_candidate_group =
        groupForImage(calibration, evidence.candidate_image_id);
    RASSERT(bearing_candidate_group != nullptr, evidence.candidate_image_id);
    const bool candidate_is_frame = bearing_candidate_group->calibration.projection == CentralCameraProjection::Frame;

    std::map<std::int32_t, BearingEdgeCorrespondences> edges;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            const CameraInsertionCalibrationGroup* anchor_group = groupForImage(calibration, anchor.image_id);
            RASSERT(anchor_group != nullptr, anchor.image_id);
            // A fisheye on either side has directions beyond the image plane.
            const bool uses_full_sphere =
                !(candidate_is_frame && anchor_group->calibration.projection == CentralCameraProjection::Frame);
            const auto [position, created] = edges.try_emplace(anchor.image_id);
            BearingEdgeCorrespondences& edge = position->second;
            if (created) {
                edge.uses_full_sphere = uses_full_sphere;
            }
            RASSERT(edge.uses_full_sphere == uses_full_sphere, anchor.image_id, edge.uses_full_sphere,
                    uses_full_sphere);
            edge.evidence.push_back(track.evidence);
            if (uses_full_sphere) {
                edge.bearing_pairs.push_back({anchor.bearing, track.bearing});
            } else {
                edge.pinhole_pairs.push_back(
                    {anchor.normalized[0], anchor.normalized[1], track.normalized[0], track.normalized[1]});
            }
        }
    }
    return edges;
}

std::vector<std::int32_t> selectBearingAnchors(const std::map<std::int32_t, BearingEdgeCorrespondences>& edges,
                                               const CameraInsertionInitializerConfig& config) {
    std::vector<std::int32_t> anchors;
    for (const auto& [anchor_image_id, edge] : edges) {
        if (bearingEdgePairCount(edge) >= kMinimumBearingEdgePairs &&
            totalEvidenceWeight(edge.evidence) >= static_cast<double>(config.min_pair_correspondences)) {
            anchors.push_back(anchor_image_id);
        }
    }
    std::sort(anchors.begin(), anchors.end(), [&edges](std::int32_t a, std::int32_t b) {
        const std::size_t pairs_a = bearingEdgePairCount(edges.at(a));
        const std::size_t pairs_b = bearingEdgePairCount(edges.at(b));
        if (pairs_a != pairs_b) {
            return pairs_a > pairs_b;
        }
        return a < b;
    });
    const auto limit = static_cast<std::size_t>(std::max(config.maximum_bearing_anchors, 0));
    if (anchors.size() > limit) {
        anchors.resize(limit);
    }
    return anchors;
}

BearingAnchorJob makeBearingAnchorJob(std::int32_t anchor_image_id,
                                      const BearingEdgeCorrespondences& correspondences,
                                      std::int32_t maximum_pair_correspondences) {
    BearingAnchorJob job;
    job.anchor_image_id = anchor_image_id;
    job.uses_full_sphere = correspondences.uses_full_sphere;
    const std::size_t n = bearingEdgePairCount(correspondences);
    std::size_t m = n;
    if (!hasNonUnitEvidenceWeight(correspondences.evidence)) {
        m = std::min(n, static_cast<std::size_t>(std::max(maximum_pair_correspondences, 0)));
    }
    job.evidence.reserve(m);
    if (job.uses_full_sphere) {
        job.bearing_pairs.reserve(m);
    } else {
        job.pinhole_pairs.reserve(m);
    }
    for (std::size_t i = 0; i < m; ++i) {
        // An even spread that always keeps the first and the last pair.
        const std::size_t input_index = m == n ? i : (m > 1 ? i * (n - 1) / (m - 1) : 0);
        RASSERT(input_index < correspondences.evidence.size(), input_index, correspondences.evidence.size());
        if (job.uses_full_sphere) {
            job.bearing_pairs.push_back(correspondences.bearing_pairs.at(input_index));
        } else {
            job.pinhole_pairs.push_back(correspondences.pinhole_pairs.at(input_index));
        }
        job.evidence.push_back(correspondences.evidence[input_index]);
    }
    return job;
}

BearingAnchorSlot solveBearingAnchorJob(const BearingAnchorJob& job,
                                        const std::unordered_map<std::int32_t, RegisteredCamera>& registered,
                                        const CameraInsertionInitializerConfig& config) {
    const RelativePoseConfig settings = relativePoseConfig(config);
    const RelativePoseResult relative =
        job.uses_full_sphere
            ? estimateRelativePoseBearings(job.bearing_pairs, settings, job.evidence.data(), job.evidence.size())
            : estimateRelativePose(job.pinhole_pairs, settings, job.evidence.data(), job.evidence.size());
    const double support =
        relative.weighted_inliers > 0.0 ? relative.weighted_inliers : static_cast<double>(relative.inliers);
    BearingAnchorSlot slot;
    if (!relative.success || !(support >= static_cast<double>(config.minimum_bearing_edge_support))) {
        return slot;
    }
    const auto camera = registered.find(job.anchor_image_id);
    RASSERT(camera != registered.end(), job.anchor_image_id);
    // x_candidate = R_rel x_anchor + t and x_anchor = R_a^T (X - C_a): the
    // candidate's world-to-camera rotation is R_rel R_a^T, and its centre
    // (where x_candidate = 0) lies at C_a + (R_rel R_a^T)^T (-t).
    const InsertionMat3 anchor_to_world = quaternionToRotation(
        {camera->second.pose[0], camera->second.pose[1], camera->second.pose[2], camera->second.pose[3]});
    const InsertionMat3 candidate_to_world =
        transposed(multiply3x3(relative.rotation, transposed(anchor_to_world)));
    const InsertionVec3 towards = multiply3x3Vector(
        candidate_to_world, {-relative.translation[0], -relative.translation[1], -relative.translation[2]});
    slot.anchor_image_id = job.anchor_image_id;
    slot.support = clampedSupport(support);
    slot.rotation = candidate_to_world;
    slot.anchor_center = centerOf(camera->second);
    slot.direction = normalizedOrZero(towards).unit;
    slot.filled = true;
    return slot;
}

BearingRotationMedoid bearingRotationMedoid(const std::vector<BearingAnchorSlot>& filled, double cluster_gate_deg) {
    BearingRotationMedoid out;
    if (filled.empty()) {
        return out;
    }
    double best_cost = std::numeric_limits<double>::infinity();
    for (std::size_t l = 0; l < filled.size(); ++l) {
        double cost = 0.0;
        for (const BearingAnchorSlot& other : filled) {
            const double weight = std::max(1.0, static_cast<double>(other.support));
            cost += weight * rotationDifferenceDegrees(filled[l].rotation, other.rotation);
        }
        if (cost < best_cost) {
            best_cost = cost;
            out.medoid = l;
        }
    }
    for (const BearingAnchorSlot& slot : filled) {
        const double angle = rotationDifferenceDegrees(filled[out.medoid].rotation, slot.rotation);
        if (angle <= cluster_gate_deg) {
            ++out.cluster_size;
            out.cluster_max_deg = std::max(out.cluster_max_deg, angle);
        }
    }
    return out;
}

double maximumAnchorLineAngleDegrees(const std::vector<BearingAnchorSlot>& filled) {
    double widest = 0.0;
    for (std::size_t i = 0; i < filled.size(); ++i) {
        const InsertionVec3 a = normalizedOrZero(filled[i].direction).unit;
        for (std::size_t j = i + 1; j < filled.size(); ++j) {
            const InsertionVec3 b = normalizedOrZero(filled[j].direction).unit;
            widest = std::max(widest, degrees(std::acos(std::min(1.0, std::abs(dot3(a, b))))));
        }
    }
    return widest;
}

CameraInsertionInitializer runMultiEdgeBearingInitializer(
    const CameraInsertionEvidence& evidence,
    const std::unordered_map<std::int32_t, RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibration,
    const CameraInsertionInitializerConfig& config,
    CameraInsertionInitializer& metric) {
    const Clock::time_point start = Clock::now();
    CameraInsertionInitializer out;
    out.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
    const auto input_tracks = static_cast<std::int32_t>(
        std::min(evidence.tracks.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));

    const std::map<std::int32_t, BearingEdgeCorrespondences> edges = collectBearingEdges(evidence, calibration);
    const std::vector<std::int32_t> anchors = selectBearingAnchors(edges, config);

    std::vector<BearingAnchorJob> bearing_jobs;
    bearing_jobs.reserve(anchors.size());
    bool any_full_sphere = false;
    for (const std::int32_t anchor : anchors) {
        bearing_jobs.push_back(makeBearingAnchorJob(anchor, edges.at(anchor), config.maximum_pair_correspondences));
        any_full_sphere = any_full_sphere || bearing_jobs.back().uses_full_sphere;
    }
    RASSERT(bearing_jobs.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), bearing_jobs.size());
    const auto job_count = static_cast<std::int32_t>(bearing_jobs.size());
    if (any_full_sphere && !centralRelativePoseBackendAvailable()) {
        out.input_tracks = input_tracks;
        out.bearing_job_count = job_count;
        out.reason = "CENTRAL_RELATIVE_POSE_BACKEND_UNAVAILABLE";
        out.seconds = secondsSince(start);
        return out;
    }

    std::vector<BearingAnchorSlot> bearing_slots(bearing_jobs.size());
    std::vector<double> bearing_job_seconds(bearing_jobs.size(), 0.0);
    out.bearing_job_count = job_count;
    const Clock::time_point parallel_start = Clock::now();
    // Without jobs there is nothing to run; a team of zero would be a broken
    // request, so the runner always gets at least one worker.
    const int workers = std::max(1, std::min(job_count, config.maximum_bearing_edge_workers));
    out.bearing_workers_used = runBoundedIndexedOpenMpJobs(bearing_jobs.size(), workers, [&](std::size_t slot) {
        RASSERT(slot < bearing_jobs.size() && slot < bearing_slots.size() && slot < bearing_job_seconds.size(), slot,
                bearing_jobs.size(), bearing_slots.size(), bearing_job_seconds.size());
        const Clock::time_point job_start = Clock::now();
        // The seconds are kept even when the job throws.
        struct SecondsGuard {
            double& seconds;
            Clock::time_point begin;
            ~SecondsGuard() { seconds = secondsSince(begin); }
        } guard{bearing_job_seconds[slot], job_start};
        bearing_slots[slot] = solveBearingAnchorJob(bearing_jobs[slot], registered, config);
    });
    out.bearing_parallel_seconds = secondsSince(parallel_start);

    for (const double seconds : bearing_job_seconds) {
        out.bearing_job_seconds_total += seconds;
    }
    std::vector<BearingAnchorSlot> filled;
    for (const BearingAnchorSlot& slot : bearing_slots) {
        if (slot.filled) {
            filled.push_back(slot);
        }
    }
    out.input_tracks = input_tracks;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        out.input_weighted_support += track.evidence.weight;
    }
    out.anchors = static_cast<std::int32_t>(filled.size());
    if (filled.size() < 2U) {
        out.reason = "INSUFFICIENT_BEARING_ANCHORS";
        out.seconds = secondsSince(start);
        return out;
    }

    // The cluster only reports how well the anchors agree; every filled slot
    // still takes part in the centre.
    const BearingRotationMedoid medoid = bearingRotationMedoid(filled, config.rotation_cluster_gate_deg);
    out.rotation_cluster = medoid.cluster_size;
    out.rotation_max_deg = medoid.cluster_max_deg;

    const double max_anchor_line_angle_deg = maximumAnchorLineAngleDegrees(filled);
    if (config.minimum_anchor_line_angle_deg > max_anchor_line_angle_deg) {
        out.reason = "ANCHOR_LINES_NEAR_PARALLEL";
        out.seconds = secondsSince(start);
        return out;
    }

    InsertionVec3 center{0.0, 0.0, 0.0};
    std::vector<double> residuals;
    if (!intersectAnchorLines(filled, center, residuals)) {
        out.reason = "ANCHOR_LINE_INTERSECTION_FAILED";
        out.seconds = secondsSince(start);
        return out;
    }

    if (config.pnp_provenance_diagnostics && evidence.candidate_image_id == 39 && registered.size() == 3U) {
        writeBearingAuditLines(filled, medoid, center, max_anchor_line_angle_deg, evidence.candidate_image_id, config);
    }
    out.rotation = rotationToQuaternion(filled[medoid.medoid].rotation);
    out.center = center;
    std::int64_t support_sum = 0;
    for (const BearingAnchorSlot& slot : filled) {
        support_sum += slot.support;
    }
    out.support = static_cast<std::int32_t>(
        std::min<std::int64_t>(support_sum, std::numeric_limits<std::int32_t>::max()));
    out.line_median = percentile(residuals, 0.5);
    out.line_p95 = percentile(residuals, 0.95);
    std::vector<double> anchor_baselines;
    for (std::size_t i = 0; i < filled.size(); ++i) {
        for (std::size_t j = i + 1; j < filled.size(); ++j) {
            const InsertionVec3& a = filled[i].anchor_center;
            const InsertionVec3& b = filled[j].anchor_center;
            anchor_baselines.push_back(norm3({a[0] - b[0], a[1] - b[1], a[2] - b[2]}));
        }
    }
    RASSERT(!anchor_baselines.empty(), filled.size());
    // Coincident anchors would make every ratio infinite.
    out.anchor_baseline_median = std::max(percentile(anchor_baselines, 0.5), 1e-6);
    out.line_median_scene_scale_ratio = out.line_median / out.anchor_baseline_median;
    out.line_p95_scene_scale_ratio = out.line_p95 / out.anchor_baseline_median;
    out.available = true;
    out.reason = "AVAILABLE";

    applyCrossInitializerAmbiguity(config, metric, out);
    out.seconds = secondsSince(start);
    return out;
}

void applyCrossInitializerAmbiguity(const CameraInsertionInitializerConfig& config,
                                    CameraInsertionInitializer& metric,
                                    CameraInsertionInitializer& bearing) {
    if (!metric.available || !bearing.available) {
        return;
    }
    const double pnp_support_ratio = metric.input_weighted_support > 0.0
                                         ? static_cast<double>(metric.support) / metric.input_weighted_support
                                         : 0.0;
    if (pnp_support_ratio < config.minimum_cross_initializer_pnp_inlier_ratio &&
        bearing.line_median_scene_scale_ratio > config.maximum_cross_initializer_line_median_scene_scale_ratio) {
        for (CameraInsertionInitializer* initializer : {&metric, &bearing}) {
            initializer->ambiguous = true;
            initializer->reason = "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER";
        }
    }
}

}  // namespace kestrivan::algorithms::sfm
