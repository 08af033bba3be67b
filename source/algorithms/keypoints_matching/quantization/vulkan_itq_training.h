#pragma once

// The Vulkan part of ITQ training: keeps the PCA-projected training rows V on
// the device for a whole training and computes, for each rotation R it is
// given, the correlation C = B^T * V with B = sign(V * R).
//
// The correlation is summed in a fixed order and without floating-point
// atomics or fused multiply-adds: per element, a sequential float sum over
// each 512-row chunk in ascending row order, then the chunk sums added in
// chunk order. The result therefore does not depend on how the device
// schedules the work, and a repeated call with the same R returns the same
// bits.
//
// The object binds to the calling thread's Vulkan context at construction
// (its worker context when it holds one, else the process-wide shared one)
// and holds that thread's Vulkan mutex for construction, every correlation
// and destruction. One thread uses an object.

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrivan::algorithms {

class VulkanItqTraining {
public:
    // Rows per chunk of the ordered reduction.
    static constexpr std::int32_t kChunkRows = 512;
    // The sign pass covers the rows with 16-row work groups in one launch
    // dimension, which the Vulkan minimum of 65535 groups bounds.
    static constexpr std::int32_t kMaximumRows = 16 * 65535;
    static constexpr std::int32_t kMaximumDimension = 128;

    // input: rows x dim floats, row-major, uploaded at once. Every device
    // buffer must also fit the device's maxStorageBufferRange, since each is
    // bound whole; a larger training is refused before anything is allocated.
    VulkanItqTraining(const float* input, std::int32_t rows, std::int32_t dim);
    // Writes the summary line, then releases buffers, programs and context.
    ~VulkanItqTraining();

    VulkanItqTraining(const VulkanItqTraining&) = delete;
    VulkanItqTraining& operator=(const VulkanItqTraining&) = delete;

    // rotation: dim x dim floats, row-major (row k, column c at k * dim + c).
    // out is resized to dim x dim and receives C row-major:
    // C[i * dim + j] = sum over rows t of B[t][i] * V[t][j].
    void correlation(const float* rotation, std::vector<float>& out);

    // Partial chunks of a row count: ceil(rows / 512).
    static std::uint32_t partialChunks(std::int32_t rows);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms
