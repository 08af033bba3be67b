#include "algorithms/sfm/final_tie_point_filter.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <unordered_set>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"
#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/pose_transform.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kPi = 3.141592653589793;

// The central projections the camera model knows: the frame camera and the
// two fisheyes.
bool isFisheyeCentralProjection(CentralCameraProjection projection) {
    return projection == CentralCameraProjection::Frame || projection == CentralCameraProjection::Equidistant ||
           projection == CentralCameraProjection::Equisolid;
}

std::array<double, 3> cameraCoordinates(const RegisteredCamera& camera, const std::array<double, 3>& point) {
    double transform[12];
    worldToCameraTransform(camera.pose.data(), transform);
    const double dx = point[0] - camera.pose[4];
    const double dy = point[1] - camera.pose[5];
    const double dz = point[2] - camera.pose[6];
    std::array<double, 3> p{};
    for (int row = 0; row < 3; ++row) {
        p[static_cast<std::size_t>(row)] =
            transform[row * 3] * dx + transform[row * 3 + 1] * dy + transform[row * 3 + 2] * dz;
    }
    return p;
}

bool finitePoint(const TriangulatedPoint& point) {
    return std::isfinite(point.xyz[0]) && std::isfinite(point.xyz[1]) && std::isfinite(point.xyz[2]);
}

bool finiteCalibration(const MetashapeFrameCalibration& c) {
    const double values[] = {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
    return c.width > 0 && c.height > 0 && c.f > 0.0 &&
           std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); });
}

// u(lo, hi) of a 32-bit engine: Lemire's multiply-and-reject, the draw the
// pair sampling is defined by (and the one libstdc++'s uniform distribution
// makes). The span hi - lo + 1 stays below 2^32 here.
std::uint64_t uniformDraw(std::mt19937& engine, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t span = hi - lo + 1U;
    std::uint64_t product = static_cast<std::uint64_t>(engine()) * span;
    auto low = static_cast<std::uint32_t>(product);
    if (low < span) {
        const auto threshold = static_cast<std::uint32_t>((0x100000000ULL - span) % span);
        while (low < threshold) {
            product = static_cast<std::uint64_t>(engine()) * span;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return lo + (product >> 32U);
}

bool sameSupport(const std::vector<ObservationSupport>& a, const std::vector<ObservationSupport>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].observation->image_id != b[i].observation->image_id ||
            a[i].observation->keypoint_id != b[i].observation->keypoint_id) {
            return false;
        }
    }
    return true;
}

// Non-finite or negative statistics rank as the worst.
bool better(const TrackConsensus& candidate, const TrackConsensus& best) {
    if (candidate.support.size() != best.support.size()) {
        return candidate.support.size() > best.support.size();
    }
    if (candidate.max_error_px != best.max_error_px) {
        return candidate.max_error_px < best.max_error_px;
    }
    if (candidate.mean_error_px != best.mean_error_px) {
        return candidate.mean_error_px < best.mean_error_px;
    }
    if (candidate.maximum_angle_degrees != best.maximum_angle_degrees) {
        return candidate.maximum_angle_degrees > best.maximum_angle_degrees;
    }
    return std::tie(candidate.seed_source, candidate.pair_a, candidate.pair_b) <
           std::tie(best.seed_source, best.pair_a, best.pair_b);
}

struct PreparedPoint {
    const TriangulatedPoint* point = nullptr;
    const FeatureTrack* track = nullptr;
    std::vector<FilterObservation> observations;
    bool previous_policy_keeps = false;
};

// The previous full-track policy: every observation, in distinct images,
// within the error limit at the current position, and a wide enough angle.
bool previousPolicyKeeps(const TriangulatedPoint& point,
                         const std::vector<FilterObservation>& observations,
                         const FinalTiePointFilterConfig& config,
                         std::unordered_set<std::int32_t>& seen_images) {
    seen_images.clear();
    std::vector<ObservationSupport> remembered;
    remembered.reserve(observations.size());
    for (const FilterObservation& observation : observations) {
        if (!seen_images.insert(observation.image_id).second) {
            return false;
        }
        const std::optional<double> error = observationError(point.xyz, observation);
        if (!error || *error > config.maximum_reprojection_error_pixels) {
            return false;
        }
        remembered.push_back({&observation, *error});
    }
    if (remembered.size() < 2U) {
        return false;
    }
    return maximumAngleDegrees(point.xyz, remembered) >= config.minimum_observing_angle_degrees;
}

