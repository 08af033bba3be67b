#pragma once

// Binary codes for Hamming matching from 128-dimensional fp16 SIFT
// descriptors, by a trained PCA-ITQ model: centre each descriptor with the
// model's mean, project it onto block_bit_count principal components, rotate
// the projection with each ITQ rotation block and keep the sign of every
// rotated value as one bit.
//
// Code layout of one descriptor for B bits: B / 8 bytes; bit j is bit j % 8
// (value 1 << (j % 8)) of byte j / 8, set when the rotated value is >= 0 by an
// ordered comparison (+0 and -0 set it, NaN leaves it clear). Bits
// [b * block_bit_count, (b + 1) * block_bit_count) come from rotation block
// b; the last block used gives only the bits still missing.
//
// The apply runs on the CPU (Eigen products) or through a GPU apply
// workspace (CUDA or Vulkan) that is allocated once per worker and reused
// for every image of a run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms {

namespace detail {
class PcaItqApplyWorkspace;
}  // namespace detail

struct DescriptorQuantizationConfig {
    // Trains and, unless a workspace names another API, applies.
    base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;
    // Primary code length; must be supported.
    std::int32_t bit_count = 256;
    std::int32_t itq_iterations = 50;
    std::int32_t training_sample_cap = 50000;
    // 0: no per-image cap configured.
    std::int32_t training_per_image_cap = 0;
};

// A trained model; shared read-only between threads.
struct DescriptorQuantizationModel {
    DescriptorQuantizationConfig config;
    std::int32_t descriptor_dim = static_cast<std::int32_t>(kSiftDescriptorDimension);
    // Principal components kept, and edge length of every rotation block.
    std::int32_t block_bit_count = static_cast<std::int32_t>(kSiftDescriptorDimension);
    // Code lengths of one apply, in order; the first is config.bit_count.
    std::vector<std::int32_t> generated_bit_counts;
    // descriptor_dim column means of the training rows.
    std::vector<float> mean;
    // block_bit_count x descriptor_dim, component-major: coefficient of input
    // dimension d in component c at c * descriptor_dim + d.
    std::vector<float> components;
    // block_bit_count^2 floats each, row-major: element (k, j) at
    // k * block_bit_count + j takes projected component k into rotated value j.
    std::vector<std::vector<float>> rotations;
    // Every apply of this model runs on the CPU.
    bool cpu_apply = false;
    std::string itq_training_backend;
};

// The codes of one apply; codes are in input order.
struct QuantizedDescriptorSet {
    std::int32_t primary_bits = 0;
    std::vector<std::vector<std::uint8_t>> primary_codes;
    // 0 when the model generates a single bit count.
    std::int32_t additional_bits = 0;
    std::vector<std::vector<std::uint8_t>> additional_codes;
};

// 64, 128, 192, 256 and 512 bits.
bool isSupportedDescriptorBitCount(int bits);

// The result for an image without descriptors: additional_bits is 128 for
// 256-bit codes (the {256, 128} models that training makes), else 0.
QuantizedDescriptorSet emptyQuantizedDescriptorSet(int bit_count);

// Start value of identityHash64. It differs from the usual FNV-1a offset
// basis (14695981039346656037) on purpose: stored identity lines use it.
inline constexpr std::uint64_t kIdentityHashStart = 1469598103934665603ULL;

// FNV-1a over the bytes, continuing from `hash`: h = (h ^ byte) * 0x100000001B3
// modulo 2^64 for every byte in order. The hash of the identity diagnostic
// lines of quantisation.
std::uint64_t identityHash64(const void* bytes, std::size_t size, std::uint64_t hash = kIdentityHashStart);

// IEEE 754 binary16 to float: subnormals kept, infinities kept, every NaN
// becomes a positive quiet NaN.
float fp16ToFloat(std::uint16_t bits);

// n x 128 row-major floats of the descriptors.
std::vector<float> fp16DescriptorsToFloat(
    const std::vector<std::array<std::uint16_t, kSiftDescriptorDimension>>& descriptors);

// The CPU apply for one bit count: rows x (bits / 8) packed bytes, row after
// row. descriptors is rows x descriptor_dim row-major.
std::vector<std::uint8_t> applyPcaItq(const float* descriptors, int rows, int descriptor_dim,
                                      const std::vector<float>& mean, const std::vector<float>& components,
                                      const std::vector<std::vector<float>>& rotations, int block_bit_count,
                                      int bits);

// The apply without a preallocated workspace: on the CPU for cpu_apply
// models, else through a one-shot GPU workspace of config.gpu_api.
QuantizedDescriptorSet applyDescriptorQuantizationModel(
    const std::vector<std::array<std::uint16_t, kSiftDescriptorDimension>>& descriptors,
    const DescriptorQuantizationModel& model);

// The common apply; `workspace` may be null.
QuantizedDescriptorSet applyDescriptorQuantizationModelImpl(
    const std::vector<std::array<std::uint16_t, kSiftDescriptorDimension>>& descriptors,
    const DescriptorQuantizationModel& model, detail::PcaItqApplyWorkspace* workspace);

// A reusable apply for one model on the calling thread's GPU: device buffers
// for up to maximum_rows descriptors and the largest generated bit count,
// allocated once. Used by one thread at a time; the model must outlive it.
class DescriptorQuantizationApplyWorkspace {
public:
    DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationModel& model, std::uint64_t maximum_rows,
                                         base::gpu::GpuExecutionApi gpu_api);
    // On the model's config.gpu_api.
    DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationModel& model, std::uint64_t maximum_rows);
    ~DescriptorQuantizationApplyWorkspace();

    DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationApplyWorkspace&) = delete;
    DescriptorQuantizationApplyWorkspace& operator=(const DescriptorQuantizationApplyWorkspace&) = delete;

    // At most maximum_rows descriptors.
    QuantizedDescriptorSet apply(
        const std::vector<std::array<std::uint16_t, kSiftDescriptorDimension>>& descriptors) const;

    // Null for CPU models and for maximum_rows 0.
    bool hasGpuWorkspace() const { return workspace_ != nullptr; }

private:
    const DescriptorQuantizationModel* model_;
    std::uint64_t maximum_rows_;
    std::unique_ptr<detail::PcaItqApplyWorkspace> workspace_;
};

}  // namespace kestrivan::algorithms
