#include "algorithms/sfm/rig_calibration.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>

#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr std::uint64_t kFingerprintPrime = 1099511628211ULL;
// The start value that all structure-from-motion fingerprints share; it is
// deliberately not the usual FNV offset basis.
constexpr std::uint64_t kFingerprintStart = 1469598103934665603ULL;

// 1.4826 (the MAD-to-sigma factor of a normal distribution) times 3.
constexpr double kMadThresholdFactor = 4.4478;
constexpr double kMinimumRotationThresholdDeg = 0.25;

void hashInt32(std::uint64_t& hash, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (bits >> shift) & 0xFFU;
        hash *= kFingerprintPrime;
    }
}

std::array<double, 4> quaternionOf(const std::array<double, 7>& pose) { return {pose[0], pose[1], pose[2], pose[3]}; }

double centreDistance(const std::array<double, 7>& a, const std::array<double, 7>& b) {
    const double dx = a[4] - b[4];
    const double dy = a[5] - b[5];
    const double dz = a[6] - b[6];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

const char* evaluationName(RigActivationEvaluation evaluation) {
    return evaluation == RigActivationEvaluation::OrdinaryGrowth ? "ordinary_growth" : "progress_fixed_point_fallback";
}

struct RigCaptureCounts {
    std::int32_t assigned_images = 0;
    std::int32_t aligned_assigned_images = 0;
};

void writeActivationConsensusLine(const RigCalibrationState& state,
                                  const RigRoleExtrinsics& role,
                                  const RigCaptureCounts& counts,
                                  RigActivationEvaluation evaluation,
                                  bool valid) {
    SfmLogLine line(std::cout);
    line << "[rig-model] activation_consensus" << " rig_id=" << state.rig_id << " role_id=" << role.role_id
         << " activation_source=" << rigActivationSourceName(state.activation_source)
         << " assigned_images=" << counts.assigned_images
         << " aligned_assigned_images=" << counts.aligned_assigned_images
         << " available_complete_captures=" << state.available_complete_captures
         << " required_complete_captures=" << state.required_complete_captures
         << " evaluation=" << evaluationName(evaluation) << " complete_captures=" << state.complete_captures
         << " observations=" << role.observations << " initialization_policy="
         << (role.observations > 2 ? "robust_medoid_inlier_mean" : "all_available_non_robust")
         << " fragile_low_observation_count=" << (role.observations <= 2 ? 1 : 0) << " inliers=" << role.inliers
         << " medoid_capture=" << role.medoid_capture_id << " rotation_median_deg=" << role.rotation_median_deg
         << " rotation_threshold_deg=" << role.rotation_threshold_deg << " center_median=" << role.center_median
         << " center_threshold=" << role.center_threshold << " rejected_capture_ids=[";
    for (std::size_t k = 0; k < role.rejected_capture_ids.size(); ++k) {
        line << (k == 0 ? "" : ",") << role.rejected_capture_ids[k];
    }
    line << "] valid=" << (valid ? 1 : 0) << " seed=2391\n";
}

// Estimates one role's extrinsics from the complete captures (ascending
// capture id, every image registered). Returns whether the estimate is valid.
bool estimateRoleExtrinsics(const RigDefinition& rig,
                            const std::vector<const RigCapture*>& complete,
                            const std::unordered_map<std::int32_t, const RegisteredCamera*>& camera_by_image,
                            RigRoleExtrinsics& role) {
    std::vector<std::array<double, 7>> observations;
    std::vector<std::int32_t> observation_capture_ids;
    observations.reserve(complete.size());
    observation_capture_ids.reserve(complete.size());
    for (const RigCapture* capture : complete) {
        const auto reference_assignment =
            std::find_if(capture->images.begin(), capture->images.end(), [&rig](const RigImageAssignment& image) {
                return image.role_id == rig.reference_role_id;
            });
        const auto role_assignment =
            std::find_if(capture->images.begin(), capture->images.end(),
                         [&role](const RigImageAssignment& image) { return image.role_id == role.role_id; });
        RASSERT(reference_assignment != capture->images.end() && role_assignment != capture->images.end(),
                rig.rig_id, capture->capture_id, role.role_id);
        const auto reference_camera = camera_by_image.find(reference_assignment->image_id);
        const auto role_camera = camera_by_image.find(role_assignment->image_id);
        RASSERT(reference_camera != camera_by_image.end() && role_camera != camera_by_image.end(),
                reference_assignment->image_id, role_assignment->image_id);

        // The role camera in the reference camera's frame:
        // q = conj(q_ref) q_role, c = R(q_ref)^T (c_role - c_ref).
        const std::array<double, 7>& ref = reference_camera->second->pose;
        const std::array<double, 7>& other = role_camera->second->pose;
        const std::array<double, 4> n_ref = normalizedQuaternion(quaternionOf(ref));
        const std::array<double, 4> p{n_ref[0], -n_ref[1], -n_ref[2], -n_ref[3]};
        const std::array<double, 4> q = multiplyQuaternions(p, normalizedQuaternion(quaternionOf(other)));
        const std::array<double, 3> c = rotateVector(p, {{other[4] - ref[4], other[5] - ref[5], other[6] - ref[6]}});
        observations.push_back({q[0], q[1], q[2], q[3], c[0], c[1], c[2]});
        observation_capture_ids.push_back(capture->capture_id);
    }
    RASSERT(observations.size() == observation_capture_ids.size(), observations.size(),
            observation_capture_ids.size());

    const RigExtrinsicsConsensus consensus =
        robustExtrinsicsConsensus(observations, std::min<std::uint64_t>(observations.size(), 3U));
    role.observations = static_cast<std::int32_t>(observations.size());
    role.inliers = static_cast<std::int32_t>(consensus.inlier_indices.size());
    role.rotation_median_deg = consensus.rotation_median_deg;
    role.rotation_threshold_deg = consensus.rotation_threshold_deg;
    role.center_median = consensus.center_median;
    role.center_threshold = consensus.center_threshold;
    role.medoid_capture_id = observation_capture_ids[consensus.medoid_index];
    std::vector<bool> inlier(observations.size(), false);
    for (const std::uint64_t index : consensus.inlier_indices) {
        inlier[index] = true;
    }
    for (std::size_t k = 0; k < observations.size(); ++k) {
        if (!inlier[k]) {
            role.rejected_capture_ids.push_back(observation_capture_ids[k]);
        }
    }
    std::sort(role.rejected_capture_ids.begin(), role.rejected_capture_ids.end());
    if (consensus.valid) {
        role.pose = consensus.pose;
    }
    return consensus.valid;
}

}  // namespace

