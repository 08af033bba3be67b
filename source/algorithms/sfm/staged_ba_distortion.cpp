// Stages 2, 3 and 4 of the staged adjustment: the single pinhole intrinsics
// shared by every camera refined with the poses and points, each tied to its
// incoming value by a Gaussian prior so that sparse geometry cannot drag
// focal length and distortion far in one stage.

#include <cmath>
#include <iostream>
#include <memory>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/weighted_ba_loss.h"

namespace kestrivan::algorithms::sfm {
namespace {

struct DistortionStageSpec {
    int index = 2;
    const char* description = "";
    bool focal_k1_only = false;
    double k1_sigma = 0.0;
    double k2_sigma = 0.0;
    double huber_delta = 0.0;
    int max_iterations = 0;
    const char* seed_not_found = "";
    const char* fallback_gauge = "";
};

StagedBaStageReport runDistortionStage(const DistortionStageSpec& spec,
                                       const StagedBaConfig& config,
                                       const PinholeIntrinsicsValues& intrinsics,
                                       const std::vector<RegisteredCamera>& cameras,
                                       const std::vector<TriangulatedPoint>& points,
                                       const std::vector<FeatureTrack>& tracks,
                                       const KeypointMap& keypoints,
                                       const ObservationWeights& observation_weights,
                                       int seed_image_a,
                                       int seed_image_b,
                                       const FrameCameraCalibrations& frame_camera_calibrations,
                                       std::vector<RegisteredCamera>& cameras_out,
                                       std::vector<TriangulatedPoint>& points_out,
                                       PinholeIntrinsicsValues& intrinsics_out) {
    StagedBaStageReport stage;
    stage.stage_index = spec.index;
    stage.description = spec.description;
    stage.focal_before = intrinsics[0];
    stage.k1_before = intrinsics[3];
    stage.k2_before = intrinsics[4];

    // The stage frame's gauge and write-back read the reconstruction from a
    // staged input; only cameras, points and seeds are needed here.
    StagedBaInput view;
    view.cameras = cameras;
    view.points = points;
    view.seed_image_a = seed_image_a;
    view.seed_image_b = seed_image_b;
    if (!stageSeedPreconditionHolds(stage, view)) {
        return stage;
    }

    StageProblemFrame frame;
    ba::BaProblem& problem = frame.problem;
    frame.pose_manifold = problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "pose");
    frame.pose_fixed_translation_norm_manifold =
        problem.registerManifold(std::make_unique<ba::SE3FixedTranslationNormManifold>(), "pose_fixed_translation_norm");
    frame.point_manifold = problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "pt");
    std::unique_ptr<ba::Manifold> intrinsics_manifold = std::make_unique<ba::EuclideanManifold>(5);
    if (spec.focal_k1_only) {
        // f and k1 only: the principal point and k2 are poorly observed this
        // early and stay where they are.
        intrinsics_manifold = ba::makeFreezeSubsetManifold(std::move(intrinsics_manifold), std::vector<int>{0, 3});
    }
    const ba::ManifoldId intr = problem.registerManifold(std::move(intrinsics_manifold), "intr");
    const ba::ParameterBlockId intrinsics_block = problem.addParameterBlock(
        ba::ParameterBlockType::IntrinsicsPinhole, intr, intrinsics.data(), 5, false, "intrinsics");

