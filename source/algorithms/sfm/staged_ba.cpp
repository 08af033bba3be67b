#include "algorithms/sfm/staged_ba.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/staged_ba_check.h"
#include "algorithms/sfm/weighted_ba_loss.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr int kCameraToWorldConvention = 1;

// R(q) of a unit quaternion (w, x, y, z), row-major.
std::array<double, 9> rotationOfUnitQuaternion(double w, double x, double y, double z) {
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

double quaternionNorm(double w, double x, double y, double z) { return std::sqrt(w * w + x * x + y * y + z * z); }

}  // namespace

BaPoseBlock registeredCameraToBaPose(const RegisteredCamera& camera, int convention) {
    const std::array<double, 7>& pose = camera.pose;
    const double input_norm = quaternionNorm(pose[0], pose[1], pose[2], pose[3]);
    RASSERT(std::isfinite(input_norm) && input_norm > 1e-12, camera.image_id, input_norm);
    // Poses arrive unit length up to rounding and earlier solves; a norm far
    // from 1 means a corrupted pose, not one to renormalise silently.
    RASSERT(std::abs(input_norm - 1.0) <= 1e-2, camera.image_id, input_norm);
    const double w = pose[0] / input_norm;
    const double x = pose[1] / input_norm;
    const double y = pose[2] / input_norm;
    const double z = pose[3] / input_norm;
    const double cx = pose[4];
    const double cy = pose[5];
    const double cz = pose[6];
    const std::array<double, 9> r = rotationOfUnitQuaternion(w, x, y, z);

    BaPoseBlock block;
    // The optical axis is the third camera axis, the third column of R.
    block.depth_row = {r[2], r[5], r[8], -(r[2] * cx + r[5] * cy + r[8] * cz)};
    if (convention == kCameraToWorldConvention) {
        block.values = {w, x, y, z, cx, cy, cz};
    } else {
        // t = -R^T C.
        block.values = {w,
                        -x,
                        -y,
                        -z,
                        -(r[0] * cx + r[3] * cy + r[6] * cz),
                        -(r[1] * cx + r[4] * cy + r[7] * cz),
                        -(r[2] * cx + r[5] * cy + r[8] * cz)};
    }
    return block;
}

std::array<double, 7> baPoseToRegisteredCamera(std::span<const double> parameters, int convention) {
    RASSERT(parameters.size() >= 7U, parameters.size());
    const double input_norm = quaternionNorm(parameters[0], parameters[1], parameters[2], parameters[3]);
    RASSERT(std::isfinite(input_norm) && input_norm > 1e-12, input_norm);
    const double w = parameters[0] / input_norm;
    const double x = parameters[1] / input_norm;
    const double y = parameters[2] / input_norm;
    const double z = parameters[3] / input_norm;
    if (convention == kCameraToWorldConvention) {
        return {w, x, y, z, parameters[4], parameters[5], parameters[6]};
    }
    // The block holds conj(q) and t = -R^T C, so q = conj(block quaternion)
    // and C = -R t.
    const std::array<double, 9> r = rotationOfUnitQuaternion(w, -x, -y, -z);
    const double tx = parameters[4];
    const double ty = parameters[5];
    const double tz = parameters[6];
    return {w,
            -x,
            -y,
            -z,
            -(r[0] * tx + r[1] * ty + r[2] * tz),
            -(r[3] * tx + r[4] * ty + r[5] * tz),
            -(r[6] * tx + r[7] * ty + r[8] * tz)};
}


std::string intrinsicsDimensionList(const IntrinsicsFreeMask& mask, bool free) {
    std::string list;
    for (std::size_t i = 0; i < kFrameIntrinsicNames.size(); ++i) {
        if (mask[i] != free) {
            continue;
        }
        if (!list.empty()) {
            list += ",";
        }
        list += kFrameIntrinsicNames[i];
    }
    return list.empty() ? std::string("none") : list;
}

