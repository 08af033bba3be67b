// The problem of a rig adjustment: capture, role and independent camera
// poses, calibration blocks, the baseline prior gauge, gated residuals, and
// its solve.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/rig_bundle_adjustment_steps.h"
#include "algorithms/sfm/weighted_ba_loss.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::rig_ba {

namespace {

const RigCalibrationState* firstStateOfRig(const std::vector<RigCalibrationState>& states, std::int32_t rig_id) {
    const auto found =
        std::find_if(states.begin(), states.end(), [rig_id](const RigCalibrationState& s) { return s.rig_id == rig_id; });
    return found == states.end() ? nullptr : &*found;
}

const RigDefinition* firstDefinitionOfRig(const RigModel& model, std::int32_t rig_id) {
    const auto found = std::find_if(model.rigs.begin(), model.rigs.end(),
                                    [rig_id](const RigDefinition& d) { return d.rig_id == rig_id; });
    return found == model.rigs.end() ? nullptr : &*found;
}

const RigRoleExtrinsics* roleOfState(const RigCalibrationState& state, std::int32_t role_id) {
    const auto found = std::find_if(state.roles.begin(), state.roles.end(),
                                    [role_id](const RigRoleExtrinsics& r) { return r.role_id == role_id; });
    return found == state.roles.end() ? nullptr : &*found;
}

double observationWeight(const RigBaKeypointEvidence& evidence, std::int32_t image, std::uint64_t keypoint) {
    const auto by_image = evidence.observation_weights.find(image);
    if (by_image == evidence.observation_weights.end()) {
        return 1.0;
    }
    const auto found = by_image->second.find(keypoint);
    return found == by_image->second.end() ? 1.0 : found->second;
}

}  // namespace

const std::vector<double>& solvedBlockValues(const RigBaWork& work, ba::ParameterBlockId block) {
    const std::vector<std::vector<double>>& solved = work.summary.solved_values;
    if (block >= 0 && static_cast<std::size_t>(block) < solved.size() && !solved[static_cast<std::size_t>(block)].empty()) {
        return solved[static_cast<std::size_t>(block)];
    }
    // A back end leaves out blocks that no factor reads; they did not move.
    return work.problem.parameterBlock(block).values;
}

std::string assignRigMembership(RigBaWork& work) {
    RigBundleAdjustmentReport& report = work.report;
    for (const RigCapture& capture : work.rig_model.captures) {
        const RigCalibrationState* state = firstStateOfRig(work.rig_states, capture.rig_id);
        if (state == nullptr || !state->activated || capture.images.empty()) {
            continue;
        }
        bool has_member = false;
        for (const RigImageAssignment& member : capture.images) {
            if (!work.camera_by_image.contains(member.image_id)) {
                continue;
            }
            const bool inserted = work.rig_assignment_by_image
                                      .emplace(member.image_id, RigAssignment{capture.rig_id, capture.capture_id,
                                                                              member.role_id})
                                      .second;
            if (!inserted) {
                return "DUPLICATE_ACTIVE_RIG_IMAGE_ASSIGNMENT";
            }
            has_member = true;
        }
        if (has_member) {
            work.active_captures.emplace(RigKey{capture.rig_id, capture.capture_id}, &capture);
        }
    }
    report.active_rigs = static_cast<std::int32_t>(std::count_if(
        work.rig_states.begin(), work.rig_states.end(), [](const RigCalibrationState& s) { return s.activated; }));
    report.constrained_cameras = static_cast<std::int32_t>(work.rig_assignment_by_image.size());
    report.active_captures = static_cast<std::int32_t>(work.active_captures.size());
    report.independent_cameras = static_cast<std::int32_t>(work.cameras.size()) - report.constrained_cameras;
    if (work.active_captures.empty()) {
        return "NO_ACTIVE_RIG_CAPTURES";
    }
    return std::string();
}