    const int convention = config.intrinsics_mode;
    addStagePoseBlocks(frame, view, convention);
    for (const TriangulatedPoint& point : points) {
        const double norm = std::sqrt(point.xyz[0] * point.xyz[0] + point.xyz[1] * point.xyz[1] +
                                      point.xyz[2] * point.xyz[2] + 1.0);
        const std::array<double, 4> values{point.xyz[0] / norm, point.xyz[1] / norm, point.xyz[2] / norm, 1.0 / norm};
        const ba::ParameterBlockId id =
            problem.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D, frame.point_manifold, values.data(), 4,
                                      false, "pt_" + std::to_string(point.track_id));
        frame.point_by_track.emplace(point.track_id, frame.points.size());
        frame.points.push_back(StagePointEntry{point.track_id, id});
    }

    const bool per_image = config.intrinsics_mode == 1;
    std::unordered_map<int, ba::ParameterBlockId> calibration_block_by_image;
    if (per_image) {
        const std::string error =
            addPerImageMetashapeCalibrationBlocks(problem, cameras, frame_camera_calibrations, calibration_block_by_image);
        if (!error.empty()) {
            stage.warnings.push_back(error);
            stage.initial_cost = 0.0;
            stage.final_cost = 0.0;
            return stage;
        }
    }

    const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(spec.huber_delta));
    std::unordered_map<int, const FeatureTrack*> track_by_id;
    track_by_id.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        track_by_id.emplace(static_cast<int>(track.track_id), &track);
    }
    int observations = 0;
    int behind = 0;
    for (const TriangulatedPoint& point : points) {
        const auto track_it = track_by_id.find(point.track_id);
        if (track_it == track_by_id.end()) {
            continue;
        }
        const ba::ParameterBlockId point_block = frame.points[frame.point_by_track.at(point.track_id)].point_block;
        for (const FeatureTrackObservation& observation : track_it->second->observations) {
            const int image_id = static_cast<int>(observation.image_index);
            const auto camera_it = frame.cam_pb.find(image_id);
            if (camera_it == frame.cam_pb.end()) {
                continue;
            }
            const std::optional<KeypointPixel> pixel = keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel.has_value()) {
                continue;
            }
            double weight = 1.0;
            const auto image_weights = observation_weights.find(image_id);
            if (image_weights != observation_weights.end()) {
                const auto found = image_weights->second.find(observation.keypoint_index);
                if (found != image_weights->second.end()) {
                    weight = found->second;
                }
            }
            const StageCameraEntry& camera = frame.cameras[camera_it->second];
            const std::array<double, 4>& r = camera.depth_row;
            const bool in_front = r[0] * point.xyz[0] + r[1] * point.xyz[1] + r[2] * point.xyz[2] + r[3] > 1e-10;
            const std::string suffix = std::to_string(image_id) + "_p" + std::to_string(point.track_id);
            if (!per_image) {
                if (!in_front) {
                    ++behind;
                    continue;
                }
                problem.addFactor(std::make_unique<ba::ReprojectionFactor>((*pixel)[0], (*pixel)[1], 1.0),
                                  {camera.pose_block, point_block, intrinsics_block}, losses.forWeight(weight),
                                  "r_c" + suffix);
            } else {
                const MetashapeFrameCalibration& calibration = frame_camera_calibrations.at(image_id);
                if (calibration.projection == CentralCameraProjection::Frame && !in_front) {
                    ++behind;
                    continue;
                }
                const auto block = calibration_block_by_image.find(image_id);
                if (block == calibration_block_by_image.end()) {
                    continue;
                }
                problem.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(
                                      static_cast<std::int32_t>(calibration.projection), (*pixel)[0], (*pixel)[1], 1.0,
                                      static_cast<double>(calibration.width), static_cast<double>(calibration.height)),
                                  {camera.pose_block, point_block, block->second}, losses.forWeight(weight),
                                  "mr_c" + suffix);
            }
            ++observations;
        }
    }
    problem.addFactor(std::make_unique<ba::FocalPriorFactor>(intrinsics[0], config.focal_prior_sigma_px),
                      {intrinsics_block}, "focal_prior");
    problem.addFactor(std::make_unique<ba::K1PriorFactor>(intrinsics[3], spec.k1_sigma), {intrinsics_block},
                      "k1_prior");
    problem.addFactor(std::make_unique<ba::K2PriorFactor>(intrinsics[4], spec.k2_sigma), {intrinsics_block},
                      "k2_prior");

    applyStageSeedGauge(frame, stage, view, spec.seed_not_found, spec.fallback_gauge);
    const ba::BaSolveResult summary =
        solveStageProblem(problem, makeStageSolveOptions(config, spec.max_iterations), config);
    copySolveSummaryToStage(summary, stage);
    if (behind > 0) {
        stage.warnings.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(behind));
    }
    fillStageResidualStatistics(problem, summary, stage);

    writeBackStageSolution(frame, summary, view, cameras_out, points_out);
    const auto solved = static_cast<std::size_t>(intrinsics_block);
    if (solved < summary.solved_values.size() && summary.solved_values[solved].size() >= 5) {
        for (std::size_t i = 0; i < 5; ++i) {
            intrinsics_out[i] = summary.solved_values[solved][i];
        }
    } else {
        intrinsics_out = intrinsics;
    }
    stage.focal = intrinsics_out[0];
    stage.k1 = intrinsics_out[3];
    stage.k2 = intrinsics_out[4];

    if (spec.index == 4) {
        if (std::abs(stage.k1) > config.stage4_warn_max_abs_distortion ||
            std::abs(stage.k2) > config.stage4_warn_max_abs_distortion) {
            stage.warnings.emplace_back("WARN_DISTORTION_RUNAWAY");
        }
        if (std::abs(stage.focal - intrinsics[0]) / intrinsics[0] > config.stage4_warn_max_focal_relative_change) {
            stage.warnings.emplace_back("WARN_FOCAL_OUT_OF_RANGE");
        }
        if (stage.p95_px > config.stage4_warn_max_p95_px) {
            stage.warnings.emplace_back("WARN_HIGH_REPROJECTION_TAIL");
        }
        if (summary.status != ba::BaSolveStatus::Converged) {
            stage.warnings.emplace_back("WARN_BA_TERMINATED_EARLY");
        }
    }

    SfmLogLine line(std::cerr);
    line << "[staged-ba:stage" << spec.index << "] cams=" << cameras.size() << " pts=" << points.size()
         << " obs=" << observations << " cost:" << stage.initial_cost << "->" << stage.final_cost
         << " data:" << stage.data_cost << " prior:" << stage.prior_cost << " med:" << stage.median_px
         << "px p95:" << stage.p95_px << "px";
    if (spec.index == 4) {
        line << " downw:" << stage.downweighted_observations << " focal:" << stage.focal_before << "->" << stage.focal
             << " warns:" << stage.warnings.size();
    } else {
        line << " k1:" << stage.k1_before << "->" << stage.k1 << " k2:" << stage.k2_before << "->" << stage.k2;
    }
    line << " " << stage.gauge << "\n";
    return stage;
}

}  // namespace