void sortUnique(std::vector<std::int32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

std::optional<double> observationError(const std::array<double, 3>& point, const FilterObservation& observation) {
    RASSERT(observation.camera != nullptr && observation.calibration != nullptr, observation.image_id);
    const MetashapeFrameCalibration& c = *observation.calibration;
    const std::array<double, 3> p = cameraCoordinates(*observation.camera, point);
    double xn = 0.0;
    double yn = 0.0;
    RASSERT(isFisheyeCentralProjection( observation.calibration->projection), observation.image_id,
            static_cast<std::int32_t>(observation.calibration->projection));
    if (c.projection == CentralCameraProjection::Frame) {
        if (!(p[2] > 1e-12)) {
            return std::nullopt;
        }
        xn = p[0] / p[2];
        yn = p[1] / p[2];
    } else {
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        if (!(r > 0.0)) {
            if (p[2] <= 0.0) {
                return std::nullopt;
            }
        } else {
            // Points behind a fisheye (theta above 90 degrees) still image.
            const double theta = std::atan2(r, p[2]);
            const double rho = c.projection == CentralCameraProjection::Equidistant ? theta : 2.0 * std::sin(theta / 2.0);
            xn = p[0] * rho / r;
            yn = p[1] * rho / r;
        }
    }
    // The principal point goes through the centred form and back, the way
    // the calibration travels through the solvers.
    const double half_width = static_cast<double>(c.width) * 0.5;
    const double half_height = static_cast<double>(c.height) * 0.5;
    const double parameters[13] = {c.f,  (c.cx - half_width) + half_width, (c.cy - half_height) + half_height,
                                   c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
    double u = 0.0;
    double v = 0.0;
    applyCameraDistortion(parameters, xn, yn, u, v);
    RASSERT(std::isfinite(u) && std::isfinite(v), observation.image_id, u, v);
    const double error = std::hypot(u - observation.x, v - observation.y);
    RASSERT(std::isfinite(error), observation.image_id, error);
    return error;
}

std::vector<ObservationSupport> collectSupport(const std::array<double, 3>& point,
                                               const std::vector<FilterObservation>& observations,
                                               double maximum_error_px) {
    std::map<std::int32_t, ObservationSupport> best_by_image;
    for (const FilterObservation& observation : observations) {
        const std::optional<double> error = observationError(point, observation);
        if (!error || *error > maximum_error_px) {
            continue;
        }
        const auto [entry, inserted] = best_by_image.try_emplace(observation.image_id, ObservationSupport{&observation, *error});
        if (inserted) {
            continue;
        }
        const FilterObservation& kept = *entry->second.observation;
        if (std::tie(*error, observation.keypoint_id, observation.ordinal) <
            std::tie(entry->second.error_px, kept.keypoint_id, kept.ordinal)) {
            entry->second = ObservationSupport{&observation, *error};
        }
    }
    std::vector<ObservationSupport> support;
    support.reserve(best_by_image.size());
    for (const auto& [image_id, entry] : best_by_image) {
        support.push_back(entry);
    }
    return support;
}

double maximumAngleDegrees(const std::array<double, 3>& point, const std::vector<ObservationSupport>& support) {
    RASSERT(support.size() >= 2U, support.size());
    double maximum = 0.0;
    for (std::size_t i = 0; i < support.size(); ++i) {
        const auto& ci = support[i].observation->camera->pose;
        const std::array<double, 3> a{point[0] - ci[4], point[1] - ci[5], point[2] - ci[6]};
        const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (std::size_t j = i + 1; j < support.size(); ++j) {
            const auto& cj = support[j].observation->camera->pose;
            const std::array<double, 3> b{point[0] - cj[4], point[1] - cj[5], point[2] - cj[6]};
            const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            RASSERT(std::isfinite(na) && std::isfinite(nb) && na > 1e-15 && nb > 1e-15,
                    support[i].observation->image_id, support[j].observation->image_id, na, nb);
            const double cosine = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb), -1.0, 1.0);
            maximum = std::max(maximum, std::acos(cosine) * 180.0 / kPi);
        }
    }
    RASSERT(std::isfinite(maximum), maximum);
    return maximum;
}