std::array<double, 13> frameIntrinsicsValues(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

void setFrameIntrinsicsValues(MetashapeFrameCalibration& c, std::span<const double> values) {
    RASSERT(values.size() >= 13U, values.size());
    double* const slots[13] = {&c.f,  &c.cx, &c.cy, &c.b1, &c.b2, &c.k1, &c.k2,
                               &c.k3, &c.k4, &c.p1, &c.p2, &c.p3, &c.p4};
    for (std::size_t i = 0; i < 13; ++i) {
        *slots[i] = values[i];
    }
}

std::size_t estimateStagedBaFactorCapacity(const std::vector<FeatureTrack>& tracks,
                                           const std::unordered_set<int>& excluded) {
    std::size_t observation_count = 0;
    for (const FeatureTrack& track : tracks) {
        STAGED_BA_CHECK(
            "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && observation_count <= "
            "std::numeric_limits<std::size_t>::max() - track.observations.size()",
            track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                observation_count <= std::numeric_limits<std::size_t>::max() - track.observations.size(),
            track.track_id, observation_count, track.observations.size());
        if (excluded.contains(static_cast<int>(track.track_id))) {
            continue;
        }
        observation_count += track.observations.size();
    }
    return observation_count;
}

void reserveStagedBaProblem(ba::BaProblem& problem,
                            std::size_t camera_count,
                            std::size_t point_count,
                            std::size_t group_count,
                            std::size_t factor_capacity) {
    const std::size_t effective_group_count = group_count == 0 ? 1 : group_count;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    STAGED_BA_CHECK(
        "camera_count <= std::numeric_limits<std::size_t>::max() - point_count && camera_count + point_count <= "
        "std::numeric_limits<std::size_t>::max() - effective_group_count && effective_group_count <= "
        "std::numeric_limits<std::size_t>::max() - 4U && factor_capacity <= std::numeric_limits<std::size_t>::max() "
        "- effective_group_count - 4U",
        camera_count <= kMax - point_count && camera_count + point_count <= kMax - effective_group_count &&
            effective_group_count <= kMax - 4U && factor_capacity <= kMax - effective_group_count - 4U,
        camera_count, point_count, effective_group_count, factor_capacity);
    problem.reserve(camera_count + point_count + effective_group_count, factor_capacity + effective_group_count + 4,
                    effective_group_count + 3);
}

SeedCameraInspection inspectSeedCameras(const std::vector<RegisteredCamera>& cameras, int seed_a, int seed_b) {
    const RegisteredCamera* a = nullptr;
    const RegisteredCamera* b = nullptr;
    for (const RegisteredCamera& camera : cameras) {
        if (a == nullptr && camera.image_id == seed_a) {
            a = &camera;
        }
        if (b == nullptr && camera.image_id == seed_b) {
            b = &camera;
        }
    }
    SeedCameraInspection inspection;
    if (a == nullptr || b == nullptr) {
        return inspection;
    }
    inspection.both_present = true;
    const std::array<double, 7>& p = a->pose;
    const double axis = std::sqrt(p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
    const double centre = std::sqrt(p[4] * p[4] + p[5] * p[5] + p[6] * p[6]);
    inspection.seed_a_canonical = std::abs(std::abs(p[0]) - 1.0) <= 1e-8 && axis <= 1e-8 && centre <= 1e-8;
    return inspection;
}

void checkStageBoundaryPoints(StagedBaStageReport& stage, const StagedBaInput& input) {
    stage.num_requested_fixed_boundary_points = static_cast<int>(input.fixed_boundary_point_track_ids.size());
    if (input.fixed_boundary_point_track_ids.empty()) {
        return;
    }
    std::unordered_set<int> available_point_track_ids;
    available_point_track_ids.reserve(input.points.size());
    for (const TriangulatedPoint& point : input.points) {
        available_point_track_ids.insert(point.track_id);
    }
    for (const int track_id : input.fixed_boundary_point_track_ids) {
        RASSERT(available_point_track_ids.contains(track_id), track_id);
    }
}

bool stageSeedPreconditionHolds(StagedBaStageReport& stage, const StagedBaInput& input) {
    const SeedCameraInspection seeds = inspectSeedCameras(input.cameras, input.seed_image_a, input.seed_image_b);
    // The exact gauge holds seed A where it is; only at the identity and the
    // origin does that, with seed B's baseline, pin the reconstruction's
    // frame and scale to the ones the caller set up.
    if (seeds.both_present && !seeds.seed_a_canonical) {
        stage.warnings.emplace_back("NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE");
        return false;
    }
    return true;
}

void beginStageProblem(StageProblemFrame& frame, const StagedBaInput& input, std::size_t group_count) {
    frame.track_by_id.reserve(input.tracks.size());
    for (const FeatureTrack& track : input.tracks) {
        frame.track_by_id.emplace(static_cast<int>(track.track_id), &track);
    }
    const std::size_t factor_capacity =
        estimateStagedBaFactorCapacity(input.tracks, input.partition_excluded_track_ids);
    reserveStagedBaProblem(frame.problem, input.cameras.size(), input.points.size(), group_count, factor_capacity);
    frame.pose_manifold = frame.problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "pose");
    frame.pose_fixed_translation_norm_manifold = frame.problem.registerManifold(
        std::make_unique<ba::SE3FixedTranslationNormManifold>(), "pose_fixed_translation_norm");
    frame.point_manifold = frame.problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "pt");
}

