#pragma once

// Launch geometry of the CUDA SIFT kernels, apart from the launchers so that
// it can be checked without a device. A shape with 0 blocks means "launch
// nothing": that is how the launchers' guards come out.

#include <cstddef>
#include <cstdint>

namespace kestrivan::algorithms::keypoints_detector::sift_launch {

struct LaunchShape {
    std::uint32_t blocks = 0;
    std::uint32_t threads = 0;
    std::size_t shared_bytes = 0; // dynamic shared memory
};

// Image kernels walk their items with a grid-stride loop over at most 128
// blocks of 256 threads, so one launch never exceeds 32,768 threads.
inline constexpr std::uint32_t kImageBlockThreads = 256;
inline constexpr std::uint32_t kImageGridCap = 128;
// The stable compaction's tile is one block: the two must stay equal.
inline constexpr std::uint32_t kStableTileSize = 256;
inline constexpr std::uint32_t kRefineBlockThreads = 128;
inline constexpr std::uint32_t kJobBlockThreads = 128;
inline constexpr std::uint32_t kJobGridCap = 256;
inline constexpr std::uint32_t kFp16BlockThreads = 256;
// Largest grid x extent of a CUDA launch.
inline constexpr std::int64_t kMaximumGridBlocks = 2147483647;

constexpr LaunchShape cappedLaunch(std::int64_t items, std::uint32_t threads, std::uint32_t cap) {
    if (items <= 0) {
        return {};
    }
    const std::int64_t blocks = (items + threads - 1) / threads;
    return {static_cast<std::uint32_t>(blocks < cap ? blocks : cap), threads, 0};
}

// One thread per item; 0 blocks when the grid would exceed the launch limit.
constexpr LaunchShape uncappedLaunch(std::int64_t items, std::uint32_t threads) {
    if (items <= 0) {
        return {};
    }
    const std::int64_t blocks = (items + threads - 1) / threads;
    if (blocks > kMaximumGridBlocks) {
        return {};
    }
    return {static_cast<std::uint32_t>(blocks), threads, 0};
}

// Width x height items when both are positive.
constexpr LaunchShape imageLaunch(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    return cappedLaunch(width * height, kImageBlockThreads, kImageGridCap);
}

// The octave downsampling needs at least 2 x 2 source pixels.
constexpr LaunchShape downsampleLaunch(std::int64_t src_width, std::int64_t src_height) {
    if (src_width <= 1 || src_height <= 1) {
        return {};
    }
    return cappedLaunch((src_width / 2) * (src_height / 2), kImageBlockThreads, kImageGridCap);
}

constexpr LaunchShape blurLaunch(int radius, std::int64_t width, std::int64_t height) {
    if (radius < 0) {
        return {};
    }
    return imageLaunch(width, height);
}

constexpr LaunchShape stableCompactLaunch(std::int64_t count) {
    return uncappedLaunch(count, kStableTileSize);
}

constexpr LaunchShape refineLaunch(std::int64_t count) {
    return uncappedLaunch(count, kRefineBlockThreads);
}

// Row-bucketed refined records: one item per record.
constexpr LaunchShape refinedRowsLaunch(std::int64_t count) {
    return cappedLaunch(count, kImageBlockThreads, kImageGridCap);
}

// Orientation: one block per keypoint. Schedule 2 is the fixed-order variant
// with 32 lane copies of the 36 bins, schedule 1 a single thread, any other
// value shared atomics over 128 threads.
constexpr LaunchShape orientationLaunch(std::int64_t keypoints, int schedule) {
    if (keypoints <= 0 || keypoints > kMaximumGridBlocks) {
        return {};
    }
    const auto blocks = static_cast<std::uint32_t>(keypoints);
    if (schedule == 2) {
        return {blocks, 128, 36 * 32 * sizeof(float)};
    }
    if (schedule == 1) {
        return {blocks, 1, 36 * sizeof(float)};
    }
    return {blocks, 128, 36 * sizeof(float)};
}

// Job scoring covers the 4 slots of every keypoint.
constexpr LaunchShape jobScoringLaunch(std::int64_t keypoints) {
    if (keypoints <= 0) {
        return {};
    }
    return cappedLaunch(4 * keypoints, kJobBlockThreads, kJobGridCap);
}

// Descriptors: one block per job; the histogram is static shared memory.
constexpr LaunchShape descriptorLaunch(std::int64_t jobs, int schedule) {
    if (jobs <= 0 || jobs > kMaximumGridBlocks) {
        return {};
    }
    const auto blocks = static_cast<std::uint32_t>(jobs);
    if (schedule == 2) {
        return {blocks, 128, 0};
    }
    if (schedule == 1) {
        return {blocks, 1, 0};
    }
    return {blocks, 256, 0};
}

constexpr LaunchShape fp16PackLaunch(std::int64_t count, std::int64_t dimension) {
    if (count <= 0 || dimension <= 0) {
        return {};
    }
    return uncappedLaunch(count * dimension, kFp16BlockThreads);
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_launch
