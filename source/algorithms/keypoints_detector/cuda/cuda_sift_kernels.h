#pragma once

// Launchers of the CUDA SIFT kernels. Each launches one kernel on the default
// stream of the current device and returns at once; when its guard fails
// (see sift_launch_geometry.h) it launches nothing. Launch failures are not
// checked here: they surface at the next device synchronisation or copy.
// Images are dense row-major arrays; strides are in bytes.
//
// Plain C++: no CUDA header is needed to call them.

#include <cstdint>

#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

// 010: bytes -> floats 0 ... 255.
void grayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_stride_bytes);
// 020: twice the size by linear interpolation (no stage of the pipeline uses it).
void upsampleBaseImage(const float* src, float* dst, int src_width, int src_height, int src_stride_bytes);
// 030: every second pixel of every second row, into (width / 2) x (height / 2).
void downsampleOctaveBase(const float* src, float* dst, int src_width, int src_height, int src_stride_bytes);
// 040, 050: one pass of the separable Gaussian blur with 2 radius + 1 weights.
void gaussianBlurHorizontal(const float* src, float* dst, const float* weights, int radius, int width, int height,
                            int stride_bytes);
void gaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width, int height,
                          int stride_bytes);
// 060: dst = upper - lower.
void buildDog(const float* lower, const float* upper, float* dst, int width, int height, int stride_bytes);
// 070: one flag byte per pixel.
void detectExtremaFlags(const float* previous_dog, const float* centre_dog, const float* next_dog,
                        std::uint8_t* flags, float threshold, int width, int height, int stride_bytes);
// 080: per-row and total counts of flagged pixels (the caller zeroes both).
void countCandidatesRows(const std::uint8_t* flags, std::int32_t* row_counts, std::int32_t* total, int width,
                         int height);
// 090: flagged pixels into their row's bucket; cursors start at the
// exclusive prefix sums of the row counts.
void scatterCandidatesRows(const std::uint8_t* flags, std::int32_t* row_cursors,
                           kernel_contract::PackedCandidate* candidates, int width, int height);
// 085: kept slots per 256-slot tile.
void stableTileCounts(const std::uint8_t* flags, const kernel_contract::RefinedKeypointRecord* records,
                      std::int32_t* tile_counts, kernel_contract::StableCompactParameters parameters);
// 095: kept slots to tile offset + rank inside the tile, in input order.
void stableCompactScatter(const std::uint8_t* flags, const kernel_contract::RefinedKeypointRecord* records,
                          const std::int32_t* tile_offsets, kernel_contract::PackedCandidate* candidates_out,
                          kernel_contract::RefinedKeypointRecord* records_out,
                          kernel_contract::StableCompactParameters parameters);
// 100: one record per candidate, accepted or rejected.
void refineKeypoints(const float* gaussian0, const float* gaussian1, const float* gaussian2, const float* gaussian3,
                     const float* gaussian4, const kernel_contract::PackedCandidate* candidates,
                     kernel_contract::RefinedKeypointRecord* records, int width, int height, int candidate_count,
                     int layer, float coordinate_scale, float base_sigma, float edge_ratio,
                     float contrast_threshold);
// 110: per-row and total counts of valid records by their row in image pixels.
void countRefinedRows(const kernel_contract::RefinedKeypointRecord* records, std::int32_t* row_counts,
                      std::int32_t* total, int record_count, int rows);
// 120: valid records into their row's bucket.
void scatterRefinedKeypoints(const kernel_contract::RefinedKeypointRecord* records, std::int32_t* row_cursors,
                             kernel_contract::RefinedKeypointRecord* records_out, int record_count, int rows);

// 130: gradient magnitude and angle (radians in [0, 2 pi)) of one level.
void computeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height);
// 140: up to four orientations per keypoint (kp_xy: x, y, sigma, response).
void assignOrientations(const float* kp_xy, const float* grad_mag, const float* grad_angle,
                        std::uint32_t* orient_counts, float* orient_values, int width, int height,
                        int keypoint_count, float coordinate_divisor, int histogram_schedule);
// 150: one job per orientation, slot 4k + m, with its spatial bin and priority key.
void scoreAndBinOrientedJobs(const float* kp_xy, const std::uint32_t* orient_counts, const float* orient_values,
                             float* job_x, float* job_y, float* job_sigma, float* job_angle, float* job_response,
                             std::uint32_t* job_bins, std::uint64_t* job_sort_keys, int keypoint_count, int width,
                             int height);
// 180: 128 floats per job.
void buildDescriptorsRootsift(const float* x, const float* y, const float* sigma, const float* angle,
                              const float* grad_mag, const float* grad_angle, float* descriptors, int job_count,
                              int width, int height, bool root_sift, int histogram_schedule);
// 190: float descriptors to binary16 words.
void packDescriptorsFp16(const float* descriptors, std::uint16_t* half_descriptors, int descriptor_count,
                         int dimension);

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