void addStagePoseBlocks(StageProblemFrame& frame, const StagedBaInput& input, int convention) {
    frame.convention = convention;
    frame.cameras.reserve(input.cameras.size());
    frame.cam_pb.reserve(input.cameras.size());
    for (const RegisteredCamera& camera : input.cameras) {
        const BaPoseBlock block = registeredCameraToBaPose(camera, convention);
        const ba::ParameterBlockId id =
            frame.problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, frame.pose_manifold, block.values.data(),
                                            7, false, "cam_" + std::to_string(camera.image_id));
        frame.cam_pb.emplace(camera.image_id, frame.cameras.size());
        frame.cameras.push_back(StageCameraEntry{camera.image_id, id, block.depth_row});
    }
}

void addStagePointBlocks(StageProblemFrame& frame,
                         StagedBaStageReport& stage,
                         const StagedBaInput& input,
                         const std::string& point_block_name) {
    frame.points.reserve(input.points.size());
    frame.point_by_track.reserve(input.points.size());
    for (const TriangulatedPoint& point : input.points) {
        if (input.partition_excluded_track_ids.contains(point.track_id)) {
            ++stage.partition_excluded_tracks;
            const auto track = frame.track_by_id.find(point.track_id);
            if (track != frame.track_by_id.end()) {
                stage.partition_excluded_observations += static_cast<int>(track->second->observations.size());
            }
            continue;
        }
        // On the unit sphere, so that far points stay well scaled.
        const double norm = std::sqrt(point.xyz[0] * point.xyz[0] + point.xyz[1] * point.xyz[1] +
                                      point.xyz[2] * point.xyz[2] + 1.0);
        const std::array<double, 4> values{point.xyz[0] / norm, point.xyz[1] / norm, point.xyz[2] / norm, 1.0 / norm};
        const ba::ParameterBlockId id = frame.problem.addParameterBlock(
            ba::ParameterBlockType::PointHomogeneous3D, frame.point_manifold, values.data(), 4, false, point_block_name);
        frame.point_by_track.emplace(point.track_id, frame.points.size());
        frame.points.push_back(StagePointEntry{point.track_id, id});
    }
}

