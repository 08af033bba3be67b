#include "photos_to_cameras.h"

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_matching/streamed_matching.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/standalone_quality_seed.h"
#include "algorithms/sfm/track_builder.h"
#include "in_memory_matching_store.h"

namespace kestrivan::test_support {
namespace {

using algorithms::MatchingSourceImage;
using algorithms::PairwiseMatches;
using base::gpu::GpuExecutionApi;
namespace sfm = algorithms::sfm;

double secondsSince(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Eigen::Matrix3d matrixOf(const std::array<double, 9>& m) {
    Eigen::Matrix3d out;
    out << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
    return out;
}

}  // namespace

PhotosToCamerasResult runPhotosToCameras(const std::vector<base::image::Image>& images,
                                         const PhotosToCamerasOptions& options) {
    if (!options.intrinsics_for_size) {
        throw std::invalid_argument("runPhotosToCameras needs intrinsics_for_size");
    }
    PhotosToCamerasResult result;
    const std::size_t image_count = images.size();

    // Detection.
    auto start = std::chrono::steady_clock::now();
    std::vector<MatchingSourceImage> raw(image_count);
    std::size_t max_width = 0;
    std::size_t max_height = 0;
    for (const base::image::Image& image : images) {
        max_width = std::max(max_width, image.width());
        max_height = std::max(max_height, image.height());
    }
    {
        algorithms::SiftKeypointsDetector detector(options.detector, GpuExecutionApi::Vulkan);
        detector.preallocate(max_width, max_height);
        for (std::size_t i = 0; i < image_count; ++i) {
            auto [keypoints, descriptors] = detector.detect(images[i]);
            raw[i].keypoints = std::move(keypoints);
            raw[i].descriptors.assign(descriptors.begin(), descriptors.end());
            result.keypoints_per_image.push_back(raw[i].keypoints.size());
        }
    }
    result.seconds.detection = secondsSince(start);

    // Matching.
    start = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> counts;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
    for (std::size_t i = 0; i < image_count; ++i) {
        counts.push_back(raw[i].keypoints.size());
        sizes.emplace_back(static_cast<std::int32_t>(images[i].width()), static_cast<std::int32_t>(images[i].height()));
    }
    algorithms::GpuWorkerExecutionConfig workers;
    workers.devices = {{GpuExecutionApi::Vulkan, 0, "vulkan0", 1}};
    InMemoryMatchingStore store(raw);
    algorithms::runMatchingPipelineFromSource(counts, sizes, store.sources(), algorithms::MatchingPipelineConfig{},
                                              GpuExecutionApi::Vulkan, workers, {}, {},
                                              algorithms::StreamedMatchingOptions{});
    const std::vector<PairwiseMatches> fine = store.finePairs();
    result.fine_pairs = fine.size();
    for (const PairwiseMatches& pair : fine) {
        result.fine_matches += pair.matches.size();
    }
    result.seconds.matching = secondsSince(start);

    // Tracks, covisibility, keypoint pixels and calibration groups.
    start = std::chrono::steady_clock::now();
    sfm::TrackBuildInput track_input;
    track_input.keypoint_counts_per_image = counts;
    track_input.fine_matches = fine;
    const std::vector<sfm::FeatureTrack> tracks =
        sfm::buildStandaloneQualityTracks(track_input, true).conflict_filter.clean_tracks;
    result.tracks = tracks.size();
    const sfm::CovisibilityReport covisibility =
        sfm::computeCovisibilityReport(tracks, image_count, sfm::CovisibilityStorage::Dense);
    sfm::KeypointMap keypoints;
    keypoints.dense_coordinates.resize(image_count);
    for (std::size_t i = 0; i < image_count; ++i) {
        for (const algorithms::SiftKeypoint& keypoint : raw[i].keypoints) {
            // The detector's pixel (0, 0) is the centre of the first pixel.
            keypoints.dense_coordinates[i].push_back({keypoint.x + 0.5, keypoint.y + 0.5});
        }
    }
    sfm::SfmCalibrationState calibration;
    for (std::size_t i = 0; i < image_count; ++i) {
        const std::array<int, 2> size{static_cast<int>(images[i].width()), static_cast<int>(images[i].height())};
        auto group = std::find(result.group_sizes.begin(), result.group_sizes.end(), size);
        if (group == result.group_sizes.end()) {
            const ChainIntrinsics intrinsics = options.intrinsics_for_size(size[0], size[1]);
            sfm::SfmCalibrationGroup added;
            added.group_id = static_cast<std::int32_t>(result.group_sizes.size());
            added.calibration.width = size[0];
            added.calibration.height = size[1];
            added.calibration.f = intrinsics.focal_px;
            added.calibration.cx = intrinsics.cx;
            added.calibration.cy = intrinsics.cy;
            calibration.groups.push_back(added);
            result.group_sizes.push_back(size);
            result.group_intrinsics.push_back(intrinsics);
            group = result.group_sizes.end() - 1;
        }
        const auto image = static_cast<std::int32_t>(i);
        calibration.group_by_image[image] = static_cast<std::int32_t>(group - result.group_sizes.begin());
        calibration.image_extent_by_image[image] = {size[0], size[1]};
    }
    const sfm::SfmProjectionAdapters adapters =
        sfm::buildSfmProjectionAdapters(calibration, static_cast<std::int32_t>(image_count), false);
    result.seconds.tracks = secondsSince(start);

    // Seed.
    start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    sfm::SeedImageSizes seed_sizes;
    for (std::size_t i = 0; i < image_count; ++i) {
        ids.push_back(static_cast<int>(i));
        seed_sizes.emplace_back(images[i].width(), images[i].height());
    }
    const sfm::StandaloneQualitySeedResult seed = sfm::initializeStandaloneQualitySeed(
        ids, tracks, covisibility, &fine, keypoints, adapters.pinhole_by_image, {}, seed_sizes, -1, -1, 50, 20,
        options.threads, true);
    result.seconds.seed = secondsSince(start);
    result.seed_image_a = seed.image_a;
    result.seed_image_b = seed.image_b;
    result.seed_points = seed.seed_points.size();
    if (!seed.success || seed.seed_points.empty()) {
        result.failure = "SEED: " + (seed.success ? std::string("TOO_FEW_SEED_POINTS") : seed.failure_reason);
        return result;
    }

    // Reconstruction.
    start = std::chrono::steady_clock::now();
    const std::unordered_map<std::int32_t, sfm::MetashapeFrameCalibration> no_frames;
    sfm::IncrementalSfmInput input;
    input.dataset.image_count = static_cast<std::int32_t>(image_count);
    input.dataset.tracks = &tracks;
    input.dataset.covisibility = &covisibility;
    input.dataset.keypoints = &keypoints;
    input.dataset.calibration_state = &calibration;
    input.dataset.pinhole_calibrations = &adapters.pinhole_by_image;
    input.dataset.frame_calibrations = &no_frames;
    input.dataset.compatibility_intrinsics = adapters.compatibility_intrinsics;
    input.seed_image_a = seed.image_a;
    input.seed_image_b = seed.image_b;
    input.seed_cameras = seed.seed_cameras;
    input.seed_points = seed.seed_points;
    result.sfm = sfm::runIncrementalSfm(
        input, sfm::makeStandaloneQualityIncrementalSfmExecutionProfile(options.threads).config);
    result.seconds.reconstruction = secondsSince(start);
    if (!result.sfm.success) {
        result.failure = "SFM: " + result.sfm.failure_reason;
    }
    return result;
}

SimilarityTransform estimateSimilarity(const std::vector<std::array<double, 3>>& from,
                                       const std::vector<std::array<double, 3>>& to) {
    SimilarityTransform transform;
    const std::size_t n = std::min(from.size(), to.size());
    if (n < 3U) {
        return transform;
    }
    Eigen::Matrix3Xd a(3, n);
    Eigen::Matrix3Xd b(3, n);
    for (std::size_t i = 0; i < n; ++i) {
        a.col(static_cast<Eigen::Index>(i)) = Eigen::Vector3d(from[i][0], from[i][1], from[i][2]);
        b.col(static_cast<Eigen::Index>(i)) = Eigen::Vector3d(to[i][0], to[i][1], to[i][2]);
    }
    const Eigen::Vector3d mean_a = a.rowwise().mean();
    const Eigen::Vector3d mean_b = b.rowwise().mean();
    const Eigen::Matrix3Xd da = a.colwise() - mean_a;
    const Eigen::Matrix3Xd db = b.colwise() - mean_b;
    const double variance_a = da.squaredNorm() / static_cast<double>(n);
    if (!(variance_a > 0.0)) {
        return transform;
    }
    // Umeyama: the SVD of the cross-covariance, with the reflection fixed.
    const Eigen::Matrix3d covariance = db * da.transpose() / static_cast<double>(n);
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Vector3d signs(1.0, 1.0, 1.0);
    if (svd.matrixU().determinant() * svd.matrixV().determinant() < 0.0) {
        signs(2) = -1.0;
    }
    const Eigen::Matrix3d rotation = svd.matrixU() * signs.asDiagonal() * svd.matrixV().transpose();
    const double scale = svd.singularValues().dot(signs) / variance_a;
    const Eigen::Vector3d translation = mean_b - scale * rotation * mean_a;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            transform.rotation[static_cast<std::size_t>(3 * r + c)] = rotation(r, c);
        }
        transform.translation[static_cast<std::size_t>(r)] = translation(r);
    }
    transform.scale = scale;
    transform.valid = std::isfinite(scale) && scale > 0.0;
    return transform;
}

