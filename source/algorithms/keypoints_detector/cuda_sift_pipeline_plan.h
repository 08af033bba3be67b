#pragma once

// Host logic of the CUDA SIFT back end that needs no device: workspace
// capacities, the octave count, the host job store, the grouping of
// keypoints into orientation batches and descriptor runs, the conversion of
// a selected job into a keypoint, and the diagnostic lines. Kept apart from
// the CUDA pipeline so that it builds and is tested without a toolkit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"

namespace kestrivan::algorithms {

inline constexpr std::int32_t kCudaSiftGaussianLevelsPerOctave = 6;
inline constexpr std::int32_t kCudaSiftDogLevelsPerOctave = 5;
inline constexpr std::int32_t kCudaSiftFlagLevelsPerOctave = 3;
// The largest index a kernel may address (kernels index with int).
inline constexpr std::size_t kCudaSiftMaximumKernelIndex = 2147483647U;
// Four orientations at most per keypoint: job slot 4 i + s.
inline constexpr std::size_t kCudaSiftJobSlotsPerKeypoint = 4U;

// max(1, floor(log2(min(width, height))) - 3): octaves stop while the
// smallest side still has 16 pixels or more.
std::size_t cudaSiftOctaveCount(std::size_t width, std::size_t height);

// Everything a preallocation for max_width x max_height sizes by.
struct CudaSiftCapacities {
    std::size_t pixel_count = 0;         // n = max_width x max_height
    std::size_t octave_count = 0;        // of the maximum extent
    std::size_t hard_cap = 0;            // interior pixels x flag levels over all octaves
    std::size_t candidate_capacity = 0;  // C = min(n, max(16 max_keypoints, n / 32))
    std::size_t job_capacity = 0;        // J = min(n, max(100,000, 16 max_keypoints))
    std::size_t selected_capacity = 0;   // O = max(1, min(max_keypoints, llround(n / 1e6 x per-megapixel)))
};

// Checks the extent and the keypoint limits and derives the capacities.
// Every failure is a runtime check; nothing is allocated.
CudaSiftCapacities planCudaSiftCapacities(std::size_t max_width, std::size_t max_height,
                                          const SiftDetectorConfig& config);

// The candidate workspace a run needs: every flag level runs through the
// same candidate and refined buffers, so they follow the largest level.
struct CudaSiftCandidateWorkspace {
    std::size_t max_level_candidates = 0;
    std::size_t candidate_bytes = 0;  // 12 per candidate
    std::size_t refined_bytes = 0;    // 24 per candidate, for each refined buffer
    // Some buffer is too small: the DoG levels (no longer needed once the
    // flags exist) are released before the buffers grow, and rebuilt by the
    // next run.
    bool growth = false;
};

CudaSiftCandidateWorkspace planCudaSiftCandidateWorkspace(std::span<const std::int32_t> level_totals,
                                                          std::size_t candidate_buffer_bytes,
                                                          std::size_t refined_float_buffer_bytes,
                                                          std::size_t refined_compact_buffer_bytes);

// One refined keypoint in full-image pixels with its octave and flag level.
struct CudaSiftRefinedKeypoint {
    float x = 0.0F;
    float y = 0.0F;
    float sigma = 0.0F;
    float response = 0.0F;
    std::int32_t octave = 0;
    std::int32_t level = 0;
};

// The keypoints of one (octave, flag level): one gradient raster serves
// them all. `members` index the refined list, in list order.
struct CudaSiftOrientationBatch {
    std::int32_t octave = 0;
    std::int32_t level = 0;
    float scale = 1.0F;  // 2^octave
    std::vector<std::int32_t> members;
};

// Groups the refined list by (octave, level), batches in order of first
// appearance. Octaves must lie below octave_count.
std::vector<CudaSiftOrientationBatch> planCudaSiftOrientationBatches(
    std::span<const CudaSiftRefinedKeypoint> refined, std::size_t octave_count);

// The oriented jobs of one run on the host, positions and sigma in octave
// pixels. The arrays are sized to the job capacity at preallocation; a batch
// that would not fit behind the jobs already kept grows them (a dense image
// can keep more jobs than the device's one-batch capacity).
struct CudaSiftHostJobs {
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> sigma;
    std::vector<float> angle;
    std::vector<float> response;
    std::vector<std::uint32_t> bins;
    std::vector<std::int32_t> batch;     // octave x 256 + flag level
    std::vector<std::uint8_t> priority;  // person membership, one byte per job
    std::size_t count = 0;               // kept jobs