void admitStageObservations(StageProblemFrame& frame,
                            StagedBaStageReport& stage,
                            const StagedBaInput& input,
                            const StagedBaConfig& config,
                            const ba::FrameCalibrationBlocks& calibration,
                            const WeightedBaLoss& losses,
                            const std::string& factor_name,
                            const StageAdmissionObserver& on_admitted) {
    const bool gate_on = config.initial_reprojection_gate_px > 0.0;
    for (const TriangulatedPoint& point : input.points) {
        const auto point_entry = frame.point_by_track.find(point.track_id);
        if (point_entry == frame.point_by_track.end()) {
            continue;
        }
        const auto track_it = frame.track_by_id.find(point.track_id);
        if (track_it == frame.track_by_id.end()) {
            continue;
        }
        const ba::ParameterBlockId point_block = frame.points[point_entry->second].point_block;
        for (const FeatureTrackObservation& observation : track_it->second->observations) {
            if (observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                continue;
            }
            const int image_id = static_cast<int>(observation.image_index);
            const auto camera_it = frame.cam_pb.find(image_id);
            if (camera_it == frame.cam_pb.end()) {
                continue;
            }
            const std::optional<KeypointPixel> pixel =
                input.keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel.has_value()) {
                continue;
            }
            const SfmCalibrationGroup* calibration_group = findCalibrationGroupForImage(calibration, image_id);
            RASSERT(calibration_group != nullptr, image_id);
            const StageCameraEntry& camera = frame.cameras[camera_it->second];
            const std::int32_t projection = static_cast<std::int32_t>(calibration_group->calibration.projection);
            // A frame camera cannot image a point behind it; fisheyes can, so
            // they keep every observation.
            if (projection == static_cast<std::int32_t>(CentralCameraProjection::Frame)) {
                const std::array<double, 4>& r = camera.depth_row;
                const double depth = r[0] * point.xyz[0] + r[1] * point.xyz[1] + r[2] * point.xyz[2] + r[3];
                if (depth <= 1e-10) {
                    ++frame.behind_camera_skipped;
                    continue;
                }
            }
            const std::optional<ba::ParameterBlockId> calibration_block = calibrationBlockForImage(calibration, image_id);
            RASSERT(calibration_block.has_value(), image_id);
            auto factor = std::make_unique<ba::MetashapeReprojectionFactor>(projection, (*pixel)[0], (*pixel)[1], 1.0,
                                                                            0.0, 0.0);
            const auto group_it = calibration.group_by_image.find(image_id);
            STAGED_BA_CHECK("group_it != fixed_routing.group_by_image.end()",
                            group_it != calibration.group_by_image.end(), image_id);
            const auto report_it = frame.group_report_index.find(group_it->second);
            STAGED_BA_CHECK("report_it != group_report_index.end() && report_it->second < stage.calibration_groups.size()",
                            report_it != frame.group_report_index.end() &&
                                report_it->second < stage.calibration_groups.size(),
                    group_it->second, stage.calibration_groups.size());
            if (gate_on) {
                const double* values[3] = {frame.problem.parameterBlock(camera.pose_block).values.data(),
                                           frame.problem.parameterBlock(point_block).values.data(),
                                           frame.problem.parameterBlock(*calibration_block).values.data()};
                double residuals[2] = {0.0, 0.0};
                const bool evaluated = factor->evaluate(values, residuals, nullptr);
                const double norm = std::hypot(residuals[0], residuals[1]);
                if (!evaluated || !std::isfinite(norm) || norm > config.initial_reprojection_gate_px) {
                    ++stage.initial_gate_rejected;
                    continue;
                }
            }
            if (on_admitted) {
                on_admitted(group_it->second, *pixel);
            }
            double weight = 1.0;
            const auto image_weights = input.observation_weights.find(image_id);
            if (image_weights != input.observation_weights.end()) {
                const auto keypoint_weight = image_weights->second.find(observation.keypoint_index);
                if (keypoint_weight != image_weights->second.end()) {
                    weight = keypoint_weight->second;
                }
            }
            frame.problem.addFactor(std::move(factor), {camera.pose_block, point_block, *calibration_block},
                                    losses.forWeight(weight), factor_name);
            ++stage.calibration_groups[report_it->second].factor_observations;
            ++frame.observations;
            ++frame.admitted_by_track[point.track_id];
        }
    }
    stage.active_observations = frame.observations;
}