std::optional<std::array<double, 3>> triangulateFromSupport(const std::vector<ObservationSupport>& support) {
    if (support.size() < 2U) {
        return std::nullopt;
    }
    std::vector<geometry::CameraExtrinsics> poses;
    std::vector<std::vector<std::array<double, 2>>> pixels;
    std::vector<MetashapeFrameCalibration> models;
    poses.reserve(support.size());
    pixels.reserve(support.size());
    models.reserve(support.size());
    for (const ObservationSupport& entry : support) {
        const FilterObservation& o = *entry.observation;
        double transform[12];
        worldToCameraTransform(o.camera->pose.data(), transform);
        geometry::CameraExtrinsics extrinsics;
        std::copy(transform, transform + 9, extrinsics.rotation.begin());
        std::copy(transform + 9, transform + 12, extrinsics.translation.begin());
        poses.push_back(extrinsics);
        pixels.push_back({{o.x, o.y}});
        MetashapeFrameCalibration centred = *o.calibration;
        centred.cx = o.calibration->cx - static_cast<double>(o.calibration->width) * 0.5;
        centred.cy = o.calibration->cy - static_cast<double>(o.calibration->height) * 0.5;
        models.push_back(centred);
    }
    const geometry::TriangulationResult result = geometry::triangulateMultiViewDlt(poses, pixels, models);
    if (result.points.empty()) {
        return std::nullopt;
    }
    const std::array<double, 3> position{result.points[0][0], result.points[0][1], result.points[0][2]};
    if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
        return std::nullopt;
    }
    return position;
}

void shufflePairSeeds(std::vector<std::array<std::uint64_t, 2>>& pairs, std::uint32_t seed, std::int32_t track_id) {
    std::seed_seq sequence{seed, static_cast<std::uint32_t>(track_id)};
    std::mt19937 engine(sequence);
    const std::uint64_t n = pairs.size();
    if (n < 2U) {
        return;
    }
    if (0xFFFFFFFFULL / n >= n) {
        // Two positions per draw: z in [0, k (k + 1)) splits into a position
        // below k + 1 for element i and one below k + 2 for element i + 1.
        std::uint64_t i = 1;
        if (n % 2U == 0U) {
            std::swap(pairs[1], pairs[uniformDraw(engine, 0, 1)]);
            i = 2;
        }
        while (i < n) {
            const std::uint64_t k = i + 1U;
            const std::uint64_t z = uniformDraw(engine, 0, k * (k + 1U) - 1U);
            std::swap(pairs[i], pairs[z / (k + 1U)]);
            std::swap(pairs[i + 1U], pairs[z % (k + 1U)]);
            i += 2U;
        }
        return;
    }
    for (std::uint64_t i = 1; i < n; ++i) {
        std::swap(pairs[i], pairs[uniformDraw(engine, 0, i)]);
    }
}

