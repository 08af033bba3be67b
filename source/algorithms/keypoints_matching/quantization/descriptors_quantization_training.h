#pragma once

// PCA-ITQ training of the descriptor quantiser:
//  - the training-row plan: which descriptor rows of which images form the
//    sample, drawn reproducibly and uniformly without replacement (MT19937-64,
//    seed 2391, Floyd's selection) under a global and a per-image cap;
//  - the model fit: PCA of the sample, then one ITQ rotation per 128-bit
//    block (start rotation from MT19937 seeded 1337 + block), the correlation
//    of every iteration on the Vulkan training accelerator;
//  - the route: on the calling thread, or for CUDA work on a joined worker
//    thread that owns a Vulkan context on the same physical GPU.
//
// Descriptors enter as 128 binary16 words per row (the detector's RootSIFT).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace gpu {
class Device;
}

namespace kestrivan::algorithms {

class ItqTrainingAccelerator;

using Fp16DescriptorRow = std::array<std::uint16_t, kSiftDescriptorDimension>;

struct DescriptorQuantizationTrainingPlanRow {
    std::uint64_t image_index = 0;
    std::uint64_t descriptor_index = 0;
};

struct DescriptorQuantizationTrainingPlan {
    // Sorted by image, then descriptor index.
    std::vector<DescriptorQuantizationTrainingPlanRow> rows;
    int stride = 1;         // the sampling stride in force (at least 1)
    int per_image_cap = 0;  // the per-image cap in force (0 = none)
};

// Reads KESTRIVAN_ITQ_TRAINING_STRIDE and KESTRIVAN_ITQ_TRAINING_PER_IMAGE_CAP
// on every call; writes the sampling line.
DescriptorQuantizationTrainingPlan planDescriptorQuantizationTrainingRows(
    const std::vector<std::uint64_t>& per_image_counts, const DescriptorQuantizationConfig& config);

// Trains on the calling thread, or for gpu_api Cuda (unless the CUDA ITQ
// route is switched off) on a joined worker owning a Vulkan context on the
// GPU of the current CUDA device.
DescriptorQuantizationModel trainDescriptorQuantizationModel(const std::vector<Fp16DescriptorRow>& rows,
                                                             const DescriptorQuantizationConfig& config);

namespace detail {

// Row-major float matrix, rows x cols.
struct FloatMatrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<float> values;
};

struct PcaFit {
    std::vector<float> mean;        // 128
    std::vector<float> components;  // 128 x 128, axis k at [128 k, 128 k + 128)
    FloatMatrix projected;          // (X - mean) * V, n x 128
};

// Always on the calling thread.
DescriptorQuantizationModel trainDescriptorQuantizationModelImpl(
    const std::vector<Fp16DescriptorRow>& sampled_training_rows, const DescriptorQuantizationConfig& config);

PcaFit fitPca(const FloatMatrix& x);

// The 128 x 128 rotation of block j, row-major; without an accelerator the
// iteration products run on the CPU.
std::vector<float> fitOneRotationBlock(const FloatMatrix& projected, int block_index, int iterations,
                                       ItqTrainingAccelerator* accelerator);

// The start rotation's normal values: MT19937 seeded 1337 + block, uniform
// floats u * 2^-32 (below 1), polar method with one spare kept.
std::vector<float> itqStartNormals(int block_index, std::size_t count);

// Whether the CUDA ITQ route is on (KESTRIVAN_DISABLE_CUDA_ITQ,
// KESTRIVAN_ENABLE_CUDA_ITQ).
bool cudaItqRouteEnabled();

// The Vulkan id of the one device that is CUDA device `cuda_ordinal` and
// also reachable through Vulkan; none or two fail a runtime check.
std::uint64_t itqVulkanPeer(const std::vector<gpu::Device>& devices, int cuda_ordinal);

}  // namespace detail

}  // namespace kestrivan::algorithms