void classifyStagePoints(StageProblemFrame& frame,
                         StagedBaStageReport& stage,
                         const StagedBaInput& input,
                         const StagedBaConfig& config) {
    for (const StagePointEntry& entry : frame.points) {
        ba::ParameterBlock& block = frame.problem.parameterBlock(entry.point_block);
        const auto admitted_it = frame.admitted_by_track.find(entry.track_id);
        const int admitted = admitted_it == frame.admitted_by_track.end() ? 0 : admitted_it->second;
        if (input.fixed_boundary_point_track_ids.contains(entry.track_id)) {
            block.constant = true;
            ++stage.num_fixed_boundary_points;
        } else if (admitted == 0) {
            block.constant = true;
            ++stage.fixed_points_zero;
        } else if (admitted == 1) {
            // One ray leaves the depth free: the point would wander along it.
            block.constant = true;
            ++stage.fixed_points_single;
        } else {
            stage.variable_point_track_ids.push_back(entry.track_id);
        }
    }
    RASSERT(stage.num_fixed_boundary_points<= stage.num_requested_fixed_boundary_points,
            stage.num_fixed_boundary_points, stage.num_requested_fixed_boundary_points);
    if (stage.fixed_points_zero > 0 || stage.fixed_points_single > 0) {
        stage.warnings.push_back("UNDERCONSTRAINED_POINTS_FIXED_ZERO=" + std::to_string(stage.fixed_points_zero) +
                                 "_SINGLE=" + std::to_string(stage.fixed_points_single));
    }
    if (frame.behind_camera_skipped > 0) {
        stage.warnings.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(frame.behind_camera_skipped));
    }
    if (stage.initial_gate_rejected > 0) {
        char gate[64];
        std::snprintf(gate, sizeof(gate), "%f", config.initial_reprojection_gate_px);
        stage.warnings.push_back("INITIAL_REPROJECTION_GATE_REJECTED=" + std::to_string(stage.initial_gate_rejected) +
                                 "_THRESHOLD_PX=" + gate);
    }
}

void applyStageSeedGauge(StageProblemFrame& frame,
                         StagedBaStageReport& stage,
                         const StagedBaInput& input,
                         const std::string& seed_not_found_warning,
                         const std::string& fallback_gauge) {
    const auto seed_a = frame.cam_pb.find(input.seed_image_a);
    const auto seed_b = frame.cam_pb.find(input.seed_image_b);
    if (seed_a != frame.cam_pb.end() && seed_b != frame.cam_pb.end()) {
        frame.problem.parameterBlock(frame.cameras[seed_a->second].pose_block).constant = true;
        ba::ParameterBlock& seed_b_block = frame.problem.parameterBlock(frame.cameras[seed_b->second].pose_block);
        STAGED_BA_CHECK("seed_b_block.data.size() >= 7U", seed_b_block.values.size() >= 7U,
                        seed_b_block.values.size());
        const double baseline = std::sqrt(seed_b_block.values[4] * seed_b_block.values[4] +
                                          seed_b_block.values[5] * seed_b_block.values[5] +
                                          seed_b_block.values[6] * seed_b_block.values[6]);
        RASSERT(std::isfinite(baseline) && baseline > 1e-12, baseline);
        // Seed A holds rotation and position; the length of seed B's
        // translation holds the scale, its direction and rotation stay free.
        seed_b_block.manifold = frame.pose_fixed_translation_norm_manifold;
        stage.gauge = "fixed_seed_cam_" + std::to_string(input.seed_image_a) +
                      " + exact_fixed_translation_norm(seed_cam_" + std::to_string(input.seed_image_b) + ")";
    } else {
        stage.warnings.push_back(seed_not_found_warning);
        stage.gauge = fallback_gauge;
        if (!frame.cameras.empty()) {
            frame.problem.parameterBlock(frame.cameras.front().pose_block).constant = true;
        }
        double best = -1.0;
        std::size_t best_i = 0;
        std::size_t best_j = 0;
        bool found = false;
        for (std::size_t i = 0; i < input.cameras.size(); ++i) {
            for (std::size_t j = i + 1; j < input.cameras.size(); ++j) {
                const std::array<double, 7>& a = input.cameras[i].pose;
                const std::array<double, 7>& b = input.cameras[j].pose;
                const double dx = a[4] - b[4];
                const double dy = a[5] - b[5];
                const double dz = a[6] - b[6];
                const double squared = dx * dx + dy * dy + dz * dz;
                if (!found || squared > best) {
                    best = squared;
                    best_i = i;
                    best_j = j;
                    found = true;
                }
            }
        }
        if (found && best > 1e-12) {
            frame.problem.parameterBlock(frame.cameras[best_i].pose_block).constant = true;
            frame.problem.parameterBlock(frame.cameras[best_j].pose_block).constant = true;
        }
    }
}

