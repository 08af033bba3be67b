#include "algorithms/sfm/camera_insertion_initializers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <span>

#include "algorithms/sfm/camera_insertion_bearing_initializer.h"
#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_evidence_triangulation.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

using geometry::PnpSolver;
using geometry::PnpSolverConfig;
using geometry::PnpSolverResult;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The inputs of one PnP solve, index-aligned.
struct PnpInputs {
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<double, 2>> rays;      // normalized coordinates
    std::vector<std::array<double, 3>> bearings;  // unit
    std::vector<CorrespondenceEvidence> evidence;

    void reserve(std::size_t n) {
        points.reserve(n);
        rays.reserve(n);
        bearings.reserve(n);
        evidence.reserve(n);
    }
    void add(const std::array<double, 3>& point, const CameraInsertionEvidenceTrack& track) {
        points.push_back(point);
        rays.push_back(track.normalized);
        bearings.push_back(track.bearing);
        evidence.push_back(track.evidence);
    }
};

void checkConfiguration(const CameraInsertionInitializerConfig& c) {
    RASSERT(c.deterministic_seed == 2391 && c.maximum_bearing_anchors >= 2 &&
                c.maximum_pair_correspondences >= c.min_pair_correspondences &&
                c.minimum_cross_initializer_pnp_inlier_ratio >= 0.0 &&
                c.minimum_cross_initializer_pnp_inlier_ratio <= 1.0 &&
                c.maximum_cross_initializer_line_median_scene_scale_ratio > 0.0 &&
                c.maximum_bearing_edge_workers >= 1 && c.maximum_metric_pnp_workers >= 1 &&
                c.pnp_max_iterations > 0 && c.pnp_max_iterations <= kMaximumPnpRansacIterations &&
                c.anchor_retriangulated_minimum_observations >= 2 && c.anchor_retriangulated_minimum_angle_deg > 0.0 &&
                c.anchor_retriangulated_maximum_mean_px > 0.0 && c.anchor_retriangulated_maximum_held_out_px > 0.0 &&
                c.anchor_retriangulated_maximum_max_px >= c.anchor_retriangulated_maximum_mean_px,
            c.deterministic_seed, c.maximum_bearing_anchors, c.maximum_pair_correspondences,
            c.min_pair_correspondences, c.minimum_cross_initializer_pnp_inlier_ratio,
            c.maximum_cross_initializer_line_median_scene_scale_ratio, c.maximum_bearing_edge_workers,
            c.maximum_metric_pnp_workers, c.pnp_max_iterations, c.anchor_retriangulated_minimum_observations,
            c.anchor_retriangulated_minimum_angle_deg, c.anchor_retriangulated_maximum_mean_px,
            c.anchor_retriangulated_maximum_held_out_px, c.anchor_retriangulated_maximum_max_px);
}

// The settings both PnP initializers share; the caller sets what differs.
PnpSolverConfig pnpSettings(const CameraInsertionInitializerConfig& config,
                            std::int32_t solver,
                            const PnpInputs& inputs) {
    PnpSolverConfig settings;
    settings.solver = static_cast<PnpSolver>(solver);
    settings.reprojection_error_px = config.pnp_gate_px;
    settings.confidence = 0.99;
    settings.min_inliers = config.pnp_min_inliers;
    settings.max_iterations = config.pnp_max_iterations;
    settings.owned_parallel_serial_prefix_iterations = 4;
    settings.owned_parallel_minimum_remaining_iterations = 96;
    settings.owned_epnp_source_recheck_inlier_margin = 2;
    // A pose that rests mainly on fiducial evidence must draw every minimal
    // sample from, and find its inliers in, at least three distinct marker
    // groups: one marker alone pins a pose poorly.
    const auto natural = static_cast<std::int64_t>(
        std::count_if(inputs.evidence.begin(), inputs.evidence.end(), [](const CorrespondenceEvidence& e) {
            return e.source == CorrespondenceEvidenceSource::NaturalMatch;
        }));
    const std::uint64_t groups = natural < config.minimum_pnp_evidence_weight ? 3 : 0;
    settings.min_sample_fiducial_groups = groups;
    settings.min_inlier_fiducial_groups = groups;
    return settings;
}