CameraAlignmentErrors cameraErrorsAfterAlignment(const std::vector<algorithms::sfm::RegisteredCamera>& estimated,
                                                 const std::vector<KnownCamera>& truth) {
    CameraAlignmentErrors errors;
    std::vector<std::array<double, 3>> from;
    std::vector<std::array<double, 3>> to;
    std::vector<const algorithms::sfm::RegisteredCamera*> compared;
    for (const algorithms::sfm::RegisteredCamera& camera : estimated) {
        if (camera.image_id < 0 || static_cast<std::size_t>(camera.image_id) >= truth.size()) {
            continue;
        }
        compared.push_back(&camera);
        from.push_back({camera.pose[4], camera.pose[5], camera.pose[6]});
        to.push_back(truth[static_cast<std::size_t>(camera.image_id)].centre);
    }
    errors.alignment = estimateSimilarity(from, to);
    if (!errors.alignment.valid) {
        return errors;
    }
    const Eigen::Matrix3d align = matrixOf(errors.alignment.rotation);
    const Eigen::Vector3d shift(errors.alignment.translation[0], errors.alignment.translation[1],
                                errors.alignment.translation[2]);
    for (std::size_t i = 0; i < compared.size(); ++i) {
        const algorithms::sfm::RegisteredCamera& camera = *compared[i];
        const KnownCamera& known = truth[static_cast<std::size_t>(camera.image_id)];
        const Eigen::Quaterniond q(camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]);
        // Camera-to-world rotations: the aligned one is align * R.
        const Eigen::Matrix3d aligned = align * q.normalized().toRotationMatrix();
        const Eigen::Matrix3d difference = matrixOf(known.camera_to_world).transpose() * aligned;
        const double cosine = std::clamp((difference.trace() - 1.0) / 2.0, -1.0, 1.0);
        const double rotation_error = std::acos(cosine) * 180.0 / 3.14159265358979323846;
        const Eigen::Vector3d centre =
            errors.alignment.scale * align * Eigen::Vector3d(from[i][0], from[i][1], from[i][2]) + shift;
        const double centre_error =
            (centre - Eigen::Vector3d(known.centre[0], known.centre[1], known.centre[2])).norm();
        errors.image_ids.push_back(camera.image_id);
        errors.rotation_error_degrees.push_back(rotation_error);
        errors.centre_error.push_back(centre_error);
        errors.maximum_rotation_error_degrees = std::max(errors.maximum_rotation_error_degrees, rotation_error);
        errors.maximum_centre_error = std::max(errors.maximum_centre_error, centre_error);
    }
    return errors;
}

}  // namespace kestrivan::test_support