void fixStageBoundaryCameras(StageProblemFrame& frame, StagedBaStageReport& stage, const StagedBaInput& input) {
    for (const int image_id : input.fixed_boundary_camera_ids) {
        const auto camera = frame.cam_pb.find(image_id);
        STAGED_BA_CHECK("camera != cam_pb.end()", camera != frame.cam_pb.end(), image_id);
        frame.problem.parameterBlock(frame.cameras[camera->second].pose_block).constant = true;
    }
    if (!input.fixed_boundary_camera_ids.empty()) {
        stage.gauge += " + fixed_boundary_cameras=" + std::to_string(input.fixed_boundary_camera_ids.size());
    }
}

ba::BaSolveOptions makeStageSolveOptions(const StagedBaConfig& config, int max_iterations) {
    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(config.ba_backend);
    options.max_iterations = max_iterations;
    options.num_threads = config.num_threads;
    options.allow_uphill_steps = config.allow_uphill_steps;
    options.function_tolerance = config.function_tolerance;
    options.gradient_tolerance = 1e-6;
    options.parameter_tolerance = 1e-8;
    options.linear_solver = static_cast<ba::BaLinearSolverKind>(config.linear_solver);
    options.trust_region_strategy = config.trust_region_strategy;
    options.verbose = false;
    options.schur_jacobi_diagnostic = false;
    options.lapack_diagnostic = false;
    options.euclidean_point_chart = config.use_euclidean_point_chart;
    return options;
}

ba::BaSolveResult solveStageProblem(const ba::BaProblem& problem,
                                    const ba::BaSolveOptions& options,
                                    const StagedBaConfig& config) {
    ba::BaSolveResult summary = ba::solveBaProblem(problem, options);
    if (config.solve_observer) {
        config.solve_observer(problem, options, summary);
    }
    return summary;
}

void copySolveSummaryToStage(const ba::BaSolveResult& summary, StagedBaStageReport& stage) {
    stage.solver_iterations = summary.iterations;
    stage.initial_cost = summary.initial_cost;
    stage.final_cost = summary.final_cost;
    stage.solver_threads_requested = summary.threads_given;
    stage.solver_threads_used = summary.threads_used;
    stage.linear_solver_requested = summary.linear_solver_given;
    stage.linear_solver_used = summary.linear_solver_used;
    stage.dense_linear_algebra = summary.dense_linear_algebra_library;
    stage.ordering_given.assign(summary.linear_solver_ordering_given.begin(), summary.linear_solver_ordering_given.end());
    stage.ordering_used.assign(summary.linear_solver_ordering_used.begin(), summary.linear_solver_ordering_used.end());
    stage.schur_structure_given = summary.schur_structure_given;
    stage.schur_structure = summary.schur_structure_used;
    stage.terminal_gradient_inf = summary.final_gradient_max_norm;
    stage.terminal_step_norm = summary.final_step_norm;
    stage.solver_total_s = summary.total_time_seconds;
    stage.solver_linear_s = summary.linear_solver_time_seconds;
    stage.solver_residual_eval_s = summary.residual_evaluation_time_seconds;
    stage.solver_jacobian_eval_s = summary.jacobian_evaluation_time_seconds;
    stage.solver_pre_s = summary.preprocessor_time_seconds;
    stage.solver_post_s = summary.postprocessor_time_seconds;
    stage.solver_message = summary.message;
    stage.solver_solution_usable = summary.usable;
    stage.data_cost = summary.reprojection_cost;
    stage.prior_cost = summary.prior_cost;
    stage.intrinsic_prior_cost = summary.intrinsics_prior_cost;
    stage.active_observations = summary.inlier_observations;
    stage.downweighted_observations = summary.downweighted_observations;
    stage.points_without_active_observation = summary.points_without_inliers;
}

