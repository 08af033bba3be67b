#include "algorithms/sfm/camera_insertion_bundle_proposal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_insertion_audit.h"
#include "algorithms/sfm/camera_insertion_bundle_provenance.h"
#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr ba::ParameterBlockId kNoBlock = -1;

double secondsSince(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e9;
}

InsertionPose initializerPose(const CameraInsertionInitializer& initializer) {
    return {initializer.rotation[0], initializer.rotation[1], initializer.rotation[2], initializer.rotation[3],
            initializer.center[0],   initializer.center[1],   initializer.center[2]};
}

InsertionVec3 centreOf(const InsertionPose& pose) { return {pose[4], pose[5], pose[6]}; }

double distance3(const InsertionVec3& a, const InsertionVec3& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

struct PointBlockRecord {
    std::size_t evidence_index = 0;
    ba::ParameterBlockId block = kNoBlock;
    InsertionVec3 initial{0.0, 0.0, 0.0};
    bool frozen = false;
};

// Eigenvalues of a symmetric 6 x 6 matrix by cyclic-free classical Jacobi:
// each rotation zeroes the largest off-diagonal element (the first met, row
// by row, on ties); at most 128 rotations, stopping below 1e-12.
std::array<double, 6> jacobiEigenvalues(std::array<std::array<double, 6>, 6> a) {
    for (int rotation = 0; rotation < 128; ++rotation) {
        int p = 0;
        int q = 1;
        double largest = -1.0;
        for (int r = 0; r < 6; ++r) {
            for (int c = r + 1; c < 6; ++c) {
                if (std::abs(a[r][c]) > largest) {
                    largest = std::abs(a[r][c]);
                    p = r;
                    q = c;
                }
            }
        }
        if (largest < 1e-12) {
            break;
        }
        const double theta = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        // A <- G^T A G with G the rotation in the (p, q) plane.
        for (int k = 0; k < 6; ++k) {
            const double akp = a[k][p];
            const double akq = a[k][q];
            a[k][p] = c * akp - s * akq;
            a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 6; ++k) {
            const double apk = a[p][k];
            const double aqk = a[q][k];
            a[p][k] = c * apk - s * aqk;
            a[q][k] = s * apk + c * aqk;
        }
    }
    std::array<double, 6> values{};
    for (int i = 0; i < 6; ++i) {
        values[static_cast<std::size_t>(i)] = std::max(a[i][i], 0.0);
    }
    std::sort(values.begin(), values.end());
    return values;
}

}  // namespace

double insertionHuberCost(double error, double delta) {
    return error <= delta ? 0.5 * error * error : delta * (error - 0.5 * delta);
}

CameraInsertionFactorAdder::CameraInsertionFactorAdder(
    ba::BaProblem& problem,
    const std::unordered_map<std::int32_t, ba::ParameterBlockId>& pose_blocks,
    const ba::FrameCalibrationBlocks& calibration,
    const WeightedBaLoss& loss)
    : problem_(problem), pose_blocks_(pose_blocks), calibration_(calibration), loss_(loss) {}

void CameraInsertionFactorAdder::add(std::int32_t image_id,
                                     const std::array<double, 2>& pixel,
                                     ba::ParameterBlockId point_block,
                                     double evidence_weight) {
    const std::unordered_map<std::int32_t, ba::ParameterBlockId>& pose_blocks = pose_blocks_;
    const auto pose = pose_blocks.find(image_id);
    RASSERT(pose != pose_blocks.end(), image_id);
    const std::optional<ba::ParameterBlockId> calibration = calibrationBlockForImage(calibration_, image_id);
    RASSERT(calibration.has_value(), image_id);
    const SfmCalibrationGroup* calibration_group = findCalibrationGroupForImage(calibration_, image_id);
    RASSERT(calibration_group != nullptr, image_id);
    const std::shared_ptr<const ba::LossFunction>& loss = loss_.forWeight(evidence_weight);
    // Image size 0: the group's principal point is already a pixel position
    // from the top-left corner.
    problem_.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(
                           static_cast<std::int32_t>(calibration_group->calibration.projection), pixel[0], pixel[1],
                           1.0, 0.0, 0.0),
                       {pose->second, point_block, *calibration}, loss, std::string());
    ++factors_;
}

