#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"

#include <omp.h>

// Every product here is at most 128 wide: OpenMP's thread start-up and spin
// waits cost more than they save, and on a loaded machine made each 128 x 128
// SVD a hundred times slower (measured ~1 s instead of ~10 ms).
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "algorithms/keypoints_matching/quantization/diagnostic_line.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "base/gpu/libgpu/cuda/current_device.h"
#endif

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Fixed constants of the system, not configuration: they make every run's
// sample and start rotations the same.
constexpr std::uint64_t kSamplingSeed = 2391;
constexpr std::uint32_t kRotationSeedBase = 1337;
// The descriptor length as the int the Eigen shapes and the model fields take.
constexpr int kDimension = static_cast<int>(kSiftDescriptorDimension);
constexpr int kBlockDimension = kDimension;

// strtol's reading: leading blanks and a sign accepted, digits up to the
// first other character, no digits give 0.
std::optional<int> environmentInteger(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

// FNV-1a over bytes with the identity diagnostics' start value.
class IdentityHash {
public:
    void bytes(const void* data, std::size_t size) { hash_ = identityHash64(data, size, hash_); }
    void littleEndian64(std::uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8) {
            const auto byte = static_cast<unsigned char>((value >> shift) & 0xFFU);
            bytes(&byte, 1);
        }
    }
    void floats(const std::vector<float>& values) {
        littleEndian64(values.size());
        bytes(values.data(), values.size() * sizeof(float));
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = kIdentityHashStart;
};

// A value in 0..m, uniform: outputs below 2^64 mod (m + 1) are rejected so
// that the modulo has no bias; every rejected output is consumed.
std::uint64_t boundedDraw(std::mt19937_64& generator, std::uint64_t m) {
    const std::uint64_t range = m + 1U;
    if (range == 0U) {
        return generator();
    }
    const std::uint64_t threshold = (0U - range) % range;
    while (true) {
        const std::uint64_t value = generator();
        if (value >= threshold) {
            return value % range;
        }
    }
}

int currentCudaDeviceOrdinal() {
#if KESTRIVAN_HAVE_CUDA
    return cuda::currentDeviceOrdinal();
#else
    throw std::runtime_error("CUDA ITQ training route: this build has no CUDA back end");
#endif
}

bool isOrthonormal(const Eigen::MatrixXf& columns) {
    const Eigen::MatrixXf gram = columns.transpose() * columns;
    return (gram - Eigen::MatrixXf::Identity(gram.rows(), gram.cols())).cwiseAbs().maxCoeff() <= 1e-3F;
}

struct SingularVectors {
    Eigen::MatrixXf u;
    Eigen::MatrixXf v;
};

// Singular vectors by the divide-and-conquer SVD. Eigen 3.4.0's BDCSVD can
// return vectors far from orthonormal when the matrix has many (near-)zero
// singular values, as the correlation of a sample of fewer than 128 rows has
// (measured |R R^T - I| up to 0.6 at 48 rows); a rotation built from them
// would scramble the codes, so that decomposition is redone by the slower
// but robust Jacobi SVD.
SingularVectors singularVectors(const Eigen::MatrixXf& matrix, bool full_v) {
    const unsigned int options = full_v ? Eigen::ComputeFullV : (Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::BDCSVD<Eigen::MatrixXf> svd(matrix, options);
    SingularVectors result;
    result.v = svd.matrixV();
    if (!full_v) {
        result.u = svd.matrixU();
    }
    if (isOrthonormal(result.v) && (full_v || isOrthonormal(result.u))) {
        return result;
    }
    const Eigen::JacobiSVD<Eigen::MatrixXf> jacobi(matrix, options);
    result.v = jacobi.matrixV();
    if (!full_v) {
        result.u = jacobi.matrixU();
    }
    return result;
}

}  // namespace

DescriptorQuantizationTrainingPlan planDescriptorQuantizationTrainingRows(
    const std::vector<std::uint64_t>& per_image_counts, const DescriptorQuantizationConfig& config) {
    RASSERT(!per_image_counts.empty() && config.training_sample_cap > 0 && config.training_per_image_cap >= 0,
            per_image_counts.size());

    DescriptorQuantizationTrainingPlan plan;
    plan.stride = std::max(1, environmentInteger("KESTRIVAN_ITQ_TRAINING_STRIDE").value_or(1));
    int perImageCap = config.training_per_image_cap;
    if (perImageCap == 0) {
        perImageCap = environmentInteger("KESTRIVAN_ITQ_TRAINING_PER_IMAGE_CAP").value_or(0);
    }
    RASSERT(perImageCap >= 0, perImageCap);
    plan.per_image_cap = perImageCap;

    // Only the first c_i rows of an image are eligible; ends[i] = c_0 + ... + c_i.
    std::vector<std::size_t> ends;
    ends.reserve(per_image_counts.size());
    std::size_t totalRows = 0;
    for (const std::uint64_t image_count : per_image_counts) {
        std::size_t count = image_count;
        if (perImageCap > 0 && count > static_cast<std::size_t>(perImageCap)) {
            count = static_cast<std::size_t>(perImageCap);
        }
        RASSERT(count <= std::numeric_limits<std::size_t>::max() - totalRows, count, totalRows);
        totalRows += count;
        ends.push_back(totalRows);
    }

    // Position e stands for global row e * stride of the eligible rows.
    const auto stride = static_cast<std::size_t>(plan.stride);
    const std::size_t eligible = totalRows / stride + (totalRows % stride != 0 ? 1U : 0U);
    const std::size_t sampled = std::min(eligible, static_cast<std::size_t>(config.training_sample_cap));

    // Floyd's selection of `sampled` distinct positions out of `eligible`.
    std::mt19937_64 generator(kSamplingSeed);
    std::set<std::size_t> selected;
    for (std::size_t j = eligible - sampled; j < eligible; ++j) {
        const std::size_t v = boundedDraw(generator, j);
        if (!selected.insert(v).second) {
            selected.insert(j);
        }
    }

    std::size_t represented_images = 0;
    std::size_t last_image = std::numeric_limits<std::size_t>::max();
    plan.rows.reserve(selected.size());
    for (const std::size_t position : selected) {
        const std::size_t global_row = position * stride;
        const auto end = std::upper_bound(ends.begin(), ends.end(), global_row);
        RASSERT(end != ends.end(), global_row, totalRows);
        const auto image = static_cast<std::size_t>(end - ends.begin());
        const std::size_t row = image == 0 ? global_row : global_row - ends[image - 1];
        RASSERT(row < per_image_counts.at(image), row, image);
        plan.rows.push_back(DescriptorQuantizationTrainingPlanRow{image, row});
        if (image != last_image) {
            ++represented_images;
            last_image = image;
        }
    }

    std::ostringstream line;
    line << "[descriptor-quantization-sampling] policy=uniform_without_replacement_v1 seed=" << kSamplingSeed
         << " eligible_rows=" << eligible << " sampled_rows=" << sampled
         << " represented_images=" << represented_images << " image_count=" << per_image_counts.size()
         << " stride=" << plan.stride << " per_image_cap=" << plan.per_image_cap << " order=canonical_image_row\n";
    writeDiagnosticLine(line.str());
    return plan;
}

namespace detail {

bool cudaItqRouteEnabled() {
    const char* disable = std::getenv("KESTRIVAN_DISABLE_CUDA_ITQ");
    if (disable != nullptr && disable[0] != '\0' && std::strcmp(disable, "0") != 0) {
        return false;
    }
    const char* enable = std::getenv("KESTRIVAN_ENABLE_CUDA_ITQ");
    return !(enable != nullptr && std::strcmp(enable, "0") == 0);
}

std::uint64_t itqVulkanPeer(const std::vector<gpu::Device>& devices, int cuda_ordinal) {
    std::optional<std::uint64_t> vulkanId;
    for (const gpu::Device& device : devices) {
        if (device.supports_cuda && static_cast<std::int64_t>(device.cuda_device_index) == cuda_ordinal &&
            device.supports_vulkan) {
            RASSERT(!vulkanId.has_value(), cuda_ordinal);
            vulkanId = device.vulkan_device_index;
        }
    }
    RASSERT(vulkanId.has_value(), cuda_ordinal);
    return *vulkanId;
}

std::vector<float> itqStartNormals(int block_index, std::size_t count) {
    std::mt19937 generator(kRotationSeedBase + static_cast<std::uint32_t>(block_index));
    const auto uniform = [&generator] {
        // The float nearest to u * 2^-32; the scaling by a power of two is exact.
        float value = static_cast<float>(generator()) * 0x1p-32F;
        if (value >= 1.0F) {
            value = std::nextafter(1.0F, 0.0F);
        }
        return value;
    };
    std::vector<float> normals;
    normals.reserve(count);
    std::optional<float> spare;
    while (normals.size() < count) {
        if (spare) {
            normals.push_back(*spare);
            spare.reset();
            continue;
        }
        while (true) {
            const float a = 2.0F * uniform() - 1.0F;
            const float b = 2.0F * uniform() - 1.0F;
            const float s = a * a + b * b;
            if (s > 1.0F || s == 0.0F) {
                continue;
            }
            const float f = std::sqrt(-2.0F * std::log(s) / s);
            normals.push_back(b * f);
            spare = a * f;
            break;
        }
    }
    return normals;
}

PcaFit fitPca(const FloatMatrix& x) {
    const int rows = static_cast<int>(x.rows);
    RASSERT(rows > 0, rows);
    RASSERT(x.cols == kDimension && x.values.size() == static_cast<std::size_t>(x.rows * x.cols),
            x.cols, x.values.size());
    const Eigen::Map<const RowMajorMatrix> samples(x.values.data(), rows, kDimension);

    PcaFit fit;
    fit.mean.assign(kDimension, 0.0F);
    for (int c = 0; c < kDimension; ++c) {
        float sum = 0.0F;
        for (int r = 0; r < rows; ++r) {
            sum += samples(r, c);
        }
        fit.mean[c] = sum / static_cast<float>(rows);
    }
    const Eigen::Map<const Eigen::RowVectorXf> mean(fit.mean.data(), kDimension);
    const RowMajorMatrix centred = samples.rowwise() - mean;

    // The covariance's axes are the right singular vectors of the centred
    // sample scaled by 1 / sqrt(n - 1); a single row is left unscaled.
    Eigen::MatrixXf scaled = centred;
    if (rows > 1) {
        scaled /= std::sqrt(static_cast<float>(rows - 1));
    }
    const Eigen::MatrixXf axes = singularVectors(scaled, true).v;  // columns by decreasing singular value

    fit.components.resize(static_cast<std::size_t>(kDimension) * kDimension);
    for (int k = 0; k < kDimension; ++k) {
        for (int t = 0; t < kDimension; ++t) {
            fit.components[static_cast<std::size_t>(k) * kDimension + t] = axes(t, k);
        }
    }
    fit.projected.rows = rows;
    fit.projected.cols = kDimension;
    fit.projected.values.resize(static_cast<std::size_t>(rows) * kDimension);
    Eigen::Map<RowMajorMatrix>(fit.projected.values.data(), rows, kDimension) = centred * axes;
    return fit;
}

std::vector<float> fitOneRotationBlock(const FloatMatrix& projected, int block_index, int iterations,
                                       ItqTrainingAccelerator* accelerator) {
    const int block_dim = kBlockDimension;
    const Eigen::Map<const RowMajorMatrix> p(projected.values.data(), projected.rows, block_dim);

    const std::vector<float> normals = itqStartNormals(block_index, static_cast<std::size_t>(block_dim) * block_dim);
    const Eigen::Map<const RowMajorMatrix> gaussian(normals.data(), block_dim, block_dim);
    const SingularVectors start = singularVectors(Eigen::MatrixXf(gaussian), false);
    RowMajorMatrix rotation = start.u * start.v.transpose();

    // No convergence test: exactly `iterations` updates, so every run costs
    // the same and gives the same rotation.
    for (int iteration = 0; iteration < iterations; ++iteration) {
        Eigen::MatrixXf correlation;
        if (accelerator != nullptr) {
            std::vector<float> correlation_row_major;
            const bool computed = accelerator->computeCorrelation(rotation.data(), block_dim, &correlation_row_major);
            RASSERT(computed, accelerator->unavailableReason());
            RASSERT(correlation_row_major.size() == static_cast<std::size_t>(block_dim) * static_cast<std::size_t>(block_dim),
                    correlation_row_major.size());
            correlation = Eigen::Map<const RowMajorMatrix>(correlation_row_major.data(), block_dim, block_dim);
        } else {
            // B = sign(P R), +1 for >= 0 and -1 otherwise (NaN included).
            const Eigen::MatrixXf signs =
                (p * rotation).unaryExpr([](float value) { return value >= 0.0F ? 1.0F : -1.0F; });
            correlation = signs.transpose() * p;
        }
        // With C = U S V^T, the rotation that best maps P onto B is V U^T.
        const SingularVectors svd = singularVectors(correlation, false);
        rotation = svd.v * svd.u.transpose();
    }
    return std::vector<float>(rotation.data(), rotation.data() + rotation.size());
}

DescriptorQuantizationModel trainDescriptorQuantizationModelImpl(
    const std::vector<Fp16DescriptorRow>& sampled_training_rows, const DescriptorQuantizationConfig& config) {
    RASSERT(!sampled_training_rows.empty() && isSupportedDescriptorBitCount(config.bit_count) &&
                config.itq_iterations > 0,
            sampled_training_rows.size());
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = sampled_training_rows.size();

    FloatMatrix x;
    x.rows = static_cast<std::int64_t>(n);
    x.cols = kDimension;
    x.values.reserve(n * kDimension);
    for (const Fp16DescriptorRow& row : sampled_training_rows) {
        for (const std::uint16_t value : row) {
            x.values.push_back(fp16ToFloat(value));
        }
    }

    DescriptorQuantizationModel model;
    model.config = config;
    model.descriptor_dim = kDimension;
    model.block_bit_count = kBlockDimension;
    model.generated_bit_counts = {config.bit_count};
    if (config.bit_count == 256) {
        model.generated_bit_counts.push_back(128);
    }
    int blocks = 1;
    for (const int bits : model.generated_bit_counts) {
        blocks = std::max(blocks, (bits + kBlockDimension - 1) / kBlockDimension);
    }

    PcaFit pca = fitPca(x);

    // CUDA with its ITQ route switched off is the CPU-only diagnostic: no
    // GPU takes part, and its models are applied on the CPU as well.
    const bool diagnostic = config.gpu_api == GpuExecutionApi::Cuda && !cudaItqRouteEnabled();
    std::unique_ptr<ItqTrainingAccelerator> accelerator;
    if (diagnostic) {
        model.itq_training_backend = "cpu_eigen_diagnostic";
        model.cpu_apply = true;
    } else {
        accelerator = std::make_unique<ItqTrainingAccelerator>(GpuExecutionApi::Vulkan, pca.projected.values.data(),
                                                               static_cast<std::int32_t>(n), kBlockDimension);
        RASSERT(accelerator->available(), accelerator->unavailableReason());
        model.itq_training_backend = accelerator->backendName();
    }

    for (int block = 0; block < blocks; ++block) {
        model.rotations.push_back(fitOneRotationBlock(pca.projected, block, config.itq_iterations, accelerator.get()));
    }
    accelerator.reset();
    model.mean = std::move(pca.mean);
    model.components = std::move(pca.components);

    const char* identity = std::getenv("KESTRIVAN_MATCHING_IDENTITY_DIAGNOSTICS");
    if (identity != nullptr && std::strcmp(identity, "1") == 0) {
        IdentityHash sample;
        for (const Fp16DescriptorRow& row : sampled_training_rows) {
            for (const std::uint16_t value : row) {
                const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFFU),
                                                static_cast<unsigned char>(value >> 8)};
                sample.bytes(bytes, 2);
            }
        }
        IdentityHash mean;
        mean.floats(model.mean);
        IdentityHash components;
        components.floats(model.components);
        std::ostringstream line;
        line << "stage=diagnostic_model_identity training_rows=" << n << " training_fp16_hash=" << sample.value()
             << " mean_hash=" << mean.value() << " components_hash=" << components.value();
        for (std::size_t block = 0; block < model.rotations.size(); ++block) {
            IdentityHash rotation;
            rotation.floats(model.rotations[block]);
            line << " rotation_" << block << "_hash=" << rotation.value();
        }
        line << "\n";
        writeDiagnosticLine(line.str());
    }

    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream line;
    line << "[descriptor-quantization-model] TRAIN training_rows=" << n
         << " descriptor_dim=" << kDimension << " primary_bits=" << config.bit_count
         << " generated_models=" << model.generated_bit_counts.size() << " rotation_blocks=" << blocks
         << " training_backend=" << model.itq_training_backend << " seed_base=" << kRotationSeedBase
         << " gpu_api=" << base::gpu::gpuExecutionApiName(config.gpu_api) << " elapsed_ms=" << elapsed_ms << "\n";
    writeDiagnosticLine(line.str());
    return model;
}

}  // namespace detail