ConsensusOutcome findConsensus(const TriangulatedPoint& point,
                               const std::vector<FilterObservation>& observations,
                               const FinalTiePointFilterConfig& config) {
    ConsensusOutcome outcome;
    std::vector<CandidateSeed> candidates;
    candidates.push_back({point.xyz, 0, 0, 0});

    std::vector<std::array<std::uint64_t, 2>> pairs;
    for (std::uint64_t a = 0; a < observations.size(); ++a) {
        for (std::uint64_t b = a + 1U; b < observations.size(); ++b) {
            if (observations[a].image_id != observations[b].image_id) {
                pairs.push_back({a, b});
            }
        }
    }
    outcome.eligible_pair_seeds = pairs.size();
    const auto maximum_pairs = static_cast<std::size_t>(config.maximum_pair_seed_count);
    if (maximum_pairs < pairs.size()) {
        shufflePairSeeds(pairs, config.seed, point.track_id);
        pairs.resize(maximum_pairs);
    }
    outcome.selected_pair_seeds = pairs.size();
    for (const auto& selected_pair : pairs) {
        const struct {
            std::uint64_t a;
            std::uint64_t b;
        } selected{selected_pair[0], selected_pair[1]};
        RASSERT(selected.a<selected.b && selected.b<observations.size(), selected.a, selected.b,
                observations.size());
        const std::vector<ObservationSupport> two{{&observations[selected.a], 0.0}, {&observations[selected.b], 0.0}};
        if (const std::optional<std::array<double, 3>> position = triangulateFromSupport(two)) {
            candidates.push_back({*position, 1, selected.a, selected.b});
        }
    }
    outcome.candidate_seeds = candidates.size();

    for (const CandidateSeed& candidate : candidates) {
        std::array<double, 3> x = candidate.position;
        for (std::int32_t iteration = 0; iteration < config.maximum_support_refinement_iterations; ++iteration) {
            const std::vector<ObservationSupport> support =
                collectSupport(x, observations, config.maximum_reprojection_error_pixels);
            if (support.size() < 2U) {
                break;
            }
            const std::optional<std::array<double, 3>> refined = triangulateFromSupport(support);
            if (!refined) {
                break;
            }
            std::vector<ObservationSupport> settled =
                collectSupport(*refined, observations, config.maximum_reprojection_error_pixels);
            if (!sameSupport(support, settled)) {
                x = *refined;
                continue;
            }
            ++outcome.stable_candidate_seeds;
            const double angle = maximumAngleDegrees(*refined, settled);
            if (angle < config.minimum_observing_angle_degrees) {
                outcome.low_angle_stable_support = true;
                break;
            }
            TrackConsensus consensus;
            consensus.point = point;
            consensus.point.xyz = *refined;
            consensus.point.triangulation_angle_deg = angle;
            consensus.point.observation_count = static_cast<std::int32_t>(settled.size());
            double sum = 0.0;
            double largest = 0.0;
            for (const ObservationSupport& entry : settled) {
                sum += entry.error_px;
                largest = std::max(largest, entry.error_px);
            }
            consensus.mean_error_px = sum / static_cast<double>(settled.size());
            consensus.max_error_px = largest;
            consensus.maximum_angle_degrees = angle;
            consensus.support = std::move(settled);
            consensus.seed_source = candidate.seed_source;
            consensus.pair_a = candidate.pair_a;
            consensus.pair_b = candidate.pair_b;
            if (!outcome.consensus || better(consensus, *outcome.consensus)) {
                outcome.consensus = std::move(consensus);
            }
            break;
        }
    }
    return outcome;
}

TiePointFilterIndex buildIndex(const std::vector<RegisteredCamera>& cameras, const std::vector<FeatureTrack>& tracks) {
    TiePointFilterIndex index;
    index.cameras.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        const auto inserted = index.cameras.emplace(camera.image_id, std::cref(camera));
        RASSERT(inserted.second, camera.image_id);
        RASSERT(std::all_of(camera.pose.begin(), camera.pose.end(), [](double value) { return std::isfinite(value); }),
                camera.image_id);
    }
    index.tracks.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
        const auto inserted = index.tracks.emplace(static_cast<std::int32_t>(track.track_id), std::cref(track));
        RASSERT(inserted.second, track.track_id);
    }
    return index;
}

const FeatureTrack& requireTrack(const TiePointFilterIndex& index, std::int32_t track_id) {
    const auto found = index.tracks.find(track_id);
    RASSERT(found != index.tracks.end(), track_id);
    return found->second.get();
}

std::vector<FilterObservation> prepareObservations(
    const FeatureTrack& track,
    const TiePointFilterIndex& index,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations) {
    RASSERT(track.observations.size() >= 2U, track.track_id, track.observations.size());
    std::vector<FilterObservation> observations;
    observations.reserve(track.observations.size());
    for (std::size_t k = 0; k < track.observations.size(); ++k) {
        const FeatureTrackObservation& source = track.observations[k];
        RASSERT(source.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id,
                source.image_index);
        const auto image_id = static_cast<std::int32_t>(source.image_index);
        const auto camera = index.cameras.find(image_id);
        RASSERT(camera != index.cameras.end(), track.track_id, source.image_index);
        const auto calibration = calibrations.find(image_id);
        RASSERT(calibration != calibrations.end(), track.track_id, source.image_index);
        RASSERT(finiteCalibration(calibration->second), track.track_id, source.image_index);
        // The shared lookup reads a dense row first, then the sparse map;
        // when neither holds the keypoint, name what is missing.
        const std::optional<KeypointPixel> pixel = keypoints.pixel(source.image_index, source.keypoint_index);
        if (!pixel) {
            const bool dense_row = source.image_index < keypoints.dense_coordinates.size() &&
                                   !keypoints.dense_coordinates[source.image_index].empty();
            const auto found_image = keypoints.map.find(source.image_index);
            if (!dense_row) {
                const auto& image = found_image;
                RASSERT(image != keypoints.map.end(), track.track_id, source.image_index);
            }
            // The image is known (a dense row or a map entry) but not the
            // keypoint.
            const std::pair<const std::uint64_t, std::unordered_map<std::uint64_t, KeypointPixel>> no_entry{
                source.image_index, {}};
            const auto* const image = found_image != keypoints.map.end() ? &*found_image : &no_entry;
            const auto keypoint = image->second.find(source.keypoint_index);
            RASSERT(keypoint != image->second.end(), track.track_id, source.image_index, source.keypoint_index);
        }
        // Shaped like a map entry, keypoint id -> (x, y).
        const std::pair<const std::uint64_t, std::pair<double, double>> entry{source.keypoint_index,
                                                                              {(*pixel)[0], (*pixel)[1]}};
        const auto* const keypoint = &entry;
        RASSERT(std::isfinite(keypoint->second.first) && std::isfinite(keypoint->second.second), track.track_id,
                source.image_index, source.keypoint_index);
        observations.push_back({image_id, source.keypoint_index, static_cast<std::uint64_t>(k), &camera->second.get(),
                                &calibration->second, entry.second.first, entry.second.second});
    }
    return observations;
}