bool usesBearingFrontEnd(CentralCameraProjection projection) {
    return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

PnpSolverResult solveCandidatePnp(const PnpInputs& inputs,
                                  PnpSolverConfig settings,
                                  const CameraInsertionCalibrationGroup& group) {
    const auto& pnp_points = inputs.points;
    const auto& pnp_rays = inputs.rays;
    const auto& pnp_bearings = inputs.bearings;
    RASSERT(pnp_points.size() == pnp_rays.size() && pnp_points.size() == pnp_bearings.size(), pnp_points.size(),
            pnp_rays.size(), pnp_bearings.size());
    const double f = group.calibration.f;
    if (usesBearingFrontEnd(group.calibration.projection)) {
        // Fisheye bearings may lie beside or behind the image plane, which
        // the OpenCV default cannot take.
        if (settings.solver == PnpSolver::OpenCvCurrent) {
            settings.solver = PnpSolver::OpenGvKneip;
        }
        return geometry::solvePnpRansacBearings(inputs.points, inputs.bearings, settings, inputs.evidence, f);
    }
    return geometry::solvePnpRansacNormalized(inputs.points, inputs.rays, settings, inputs.evidence, f);
}

std::int32_t supportOf(const PnpSolverResult& result) {
    const double support = result.weighted_inlier_support > 0.0 ? result.weighted_inlier_support
                                                                 : static_cast<double>(result.inlier_count);
    return static_cast<std::int32_t>(std::min(std::trunc(support), 2147483647.0));
}

InsertionMat3 pnpRotation(const PnpSolverResult& result) {
    InsertionMat3 r{};
    std::copy(result.pose.begin(), result.pose.begin() + 9, r.begin());
    return r;
}

// Where the PnP inputs fall under the returned pose, split by the indices the
// PnP kept; observation only, for tracing disagreements between the
// reported support and the inputs.
void writeProvenanceLine(std::int32_t image_id,
                         const PnpInputs& inputs,
                         const PnpSolverResult& result,
                         std::int32_t support,
                         double f,
                         const CameraInsertionInitializerConfig& config) {
    const auto& pnp_points = inputs.points;
    std::vector<char> stored(pnp_points.size(), 0);
    for (const std::int32_t index : result.inliers) {
        RASSERT(index >= 0 && static_cast<std::size_t>(index) < pnp_points.size(), index, pnp_points.size());
        stored[static_cast<std::size_t>(index)] = 1;
    }
    const InsertionMat3 r = pnpRotation(result);
    const InsertionVec3 c{result.pose[9], result.pose[10], result.pose[11]};
    std::uint64_t counts[2][2][2] = {};  // [stored][behind][within gate]
    std::uint64_t returned[2][2] = {};   // [behind][within gate]
    for (std::size_t i = 0; i < inputs.points.size(); ++i) {
        const InsertionVec3 d{inputs.points[i][0] - c[0], inputs.points[i][1] - c[1], inputs.points[i][2] - c[2]};
        // p = R^T d
        const double px = r[0] * d[0] + r[3] * d[1] + r[6] * d[2];
        const double py = r[1] * d[0] + r[4] * d[1] + r[7] * d[2];
        const double pz = r[2] * d[0] + r[5] * d[1] + r[8] * d[2];
        if (!std::isfinite(pz) || std::abs(pz) <= 1e-10) {
            continue;
        }
        const int behind = pz > 0.0 ? 0 : 1;
        const double error = f * std::hypot(px / pz - inputs.rays[i][0], py / pz - inputs.rays[i][1]);
        const int within = std::isfinite(error) && error <= config.pnp_gate_px ? 1 : 0;
        ++returned[behind][0];
        returned[behind][1] += within;
        if (stored[i] != 0) {
            ++counts[1][behind][0];
            counts[1][behind][1] += within;
        }
    }
    SfmLogLine(std::cout) << "[camera-insertion-pnp-provenance] image_id=" << image_id
                          << " input=" << inputs.points.size() << " reported_support=" << support
                          << " stored_indices=" << result.inliers.size() << " returned_front=" << returned[0][0]
                          << " returned_behind=" << returned[1][0] << " returned_front_4px=" << returned[0][1]
                          << " returned_behind_4px=" << returned[1][1] << " stored_front=" << counts[1][0][0]
                          << " stored_behind=" << counts[1][1][0] << " stored_front_4px=" << counts[1][0][1]
                          << " stored_behind_4px=" << counts[1][1][1] << " pnp_gate_px=" << config.pnp_gate_px
                          << " seed=" << config.pnp_seed << " mode=observational_only\n";
}

void takePose(const PnpSolverResult& result, CameraInsertionInitializer& initializer) {
    initializer.available = true;
    initializer.rotation = rotationToQuaternion(pnpRotation(result));
    initializer.center = {result.pose[9], result.pose[10], result.pose[11]};
    initializer.reason = "AVAILABLE";
}

void runMetricPnp(const CameraInsertionEvidence& evidence,
                  const CameraInsertionCalibrationState& calibration,
                  const CameraInsertionInitializerConfig& config,
                  CameraInsertionInitializer& initializer) {
    const Clock::time_point start = Clock::now();
    PnpInputs inputs;
    inputs.reserve(evidence.tracks.size());
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        if (track.has_point) {
            inputs.add(track.point, track);
        }
    }
    initializer.input_tracks = static_cast<std::int32_t>(inputs.points.size());
    initializer.input_weighted_support = totalEvidenceWeight(inputs.evidence);
    if (inputs.points.size() < 5 || initializer.input_weighted_support < config.minimum_pnp_evidence_weight) {
        initializer.reason = "INSUFFICIENT_PNP_CORRESPONDENCES";
        initializer.seconds = secondsSince(start);
        return;
    }
    PnpSolverConfig settings = pnpSettings(config, config.metric_pnp_solver, inputs);
    settings.seed = config.pnp_seed;
    settings.maximum_workers = config.maximum_metric_pnp_workers;
    settings.owned_epnp_use_opencv_symmetric_mtm = config.metric_pnp_symmetric_mtm;

    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibration, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr, evidence.candidate_image_id);
    if (config.pnp_candidate_observer && candidate_group->calibration.projection == CentralCameraProjection::Frame) {
        config.pnp_candidate_observer(evidence.candidate_image_id, inputs.points, inputs.rays, settings,
                                      candidate_group->calibration.f, config.minimum_pnp_evidence_weight);
    }
    const PnpSolverResult result = solveCandidatePnp(inputs, settings, *candidate_group);
    initializer.support = supportOf(result);
    initializer.pnp_diagnostics = result;
    if (!result.error_code.empty()) {
        initializer.reason = result.error_code;
    } else {
        if (config.pnp_provenance_diagnostics) {
            writeProvenanceLine(evidence.candidate_image_id, inputs, result, initializer.support,
                                candidate_group->calibration.f, config);
        }
        takePose(result, initializer);
    }
    initializer.seconds = secondsSince(start);
}