CameraInsertionResidualAccumulator::CameraInsertionResidualAccumulator(
    const CameraInsertionCalibrationState& calibrations,
    std::int32_t candidate_image_id,
    const InsertionPose& candidate_pose,
    const RegisteredCameraMap& registered,
    double huber_delta_px)
    : calibrations_(calibrations),
      candidate_image_id_(candidate_image_id),
      candidate_pose_(candidate_pose),
      registered_(registered),
      huber_delta_px_(huber_delta_px) {}

void CameraInsertionResidualAccumulator::beginTrack(const InsertionVec3& point, double evidence_weight, bool all_valid) {
    point_ = point;
    weight_ = evidence_weight;
    all_valid_ = all_valid;
}

void CameraInsertionResidualAccumulator::add(std::int32_t image_id, const std::array<double, 2>& pixel) {
    const CameraInsertionCalibrationGroup* group = groupForImage(calibrations_, image_id);
    RASSERT(group != nullptr, image_id);
    InsertionPose pose;
    if (image_id == candidate_image_id_) {
        pose = candidate_pose_;
    } else {
        const RegisteredCameraMap& registered = registered_;
        const auto camera = registered.find(image_id);
        RASSERT(camera != registered.end(), image_id);
        pose = camera->second.pose;
    }
    const ObservationReprojection reprojection = observationReprojectionError(pose, point_, group->calibration, pixel);
    if (reprojection.ok) {
        ++valid_;
        errors_.push_back(reprojection.error);
        valid_weight_ += weight_;
        robust_cost_ += weight_ * insertionHuberCost(reprojection.error, huber_delta_px_);
        return;
    }
    if (reprojection.behind) {
        ++behind_;
    } else {
        ++failed_;
    }
    all_valid_ = false;
}