    // Sizes every array to `capacity` entries and forgets the jobs.
    void resize(std::size_t capacity);
    [[nodiscard]] std::size_t capacity() const noexcept { return x.size(); }
    // Makes room for `slots` entries behind the kept jobs and returns the
    // index of the first; the batch's device slots are read to there.
    std::size_t prepareBatchSlots(std::size_t slots);
    // Keeps, per keypoint in order, the first min(orientation count, 4) of
    // its four slots (read behind the kept jobs), moved down so that the kept
    // jobs stay contiguous, each with `batch_key`. Returns the number kept.
    std::size_t keepBatch(std::span<const std::uint32_t> orientation_counts, std::int32_t batch_key);
    // Drops the jobs whose full-image position region.allows rejects,
    // keeping the order. Does nothing without an ignored mask.
    void dropIgnored(const SiftDetectionRegion& region);
};

// The selected jobs, copied out of the job store in selection order.
struct CudaSiftSelectedJobs {
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> sigma;
    std::vector<float> angle;
    std::vector<float> response;
    std::vector<std::int32_t> batch;

    [[nodiscard]] std::size_t size() const noexcept { return x.size(); }
    void clear() noexcept;
    void append(const CudaSiftHostJobs& jobs, std::size_t job);
};

// One descriptor launch: the selected jobs [first, first + count) share
// octave and flag level and so one gradient raster.
struct CudaSiftDescriptorRun {
    std::int32_t octave = 0;
    std::int32_t level = 0;
    std::size_t first = 0;
    std::size_t count = 0;
};

// Stable-sorts the selected jobs by batch key and cuts them into runs of
// equal key.
std::vector<CudaSiftDescriptorRun> sortCudaSiftSelectedJobs(CudaSiftSelectedJobs& selected,
                                                            std::size_t octave_count);

// Person and background counts of the people-first budget selection.
struct CudaSiftPeopleQuota {
    std::size_t budget = 0;
    std::size_t person_candidates = 0;
    std::size_t person_selected = 0;
    std::size_t background_candidates = 0;
    std::size_t background_selected = 0;
};

// The budget selection over the kept jobs of a width x height run image:
// min(effective budget, job count) jobs, person jobs first when the region
// has a priority mask (their membership bytes are written to the store).
// Returns job indices in selection order.
std::vector<std::size_t> selectCudaSiftJobs(CudaSiftHostJobs& jobs, const SiftDetectorConfig& config,
                                            std::size_t width, std::size_t height,
                                            const SiftDetectionRegion& region, CudaSiftPeopleQuota& quota);

// The keypoint of a selected job: position and scale back to image pixels,
// orientation in degrees, octave from the batch key. A response that is not
// finite or is zero fails a runtime check.
SiftKeypoint cudaSiftKeypointOfJob(float x, float y, float sigma, float angle, float response, std::int32_t batch);

std::string cudaSiftCandidateWorkspaceLine(std::size_t candidates_total, std::size_t max_level_candidates,
                                           bool workspace_growth, std::size_t released_dog_bytes);

std::string cudaSiftPeopleFirstQuotaLine(std::size_t width, std::size_t height, const SiftDetectionRegion& region,
                                         const CudaSiftPeopleQuota& quota);

// What the high-water line reports of one run.
struct CudaSiftHighwater {
    std::int32_t candidates_total = 0;
    std::size_t candidate_level_capacity = 0;  // records
    std::int32_t refined = 0;
    std::size_t refined_capacity = 0;  // records
    std::int32_t oriented_jobs = 0;
    std::size_t job_capacity = 0;  // device job slots
    std::int32_t selected_jobs = 0;
    std::size_t final_keypoints = 0;
};

// "[detector_highwater] candidates_total=... final_kp=...\n"; a percentage
// of a zero capacity is 0.
std::string cudaSiftHighwaterLine(const CudaSiftHighwater& highwater);

}  // namespace kestrivan::algorithms