FinalTiePointFilterReport filterFinalTiePoints(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations,
    const FinalTiePointFilterConfig& config) {
    RASSERT(cameras.size()>=2U, cameras.size());
    RASSERT(std::isfinite(config.minimum_observing_angle_degrees) && config.minimum_observing_angle_degrees>0.0,
            config.minimum_observing_angle_degrees);
    RASSERT(std::isfinite(config.maximum_reprojection_error_pixels) && config.maximum_reprojection_error_pixels>0.0,
            config.maximum_reprojection_error_pixels);
    RASSERT(config.maximum_support_refinement_iterations>0, config.maximum_support_refinement_iterations);
    RASSERT(config.maximum_pair_seed_count>0, config.maximum_pair_seed_count);
    RASSERT(config.maximum_workers>0, config.maximum_workers, points.size());

    SfmLogLine(std::cout) << "[final-tie-point-filter] pair_seed_policy maximum_pairs=" << config.maximum_pair_seed_count
                          << " sampling=deterministic_without_replacement seed=" << config.seed
                          << " maximum_workers=" << config.maximum_workers << " all_pairs_at_or_below_limit=1\n";

    const TiePointFilterIndex index = buildIndex(cameras, tracks);
    std::vector<PreparedPoint> prepared;
    prepared.reserve(points.size());
    std::vector<FeatureTrack> retriangulation_tracks;
    std::unordered_set<std::int32_t> seen_images;
    for (const TriangulatedPoint& point : points) {
        RASSERT(finitePoint(point), point.track_id);
        const FeatureTrack& track = requireTrack(index, point.track_id);
        PreparedPoint entry;
        entry.point = &point;
        entry.track = &track;
        entry.observations = prepareObservations(track, index, keypoints, calibrations);
        entry.previous_policy_keeps = previousPolicyKeeps(point, entry.observations, config, seen_images);
        if (!entry.previous_policy_keeps) {
            retriangulation_tracks.push_back(track);
        }
        prepared.push_back(std::move(entry));
    }

    // What the previous policy would have kept: its own verdicts plus the
    // tracks it re-triangulated successfully.
    TriangulationGrowthConfig retriangulation;
    retriangulation.min_triangulation_angle_deg = config.minimum_observing_angle_degrees;
    retriangulation.max_reprojection_error_px = config.maximum_reprojection_error_pixels;
    retriangulation.require_positive_depth = true;
    retriangulation.reject_conflicting_observations = true;
    retriangulation.locate_first_view_camera = true;
    retriangulation.min_registered_observations = 2;
    retriangulation.maximum_workers = config.maximum_workers;
    retriangulation.validation = TriangulationValidation::ObservingTrackStrict;
    std::unordered_set<std::int32_t> previous_policy;
    if (!retriangulation_tracks.empty()) {
        const TriangulationGrowthResult retriangulated =
            retriangulateTracksFrame(cameras, retriangulation_tracks, keypoints, calibrations, retriangulation);
        for (const TriangulatedPoint& point : retriangulated.points) {
            previous_policy.insert(point.track_id);
        }
    }
    for (const PreparedPoint& entry : prepared) {
        if (entry.previous_policy_keeps) {
            previous_policy.insert(entry.point->track_id);
        }
    }

    // Each job writes only its own outcome; the report is read in point
    // order afterwards, so it does not depend on the number of workers.
    std::vector<ConsensusOutcome> outcomes(prepared.size());
    const int workers = runBoundedIndexedOpenMpJobs(prepared.size(), config.maximum_workers, [&](std::size_t i) {
        outcomes[i] = findConsensus(*prepared[i].point, prepared[i].observations, config);
    });
    SfmLogLine(std::cout) << "[final-tie-point-filter] consensus_execution points=" << prepared.size()
                          << " workers=" << workers << "\n";

    FinalTiePointFilterReport report;
    report.input_points = points.size();
    std::unordered_set<std::int32_t> retained;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const std::int32_t id = prepared[i].point->track_id;
        const std::uint64_t n = prepared[i].observations.size();
        ConsensusOutcome& outcome = outcomes[i];
        report.input_observations += n;
        report.candidate_seeds += outcome.candidate_seeds;
        report.eligible_pair_seeds += outcome.eligible_pair_seeds;
        report.selected_pair_seeds += outcome.selected_pair_seeds;
        report.stable_candidate_seeds += outcome.stable_candidate_seeds;
        if (outcome.selected_pair_seeds < outcome.eligible_pair_seeds) {
            ++report.points_with_sampled_pair_seeds;
        }
        if (outcome.consensus) {
            const std::uint64_t s = outcome.consensus->support.size();
            report.points.push_back(std::move(outcome.consensus->point));
            retained.insert(id);
            report.retained_point_ids.push_back(id);
            report.position_updated_point_ids.push_back(id);
            report.retained_support_observations += s;
            report.excluded_observations += n - s;
            if (s != n) {
                ++report.points_with_excluded_observations;
            }
            if (previous_policy.count(id) == 0U) {
                report.restored_point_ids.push_back(id);
            }
        } else {
            report.removed_point_observations += n;
            report.removed_point_ids.push_back(id);
            if (outcome.low_angle_stable_support) {
                ++report.removed_low_angle_support_points;
            } else {
                ++report.removed_no_stable_support_points;
            }
        }
    }
    for (const std::int32_t id : previous_policy) {
        if (retained.count(id) == 0U) {
            ++report.lost_vs_previous_policy_points;
        }
    }
    report.retained_points = report.points.size();
    report.removed_points = report.input_points - report.retained_points;
    report.restored_points = report.restored_point_ids.size();
    RASSERT(report.input_observations== report.retained_support_observations+ report.excluded_observations+ report.removed_point_observations,
            report.input_observations, report.retained_support_observations, report.excluded_observations,
            report.removed_point_observations);
    RASSERT(report.removed_points== report.removed_no_stable_support_points+ report.removed_low_angle_support_points,
            report.removed_points);
    sortUnique(report.retained_point_ids);
    sortUnique(report.removed_point_ids);
    sortUnique(report.restored_point_ids);
    sortUnique(report.position_updated_point_ids);
    return report;
}

