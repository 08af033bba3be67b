#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

#include <Eigen/Core>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string_view>
#include <syncstream>

#include "algorithms/keypoints_matching/quantization/cuda_pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/vulkan_pca_itq_apply_workspace.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

namespace {

using base::gpu::GpuExecutionApi;
using DescriptorRows = std::vector<std::array<std::uint16_t, kSiftDescriptorDimension>>;
using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// 128 rows of 128 floats: 64 KiB per chunk matrix.
constexpr int kCpuApplyChunkRows = 128;

// Checked when the codes of a set are hashed or written: one more line per
// apply when the identity of codes across runs is being compared.
bool identityDiagnosticsEnabled() {
    const char* value = std::getenv("KESTRIVAN_MATCHING_IDENTITY_DIAGNOSTICS");
    return value != nullptr && std::string_view(value) == "1";
}

std::uint64_t hashCodes(const std::vector<std::vector<std::uint8_t>>& codes) {
    std::uint64_t hash = kIdentityHashStart;
    for (const std::vector<std::uint8_t>& code : codes) {
        hash = identityHash64(code.data(), code.size(), hash);
    }
    return hash;
}

void logPackedIdentityDiagnostics(const DescriptorRows& descriptors, const QuantizedDescriptorSet& result) {
    if (!identityDiagnosticsEnabled()) {
        return;
    }
    // The stored form of each 16-bit word is low byte first, whatever the host.
    std::uint64_t raw_hash = kIdentityHashStart;
    for (const auto& row : descriptors) {
        for (const std::uint16_t word : row) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(word & 0xFFU),
                                           static_cast<std::uint8_t>(word >> 8U)};
            raw_hash = identityHash64(bytes, sizeof bytes, raw_hash);
        }
    }
    std::osyncstream out(std::cout);
    out << "stage=diagnostic_packed_identity rows=" << descriptors.size() << " raw_fp16_hash=" << raw_hash
        << " primary_bits=" << result.primary_bits << " primary_hash=" << hashCodes(result.primary_codes)
        << " additional_bits=" << result.additional_bits << " additional_hash=" << hashCodes(result.additional_codes)
        << '\n';
}

std::vector<std::vector<std::uint8_t>> splitCodes(const std::vector<std::uint8_t>& packed, std::size_t rows,
                                                  std::size_t code_bytes) {
    std::vector<std::vector<std::uint8_t>> codes(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const auto first = packed.begin() + static_cast<std::ptrdiff_t>(i * code_bytes);
        codes[i].assign(first, first + static_cast<std::ptrdiff_t>(code_bytes));
    }
    return codes;
}

}  // namespace

bool isSupportedDescriptorBitCount(int bits) {
    return bits == 64 || bits == 128 || bits == 192 || bits == 256 || bits == 512;
}

QuantizedDescriptorSet emptyQuantizedDescriptorSet(int bit_count) {
    RASSERT_SITE(0x474F7E38F200C60ULL, isSupportedDescriptorBitCount(bit_count), bit_count);
    QuantizedDescriptorSet result;
    result.primary_bits = bit_count;
    result.additional_bits = bit_count == 256 ? 128 : 0;
    return result;
}

std::uint64_t identityHash64(const void* bytes, std::size_t size, std::uint64_t hash) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ at[i]) * 0x100000001B3ULL;
    }
    return hash;
}

float fp16ToFloat(std::uint16_t bits) {
    const bool negative = (bits & 0x8000U) != 0;
    const std::uint32_t exponent = (bits >> 10U) & 0x1FU;
    const std::uint32_t mantissa = bits & 0x3FFU;
    float magnitude = 0.0F;
    if (exponent == 0) {
        // Zero or subnormal: m / 1024 * 2^-14, exact in float.
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        if (mantissa != 0) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        magnitude = std::numeric_limits<float>::infinity();
    } else {
        magnitude = std::ldexp(static_cast<float>(1024U + mantissa), static_cast<int>(exponent) - 25);
    }
    return negative ? -magnitude : magnitude;
}

std::vector<float> fp16DescriptorsToFloat(const DescriptorRows& descriptors) {
    std::vector<float> rows(descriptors.size() * kSiftDescriptorDimension);
    std::size_t at = 0;
    for (const auto& row : descriptors) {
        for (const std::uint16_t word : row) {
            rows[at++] = fp16ToFloat(word);
        }
    }
    return rows;
}