#define KESTRIVAN_DISTORTION_STAGE_ARGS                                                                          \
    config, intrinsics, cameras, points, tracks, keypoints, observation_weights, seed_image_a, seed_image_b,     \
        frame_camera_calibrations, cameras_out, points_out, intrinsics_out
#define KESTRIVAN_DISTORTION_STAGE_PARAMS                                                                        \
    const StagedBaConfig &config, const PinholeIntrinsicsValues &intrinsics,                                     \
        const std::vector<RegisteredCamera> &cameras, const std::vector<TriangulatedPoint> &points,             \
        const std::vector<FeatureTrack> &tracks, const KeypointMap &keypoints,                                   \
        const ObservationWeights &observation_weights, int seed_image_a, int seed_image_b,                       \
        const FrameCameraCalibrations &frame_camera_calibrations, std::vector<RegisteredCamera> &cameras_out,   \
        std::vector<TriangulatedPoint> &points_out, PinholeIntrinsicsValues &intrinsics_out

StagedBaStageReport runStage2(KESTRIVAN_DISTORTION_STAGE_PARAMS) {
    const DistortionStageSpec spec{2,
                                   "Stage 2 — poses+points+focal+k1, k2 pinned, PP free",
                                   true,
                                   config.stage2_k1_prior_sigma,
                                   config.stage2_k2_prior_sigma,
                                   config.huber_delta_px,
                                   config.stage2_max_iterations,
                                   "WARN_SEED_NOT_FOUND: falling back to local gauge",
                                   "FALLBACK: fixed lowest-id + max-baseline"};
    return runDistortionStage(spec, KESTRIVAN_DISTORTION_STAGE_ARGS);
}

StagedBaStageReport runStage3(KESTRIVAN_DISTORTION_STAGE_PARAMS) {
    const DistortionStageSpec spec{3,
                                   "Stage 3 — poses+points+focal+k1+k2, PP fixed",
                                   false,
                                   config.distortion_prior_sigma,
                                   config.distortion_prior_sigma,
                                   config.huber_delta_px,
                                   config.stage3_max_iterations,
                                   "WARN_SEED_NOT_FOUND",
                                   "FALLBACK"};
    return runDistortionStage(spec, KESTRIVAN_DISTORTION_STAGE_ARGS);
}

StagedBaStageReport runStage4(KESTRIVAN_DISTORTION_STAGE_PARAMS) {
    const DistortionStageSpec spec{4,
                                   "Stage 4 — tightened final BA + outlier diagnostics",
                                   false,
                                   config.distortion_prior_sigma,
                                   config.distortion_prior_sigma,
                                   config.stage4_huber_delta_px,
                                   config.stage4_max_iterations,
                                   "WARN_SEED_NOT_FOUND",
                                   "FALLBACK"};
    return runDistortionStage(spec, KESTRIVAN_DISTORTION_STAGE_ARGS);
}

}  // namespace kestrivan::algorithms::sfm