void fillStageResidualStatistics(const ba::BaProblem& problem,
                                 const ba::BaSolveResult& summary,
                                 StagedBaStageReport& stage) {
    std::vector<double> norms;
    norms.reserve(problem.factorCount());
    for (const ba::FactorEntry& factor : problem.factors()) {
        if (factor.kind != ba::FactorKind::Reprojection && factor.kind != ba::FactorKind::MetashapeReprojection) {
            continue;
        }
        std::array<const double*, ba::ParameterIdList::kInlineCapacity> values{};
        std::size_t slot = 0;
        for (const std::uint32_t block : factor.parameters) {
            values[slot++] = block < summary.solved_values.size() ? summary.solved_values[block].data() : nullptr;
        }
        std::array<double, 2> residuals{};
        if (factor.implementation->residualCount() != 2 ||
            std::any_of(values.begin(), values.begin() + slot, [](const double* v) { return v == nullptr; })) {
            continue;
        }
        if (factor.implementation->evaluate(values.data(), residuals.data(), nullptr)) {
            norms.push_back(std::sqrt(residuals[0] * residuals[0] + residuals[1] * residuals[1]));
        }
    }
    if (norms.empty()) {
        return;
    }
    std::sort(norms.begin(), norms.end());
    const std::size_t n = norms.size();
    stage.median_px = norms[n / 2];
    stage.p95_px = norms[std::min(static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))), n - 1)];
}

void writeBackStageSolution(const StageProblemFrame& frame,
                            const ba::BaSolveResult& summary,
                            const StagedBaInput& input,
                            std::vector<RegisteredCamera>& cameras_out,
                            std::vector<TriangulatedPoint>& points_out) {
    cameras_out = input.cameras;
    for (const StageCameraEntry& entry : frame.cameras) {
        const auto block = static_cast<std::size_t>(entry.pose_block);
        if (block >= summary.solved_values.size() || summary.solved_values[block].size() < 7) {
            continue;
        }
        const std::array<double, 7> pose = baPoseToRegisteredCamera(summary.solved_values[block], frame.convention);
        for (RegisteredCamera& camera : cameras_out) {
            if (camera.image_id == entry.image_id) {
                camera.pose = pose;
                break;
            }
        }
    }
    points_out = input.points;
    std::unordered_map<int, std::size_t> output_by_track;
    output_by_track.reserve(points_out.size());
    for (std::size_t i = 0; i < points_out.size(); ++i) {
        output_by_track.emplace(points_out[i].track_id, i);
    }
    for (const StagePointEntry& entry : frame.points) {
        const auto block = static_cast<std::size_t>(entry.point_block);
        if (block >= summary.solved_values.size() || summary.solved_values[block].size() < 4) {
            continue;
        }
        const std::vector<double>& h = summary.solved_values[block];
        const auto out = output_by_track.find(entry.track_id);
        if (out == output_by_track.end()) {
            continue;
        }
        // A point at infinity (w == 0) has no Euclidean position; its
        // direction is written as it is.
        if (h[3] != 0.0) {
            points_out[out->second].xyz = {h[0] / h[3], h[1] / h[3], h[2] / h[3]};
        } else {
            points_out[out->second].xyz = {h[0], h[1], h[2]};
        }
    }
}

