#include "algorithms/sfm/calibration_group_scout_coarse_trial.h"

#include <algorithm>
#include <cmath>

#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr std::size_t kMaximumBearingPairs = 4000;

std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> product{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += a[static_cast<std::size_t>(i * 3 + k)] * b[static_cast<std::size_t>(k * 3 + j)];
            }
            product[static_cast<std::size_t>(i * 3 + j)] = sum;
        }
    }
    return product;
}

std::array<double, 9> transposed(const std::array<double, 9>& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

RelativePoseResult solvePair(std::int32_t a,
                             std::int32_t b,
                             const CalibrationScoutContext& context,
                             const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibration) {
    const std::vector<BearingCorrespondence> support =
        pairBearingSupport(a, b, *context.tracks, *context.keypoints, calibration);
    return estimateRelativePoseBearings(support, coarseTrialRelativePoseConfig(), nullptr, 0);
}

// The image of the last assignment of `role` in a capture, or -1.
std::int32_t imageOfRole(const RigCapture& capture, std::int32_t role) {
    std::int32_t image = -1;
    for (const RigImageAssignment& assignment : capture.images) {
        if (assignment.role_id == role) {
            image = assignment.image_id;
        }
    }
    return image;
}

void measureLoopClosureAndRig(const CalibrationScoutContext& context,
                              const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& trial_metashape,
                              EquidistantCalibrationCandidateReport& report) {
    const std::int32_t a = context.baseline_seed.image_a;
    const std::int32_t b = context.baseline_seed.image_b;
    const RelativePoseResult ab = solvePair(a, b, context, trial_metashape);
    report.cycle_third_views = 0;
    report.cycle_median_rotation_deg = -1.0;
    if (ab.success) {
        std::vector<double> angles;
        for (const std::int32_t w : context.strongest_cycle_third_images) {
            const RelativePoseResult bw = solvePair(b, w, context, trial_metashape);
            const RelativePoseResult wa = solvePair(w, a, context, trial_metashape);
            if (bw.success && wa.success) {
                // Going round the triangle a -> b -> w -> a should give no rotation.
                angles.push_back(rotationAngleDegrees(multiply(multiply(wa.rotation, bw.rotation), ab.rotation)));
            }
        }
        report.cycle_third_views = static_cast<std::int32_t>(angles.size());
        if (!angles.empty()) {
            std::sort(angles.begin(), angles.end());
            report.cycle_median_rotation_deg = angles[angles.size() / 2U];
        }
    }

    report.rig_relative_poses = 0;
    report.rig_rotation_dispersion_deg = -1.0;
    report.rig_translation_dispersion_deg = -1.0;
    const RigModel* rig_model = context.config->rig_model;
    if (rig_model == nullptr || rig_model->rigs.empty() || rig_model->rigs.front().roles.size() != 2U) {
        return;
    }
    const RigDefinition& rig = rig_model->rigs.front();
    const std::int32_t reference_role = rig.reference_role_id;
    const std::int32_t other_role =
        rig.roles[0].role_id != reference_role ? rig.roles[0].role_id : rig.roles[1].role_id;
    std::vector<RelativePoseResult> poses;
    for (const RigCapture& capture : rig_model->captures) {
        if (capture.rig_id != rig.rig_id) {
            continue;
        }
        const std::int32_t reference_image = imageOfRole(capture, reference_role);
        const std::int32_t other_image = imageOfRole(capture, other_role);
        if (reference_image < 0 || other_image < 0) {
            continue;
        }
        RelativePoseResult pose = solvePair(reference_image, other_image, context, trial_metashape);
        if (pose.success) {
            poses.push_back(std::move(pose));
        }
    }
    report.rig_relative_poses = static_cast<std::int32_t>(poses.size());
    std::tie(report.rig_rotation_dispersion_deg, report.rig_translation_dispersion_deg) =
        rigRelativePoseDispersion(poses);
}

void registerIndependentProbes(const CalibrationScoutContext& context,
                               const CalibrationScoutSeed& seed,
                               const std::unordered_map<std::int32_t, PinholeIntrinsics>& trial_pinhole,
                               const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& trial_metashape,
                               EquidistantCalibrationCandidateReport& report) {
    const auto reference = trial_pinhole.find(seed.image_a);
    if (reference == trial_pinhole.end()) {
        return;
    }
    const CalibrationScoutProbeFunction& register_probe = context.config->stages.register_probe;
    RASSERT(static_cast<bool>(register_probe), seed.image_a);
    std::int32_t attempted = 0;
    std::int32_t registered = 0;
    for (const std::int32_t probe : boundedIndependentProbeImages(context.result->shadow_image_ids, seed.image_a,
                                                                  seed.image_b,
                                                                  context.diagnostic_independent_pnp_probe_cap)) {
        ++attempted;
        CalibrationScoutProbeRequest request;
        request.seed_cameras = &seed.seed_cameras;
        request.seed_points = &seed.seed_points;
        request.tracks = context.tracks;
        request.keypoints = &context.trial_keypoints;
        request.pinhole_by_image = &trial_pinhole;
        request.metashape_by_image = &trial_metashape;
        request.reference_intrinsics = reference->second;
        request.probe_image = probe;
        const auto [success, inliers] = register_probe(request);
        if (success) {
            ++registered;
            report.independent_total_inliers += std::max(inliers, 0);
        }
    }
    report.independent_cameras = {registered, attempted};
}

}  // namespace

