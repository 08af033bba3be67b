// Local bundle adjustment around a newly registered camera: the camera, its
// covisibility neighbours and the points they share are refined under fixed
// intrinsics while the rest of the reconstruction stays where it is.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/weighted_ba_loss.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

// R(q) of a Hamilton quaternion (w, x, y, z), row-major, not normalised.
std::array<double, 9> rotationOf(double w, double x, double y, double z) {
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

struct LocalCameraEntry {
    int image_id = 0;
    ba::ParameterBlockId pose_block = 0;
    std::array<double, 4> depth_row{};
};

struct LocalPointEntry {
    int track_id = 0;
    const FeatureTrack* track = nullptr;
    std::array<double, 3> position{};
    ba::ParameterBlockId point_block = 0;
};

void finish(LocalBundleAdjustmentReport& report, Clock::time_point start) {
    report.elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1e6;
}

void fixCamera(ba::BaProblem& problem, LocalBundleAdjustmentReport& report, const LocalCameraEntry& entry) {
    problem.parameterBlock(entry.pose_block).constant = true;
    if (std::find(report.fixed_cameras.begin(), report.fixed_cameras.end(), entry.image_id) ==
        report.fixed_cameras.end()) {
        report.fixed_cameras.push_back(entry.image_id);
    }
}

template <std::size_t N>
void writeList(SfmLogLine& line, const char* key, const std::array<double, N>& values) {
    line << key;
    for (std::size_t i = 0; i < N; ++i) {
        line << (i == 0 ? "" : ",") << values[i];
    }
    line << "]";
}

void logLocalBundleAdjustment(const LocalBundleAdjustmentReport& report,
                              const LocalBundleAdjustmentConfig& config,
                              std::size_t point_entries) {
    SfmLogLine line(std::cerr);
    line << "[local-ba] new=" << report.new_camera_id << " admission=" << (config.admission ? 1 : 0)
         << " scope=" << report.scope_cameras.size() << " pts=" << point_entries << " obs=" << report.observations
         << " cost:" << report.initial_cost << "->" << report.final_cost << " fixed_cameras=";
    for (std::size_t i = 0; i < report.fixed_cameras.size(); ++i) {
        line << (i == 0 ? "" : ",") << report.fixed_cameras[i];
    }
    line << " new_camera_fixed=" << (report.new_camera_fixed ? 1 : 0) << " " << report.fixed_description << " "
         << report.elapsed_ms << "ms";
    if (config.admission && report.diagnostic_camera_id >= 0) {
        line << " new_cam_obs=" << report.new_cam_obs << " behind=" << report.behind << " p95=" << report.p95 << "px"
             << " pose_delta_t=" << report.pose_delta_t << " pose_delta_R=" << report.pose_delta_R << "deg"
             << " trace=" << report.trace << " const=" << (report.new_camera_constant ? 1 : 0);
        writeList(line, " before_q=[", report.before_q);
        writeList(line, " after_q=[", report.after_q);
        writeList(line, " up_q=[", report.up_q);
        writeList(line, " before_t=[", report.before_t);
        writeList(line, " after_t=[", report.after_t);
    }
    line << "\n";
}

}  // namespace