std::vector<std::uint8_t> applyPcaItq(const float* descriptors, int rows, int descriptor_dim,
                                      const std::vector<float>& mean, const std::vector<float>& components,
                                      const std::vector<std::vector<float>>& rotations, int block_bit_count,
                                      int bits) {
    RASSERT_SITE(0x148145F8C567F5ULL, static_cast<long>(mean.size()) == descriptor_dim, mean.size(),
                 descriptor_dim);
    RASSERT_SITE(0x148145F8C567F6ULL,
                 components.size() == static_cast<std::size_t>(block_bit_count) * static_cast<std::size_t>(descriptor_dim),
                 components.size(), block_bit_count, descriptor_dim);
    // The Eigen maps below read exactly these extents.
    RASSERT(rows >= 0 && descriptor_dim > 0 && block_bit_count > 0 && bits > 0 &&
                (rows == 0 || descriptors != nullptr),
            rows, descriptor_dim, block_bit_count, bits);

    const std::size_t code_bytes = static_cast<std::size_t>((bits + 7) / 8);
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(rows) * code_bytes, 0);
    if (rows == 0) {
        return packed;
    }

    for (std::size_t block = 0; block < rotations.size(); ++block) {
        RASSERT(rotations[block].size() ==
                    static_cast<std::size_t>(block_bit_count) * static_cast<std::size_t>(block_bit_count),
                block, rotations[block].size(), block_bit_count);
    }
    const std::size_t blocks_used =
        std::min(rotations.size(), static_cast<std::size_t>((bits + block_bit_count - 1) / block_bit_count));

    const Eigen::Map<const Eigen::RowVectorXf> mean_row(mean.data(), descriptor_dim);
    // Component-major storage is a row-major block_bit_count x descriptor_dim matrix.
    const Eigen::Map<const RowMajorMatrix> component_rows(components.data(), block_bit_count, descriptor_dim);
    // Rows go through in chunks whose matrices stay in cache and are
    // allocated once per call: whole-image temporaries cost more in fresh
    // pages than the products themselves.
    const int chunk_rows = std::min(rows, kCpuApplyChunkRows);
    RowMajorMatrix centred(chunk_rows, descriptor_dim);
    RowMajorMatrix projected(chunk_rows, block_bit_count);
    RowMajorMatrix rotated(chunk_rows, block_bit_count);
    for (int first_row = 0; first_row < rows; first_row += chunk_rows) {
        const int count_rows = std::min(chunk_rows, rows - first_row);
        const Eigen::Map<const RowMajorMatrix> input(descriptors + static_cast<std::size_t>(first_row) * descriptor_dim,
                                                     count_rows, descriptor_dim);
        centred.topRows(count_rows) = input.rowwise() - mean_row;
        projected.topRows(count_rows).noalias() = centred.topRows(count_rows) * component_rows.transpose();
        int done = 0;
        for (std::size_t block = 0; block < blocks_used; ++block) {
            const Eigen::Map<const RowMajorMatrix> rotation(rotations[block].data(), block_bit_count,
                                                            block_bit_count);
            // Every block rotates the same projection.
            rotated.topRows(count_rows).noalias() = projected.topRows(count_rows) * rotation;
            const int count = std::min(block_bit_count, bits - done);
            for (int i = 0; i < count_rows; ++i) {
                std::uint8_t* code = packed.data() + static_cast<std::size_t>(first_row + i) * code_bytes;
                const float* values = rotated.row(i).data();
                for (int j = 0; j < count; ++j) {
                    // Ordered: +0 and -0 set the bit, NaN does not.
                    if (values[j] >= 0.0F) {
                        const int bit = done + j;
                        code[bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
                    }
                }
            }
            done += count;
        }
    }
    return packed;
}

QuantizedDescriptorSet applyDescriptorQuantizationModel(const DescriptorRows& descriptors,
                                                        const DescriptorQuantizationModel& model) {
    return applyDescriptorQuantizationModelImpl(descriptors, model, nullptr);
}