FinalTiePointFilterReport filterFinalTiePointsOfTrackView(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations,
    const FinalTiePointFilterConfig& config) {
    std::unordered_map<std::int32_t, std::size_t> observation_count_by_track;
    observation_count_by_track.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        if (track.track_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            observation_count_by_track.emplace(static_cast<std::int32_t>(track.track_id), track.observations.size());
        }
    }
    std::vector<TriangulatedPoint> judged;
    judged.reserve(points.size());
    std::vector<std::int32_t> short_ids;
    std::uint64_t short_observations = 0;
    for (const TriangulatedPoint& point : points) {
        const auto found = observation_count_by_track.find(point.track_id);
        if (found != observation_count_by_track.end() && found->second < 2U) {
            short_ids.push_back(point.track_id);
            short_observations += found->second;
            continue;
        }
        judged.push_back(point);
    }
    FinalTiePointFilterReport report = filterFinalTiePoints(cameras, judged, tracks, keypoints, calibrations, config);
    // A point that lost its observations has no support at all: removed, as
    // the consensus removes a point without stable support.
    report.input_points += short_ids.size();
    report.removed_points += short_ids.size();
    report.removed_no_stable_support_points += short_ids.size();
    report.input_observations += short_observations;
    report.removed_point_observations += short_observations;
    report.removed_point_ids.insert(report.removed_point_ids.end(), short_ids.begin(), short_ids.end());
    sortUnique(report.removed_point_ids);
    return report;
}

}  // namespace kestrivan::algorithms::sfm