void applyFrameIntrinsics(std::span<const double, 13> k, double x, double y, double& u, double& v) {
    const double r2 = x * x + y * y;
    const double radial = 1.0 + k[5] * r2 + k[6] * r2 * r2 + k[7] * r2 * r2 * r2 + k[8] * r2 * r2 * r2 * r2;
    const double g = 1.0 + k[11] * r2 + k[12] * r2 * r2;
    const double xd = x * radial + (k[9] * (r2 + 2.0 * x * x) + 2.0 * k[10] * x * y) * g;
    const double yd = y * radial + (k[10] * (r2 + 2.0 * y * y) + 2.0 * k[9] * x * y) * g;
    u = xd * (k[0] + k[3]) + k[4] * yd + k[1];
    v = yd * k[0] + k[2];
}

namespace {

// Camera coordinates of `point` under the camera-to-world `pose`; false for
// a quaternion without a usable norm.
bool cameraCoordinates(const std::array<double, 7>& pose, const std::array<double, 3>& point, double (&c)[3]) {
    const double norm = quaternionNorm(pose[0], pose[1], pose[2], pose[3]);
    if (!std::isfinite(norm) || !(norm > 0.0)) {
        return false;
    }
    const std::array<double, 9> r =
        rotationOfUnitQuaternion(pose[0] / norm, pose[1] / norm, pose[2] / norm, pose[3] / norm);
    const double dx = point[0] - pose[4];
    const double dy = point[1] - pose[5];
    const double dz = point[2] - pose[6];
    c[0] = r[0] * dx + r[3] * dy + r[6] * dz;
    c[1] = r[1] * dx + r[4] * dy + r[7] * dz;
    c[2] = r[2] * dx + r[5] * dy + r[8] * dz;
    return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

}  // namespace

bool projectEuclideanPointFrameCamera(const std::array<double, 7>& pose,
                                      const std::array<double, 3>& point,
                                      std::span<const double, 13> intrinsics,
                                      double& u,
                                      double& v) {
    double c[3];
    if (!cameraCoordinates(pose, point, c) || !(c[2] > 0.0)) {
        return false;
    }
    double pu = 0.0;
    double pv = 0.0;
    applyFrameIntrinsics(intrinsics, c[0] / c[2], c[1] / c[2], pu, pv);
    if (!std::isfinite(pu) || !std::isfinite(pv)) {
        return false;
    }
    u = pu;
    v = pv;
    return true;
}

bool projectEuclideanPointWithProjection(std::int32_t projection,
                                         const std::array<double, 7>& pose,
                                         const std::array<double, 3>& point,
                                         std::span<const double, 13> intrinsics,
                                         double& u,
                                         double& v) {
    if (projection == static_cast<std::int32_t>(CentralCameraProjection::Frame)) {
        return projectEuclideanPointFrameCamera(pose, point, intrinsics, u, v);
    }
    if (projection != static_cast<std::int32_t>(CentralCameraProjection::Equidistant) &&
        projection != static_cast<std::int32_t>(CentralCameraProjection::Equisolid)) {
        return false;
    }
    double c[3];
    if (!cameraCoordinates(pose, point, c)) {
        return false;
    }
    // Width and height 0: the principal point is already absolute, as in the
    // stage factors.
    double pu = 0.0;
    double pv = 0.0;
    if (!projectPointWithCameraModel(static_cast<CentralCameraProjection>(projection), c[0], c[1], c[2],
                                     intrinsics.data(), 0.0, 0.0, pu, pv, false) ||
        !std::isfinite(pu) || !std::isfinite(pv)) {
        return false;
    }
    u = pu;
    v = pv;
    return true;
}

}  // namespace kestrivan::algorithms::sfm