QuantizedDescriptorSet applyDescriptorQuantizationModelImpl(const DescriptorRows& descriptors,
                                                            const DescriptorQuantizationModel& model,
                                                            detail::PcaItqApplyWorkspace* workspace) {
    RASSERT_SITE(0x5A18EECE1340D98BULL,
                 static_cast<std::size_t>(model.descriptor_dim) == kSiftDescriptorDimension && model.block_bit_count > 0 && model.mean.size() == static_cast<std::size_t>(model.descriptor_dim) && model.components.size() == static_cast<std::size_t>(model.block_bit_count) * static_cast<std::size_t>(model.descriptor_dim) && !model.rotations.empty() && !model.generated_bit_counts.empty() && model.generated_bit_counts.front() == model.config.bit_count,
                 model.descriptor_dim, model.block_bit_count, model.mean.size(), model.components.size(),
                 model.rotations.size(), model.generated_bit_counts.size(), model.config.bit_count);
    for (std::size_t block = 0; block < model.rotations.size(); ++block) {
        RASSERT_SITE(0x13E033BDC86D5182ULL,
                     model.rotations.at(block).size() == static_cast<std::size_t>(model.block_bit_count) * static_cast<std::size_t>(model.block_bit_count),
                     block, model.rotations.at(block).size(), model.block_bit_count);
    }
    for (const int bitCount : model.generated_bit_counts) {
        RASSERT_SITE(0x2347B6DE9128358FULL,
                     isSupportedDescriptorBitCount(bitCount) && static_cast<std::size_t>( std::max(1, (bitCount + model.block_bit_count - 1) / model.block_bit_count)) <= model.rotations.size(),
                     bitCount, model.block_bit_count, model.rotations.size());
    }

    QuantizedDescriptorSet result;
    result.primary_bits = model.config.bit_count;
    if (descriptors.empty()) {
        result.additional_bits =
            model.generated_bit_counts.size() >= 2 ? model.generated_bit_counts.back() : 0;
        logPackedIdentityDiagnostics(descriptors, result);
        return result;
    }

    const std::vector<float> rows = fp16DescriptorsToFloat(descriptors);
    const int n = static_cast<int>(descriptors.size());
    for (std::size_t index = 0; index < model.generated_bit_counts.size(); ++index) {
        const int bits = model.generated_bit_counts[index];
        std::vector<std::uint8_t> packed;
        if (model.cpu_apply) {
            packed = applyPcaItq(rows.data(), n, model.descriptor_dim, model.mean, model.components,
                                 model.rotations, model.block_bit_count, bits);
        } else if (workspace != nullptr) {
            packed = workspace->apply(rows.data(), n, model.descriptor_dim, model.mean.data(),
                                      model.components.data(), model.rotations, model.block_bit_count, bits);
        } else if (model.config.gpu_api == GpuExecutionApi::Cuda) {
            packed = applyPcaItqCudaOnce(rows.data(), n, model.descriptor_dim, model.mean.data(),
                                         model.components.data(), model.rotations, model.block_bit_count, bits);
        } else if (model.config.gpu_api == GpuExecutionApi::Vulkan) {
            packed = applyPcaItqVulkanOnce(rows.data(), n, model.descriptor_dim, model.mean.data(),
                                           model.components.data(), model.rotations, model.block_bit_count, bits);
        }
        const std::size_t code_bytes = static_cast<std::size_t>(bits / 8);
        const std::size_t expected = descriptors.size() * code_bytes;
        RASSERT_SITE(0x86EC32B80FE785C5ULL, packed.size() == expected, index, bits, packed.size(), expected);
        if (index == 0) {
            result.primary_codes = splitCodes(packed, descriptors.size(), code_bytes);
        } else {
            // Only the last further entry stays.
            result.additional_bits = bits;
            result.additional_codes = splitCodes(packed, descriptors.size(), code_bytes);
        }
    }
    logPackedIdentityDiagnostics(descriptors, result);
    return result;
}

namespace {

// Bytes of the seven device buffers of a GPU workspace, as planned before
// they are allocated: descriptors, mean, transposed components, projection,
// one rotation block, rotated values and packed codes (one extra word on
// Vulkan).
std::uint64_t explicitDeviceBufferBytes(std::uint64_t maximum_rows, std::uint64_t block_bits,
                                        std::uint64_t maximum_bits, GpuExecutionApi gpu_api) {
    const std::uint64_t floats = 128 * maximum_rows + 128 + 128 * block_bits + 2 * maximum_rows * block_bits +
                                 block_bits * block_bits + (gpu_api == GpuExecutionApi::Vulkan ? 1 : 0);
    return maximum_rows * (maximum_bits / 8) + 4 * floats;
}

}  // namespace

