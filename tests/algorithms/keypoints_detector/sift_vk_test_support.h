#pragma once

// Launch and transfer helpers for tests of the Vulkan SIFT programs, and the
// byte layouts of the records that pass between the SIFT stages.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/vulkan_kernel_context_fixture.h"
#include "kestrivan_keypoints_detector_vk_programs.h"

namespace sift_vk_test {

// The records between the SIFT stages, shared with the CUDA kernels.
using kestrivan::algorithms::keypoints_detector::kernel_contract::PackedCandidate;
using kestrivan::algorithms::keypoints_detector::kernel_contract::RefinedKeypointRecord;
using kestrivan::algorithms::keypoints_detector::kernel_contract::StableCompactParameters;

// Largest number of work groups per grid row a Vulkan device must accept.
inline constexpr std::size_t kMaxGroupsPerRow = 65535;

template <typename T>
gpu::shared_device_buffer_typed<T> upload(const std::vector<T>& values) {
    gpu::shared_device_buffer_typed<T> buffer(values.size());
    buffer.writeN(values.data(), values.size());
    return buffer;
}

// A buffer of n copies of value.
template <typename T>
gpu::shared_device_buffer_typed<T> filled(std::size_t n, T value) {
    return upload(std::vector<T>(n, value));
}

template <typename T>
std::vector<T> download(const gpu::shared_device_buffer_typed<T>& buffer) {
    gpu::Context().vk()->flushPendingLaunches();
    std::vector<T> values(buffer.number());
    buffer.readN(values.data(), values.size());
    return values;
}

// Reinterprets a float buffer's contents as records of R.
template <typename R>
std::vector<R> asRecords(const std::vector<float>& floats) {
    std::vector<R> records(floats.size() * sizeof(float) / sizeof(R));
    __builtin_memcpy(records.data(), floats.data(), records.size() * sizeof(R));
    return records;
}

template <typename R>
std::vector<float> asFloats(const std::vector<R>& records) {
    std::vector<float> floats(records.size() * sizeof(R) / sizeof(float));
    __builtin_memcpy(floats.data(), records.data(), floats.size() * sizeof(float));
    return floats;
}

// Grid of `items` invocations in groups of `group_size`, folded into rows of
// at most `max_groups_per_row` groups as the pipeline folds its launches.
inline gpu::WorkSize invocations(std::size_t group_size, std::size_t items,
                                 std::size_t max_groups_per_row = kMaxGroupsPerRow) {
    return gpu::WorkSize1DTo2D(group_size, items, max_groups_per_row);
}

// One work group of `group_size` invocations per item, folded the same way.
inline gpu::WorkSize groupsPerItem(std::size_t group_size, std::size_t items,
                                   std::size_t max_groups_per_row = kMaxGroupsPerRow) {
    return gpu::WorkSize1DTo2D(group_size, items * group_size, max_groups_per_row);
}

// Deterministic float image in [lo, hi).
inline std::vector<float> randomImage(std::size_t n, std::uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> image(n);
    for (float& v : image) {
        v = dist(rng);
    }
    return image;
}

using SiftProgramTest = vulkan_test::PlainKernelContextTest;

}  // namespace sift_vk_test