DescriptorQuantizationModel trainDescriptorQuantizationModel(const std::vector<Fp16DescriptorRow>& rows,
                                                             const DescriptorQuantizationConfig& config) {
    if (config.gpu_api != GpuExecutionApi::Cuda || !detail::cudaItqRouteEnabled()) {
        return detail::trainDescriptorQuantizationModelImpl(rows, config);
    }

    // CUDA work trains its ITQ on the Vulkan device of the same physical GPU,
    // in a Vulkan context of its own on a thread of its own.
    const int ordinal = currentCudaDeviceOrdinal();
    const std::uint64_t vulkan_id = detail::itqVulkanPeer(gpu::listDevices(), ordinal);
    std::ostringstream line;
    line << "stage=itq_route cublas=off cuda_ordinal=" << ordinal << " vulkan_id=" << vulkan_id
         << " same_physical_gpu=1 context_isolation=joined_worker\n";
    writeDiagnosticLine(line.str());

    const int threads = omp_get_max_threads();
    DescriptorQuantizationModel model;
    base::parallel::runJoinedWorker([&] {
        omp_set_num_threads(threads);
        // Released when training ends, also by an exception.
        avk2::VulkanWorkerContextGuard worker_context(vulkan_id);
        model = detail::trainDescriptorQuantizationModelImpl(rows, config);
    });
    return model;
}

}  // namespace kestrivan::algorithms