RelativePoseConfig coarseTrialRelativePoseConfig() {
    RelativePoseConfig config;
    config.min_inliers = 8;
    config.ransac_threshold_normalized = 0.001;
    config.ransac_confidence = 0.999;
    config.ransac_max_iterations = 1000;
    config.ransac_seed = 2391;
    return config;
}

double rotationAngleDegrees(const std::array<double, 9>& rotation) {
    const double c = std::clamp((rotation[0] + rotation[4] + rotation[8] - 1.0) * 0.5, -1.0, 1.0);
    return std::acos(c) * 180.0 / kPi;
}

std::vector<BearingCorrespondence> pairBearingSupport(
    std::int32_t image_a,
    std::int32_t image_b,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibration) {
    const auto calibration_a = calibration.find(image_a);
    const auto calibration_b = calibration.find(image_b);
    RASSERT(calibration_a != calibration.end() && calibration_b != calibration.end() && image_a >= 0 &&
                image_b >= 0 && image_a != image_b,
            image_a, image_b);
    std::vector<BearingCorrespondence> support;
    support.reserve(std::min(tracks.size(), kMaximumBearingPairs));
    const domain::UndistortOptions limits{50, 1e-10};
    for (const FeatureTrack& track : tracks) {
        const FeatureTrackObservation* observation_a = nullptr;
        const FeatureTrackObservation* observation_b = nullptr;
        for (const FeatureTrackObservation& observation : track.observations) {
            if (observation.image_index == static_cast<std::uint64_t>(image_a)) {
                observation_a = &observation;
            } else if (observation.image_index == static_cast<std::uint64_t>(image_b)) {
                observation_b = &observation;
            }
        }
        if (observation_a == nullptr || observation_b == nullptr) {
            continue;
        }
        const auto image_keypoints_a = keypoints.map.find(observation_a->image_index);
        const auto image_keypoints_b = keypoints.map.find(observation_b->image_index);
        RASSERT(image_keypoints_a != keypoints.map.end() && image_keypoints_b != keypoints.map.end(), image_a,
                image_b);
        const auto pixel_a = image_keypoints_a->second.find(observation_a->keypoint_index);
        const auto pixel_b = image_keypoints_b->second.find(observation_b->keypoint_index);
        RASSERT(pixel_a != image_keypoints_a->second.end() && pixel_b != image_keypoints_b->second.end(),
                observation_a->keypoint_index, observation_b->keypoint_index);
        BearingCorrespondence correspondence;
        if (!domain::cameraPixelToBearing(calibration_a->second, correspondence.bearing_a.data(), limits,
                                          pixel_a->second[0], pixel_a->second[1]) ||
            !domain::cameraPixelToBearing(calibration_b->second, correspondence.bearing_b.data(), limits,
                                          pixel_b->second[0], pixel_b->second[1])) {
            continue;
        }
        support.push_back(correspondence);
        if (support.size() == kMaximumBearingPairs) {
            break;
        }
    }
    return support;
}

std::pair<double, double> rigRelativePoseDispersion(const std::vector<RelativePoseResult>& relative_poses) {
    if (relative_poses.size() < 2U) {
        return {-1.0, -1.0};
    }
    std::vector<double> rotations;
    std::vector<double> translations;
    for (std::size_t i = 0; i < relative_poses.size(); ++i) {
        for (std::size_t j = i + 1; j < relative_poses.size(); ++j) {
            const RelativePoseResult& first = relative_poses[i];
            const RelativePoseResult& second = relative_poses[j];
            rotations.push_back(rotationAngleDegrees(multiply(first.rotation, transposed(second.rotation))));
            const auto& t_i = first.translation;
            const auto& t_j = second.translation;
            const double first_norm_squared = t_i[0] * t_i[0] + t_i[1] * t_i[1] + t_i[2] * t_i[2];
            const double second_norm_squared = t_j[0] * t_j[0] + t_j[1] * t_j[1] + t_j[2] * t_j[2];
            RASSERT(first_norm_squared > 0.0 && second_norm_squared > 0.0, i, j, first_norm_squared,
                    second_norm_squared);
            const double dot = std::abs(t_i[0] * t_j[0] + t_i[1] * t_j[1] + t_i[2] * t_j[2]);
            translations.push_back(std::acos(std::min(1.0, dot / std::sqrt(first_norm_squared * second_norm_squared))) *
                                   180.0 / kPi);
        }
    }
    std::sort(rotations.begin(), rotations.end());
    std::sort(translations.begin(), translations.end());
    return {rotations[rotations.size() / 2U], translations[translations.size() / 2U]};
}