std::string assembleAndSolveRigBaProblem(RigBaWork& work) {
    const RigBundleAdjustmentConfig& config = work.config;
    RigBundleAdjustmentReport& report = work.report;
    ba::BaProblem& problem = work.problem;
    const bool local = !work.variable_images.empty();
    // Named as the checks below name them.
    const SfmCalibrationState& calibrations = work.calibrations;
    const auto& independent_camera_blocks = work.independent_camera_blocks;
    const auto& capture_block_by_key = work.capture_block_by_key;
    const auto& role_block_by_key = work.role_block_by_key;

    const ba::ManifoldId pose_manifold = problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "rig_pose");
    const ba::ManifoldId point_manifold =
        problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "rig_point");

    std::vector<std::int32_t> camera_order;
    std::unordered_map<std::int32_t, std::int32_t> image_group;
    camera_order.reserve(work.cameras.size());
    for (const RegisteredCamera& camera : work.cameras) {
        camera_order.push_back(camera.image_id);
        const auto owner = work.calibrations.group_by_image.find(camera.image_id);
        RASSERT(owner != calibrations.group_by_image.end(), camera.image_id);
        const auto inserted = image_group.emplace(camera.image_id, owner->second);
        RASSERT(inserted.second, camera.image_id);
    }

    // Calibration blocks.
    std::vector<SfmCalibrationGroup> groups = work.calibrations.groups;
    if (config.calibration_policy == static_cast<std::int32_t>(RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks)) {
        for (SfmCalibrationGroup& group : groups) {
            group.free_mask = fixedIntrinsicsFreeMask();
        }
    }
    ba::FrameCalibrationBlocks calibration_routing;
    const std::string routing_error =
        ba::addFrameCalibrationGroupBlocks(problem, groups, camera_order, image_group, calibration_routing);
    if (!routing_error.empty()) {
        return "RIG_BA_CALIBRATION_ROUTING_FAILED:" + routing_error;
    }
    report.calibration_groups = static_cast<std::int32_t>(calibration_routing.groups.size());
    for (const SfmCalibrationGroup& group : calibration_routing.groups) {
        const auto block = calibration_routing.block_by_group.find(group.group_id);
        RASSERT(block != calibration_routing.block_by_group.end(), group.group_id);
        work.calibration_blocks.emplace(group.group_id, block->second);
        if (allIntrinsicsFixed(group.free_mask)) {
            ++report.fixed_calibration_groups;
        } else {
            ++report.variable_calibration_groups;
        }
    }

    // Role blocks: the anchor role defines the rig frame and a role with
    // fixed extrinsics is known, so neither moves.
    for (const RigCalibrationState& state : work.rig_states) {
        if (!state.activated) {
            continue;
        }
        const RigDefinition* definition = firstDefinitionOfRig(work.rig_model, state.rig_id);
        if (definition == nullptr) {
            return "ACTIVE_RIG_DEFINITION_MISSING";
        }
        for (const RigRoleExtrinsics& role : state.roles) {
            const auto role_definition =
                std::find_if(definition->roles.begin(), definition->roles.end(),
                             [&role](const RigRoleDefinition& d) { return d.role_id == role.role_id; });
            if (role_definition == definition->roles.end()) {
                return "ACTIVE_RIG_ROLE_DEFINITION_MISSING";
            }
            const bool constant = !config.optimize_role_extrinsics || role.role_id == definition->reference_role_id ||
                                  role_definition->has_fixed_extrinsics;
            const ba::ParameterBlockId block = problem.addParameterBlock(
                ba::ParameterBlockType::PoseSE3, pose_manifold, role.pose.data(), 7, constant,
                "rig_role_" + std::to_string(state.rig_id) + "_" + std::to_string(role.role_id));
            const auto inserted = work.role_block_by_key.emplace(RigKey{state.rig_id, role.role_id}, block);
            RASSERT(inserted.second, state.rig_id, role.role_id);
            ++(constant ? report.fixed_role_extrinsics : report.variable_role_extrinsics);
        }
    }

    // Capture blocks, anchored on the anchor role's camera.
    for (const auto& [key, capture] : work.active_captures) {
        const RigCalibrationState* state = firstStateOfRig(work.rig_states, key.first);
        const RigDefinition* definition = firstDefinitionOfRig(work.rig_model, key.first);
        RASSERT(state != nullptr && definition != nullptr && state->activated, key.first, key.second);
        const RigImageAssignment* anchor_assignment = nullptr;
        const RegisteredCamera* anchor_camera = nullptr;
        for (const RigImageAssignment& member : capture->images) {
            const auto camera = work.camera_by_image.find(member.image_id);
            if (camera == work.camera_by_image.end()) {
                continue;
            }
            if (member.role_id == definition->reference_role_id) {
                anchor_assignment = &member;
                anchor_camera = camera->second;
                break;
            }
            if (anchor_assignment == nullptr || member.role_id < anchor_assignment->role_id) {
                anchor_assignment = &member;
                anchor_camera = camera->second;
            }
        }
        RASSERT(anchor_assignment != nullptr && anchor_camera != nullptr, key.first, key.second);
        const RigRoleExtrinsics* anchor_role = roleOfState(*state, anchor_assignment->role_id);
        RASSERT(anchor_role != nullptr, key.first, anchor_assignment->role_id);
        const std::array<double, 7> capture_pose = composePoseWithInverse(anchor_camera->pose, anchor_role->pose);
        bool variable = !local;
        if (local) {
            variable = std::any_of(capture->images.begin(), capture->images.end(), [&](const RigImageAssignment& m) {
                return work.camera_by_image.contains(m.image_id) && work.variable_images.contains(m.image_id);
            });
        }
        const ba::ParameterBlockId block = problem.addParameterBlock(
            ba::ParameterBlockType::PoseSE3, pose_manifold, capture_pose.data(), 7, !variable,
            "rig_capture_" + std::to_string(key.first) + "_" + std::to_string(key.second));
        ++(variable ? report.variable_world_poses : report.fixed_world_poses);
        work.capture_block_by_key.emplace(key, block);
        for (const RigImageAssignment& member : capture->images) {
            if (work.camera_by_image.contains(member.image_id)) {
                const auto inserted = work.world_block_by_image.emplace(member.image_id, block);
                RASSERT(inserted.second, member.image_id);
            }
        }
    }

    // Independent cameras.
    for (const RegisteredCamera& camera : work.cameras) {
        if (work.rig_assignment_by_image.contains(camera.image_id)) {
            continue;
        }
        const bool variable = !local || work.variable_images.contains(camera.image_id);
        const ba::ParameterBlockId block =
            problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold, camera.pose.data(), 7, !variable,
                                      "camera_" + std::to_string(camera.image_id));
        ++(variable ? report.variable_world_poses : report.fixed_world_poses);
        work.independent_camera_blocks.emplace(camera.image_id, block);
        work.world_block_by_image.emplace(camera.image_id, block);
    }

    std::vector<ba::ParameterBlockId> unique_world_pose_blocks;
    for (const auto& [image, block] : work.world_block_by_image) {
        if (std::find(unique_world_pose_blocks.begin(), unique_world_pose_blocks.end(), block) ==
            unique_world_pose_blocks.end()) {
            unique_world_pose_blocks.push_back(block);
        }
    }
    if (local && report.variable_world_poses < 1) {
        return "RIG_BA_LOCAL_SCOPE_HAS_NO_VARIABLE_WORLD_POSE";
    }
    if (unique_world_pose_blocks.size() < 2) {
        return "RIG_BA_REQUIRES_TWO_DISTINCT_WORLD_POSES";
    }

    // Gauge: one world pose held, the distance to a second one held near its
    // current value (scale).
    const auto seed_a_block = work.world_block_by_image.find(work.seed_image_a);
    ba::ParameterBlockId first =
        seed_a_block != work.world_block_by_image.end() ? seed_a_block->second : unique_world_pose_blocks.front();
    ba::ParameterBlockId second = -1;
    const auto seed_b_block = work.world_block_by_image.find(work.seed_image_b);
    if (seed_b_block != work.world_block_by_image.end() && seed_b_block->second != first) {
        second = seed_b_block->second;
    } else {
        const auto different = std::find_if(unique_world_pose_blocks.begin(), unique_world_pose_blocks.end(),
                                            [first](ba::ParameterBlockId b) { return b != first; });
        RASSERT(different != unique_world_pose_blocks.end(), first, unique_world_pose_blocks.size());
        second = *different;
    }
    double baseline = rigBaPoseBlockBaseline(problem, first, second);
    if (!std::isfinite(baseline) || !(baseline > 1e-9)) {
        double best = -1.0;
        for (const ba::ParameterBlockId block : unique_world_pose_blocks) {
            if (block == first) {
                continue;
            }
            const double d = rigBaPoseBlockBaseline(problem, first, block);
            if (d > best) {
                second = block;
                best = d;
            }
        }
        baseline = best;
    }
    if (!std::isfinite(baseline) || !(baseline > 1e-9)) {
        return "RIG_BA_DEGENERATE_GAUGE_BASELINE";
    }
    problem.parameterBlock(first).constant = true;
    problem.addFactor(std::make_unique<ba::RigBaselinePriorFactor>(baseline, std::max(1e-6 * baseline, 1e-8)),
                      {first, second}, "rig_gauge_baseline");
    work.gauge_first = first;
    work.gauge_second = second;
    report.gauge_baseline_before = baseline;

    for (const FeatureTrack& track : work.tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), track.track_id);
        work.track_by_id.emplace(static_cast<std::int32_t>(track.track_id), &track);
    }

    // Points as unit homogeneous 4-vectors.
    for (const TriangulatedPoint& point : work.points) {
        if (!work.selected_track_ids.contains(point.track_id)) {
            continue;
        }
        const std::array<double, 3>& x = point.xyz;
        const double norm = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + 1.0);
        const std::array<double, 4> values{x[0] / norm, x[1] / norm, x[2] / norm, 1.0 / norm};
        const ba::ParameterBlockId block =
            problem.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D, point_manifold, values.data(), 4,
                                      false, "rig_point_" + std::to_string(point.track_id));
        const auto inserted = work.point_block_by_track.emplace(point.track_id, block);
        RASSERT(inserted.second, point.track_id);
    }
    report.points = static_cast<std::int32_t>(work.points.size());
    report.solver_points = static_cast<std::int32_t>(work.point_block_by_track.size());

    const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(config.huber_delta_px));

    for (const TriangulatedPoint& point : work.points) {
        const auto point_block = work.point_block_by_track.find(point.track_id);
        const auto track = work.track_by_id.find(point.track_id);
        if (point_block == work.point_block_by_track.end() || track == work.track_by_id.end()) {
            continue;
        }
        for (const FeatureTrackObservation& observation : track->second->observations) {
            if (observation.image_index >= kRigBaImageIndexLimit) {
                continue;
            }
            const auto image = static_cast<std::int32_t>(observation.image_index);
            if (!work.camera_by_image.contains(image)) {
                continue;
            }
            const std::optional<KeypointPixel> pixel =
                work.keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel) {
                continue;
            }
            const auto owner = work.calibrations.group_by_image.find(image);
            if (owner == work.calibrations.group_by_image.end()) {
                return "RIG_BA_INCOMPLETE_CALIBRATION_OWNERSHIP";
            }
            const auto group = work.group_index.find(owner->second);
            const auto calibration_block = work.calibration_blocks.find(owner->second);
            if (group == work.group_index.end() || calibration_block == work.calibration_blocks.end()) {
                return "RIG_BA_CALIBRATION_GROUP_NOT_FOUND";
            }
            const auto projection = static_cast<std::int32_t>(group->second->calibration.projection);
            std::unique_ptr<ba::Factor> factor;
            std::vector<ba::ParameterBlockId> blocks;
            const auto assignment = work.rig_assignment_by_image.find(image);
            if (assignment == work.rig_assignment_by_image.end()) {
                const auto camera_block = work.independent_camera_blocks.find(image);
                RASSERT(camera_block != independent_camera_blocks.end(), image);
                factor = std::make_unique<ba::MetashapeReprojectionFactor>(projection, (*pixel)[0], (*pixel)[1], 1.0,
                                                                           0.0, 0.0);
                blocks = {camera_block->second, point_block->second, calibration_block->second};
            } else {
                const RigAssignment& a = assignment->second;
                const auto capture_block = work.capture_block_by_key.find(RigKey{a.rig_id, a.capture_id});
                const auto role_block = work.role_block_by_key.find(RigKey{a.rig_id, a.role_id});
                RASSERT(capture_block != capture_block_by_key.end() && role_block != role_block_by_key.end(),
                        image, a.rig_id, a.capture_id, a.role_id);
                factor = std::make_unique<ba::RigReprojectionFactor>(projection, (*pixel)[0], (*pixel)[1], 1.0, 0.0,
                                                                     0.0);
                blocks = {capture_block->second, role_block->second, point_block->second, calibration_block->second};
            }
            if (config.initial_gate_px > 0.0) {
                std::vector<const double*> values;
                for (const ba::ParameterBlockId block : blocks) {
                    values.push_back(problem.parameterBlock(block).values.data());
                }
                double residuals[2] = {0.0, 0.0};
                const bool evaluated = factor->evaluate(values.data(), residuals, nullptr);
                const double norm = std::hypot(residuals[0], residuals[1]);
                if (!evaluated || !std::isfinite(norm) || norm > config.initial_gate_px) {
                    ++report.initial_gate_rejected;
                    continue;
                }
            }
            const double weight = observationWeight(work.evidence, image, observation.keypoint_index);
            problem.addFactor(std::move(factor), std::span<const ba::ParameterBlockId>(blocks), losses.forWeight(weight),
                              "rig_c" + std::to_string(image) + "_p" + std::to_string(point.track_id));
            ++work.residual_count_by_track[point.track_id];
            work.residual_images_by_track[point.track_id].insert(image);
            ++report.observations;
        }
    }

    // A point seen once cannot be placed; it stays where it is.
    for (const auto& [track_id, block] : work.point_block_by_track) {
        const auto count = work.residual_count_by_track.find(track_id);
        if (count != work.residual_count_by_track.end() && count->second > 1) {
            report.solver_point_track_ids.push_back(track_id);
        } else {
            problem.parameterBlock(block).constant = true;
            ++report.fixed_underconstrained_points;
        }
    }
    if (report.observations < 1) {
        return "RIG_BA_NO_ACTIVE_OBSERVATIONS";
    }

    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(config.solver_backend);
    options.max_iterations = config.max_iterations;
    options.num_threads = config.solver_threads;
    options.allow_uphill_steps = false;
    options.function_tolerance = 1e-8;
    options.gradient_tolerance = 1e-6;
    options.parameter_tolerance = 1e-8;
    options.linear_solver = static_cast<ba::BaLinearSolverKind>(config.linear_solver);
    options.trust_region_strategy = 0;
    options.verbose = false;
    options.schur_jacobi_diagnostic = false;
    options.lapack_diagnostic = false;
    options.euclidean_point_chart = true;
    work.summary = ba::solveBaProblem(problem, options);
    report.solve_summary = work.summary;
    report.solver_usable = work.summary.usable;
    report.cost_before = work.summary.initial_cost;
    report.cost_after = work.summary.final_cost;
    return std::string();
}

}  // namespace kestrivan::algorithms::sfm::rig_ba