DescriptorQuantizationApplyWorkspace::DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationModel& model,
                                                                           std::uint64_t maximum_rows,
                                                                           GpuExecutionApi gpu_api)
    : model_(&model), maximum_rows_(maximum_rows) {
    RASSERT_SITE(0x17C419C2A5464E6ULL,
                 maximum_rows<=static_cast<std::size_t>(std::numeric_limits<int>::max()) && static_cast<std::size_t>(model.descriptor_dim)==kSiftDescriptorDimension && model.block_bit_count>0 && static_cast<std::size_t>(model.block_bit_count)<=kSiftDescriptorDimension && !model.generated_bit_counts.empty() && (maximum_rows==0 || detail::pcaItqWorkspaceShapeFits(maximum_rows,model.descriptor_dim,model.block_bit_count,512)),
                 maximum_rows, model.descriptor_dim, model.block_bit_count);
    int maximum_bits = 0;
    for (const int bits : model.generated_bit_counts) {
        RASSERT_SITE(0x67EC932863EE4EDULL, isSupportedDescriptorBitCount(bits), bits);
        maximum_bits = std::max(maximum_bits, bits);
    }
    const std::uint64_t explicit_device_buffer_bytes =
        explicitDeviceBufferBytes(maximum_rows, static_cast<std::uint64_t>(model.block_bit_count),
                                  static_cast<std::uint64_t>(maximum_bits), gpu_api);
    const int api = static_cast<int>(gpu_api);
    {
        std::osyncstream out(std::cout);
        out << "stage=quantization_workspace_plan maximum_rows=" << maximum_rows
            << " explicit_device_buffer_bytes=" << explicit_device_buffer_bytes << " gpu_api=" << api
            << " cpu_apply=" << (model.cpu_apply ? 1 : 0) << '\n';
    }
    if (!model.cpu_apply && maximum_rows > 0) {
        if (gpu_api == GpuExecutionApi::Cuda) {
            workspace_ = createCudaApplyWorkspace(maximum_rows, model.descriptor_dim, model.block_bit_count,
                                                  maximum_bits);
        } else if (gpu_api == GpuExecutionApi::Vulkan) {
            workspace_ = createVulkanApplyWorkspace(maximum_rows, model.descriptor_dim, model.block_bit_count,
                                                    maximum_bits);
        }
        RASSERT_SITE(0x72CDE70103D6501ULL, workspace_!=nullptr, maximum_rows, explicit_device_buffer_bytes,
                     gpu_api);
    }
    const bool preallocated = workspace_ != nullptr;
    std::osyncstream out(std::cout);
    out << "stage=quantization_workspace preallocated=1 maximum_rows=" << maximum_rows
        << " descriptor_dim=" << kSiftDescriptorDimension << " block_bits=" << model.block_bit_count
        << " maximum_bits=" << maximum_bits << " gpu_api=" << api
        << " training_gpu_api=" << static_cast<int>(model.config.gpu_api)
        << " device_buffers=" << (preallocated ? 7 : 0)
        << " device_buffer_bytes=" << (preallocated ? explicit_device_buffer_bytes : 0)
        << " reuse=all_images_and_bundles cpu_apply=" << (model.cpu_apply ? 1 : 0) << '\n';
}

DescriptorQuantizationApplyWorkspace::DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationModel& model,
                                                                           std::uint64_t maximum_rows)
    : DescriptorQuantizationApplyWorkspace(model, maximum_rows, model.config.gpu_api) {}

DescriptorQuantizationApplyWorkspace::~DescriptorQuantizationApplyWorkspace() = default;

QuantizedDescriptorSet DescriptorQuantizationApplyWorkspace::apply(const DescriptorRows& descriptors) const {
    RASSERT_SITE(0x7A5A941F29A650FULL, descriptors.size()<=maximum_rows_, descriptors.size(), maximum_rows_);
    return applyDescriptorQuantizationModelImpl(descriptors, *model_, workspace_.get());
}

}  // namespace kestrivan::algorithms