std::vector<std::int32_t> boundedIndependentProbeImages(const std::vector<std::int32_t>& image_ids,
                                                        std::int32_t image_a,
                                                        std::int32_t image_b,
                                                        std::size_t maximum) {
    std::vector<std::int32_t> eligible;
    for (const std::int32_t id : image_ids) {
        if (id != image_a && id != image_b) {
            eligible.push_back(id);
        }
    }
    if (maximum >= eligible.size()) {
        return eligible;
    }
    if (maximum == 0U) {
        return {};
    }
    if (maximum == 1U) {
        return {eligible[0]};
    }
    std::vector<std::int32_t> probes;
    for (std::size_t c = 0; c < maximum; ++c) {
        const std::size_t index = (eligible.size() - 1U) * c / (maximum - 1U);
        RASSERT(index < eligible.size(), index, eligible.size());
        probes.push_back(eligible[index]);
    }
    return probes;
}

void runCoarseCalibrationCandidateTrial(CalibrationScoutContext& context, std::size_t n) {
    const EquidistantCalibrationCandidate& candidate = context.trials.at(n);
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> trial_metashape = *context.metashape_by_image;
    std::unordered_map<std::int32_t, PinholeIntrinsics> trial_pinhole = *context.pinhole_by_image;

    CalibrationScoutSeed seed;
    if (candidate.baseline) {
        seed = context.baseline_seed;
    } else {
        for (const std::int32_t image : context.geometry_image_ids) {
            const auto calibration = trial_metashape.find(image);
            const auto pinhole = trial_pinhole.find(image);
            RASSERT(calibration != trial_metashape.end() && pinhole != trial_pinhole.end(), image,
                    trial_metashape.size(), trial_pinhole.size());
            calibration->second.f *= candidate.focal_scale;
            calibration->second.b1 *= candidate.focal_scale;
            calibration->second.k1 = candidate.k1;
            calibration->second.k2 = candidate.k2;
            calibration->second.k3 = candidate.k3;
            calibration->second.k4 = candidate.k4;
            pinhole->second.f *= candidate.focal_scale;
            pinhole->second.k1 = candidate.k1;
            pinhole->second.k2 = candidate.k2;
        }
        CalibrationScoutSeedRequest request;
        request.sorted_image_ids = &context.result->shadow_image_ids;
        request.tracks = context.tracks;
        request.covisibility = context.covisibility;
        request.pairwise_matches = context.pairwise_matches;
        request.keypoints = context.keypoints;
        request.pinhole_by_image = &trial_pinhole;
        request.metashape_by_image = &trial_metashape;
        request.image_sizes = context.image_sizes;
        request.forced_image_a = context.baseline_seed.image_a;
        request.forced_image_b = context.baseline_seed.image_b;
        seed = context.config->stages.seed(request);
    }

    EquidistantCalibrationCandidateReport report;
    report.candidate_id = static_cast<std::int32_t>(n);
    report.focal_scale = candidate.focal_scale;
    report.exponent =
        candidate.baseline ? 0 : static_cast<std::int32_t>(std::llround(std::log(candidate.focal_scale) / kScoutFocalStep));
    report.k1 = candidate.k1;
    report.k2 = candidate.k2;
    report.k3 = candidate.k3;
    report.k4 = candidate.k4;
    report.baseline = candidate.baseline;
    report.seed_success = seed.success;
    report.seed_a = seed.image_a;
    report.seed_b = seed.image_b;
    report.seed_validated_points = seed.calibration_validated_points;
    report.seed_essential_inliers = seed.essential_inliers;
    report.third_image = seed.third_image;
    report.failure_reason = seed.failure_reason;
    if (seed.has_selected_third_view) {
        report.third_correspondences = seed.third_correspondences;
        report.third_inliers = seed.third_reprojection_inliers;
        report.third_inlier_ratio = seed.third_inlier_ratio;
    }
    if (context.config->enable_strongest_cycle_third_images) {
        measureLoopClosureAndRig(context, trial_metashape, report);
    }
    if (context.config->enable_independent_pnp_probe_diagnostics && seed.success && seed.seed_cameras.size() == 2U) {
        registerIndependentProbes(context, seed, trial_pinhole, trial_metashape, report);
    }
    context.result->candidates[n] = std::move(report);
    context.trial_seeds[n] = std::move(seed);
}

}  // namespace kestrivan::algorithms::sfm