const char* rigActivationSourceName(RigActivationSource source) noexcept {
    switch (source) {
        case RigActivationSource::WaitingForCompleteCaptures:
            return "waiting_for_complete_captures";
        case RigActivationSource::FixedKnown:
            return "fixed_known";
        case RigActivationSource::RobustAlignedCapturePose:
            return "robust_aligned_capture_pose";
        case RigActivationSource::ProgressFixedPointFallback:
            return "progress_fixed_point_fallback";
        case RigActivationSource::AllAssignedImagesAligned:
            return "all_assigned_images_aligned";
    }
    return "invalid";
}

double median(std::vector<double> values) {
    RASSERT(!values.empty());
    std::sort(values.begin(), values.end());
    const std::size_t u = values.size() / 2U;
    if (values.size() % 2U == 1U) {
        return values[u];
    }
    return (values[u - 1U] + values[u]) * 0.5;
}

RigExtrinsicsConsensus robustExtrinsicsConsensus(const std::vector<std::array<double, 7>>& observations,
                                                 std::uint64_t minimum_inliers) {
    RASSERT(!observations.empty());
    RASSERT(minimum_inliers >= 1U && minimum_inliers <= 3U && minimum_inliers <= observations.size(),
            minimum_inliers, observations.size());

    RigExtrinsicsConsensus result;
    const std::size_t n = observations.size();
    if (n == 1U) {
        result.valid = true;
        result.pose = observations[0];
        result.medoid_index = 0;
        result.inlier_indices = {0};
        result.rotation_median_deg = 0.0;
        result.rotation_threshold_deg = 0.0;
        result.center_median = 0.0;
        result.center_threshold = 0.0;
        return result;
    }

    // Pairwise spread; its medians scale the two kinds of distance so that
    // the medoid cost weighs degrees and metres alike.
    std::vector<double> angle(n * n, 0.0);
    std::vector<double> distance(n * n, 0.0);
    std::vector<double> angles;
    std::vector<double> distances;
    angles.reserve(n * (n - 1U) / 2U);
    distances.reserve(n * (n - 1U) / 2U);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1U; j < n; ++j) {
            const double a = rotationDistanceDegrees(quaternionOf(observations[i]), quaternionOf(observations[j]));
            const double d = centreDistance(observations[i], observations[j]);
            angle[i * n + j] = angle[j * n + i] = a;
            distance[i * n + j] = distance[j * n + i] = d;
            angles.push_back(a);
            distances.push_back(d);
        }
    }
    const double rotation_scale = std::max(1e-6, median(angles));
    const double center_scale = std::max(1e-9, median(distances));

    double best_cost = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        double cost = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            cost += angle[i * n + j] / rotation_scale + distance[i * n + j] / center_scale;
        }
        // Strictly smaller: the first index of the minimum wins.
        if (cost < best_cost) {
            best_cost = cost;
            result.medoid_index = i;
        }
    }
    RASSERT(result.medoid_index < observations.size(), result.medoid_index, observations.size());

    const std::array<double, 7>& medoid = observations[result.medoid_index];
    std::vector<double> r(n);
    std::vector<double> d(n);
    std::vector<double> norms(n);
    for (std::size_t j = 0; j < n; ++j) {
        r[j] = rotationDistanceDegrees(quaternionOf(medoid), quaternionOf(observations[j]));
        d[j] = centreDistance(medoid, observations[j]);
        norms[j] = std::sqrt(observations[j][4] * observations[j][4] + observations[j][5] * observations[j][5] +
                             observations[j][6] * observations[j][6]);
    }
    result.rotation_median_deg = median(r);
    result.center_median = median(d);
    std::vector<double> rotation_deviation(n);
    std::vector<double> center_deviation(n);
    for (std::size_t j = 0; j < n; ++j) {
        rotation_deviation[j] = std::abs(r[j] - result.rotation_median_deg);
        center_deviation[j] = std::abs(d[j] - result.center_median);
    }
    const double rotation_mad = median(rotation_deviation);
    const double center_mad = median(center_deviation);
    const double norm_median = median(norms);

    // The MAD bound adapts to the observed noise; the spread bound (and the
    // floors: a quarter degree, a tenth of the typical lever arm) keep it from
    // collapsing to nothing when the observations agree almost exactly.
    const double rotation_mad_bound = result.rotation_median_deg + kMadThresholdFactor * rotation_mad;
    const double center_mad_bound = result.center_median + kMadThresholdFactor * center_mad;
    result.rotation_threshold_deg = std::min(std::max(2.0 * rotation_scale, kMinimumRotationThresholdDeg),
                                             std::max(kMinimumRotationThresholdDeg, rotation_mad_bound));
    result.center_threshold =
        std::min(std::max(1.5 * center_scale, 0.1 * norm_median), std::max(0.1 * norm_median, center_mad_bound));

    for (std::size_t j = 0; j < n; ++j) {
        // Written so that a NaN distance is never an inlier.
        if (r[j] <= result.rotation_threshold_deg && d[j] <= result.center_threshold) {
            result.inlier_indices.push_back(j);
        }
    }
    if (result.inlier_indices.size() < minimum_inliers) {
        return result;
    }

    // Mean of the inliers; q and -q are the same rotation, so each quaternion
    // is first turned into the medoid's hemisphere.
    const std::array<double, 4> ref = normalizedQuaternion(quaternionOf(medoid));
    std::array<double, 4> q_sum{0.0, 0.0, 0.0, 0.0};
    std::array<double, 3> c_sum{0.0, 0.0, 0.0};
    for (const std::uint64_t index : result.inlier_indices) {
        RASSERT(index < observations.size(), index, observations.size());
        const std::array<double, 7>& observation = observations[index];
        std::array<double, 4> q = normalizedQuaternion(quaternionOf(observation));
        if (q[0] * ref[0] + q[1] * ref[1] + q[2] * ref[2] + q[3] * ref[3] < 0.0) {
            for (double& component : q) {
                component = -component;
            }
        }
        for (int k = 0; k < 4; ++k) {
            q_sum[k] += q[k];
        }
        for (int k = 0; k < 3; ++k) {
            c_sum[k] += observation[4 + k];
        }
    }
    const std::array<double, 4> mean_q = normalizedQuaternion(q_sum);
    const double reciprocal = 1.0 / static_cast<double>(result.inlier_indices.size());
    result.pose = {mean_q[0],         mean_q[1],         mean_q[2],        mean_q[3],
                   c_sum[0] * reciprocal, c_sum[1] * reciprocal, c_sum[2] * reciprocal};
    result.valid = true;
    return result;
}