LocalBundleAdjustmentReport runLocalBundleAdjustment(const LocalBundleAdjustmentInput& input,
                                                     const LocalBundleAdjustmentConfig& config) {
    const Clock::time_point start = Clock::now();
    LocalBundleAdjustmentReport report;
    report.new_camera_id = input.new_camera_id;
    const bool per_image = config.intrinsics_mode == 1;

    // Covisibility.
    std::unordered_map<int, const FeatureTrack*> track_by_id;
    track_by_id.reserve(input.tracks.size());
    for (const FeatureTrack& track : input.tracks) {
        track_by_id.emplace(static_cast<int>(track.track_id), &track);
    }
    std::unordered_set<int> registered;
    for (const RegisteredCamera& camera : input.cameras) {
        registered.insert(camera.image_id);
    }
    std::set<int> scope{input.new_camera_id};
    if (config.neighbor_rings >= 1) {
        for (const TriangulatedPoint& point : input.points) {
            const auto track = track_by_id.find(point.track_id);
            if (track == track_by_id.end()) {
                continue;
            }
            bool sees_new = false;
            std::vector<int> images;
            for (const FeatureTrackObservation& observation : track->second->observations) {
                const int image = static_cast<int>(static_cast<std::uint32_t>(observation.image_index));
                if (registered.contains(image)) {
                    images.push_back(image);
                    sees_new = sees_new || image == input.new_camera_id;
                }
            }
            // Only the new camera's neighbours enter the scope.
            if (sees_new) {
                for (const int image : images) {
                    if (image != input.new_camera_id) {
                        scope.insert(image);
                    }
                }
            }
        }
    }
    report.scope_cameras.assign(scope.begin(), scope.end());
    if (static_cast<int>(report.scope_cameras.size()) < config.min_scope_cameras) {
        report.reason = "INSUFFICIENT_CAMERAS_IN_SCOPE";
        report.status = 2;
        finish(report, start);
        return report;
    }

    // Scope points: seen at least twice from the scope.
    std::vector<LocalPointEntry> point_entries;
    for (const TriangulatedPoint& point : input.points) {
        const auto track = track_by_id.find(point.track_id);
        if (track == track_by_id.end()) {
            continue;
        }
        int count = 0;
        for (const FeatureTrackObservation& observation : track->second->observations) {
            count += scope.contains(static_cast<int>(static_cast<std::uint32_t>(observation.image_index))) ? 1 : 0;
        }
        if (count >= 2) {
            point_entries.push_back(LocalPointEntry{point.track_id, track->second, point.xyz, 0});
        }
    }
    if (static_cast<int>(point_entries.size()) < config.min_scope_points) {
        report.reason = "INSUFFICIENT_POINTS_IN_SCOPE";
        report.status = 2;
        finish(report, start);
        return report;
    }
    report.scope_points = static_cast<int>(point_entries.size());

    ba::BaProblem problem;
    const ba::ManifoldId pose_manifold = problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "pose_SE3");
    const ba::ManifoldId point_manifold =
        problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "pt_homog");
    const ba::ManifoldId pinhole_manifold =
        problem.registerManifold(std::make_unique<ba::EuclideanManifold>(5), "intr_pinhole");
    const ba::ParameterBlockId intrinsics_block =
        problem.addParameterBlock(ba::ParameterBlockType::IntrinsicsPinhole, pinhole_manifold,
                                  input.pinhole_intrinsics.data(), 5, true, "intrinsics");

    // Pose blocks, ascending image id.
    std::vector<LocalCameraEntry> camera_entries;
    std::unordered_map<int, std::size_t> camera_by_image;
    for (const int image_id : report.scope_cameras) {
        const auto camera = std::find_if(input.cameras.begin(), input.cameras.end(),
                                         [&](const RegisteredCamera& c) { return c.image_id == image_id; });
        if (camera == input.cameras.end()) {
            continue;
        }
        const std::array<double, 7>& p = camera->pose;
        const std::array<double, 9> r = rotationOf(p[0], p[1], p[2], p[3]);
        std::array<double, 7> values = p;
        if (!per_image) {
            values = {p[0],
                      -p[1],
                      -p[2],
                      -p[3],
                      -(r[0] * p[4] + r[3] * p[5] + r[6] * p[6]),
                      -(r[1] * p[4] + r[4] * p[5] + r[7] * p[6]),
                      -(r[2] * p[4] + r[5] * p[5] + r[8] * p[6])};
        }
        LocalCameraEntry entry;
        entry.image_id = image_id;
        entry.pose_block = problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold, values.data(), 7,
                                                     false, "cam_" + std::to_string(image_id));
        entry.depth_row = {r[2], r[5], r[8], -(r[2] * p[4] + r[5] * p[5] + r[8] * p[6])};
        camera_by_image[image_id] = camera_entries.size();
        camera_entries.push_back(entry);
    }

    // Point blocks.
    for (LocalPointEntry& entry : point_entries) {
        const std::array<double, 3>& x = entry.position;
        const double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + 1.0);
        const std::array<double, 4> values{x[0] / n, x[1] / n, x[2] / n, 1.0 / n};
        entry.point_block = problem.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D, point_manifold,
                                                      values.data(), 4, false, "pt_" + std::to_string(entry.track_id));
    }

    // Per-image frame calibrations.
    std::unordered_map<int, ba::ParameterBlockId> calibration_by_image;
    if (per_image) {
        for (const int image_id : report.scope_cameras) {
            if (!input.frame_camera_calibrations.contains(image_id)) {
                report.reason = "MISSING_METASHAPE_CALIBRATION: image " + std::to_string(image_id);
                report.status = 2;
                finish(report, start);
                return report;
            }
        }
        const ba::ManifoldId manifold =
            problem.registerManifold(std::make_unique<ba::EuclideanManifold>(13), "intr_metashape");
        for (const int image_id : report.scope_cameras) {
            const std::array<double, 13> values = frameIntrinsicsValues(input.frame_camera_calibrations.at(image_id));
            calibration_by_image[image_id] =
                problem.addParameterBlock(ba::ParameterBlockType::IntrinsicsMetashapeFrame, manifold, values.data(), 13,
                                          true, "intr_metashape_" + std::to_string(image_id));
        }
    }

    // Factors.
    const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(config.huber_delta));
    int behind = 0;
    for (const LocalPointEntry& entry : point_entries) {
        for (const FeatureTrackObservation& observation : entry.track->observations) {
            const int image_id = static_cast<int>(static_cast<std::uint32_t>(observation.image_index));
            const auto camera = camera_by_image.find(image_id);
            if (!scope.contains(image_id) || camera == camera_by_image.end()) {
                continue;
            }
            const std::optional<KeypointPixel> pixel =
                input.keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel.has_value()) {
                continue;
            }
            const LocalCameraEntry& pose = camera_entries[camera->second];
            const MetashapeFrameCalibration* calibration =
                per_image ? &input.frame_camera_calibrations.at(image_id) : nullptr;
            if (!per_image || calibration->projection == CentralCameraProjection::Frame) {
                const std::array<double, 4>& r = pose.depth_row;
                const std::array<double, 3>& x = entry.position;
                if (r[0] * x[0] + r[1] * x[1] + r[2] * x[2] + r[3] <= 1e-10) {
                    ++behind;
                    continue;
                }
            }
            double weight = 1.0;
            const auto image_weights = input.observation_weights.find(observation.image_index);
            if (image_weights != input.observation_weights.end()) {
                const auto found = image_weights->second.find(observation.keypoint_index);
                if (found != image_weights->second.end()) {
                    weight = found->second;
                }
            }
            const std::string suffix = std::to_string(image_id) + "_p" + std::to_string(entry.track_id);
            if (per_image) {
                problem.addFactor(
                    std::make_unique<ba::MetashapeReprojectionFactor>(
                        static_cast<std::int32_t>(calibration->projection), (*pixel)[0], (*pixel)[1], 1.0,
                        static_cast<double>(calibration->width), static_cast<double>(calibration->height)),
                    {pose.pose_block, entry.point_block, calibration_by_image.at(image_id)}, losses.forWeight(weight),
                    "mr_c" + suffix);
            } else {
                problem.addFactor(std::make_unique<ba::ReprojectionFactor>((*pixel)[0], (*pixel)[1], 1.0),
                                  {pose.pose_block, entry.point_block, intrinsics_block}, losses.forWeight(weight),
                                  "r_c" + suffix);
            }
            ++report.observations;
        }
    }
    if (behind > 0) {
        report.notes.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(behind));
    }
    if (report.observations == 0) {
        report.reason = "ZERO_OBSERVATIONS";
        report.status = 3;
        finish(report, start);
        return report;
    }

    // Gauge: whole poses, never a translation norm.
    if (!camera_entries.empty()) {
        const LocalCameraEntry* first = &camera_entries.front();
        if (!config.admission) {
            report.fixed_description = "fixed " + std::to_string(first->image_id);
        } else {
            const auto other = std::find_if(camera_entries.begin(), camera_entries.end(), [&](const LocalCameraEntry& e) {
                return e.image_id != input.new_camera_id;
            });
            if (other != camera_entries.end()) {
                first = &*other;
                report.fixed_description = "fixed " + std::to_string(first->image_id) + " (admission)";
            } else {
                report.fixed_description = "fixed " + std::to_string(first->image_id) + " (admission-only-new)";
                report.notes.emplace_back("WARN_ADMISSION_GAUGE: only new camera in scope");
            }
        }
        fixCamera(problem, report, *first);
    }
    std::unordered_map<int, std::array<double, 3>> centre_by_image;
    for (const RegisteredCamera& camera : input.cameras) {
        centre_by_image[camera.image_id] = {camera.pose[4], camera.pose[5], camera.pose[6]};  // the last one wins
    }
    double best = -1.0;
    std::size_t best_i = 0;
    std::size_t best_j = 0;
    bool found = false;
    for (std::size_t i = 0; i < camera_entries.size(); ++i) {
        if (config.admission && camera_entries[i].image_id == input.new_camera_id) {
            continue;
        }
        for (std::size_t j = i + 1; j < camera_entries.size(); ++j) {
            if (config.admission && camera_entries[j].image_id == input.new_camera_id) {
                continue;
            }
            const std::array<double, 3>& a = centre_by_image.at(camera_entries[i].image_id);
            const std::array<double, 3>& b = centre_by_image.at(camera_entries[j].image_id);
            const double d2 = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
            if (!found || d2 > best) {
                best = d2;
                best_i = i;
                best_j = j;
                found = true;
            }
        }
    }
    if (found && best > 1e-12) {
        fixCamera(problem, report, camera_entries[best_i]);
        fixCamera(problem, report, camera_entries[best_j]);
        report.fixed_description += " + baseline " + std::to_string(camera_entries[best_i].image_id) + "-" +
                                    std::to_string(camera_entries[best_j].image_id);
    } else {
        report.notes.emplace_back("WARN_WEAK_GAUGE: no valid baseline pair found");
    }
    // The staged adjustments that follow hold the first seed camera at the
    // reference pose and refuse to run when it has moved: a local
    // adjustment must not move it either.
    const auto seed = camera_by_image.find(input.seed_image_a);
    if (input.seed_image_a >= 0 && seed != camera_by_image.end()) {
        const LocalCameraEntry& entry = camera_entries[seed->second];
        if (!problem.parameterBlock(entry.pose_block).constant) {
            fixCamera(problem, report, entry);
            report.fixed_description += " + seed " + std::to_string(entry.image_id);
        }
    }
    report.new_camera_fixed = std::find(report.fixed_cameras.begin(), report.fixed_cameras.end(),
                                        input.new_camera_id) != report.fixed_cameras.end();
    if (report.new_camera_fixed) {
        report.notes.emplace_back("WARN_ADMISSION_GAUGE_NEW_CAMERA_FIXED");
    }

    // Solve.
    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(config.backend);
    options.max_iterations = config.max_iterations;
    options.num_threads = 1;
    options.allow_uphill_steps = false;
    options.function_tolerance = config.function_tolerance;
    options.gradient_tolerance = 1e-6;
    options.parameter_tolerance = 1e-8;
    options.linear_solver = ba::BaLinearSolverKind::SparseSchur;
    options.trust_region_strategy = 0;
    options.verbose = false;
    options.schur_jacobi_diagnostic = false;
    options.lapack_diagnostic = false;
    options.euclidean_point_chart = false;
    const ba::BaSolveResult summary = ba::solveBaProblem(problem, options);
    report.initial_cost = summary.initial_cost;
    report.final_cost = summary.final_cost;
    report.termination = summary.status == ba::BaSolveStatus::Converged  ? "CONVERGED"
                         : summary.status == ba::BaSolveStatus::Stopped ? "NO_CONVERGENCE"
                                                                          : "FAILURE";
    report.notes.push_back("BA_" + report.termination);

    // Write-back, whatever the status.
    const auto solved = [&](ba::ParameterBlockId id) -> const std::vector<double>* {
        const auto index = static_cast<std::size_t>(id);
        return index < summary.solved_values.size() ? &summary.solved_values[index] : nullptr;
    };
    std::unordered_map<int, std::array<double, 7>> new_pose;
    for (const LocalCameraEntry& entry : camera_entries) {
        const std::vector<double>* v = solved(entry.pose_block);
        if (v == nullptr || v->size() < 7) {
            continue;
        }
        std::array<double, 7> pose{};
        if (per_image) {
            std::copy_n(v->begin(), 7, pose.begin());
        } else {
            // Block (q', t') is world-to-camera: q = conj(q'), C = -R(q')^T t'.
            const std::array<double, 9> r = rotationOf((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
            pose = {(*v)[0],
                    -(*v)[1],
                    -(*v)[2],
                    -(*v)[3],
                    -(r[0] * (*v)[4] + r[3] * (*v)[5] + r[6] * (*v)[6]),
                    -(r[1] * (*v)[4] + r[4] * (*v)[5] + r[7] * (*v)[6]),
                    -(r[2] * (*v)[4] + r[5] * (*v)[5] + r[8] * (*v)[6])};
        }
        new_pose[entry.image_id] = pose;
    }
    report.cameras = input.cameras;
    for (RegisteredCamera& camera : report.cameras) {
        const auto pose = new_pose.find(camera.image_id);
        if (pose != new_pose.end()) {
            camera.pose = pose->second;
        }
    }
    std::unordered_map<int, std::array<double, 3>> new_position;
    for (const LocalPointEntry& entry : point_entries) {
        const std::vector<double>* h = solved(entry.point_block);
        if (h == nullptr || h->size() < 4) {
            continue;
        }
        // A point at infinity (w exactly 0) keeps its direction unscaled.
        new_position[entry.track_id] = (*h)[3] != 0.0
                                           ? std::array<double, 3>{(*h)[0] / (*h)[3], (*h)[1] / (*h)[3], (*h)[2] / (*h)[3]}
                                           : std::array<double, 3>{(*h)[0], (*h)[1], (*h)[2]};
    }
    report.points = input.points;
    for (TriangulatedPoint& point : report.points) {
        const auto position = new_position.find(point.track_id);
        if (position != new_position.end()) {
            point.xyz = position->second;
        }
    }

    // Diagnostics of the new camera.
    const auto before = std::find_if(input.cameras.begin(), input.cameras.end(),
                                     [&](const RegisteredCamera& c) { return c.image_id == input.new_camera_id; });
    const auto after = std::find_if(report.cameras.begin(), report.cameras.end(),
                                    [&](const RegisteredCamera& c) { return c.image_id == input.new_camera_id; });
    if (before != input.cameras.end()) {
        report.before_q = {before->pose[0], before->pose[1], before->pose[2], before->pose[3]};
        report.before_t = {before->pose[4], before->pose[5], before->pose[6]};
    }
    const auto new_entry = camera_by_image.find(input.new_camera_id);
    if (new_entry != camera_by_image.end()) {
        const LocalCameraEntry& entry = camera_entries[new_entry->second];
        report.new_camera_constant = problem.parameterBlock(entry.pose_block).constant;
        const std::vector<double>* v = solved(entry.pose_block);
        if (v != nullptr && v->size() >= 7) {
            report.after_q = {(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
            report.after_t = {(*v)[4], (*v)[5], (*v)[6]};
        }
    }
    const auto derived = new_pose.find(input.new_camera_id);
    if (derived != new_pose.end()) {
        report.up_q = {derived->second[0], derived->second[1], derived->second[2], derived->second[3]};
    }
    if (before != input.cameras.end() && after != report.cameras.end()) {
        const std::array<double, 7>& b = before->pose;
        const std::array<double, 7>& a = after->pose;
        report.pose_delta_t = std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) +
                                        (a[6] - b[6]) * (a[6] - b[6]));
        const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3]);
        const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3]);
        const std::array<double, 9> rb = rotationOf(b[0] / nb, b[1] / nb, b[2] / nb, b[3] / nb);
        const std::array<double, 9> ra = rotationOf(a[0] / na, a[1] / na, a[2] / na, a[3] / na);
        double trace = 0.0;
        for (std::size_t i = 0; i < 9; ++i) {
            trace += rb[i] * ra[i];
        }
        report.trace = trace;
        double c = (trace - 1.0) * 0.5;
        c = c >= 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
        report.pose_delta_R = std::acos(c) * 180.0 / 3.141592653589793;
    }
    if (derived != new_pose.end()) {
        const std::array<double, 7>& pose = derived->second;
        const std::array<double, 9> r = rotationOf(pose[0], pose[1], pose[2], pose[3]);
        std::vector<double> errors;
        for (const LocalPointEntry& entry : point_entries) {
            const auto moved = new_position.find(entry.track_id);
            const std::array<double, 3>& x = moved != new_position.end() ? moved->second : entry.position;
            for (const FeatureTrackObservation& observation : entry.track->observations) {
                if (static_cast<int>(static_cast<std::uint32_t>(observation.image_index)) != input.new_camera_id) {
                    continue;
                }
                const std::optional<KeypointPixel> pixel =
                    input.keypoints.pixel(observation.image_index, observation.keypoint_index);
                if (!pixel.has_value()) {
                    continue;
                }
                const double dx = x[0] - pose[4];
                const double dy = x[1] - pose[5];
                const double dz = x[2] - pose[6];
                const double xc = r[0] * dx + r[3] * dy + r[6] * dz;
                const double yc = r[1] * dx + r[4] * dy + r[7] * dz;
                const double zc = r[2] * dx + r[5] * dy + r[8] * dz;
                if (zc <= 1e-10) {
                    ++report.behind;
                    continue;
                }
                ++report.new_cam_obs;
                // The plain pinhole without distortion, whatever the mode:
                // a coarse check of the new camera, not the solved model.
                const double* k = input.pinhole_intrinsics.data();
                const double ex = (*pixel)[0] - (k[0] * xc / zc + k[1]);
                const double ey = (*pixel)[1] - (k[0] * yc / zc + k[2]);
                errors.push_back(std::sqrt(ex * ex + ey * ey));
            }
        }
        if (!errors.empty()) {
            std::sort(errors.begin(), errors.end());
            const std::size_t n = errors.size();
            report.median_px = errors[n / 2];
            report.p95 = errors[std::min(static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))), n - 1)];
        }
    }
    report.diagnostic_camera_id = input.new_camera_id;

    // Verdict.
    if (summary.status == ba::BaSolveStatus::Converged || summary.status == ba::BaSolveStatus::Stopped) {
        report.success = true;
        report.status = 0;
    } else {
        report.reason = "BA_FAILED: " + report.termination;
        report.status = 6;
    }
    finish(report, start);
    logLocalBundleAdjustment(report, config, point_entries.size());
    return report;
}

}  // namespace kestrivan::algorithms::sfm