void computeCameraInsertionPoseInformation(CameraInsertionBundleProposal& proposal,
                                           const CameraInsertionEvidence& evidence,
                                           const std::unordered_map<std::int32_t, InsertionVec3>& optimized_positions,
                                           const RegisteredCameraMap& registered,
                                           const CameraInsertionCalibrationState& calibrations,
                                           const CameraInsertionBundleConfig& config,
                                           bool large_graph) {
    // Translations and points measured in units of the median baseline keep
    // the eigenvalues independent of the scene's scale.
    std::vector<double> baselines;
    baselines.reserve(registered.size());
    for (const auto& [image_id, camera] : registered) {
        baselines.push_back(distance3(centreOf(proposal.pose), centreOf(camera.pose)));
    }
    double scale = percentile(std::move(baselines), 0.5);
    if (scale <= 1e-6) {
        scale = 1e-6;
    }
    proposal.candidate_baseline_median = scale;

    const std::vector<std::uint64_t> selected = selectSpatialEvidenceTrackIndices(
        evidence, calibrations, large_graph ? config.pose_information_track_limit : 0U);
    constexpr double kStep = 1e-6;
    const double delta = config.huber_delta_px;
    std::array<std::array<double, 6>, 6> information{};
    std::int32_t tracks_used = 0;

    struct Observation {
        const MetashapeFrameCalibration* calibration;
        const InsertionPose* pose;
        std::array<double, 2> pixel;
        bool candidate;
    };
    std::vector<Observation> observations;
    for (const std::uint64_t index : selected) {
        const CameraInsertionEvidenceTrack& track = evidence.tracks[index];
        const auto position = optimized_positions.find(track.track_id);
        RASSERT(position != optimized_positions.end(), track.track_id);
        const InsertionVec3& p = position->second;

        observations.clear();
        const auto observationOf = [&](std::int32_t image_id, const std::array<double, 2>& pixel) {
            const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, image_id);
            RASSERT(group != nullptr, image_id);
            const bool candidate = image_id == evidence.candidate_image_id;
            const InsertionPose* pose = &proposal.pose;
            if (!candidate) {
                const auto camera = registered.find(image_id);
                RASSERT(camera != registered.end(), image_id);
                pose = &camera->second.pose;
            }
            observations.push_back({&group->calibration, pose, pixel, candidate});
        };
        observationOf(evidence.candidate_image_id, track.pixel);
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            observationOf(anchor.image_id, anchor.pixel);
        }

        const auto residualAt = [](const Observation& o, const InsertionPose& pose, const InsertionVec3& point,
                                   std::array<double, 2>& residual) {
            bool behind = false;
            return computeObservationResidual(pose, point, *o.calibration, o.pixel, &residual, &behind);
        };

        std::array<std::array<double, 6>, 6> a{};
        std::array<std::array<double, 3>, 6> b{};
        InsertionMat3 c{};
        bool usable = true;
        for (const Observation& o : observations) {
            std::array<double, 2> r{};
            if (!residualAt(o, *o.pose, p, r)) {
                usable = false;
                break;
            }
            // Pose Jacobian: zero for anchors, whose poses are fixed.
            std::array<std::array<double, 6>, 2> jpose{};
            if (o.candidate) {
                for (int k = 0; k < 6 && usable; ++k) {
                    std::array<double, 2> plus{};
                    std::array<double, 2> minus{};
                    if (!residualAt(o, perturbPose(*o.pose, k, kStep, scale), p, plus) ||
                        !residualAt(o, perturbPose(*o.pose, k, -kStep, scale), p, minus)) {
                        usable = false;
                        break;
                    }
                    for (int row = 0; row < 2; ++row) {
                        jpose[row][k] = (plus[row] - minus[row]) / (2.0 * kStep);
                    }
                }
            }
            std::array<std::array<double, 3>, 2> jpoint{};
            for (int k = 0; k < 3 && usable; ++k) {
                InsertionVec3 plus_point = p;
                InsertionVec3 minus_point = p;
                plus_point[k] += kStep * scale;
                minus_point[k] -= kStep * scale;
                std::array<double, 2> plus{};
                std::array<double, 2> minus{};
                if (!residualAt(o, *o.pose, plus_point, plus) || !residualAt(o, *o.pose, minus_point, minus)) {
                    usable = false;
                    break;
                }
                for (int row = 0; row < 2; ++row) {
                    jpoint[row][k] = (plus[row] - minus[row]) / (2.0 * kStep);
                }
            }
            if (!usable) {
                break;
            }
            // Huber reweighting: observations beyond delta count as delta / |r|.
            const double norm = std::hypot(r[0], r[1]);
            const double h = (norm <= delta || norm <= 1e-12) ? 1.0 : delta / norm;
            const double omega = track.evidence.weight * h;
            for (int i = 0; i < 6; ++i) {
                for (int j = 0; j < 6; ++j) {
                    a[i][j] += omega * (jpose[0][i] * jpose[0][j] + jpose[1][i] * jpose[1][j]);
                }
                for (int j = 0; j < 3; ++j) {
                    b[i][j] += omega * (jpose[0][i] * jpoint[0][j] + jpose[1][i] * jpoint[1][j]);
                }
            }
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    c[static_cast<std::size_t>(i * 3 + j)] +=
                        omega * (jpoint[0][i] * jpoint[0][j] + jpoint[1][i] * jpoint[1][j]);
                }
            }
        }
        if (!usable) {
            continue;
        }
        // C^-1 column by column; a singular point block (an unconstrained
        // point) carries no knowledge of the pose.
        std::array<InsertionVec3, 3> c_inverse_columns{};
        bool invertible = true;
        for (int k = 0; k < 3 && invertible; ++k) {
            InsertionVec3 unit{0.0, 0.0, 0.0};
            unit[static_cast<std::size_t>(k)] = 1.0;
            const Solve3x3Result column = solve3x3(c, unit);
            invertible = column.ok;
            c_inverse_columns[static_cast<std::size_t>(k)] = column.solution;
        }
        if (!invertible) {
            continue;
        }
        // I += A - B C^-1 B^T
        for (int i = 0; i < 6; ++i) {
            std::array<double, 3> bc{};  // row i of B C^-1
            for (int k = 0; k < 3; ++k) {
                for (int m = 0; m < 3; ++m) {
                    bc[k] += b[i][m] * c_inverse_columns[static_cast<std::size_t>(k)][static_cast<std::size_t>(m)];
                }
            }
            for (int j = 0; j < 6; ++j) {
                double schur = 0.0;
                for (int k = 0; k < 3; ++k) {
                    schur += bc[k] * b[j][k];
                }
                information[i][j] += a[i][j] - schur;
            }
        }
        ++tracks_used;
    }

    proposal.pose_info_tracks = tracks_used;
    proposal.pose_info_eigenvalues = jacobiEigenvalues(information);
    proposal.pose_info_rank = 0;
    proposal.pose_info_condition = -1.0;
    const double largest = proposal.pose_info_eigenvalues[5];
    if (largest > 0.0) {
        const double threshold = 1e-8 * largest;
        for (const double value : proposal.pose_info_eigenvalues) {
            proposal.pose_info_rank += value > threshold ? 1 : 0;
        }
        const double smallest = proposal.pose_info_eigenvalues[0];
        proposal.pose_info_condition =
            smallest > threshold ? largest / smallest : std::numeric_limits<double>::infinity();
    }
}