void runAnchorRetriangulatedPnp(const CameraInsertionEvidence& evidence,
                                const RegisteredCameraMap& registered,
                                const CameraInsertionCalibrationState& calibration,
                                const CameraInsertionInitializerConfig& config,
                                CameraInsertionInitializer& initializer) {
    const Clock::time_point start = Clock::now();
    StrictAnchorTriangulationCounters counters;
    PnpInputs inputs;
    inputs.reserve(evidence.tracks.size());
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        std::array<double, 3> point{};
        if (triangulateStrictAnchorPoint(track, registered, calibration, config, point, counters)) {
            inputs.add(point, track);
        }
    }
    initializer.input_tracks = counters.attempts;
    initializer.no_held_out = counters.no_held_out;
    initializer.accepted_without_held_out = counters.accepted_without_held_out;
    initializer.too_few_observations = counters.too_few_observations;
    initializer.dlt_failed = counters.dlt_failed;
    initializer.angle_too_small = counters.angle_too_small;
    initializer.projection_failed = counters.projection_failed;
    initializer.held_out_error_too_large = counters.held_out_error_too_large;
    initializer.mean_error_too_large = counters.mean_error_too_large;
    initializer.max_error_too_large = counters.max_error_too_large;
    initializer.anchors = evidence.anchor_cameras;
    if (inputs.points.size() < 5 || totalEvidenceWeight(inputs.evidence) < config.minimum_pnp_evidence_weight) {
        initializer.reason = "INSUFFICIENT_STRICT_ANCHOR_RETRIANGULATED_CORRESPONDENCES";
        initializer.seconds = secondsSince(start);
        return;
    }
    PnpSolverConfig settings = pnpSettings(config, config.anchor_retriangulated_pnp_solver, inputs);
    settings.seed = config.deterministic_seed;
    settings.maximum_workers = 1;
    settings.owned_epnp_use_opencv_symmetric_mtm = false;
    settings.opencv_current_use_epnp = true;
    settings.opencv_current_refine_inliers = true;

    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibration, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr, evidence.candidate_image_id);
    const PnpSolverResult result = solveCandidatePnp(inputs, settings, *candidate_group);
    initializer.support = supportOf(result);
    initializer.pnp_diagnostics = result;
    if (!result.error_code.empty()) {
        initializer.reason = result.error_code;
    } else {
        takePose(result, initializer);
    }
    initializer.seconds = secondsSince(start);
}

}  // namespace

std::vector<CameraInsertionInitializer> generateCameraInsertionInitializers(
    const CameraInsertionEvidence& evidence,
    const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibration,
    const CameraInsertionInitializerConfig& config) {
    std::vector<CameraInsertionInitializer> initializers(config.enable_anchor_retriangulated_pnp ? 3U : 2U);
    initializers[0].kind = CameraInsertionInitializerKind::MetricPnp;
    initializers[1].kind = CameraInsertionInitializerKind::MultiEdgeBearing;
    if (initializers.size() == 3) {
        initializers[2].kind = CameraInsertionInitializerKind::AnchorRetriangulatedPnp;
    }
    if (!evidence.valid) {
        for (CameraInsertionInitializer& initializer : initializers) {
            initializer.reason = evidence.reason;
        }
        return initializers;
    }
    checkConfiguration(config);

    RegisteredCameraMap by_image;
    by_image.reserve(registered.size());
    for (const RegisteredCamera& camera : registered) {
        const auto inserted = by_image.emplace(camera.image_id, camera);
        RASSERT(inserted.second, camera.image_id);
    }

    runMetricPnp(evidence, calibration, config, initializers[0]);
    if (initializers.size() == 3) {
        runAnchorRetriangulatedPnp(evidence, by_image, calibration, config, initializers[2]);
    }
    // The bearing initializer runs last: once it finds a pose it may mark the
    // metric one ambiguous.
    CameraInsertionInitializer bearing =
        runMultiEdgeBearingInitializer(evidence, by_image, calibration, config, initializers[0]);
    bearing.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
    initializers[1] = std::move(bearing);
    return initializers;
}

}  // namespace kestrivan::algorithms::sfm