std::unordered_map<std::int32_t, const RegisteredCamera*> registeredCamerasByImage(
    const std::vector<RegisteredCamera>& cameras) {
    std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image;
    camera_by_image.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        RASSERT(camera.image_id >= 0 &&
                    finiteQuaternion({{ camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]}}) &&
                    finiteVec3({{ camera.pose[4], camera.pose[5], camera.pose[6]}}),
                camera.image_id);
        const auto inserted = camera_by_image.emplace(camera.image_id, &camera);
        RASSERT(inserted.second, camera.image_id);
    }
    return camera_by_image;
}

std::vector<RigCalibrationState> updateRigCalibrationState(const RigModel& model,
                                                           const std::vector<RegisteredCamera>& cameras,
                                                           const std::vector<RigCalibrationState>& previous,
                                                           RigActivationEvaluation evaluation) {
    RASSERT(evaluation == RigActivationEvaluation::OrdinaryGrowth ||
                evaluation == RigActivationEvaluation::ProgressFixedPointFallback,
            static_cast<std::int32_t>(evaluation));

    const std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image =
        registeredCamerasByImage(cameras);
    std::unordered_map<std::int32_t, const RigCalibrationState*> previous_by_rig;
    previous_by_rig.reserve(previous.size());
    for (const RigCalibrationState& state : previous) {
        const auto inserted = previous_by_rig.emplace(state.rig_id, &state);
        RASSERT(inserted.second, state.rig_id);
    }

    std::vector<const RigDefinition*> rigs;
    rigs.reserve(model.rigs.size());
    for (const RigDefinition& rig : model.rigs) {
        rigs.push_back(&rig);
    }
    std::stable_sort(rigs.begin(), rigs.end(),
                     [](const RigDefinition* a, const RigDefinition* b) { return a->rig_id < b->rig_id; });

    std::vector<RigCalibrationState> states;
    states.reserve(rigs.size());
    for (const RigDefinition* rig : rigs) {
        RASSERT(rig != nullptr && rig->rig_id >= 0 && rig->roles.size() >= 2U, rig == nullptr ? -1 : rig->rig_id);

        RigCaptureCounts counts;
        std::int32_t available_complete = 0;
        std::vector<const RigCapture*> complete;
        for (const RigCapture& capture : model.captures) {
            if (capture.rig_id != rig->rig_id) {
                continue;
            }
            std::int32_t aligned = 0;
            for (const RigImageAssignment& image : capture.images) {
                aligned += camera_by_image.count(image.image_id) != 0 ? 1 : 0;
            }
            counts.assigned_images += static_cast<std::int32_t>(capture.images.size());
            counts.aligned_assigned_images += aligned;
            if (capture.images.size() == rig->roles.size()) {
                ++available_complete;
                if (aligned == static_cast<std::int32_t>(capture.images.size())) {
                    complete.push_back(&capture);
                }
            }
        }
        const bool all_assigned_aligned = counts.aligned_assigned_images == counts.assigned_images &&
                                          counts.assigned_images > 0 && !complete.empty();
        std::stable_sort(complete.begin(), complete.end(),
                         [](const RigCapture* a, const RigCapture* b) { return a->capture_id < b->capture_id; });

        std::uint64_t evidence_hash = kFingerprintStart;
        for (const RigCapture* capture : complete) {
            hashInt32(evidence_hash, capture->rig_id);
            hashInt32(evidence_hash, capture->capture_id);
            std::vector<RigImageAssignment> images = capture->images;
            std::stable_sort(images.begin(), images.end(),
                             [](const RigImageAssignment& a, const RigImageAssignment& b) {
                                 return a.role_id < b.role_id;
                             });
            for (const RigImageAssignment& image : images) {
                hashInt32(evidence_hash, image.role_id);
                hashInt32(evidence_hash, image.image_id);
            }
        }

        RigCalibrationState state;
        state.rig_id = rig->rig_id;
        state.available_complete_captures = available_complete;
        state.required_complete_captures = rig->activation_capture_threshold;
        state.complete_captures = static_cast<std::int32_t>(complete.size());
        state.evidence_hash = evidence_hash;

        const auto earlier = previous_by_rig.find(rig->rig_id);
        if (earlier != previous_by_rig.end() && earlier->second->activated) {
            // Sticky: the extrinsics an activated rig was built on stay, even
            // when later captures disagree with them.
            state.activated = true;
            state.activation_source = earlier->second->activation_source;
            state.activation_registered_cameras = earlier->second->activation_registered_cameras;
            state.roles = earlier->second->roles;
            states.push_back(std::move(state));
            continue;
        }

        const bool all_fixed = std::all_of(rig->roles.begin(), rig->roles.end(), [rig](const RigRoleDefinition& role) {
            return role.role_id == rig->reference_role_id || role.has_fixed_extrinsics;
        });
        const std::int32_t c = state.complete_captures;
        const std::int32_t t = state.required_complete_captures;
        if (all_fixed) {
            state.activation_source = RigActivationSource::FixedKnown;
        } else if (c >= t) {
            state.activation_source = RigActivationSource::RobustAlignedCapturePose;
        } else if (evaluation == RigActivationEvaluation::ProgressFixedPointFallback && c >= 1) {
            state.activation_source = RigActivationSource::ProgressFixedPointFallback;
        } else if (all_assigned_aligned) {
            state.activation_source = RigActivationSource::AllAssignedImagesAligned;
        }
        if (state.activation_source != RigActivationSource::WaitingForCompleteCaptures) {
            state.activated = true;
            state.activation_registered_cameras = static_cast<std::int32_t>(cameras.size());
        }

        std::vector<const RigRoleDefinition*> roles;
        roles.reserve(rig->roles.size());
        for (const RigRoleDefinition& role : rig->roles) {
            roles.push_back(&role);
        }
        std::stable_sort(roles.begin(), roles.end(), [](const RigRoleDefinition* a, const RigRoleDefinition* b) {
            return a->role_id < b->role_id;
        });
        bool all_estimates_valid = true;
        for (const RigRoleDefinition* definition : roles) {
            RigRoleExtrinsics role;
            role.role_id = definition->role_id;
            if (definition->role_id == rig->reference_role_id) {
                // The identity the entry starts with.
            } else if (definition->has_fixed_extrinsics) {
                role.pose = definition->fixed_extrinsics;
            } else if (state.activated) {
                const bool valid = estimateRoleExtrinsics(*rig, complete, camera_by_image, role);
                all_estimates_valid = all_estimates_valid && valid;
                writeActivationConsensusLine(state, role, counts, evaluation, valid);
            }
            state.roles.push_back(std::move(role));
        }
        if (!all_estimates_valid) {
            // One role without a trustworthy pose leaves the whole rig
            // inactive; the statistics stay for diagnosis.
            state.activated = false;
            state.activation_source = RigActivationSource::WaitingForCompleteCaptures;
            state.activation_registered_cameras = 0;
        }
        states.push_back(std::move(state));
    }
    return states;
}

}  // namespace kestrivan::algorithms::sfm