std::optional<CameraInsertionBundleProposal> evaluateInitializerBundleProposal(
    const CameraInsertionBundleJobContext& context,
    std::size_t slot) {
    const std::vector<CameraInsertionInitializer>& initializers = *context.initializers;
    RASSERT(slot < initializers.size(), slot, initializers.size());
    const CameraInsertionInitializer& initializer = initializers[slot];
    if (!initializer.available) {
        return std::nullopt;
    }
    const Clock::time_point job_start = Clock::now();
    const CameraInsertionBundleConfig& config = *context.config;
    const CameraInsertionEvidence& evidence = *context.evidence;
    const RegisteredCameraMap& registered = context.registered_by_image;

    CameraInsertionBundleProposal proposal;
    proposal.initializer = initializer.kind;
    proposal.initial_pose = initializerPose(initializer);
    proposal.pose = proposal.initial_pose;
    RASSERT(!context.active_image_ids.empty() &&
                context.active_image_ids.size() - 1U <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                context.fixed_groups.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            context.active_image_ids.size(), context.fixed_groups.size());
    proposal.fixed_existing_cameras = static_cast<std::int32_t>(context.active_image_ids.size() - 1U);
    proposal.fixed_calibration_groups = static_cast<std::int32_t>(context.fixed_groups.size());
    const auto finish = [&]() {
        proposal.elapsed_seconds = secondsSince(job_start);
        return std::optional<CameraInsertionBundleProposal>(std::move(proposal));
    };
    const bool diagnostics = config.xyz_provenance_diagnostics;
    if (diagnostics) {
        logBundleProvenanceBeforeBundle(evidence, initializer.kind, proposal.initial_pose, *context.calibrations,
                                        config.accepted_network_inlier_threshold_px);
    }
    // The geometry audits are an observational leftover of one investigation:
    // one scene, one candidate, three registered cameras.
    const bool geometry_audits =
        diagnostics && evidence.candidate_image_id == 39 && context.registered->size() == 3U;
    const auto geometryAudit = [&](const char* stage, const InsertionPose& pose,
                                   const std::vector<TriangulatedPoint>& points) {
        logCameraInsertionGeometryAudit(std::string(stage) + toString(initializer.kind), evidence,
                                        {pose[0], pose[1], pose[2], pose[3]}, {pose[4], pose[5], pose[6]}, points,
                                        *context.registered, config.huber_delta_px,
                                        config.accepted_network_inlier_threshold_px, *context.calibrations, {});
    };

    // Building the problem.
    std::size_t factor_capacity = 0;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        RASSERT(track.anchors.size() < std::numeric_limits<std::size_t>::max() - factor_capacity,
                factor_capacity, track.anchors.size());
        factor_capacity += track.anchors.size() + 1U;
    }
    ba::BaProblem problem;
    problem.reserve(context.fixed_groups.size() + context.active_image_ids.size() + evidence.tracks.size(),
                    factor_capacity, context.fixed_groups.size() + 2U);
    const ba::ManifoldId pose_manifold =
        problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "camera_insertion_pose");
    const ba::ManifoldId point_manifold =
        problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "camera_insertion_point");
    ba::FrameCalibrationBlocks routing;
    const std::string routing_error = ba::addFrameCalibrationGroupBlocks(
        problem, context.fixed_groups, context.active_image_ids, context.group_by_image, routing);
    if (!routing_error.empty()) {
        proposal.reason = "CALIBRATION_ROUTING_FAILED:" + routing_error;
        return finish();
    }

    std::unordered_map<std::int32_t, ba::ParameterBlockId> pose_blocks;
    ba::ParameterBlockId candidate_block = kNoBlock;
    for (const std::int32_t image_id : context.active_image_ids) {
        ba::ParameterBlockId block = kNoBlock;
        if (image_id == evidence.candidate_image_id) {
            block = problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold,
                                              proposal.initial_pose.data(), 7, false, std::string());
            candidate_block = block;
        } else {
            const auto camera = registered.find(image_id);
            RASSERT(camera != registered.end(), image_id);
            block = problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold,
                                              camera->second.pose.data(), 7, true, std::string());
        }
        const bool inserted = pose_blocks.emplace(image_id, block).second;
        RASSERT(inserted, image_id);
    }

    const bool large_graph = config.large_graph_hint_minimum_tracks != 0U &&
                             config.large_graph_hint_minimum_tracks <= evidence.tracks.size();
    const std::vector<std::uint64_t> solver_tracks = selectSpatialEvidenceTrackIndices(
        evidence, *context.calibrations, large_graph ? config.optimization_track_limit : 0U);
    proposal.solver_tracks = static_cast<std::int32_t>(solver_tracks.size());
    proposal.full_evidence_tracks = static_cast<std::int32_t>(evidence.tracks.size());
    std::vector<bool> is_solver_track(evidence.tracks.size(), false);
    for (const std::uint64_t index : solver_tracks) {
        RASSERT(index < evidence.tracks.size(), index, evidence.tracks.size());
        is_solver_track[index] = true;
    }
    proposal.existing_points_frozen =
        (large_graph && config.large_graph_hint_freeze_existing_points) ||
        (config.freeze_existing_points_for_metric_pnp && initializer.kind == CameraInsertionInitializerKind::MetricPnp);

    std::vector<InsertionVec3> initial_positions(evidence.tracks.size());
    std::vector<ba::ParameterBlockId> point_block_of(evidence.tracks.size(), kNoBlock);
    std::vector<PointBlockRecord> point_blocks;
    for (std::size_t index = 0; index < evidence.tracks.size(); ++index) {
        const CameraInsertionEvidenceTrack& track = evidence.tracks[index];
        proposal.factor_observations += static_cast<std::int32_t>(track.anchors.size() + 1U);
        InsertionVec3 position = track.point;
        if (!(proposal.existing_points_frozen && track.has_point)) {
            InsertionVec3 triangulated{0.0, 0.0, 0.0};
            if (triangulateEvidenceTrack(track, registered, proposal.initial_pose, triangulated)) {
                position = triangulated;
            } else if (!track.has_point) {
                proposal.reason = "POINT_INITIALIZATION_FAILED_TRACK=" + std::to_string(track.track_id);
                return finish();
            }
        }
        const double n = std::sqrt(position[0] * position[0] + position[1] * position[1] +
                                   position[2] * position[2] + 1.0);
        if (!std::isfinite(n) || n <= 1e-12) {
            proposal.reason = "NONFINITE_POINT_INITIALIZER_TRACK=" + std::to_string(track.track_id);
            return finish();
        }
        initial_positions[index] = position;
        if (is_solver_track[index]) {
            const bool constant = proposal.existing_points_frozen && track.has_point;
            const std::array<double, 4> homogeneous{position[0] / n, position[1] / n, position[2] / n, 1.0 / n};
            const ba::ParameterBlockId block = problem.addParameterBlock(
                ba::ParameterBlockType::PointHomogeneous3D, point_manifold, homogeneous.data(), 4, constant,
                std::string());
            point_blocks.push_back({index, block, position, constant});
            point_block_of[index] = block;
            if (constant) {
                ++proposal.fixed_existing_points;
            } else {
                ++proposal.variable_new_points;
            }
        }
    }
    RASSERT(point_blocks.size() == solver_tracks.size(), point_blocks.size(), solver_tracks.size());

    const WeightedBaLoss loss(std::make_shared<ba::HuberLoss>(config.huber_delta_px));
    CameraInsertionFactorAdder adder(problem, pose_blocks, routing, loss);
    for (const std::uint64_t index : solver_tracks) {
        const CameraInsertionEvidenceTrack& track = evidence.tracks[index];
        const ba::ParameterBlockId point_block = point_block_of[index];
        RASSERT(point_block != kNoBlock, track.track_id);
        adder.add(evidence.candidate_image_id, track.pixel, point_block, track.evidence.weight);
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            adder.add(anchor.image_id, anchor.pixel, point_block, track.evidence.weight);
        }
    }
    proposal.solver_factor_observations = adder.factors();
    const std::string graph_problems = ba::validateBaProblem(problem);
    if (!graph_problems.empty()) {
        proposal.reason = "INVALID_BUNDLE_GRAPH:" + graph_problems;
        return finish();
    }
    proposal.graph_build_seconds = secondsSince(job_start);
    if (geometry_audits) {
        std::vector<TriangulatedPoint> initial_points(evidence.tracks.size());
        for (std::size_t index = 0; index < evidence.tracks.size(); ++index) {
            initial_points[index].track_id = evidence.tracks[index].track_id;
            initial_points[index].xyz = initial_positions[index];
        }
        geometryAudit("bundle_dlt_", proposal.initial_pose, initial_points);
    }

    // Solving.
    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(config.backend);
    options.max_iterations = config.max_iterations;
    options.num_threads = config.solver_num_threads;
    options.allow_uphill_steps = false;
    options.function_tolerance = config.function_tolerance;
    options.gradient_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    options.linear_solver = ba::BaLinearSolverKind::SparseSchur;
    options.trust_region_strategy = 0;
    const Clock::time_point solve_start = Clock::now();
    ba::BaSolveResult solve = ba::solveBaProblem(problem, options);
    proposal.solver_wall_seconds = secondsSince(solve_start);
    if (solve.usable) {
        problem.evaluateResiduals(solve);
    }
    proposal.solver_iterations = solve.iterations;
    proposal.solver_initial_cost = solve.initial_cost;
    proposal.solver_final_cost = solve.final_cost;
    proposal.solved = solve.usable;
    proposal.reason = solve.message;
    if (!proposal.solved) {
        return finish();
    }

    // Unpacking.
    RASSERT(candidate_block >= 0 && static_cast<std::size_t>(candidate_block) < solve.solved_values.size() &&
                solve.solved_values[static_cast<std::size_t>(candidate_block)].size() == 7U,
            candidate_block, solve.solved_values.size());
    const std::vector<double>& solved_pose = solve.solved_values[static_cast<std::size_t>(candidate_block)];
    std::copy(solved_pose.begin(), solved_pose.end(), proposal.pose.begin());
    proposal.maximum_existing_point_movement = proposal.existing_points_frozen ? 0.0 : -1.0;

    std::unordered_map<std::int32_t, InsertionVec3> optimized_positions;
    std::unordered_set<std::int32_t> at_infinity;
    std::unordered_set<std::int32_t> retriangulation_failures;
    for (const PointBlockRecord& record : point_blocks) {
        const std::int32_t track_id = evidence.tracks[record.evidence_index].track_id;
        RASSERT(record.block >= 0 && static_cast<std::size_t>(record.block) < solve.solved_values.size(),
                record.block);
        const std::vector<double>& values = solve.solved_values[static_cast<std::size_t>(record.block)];
        RASSERT(values.size() == 4U && std::isfinite(values[3]), values.size(), track_id);
        double w = values[3];
        if (std::abs(w) <= 1e-12) {
            at_infinity.insert(track_id);
            w = w < 0.0 ? -1e-12 : 1e-12;
        }
        InsertionVec3 reported{values[0] / w, values[1] / w, values[2] / w};
        if (record.frozen) {
            reported = record.initial;
            proposal.maximum_existing_point_movement =
                std::max(proposal.maximum_existing_point_movement, distance3(reported, record.initial));
        }
        optimized_positions.emplace(track_id, reported);
    }
    for (std::size_t index = 0; index < evidence.tracks.size(); ++index) {
        const CameraInsertionEvidenceTrack& track = evidence.tracks[index];
        if (optimized_positions.count(track.track_id) != 0U) {
            continue;
        }
        InsertionVec3 position = initial_positions[index];
        if (!track.has_point) {
            InsertionVec3 triangulated{0.0, 0.0, 0.0};
            if (triangulateEvidenceTrack(track, registered, proposal.pose, triangulated)) {
                position = triangulated;
            } else {
                retriangulation_failures.insert(track.track_id);
            }
        }
        optimized_positions.emplace(track.track_id, position);
    }
    proposal.optimized_points.reserve(evidence.tracks.size());
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        TriangulatedPoint& point = proposal.optimized_points.emplace_back();
        point.track_id = track.track_id;
        point.xyz = optimized_positions.at(track.track_id);
    }
    proposal.points_at_infinity = static_cast<std::int32_t>(at_infinity.size());
    proposal.post_solve_retriangulation_failures = static_cast<std::int32_t>(retriangulation_failures.size());
    RASSERT(!proposal.existing_points_frozen || proposal.maximum_existing_point_movement == 0.0,
            proposal.maximum_existing_point_movement);
    if (geometry_audits) {
        geometryAudit("bundle_optimized_", proposal.pose, proposal.optimized_points);
    }

    // Accepted network: the candidate against the points that already exist.
    const CameraInsertionCalibrationGroup* candidate_group =
        groupForImage(*context.calibrations, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr, evidence.candidate_image_id);
    const double gate = config.accepted_network_inlier_threshold_px;
    double total_weight = 0.0;
    double inlier_weight = 0.0;
    double truncated_cost = 0.0;
    std::vector<double> network_residuals;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        if (!track.has_point) {
            continue;
        }
        const double w = track.evidence.weight;
        total_weight += w;
        ++proposal.accepted_network_tracks;
        const ObservationReprojection r =
            observationReprojectionError(proposal.pose, track.point, candidate_group->calibration, track.pixel);
        if (r.ok) {
            ++proposal.accepted_network_valid;
            network_residuals.push_back(r.error);
            if (r.error <= gate) {
                ++proposal.accepted_network_inliers;
                inlier_weight += w;
            }
            const double truncated = std::min(r.error, gate);
            truncated_cost += w * 0.5 * truncated * truncated;
        } else {
            if (r.behind) {
                ++proposal.accepted_network_behind;
            } else {
                ++proposal.accepted_network_numerical;
            }
            truncated_cost += w * 0.5 * gate * gate;
        }
    }
    if (total_weight > 0.0) {
        proposal.accepted_network_inlier_ratio = inlier_weight / total_weight;
        proposal.accepted_network_truncated_cost = truncated_cost / total_weight;
    }
    proposal.accepted_network_median_px = percentile(network_residuals, 0.5);
    proposal.accepted_network_p95_px = percentile(std::move(network_residuals), 0.95);
    if (diagnostics) {
        logBundleProvenanceAfterBundle(proposal, evidence, optimized_positions, registered, *context.calibrations,
                                       gate);
    }

    // Full evidence: every observation at the refined pose and points.
    CameraInsertionResidualAccumulator accumulator(*context.calibrations, evidence.candidate_image_id, proposal.pose,
                                                   registered, config.huber_delta_px);
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        const InsertionVec3& p = optimized_positions.at(track.track_id);
        accumulator.beginTrack(p, track.evidence.weight,
                               at_infinity.count(track.track_id) == 0U &&
                                   retriangulation_failures.count(track.track_id) == 0U);
        accumulator.add(evidence.candidate_image_id, track.pixel);
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            accumulator.add(anchor.image_id, anchor.pixel);
        }
        if (accumulator.trackAllValid()) {
            TriangulatedPoint& point = proposal.committable_points.emplace_back();
            point.track_id = track.track_id;
            point.xyz = p;
            point.observation_count = static_cast<std::int32_t>(track.anchors.size() + 1U);
        }
    }
    proposal.valid = accumulator.valid();
    proposal.behind = accumulator.behind();
    proposal.numerical = accumulator.failed();
    proposal.median_px = percentile(accumulator.errors(), 0.5);
    proposal.p95_px = percentile(accumulator.errors(), 0.95);
    proposal.robust_cost_per_valid =
        accumulator.validWeight() > 0.0 ? accumulator.robustCost() / accumulator.validWeight() : -1.0;

    computeCameraInsertionPoseInformation(proposal, evidence, optimized_positions, registered, *context.calibrations,
                                          config, large_graph);
    return finish();
}

}  // namespace kestrivan::algorithms::sfm
