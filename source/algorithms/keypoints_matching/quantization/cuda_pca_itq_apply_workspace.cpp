#include "algorithms/keypoints_matching/quantization/cuda_pca_itq_apply_workspace.h"

#include <cstdio>

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include <algorithm>

#include "algorithms/keypoints_matching/quantization/kernels/cu/pca_itq_apply_launchers.h"
#endif

namespace kestrivan::algorithms {

namespace {

// The factory's shape test: silent outside the bounds of every workspace,
// one line when the 32-bit indexing of the kernels would wrap (rows times
// the widest row: floats of descriptor rows and projections, code bytes).
bool cudaShapeAccepted(std::uint64_t rows, int descriptor_dim, int block_bit_count, int bits) {
    if (!detail::pcaItqWorkspaceShapeFits(rows, descriptor_dim, block_bit_count, bits)) {
        return false;
    }
    const std::uint64_t code_bytes = detail::pcaItqCodeBytes(bits);
    if (detail::pcaItqLargestIndexedCount(rows, descriptor_dim, block_bit_count, code_bytes) >= kCudaApplyIndexLimit) {
        std::fprintf(stderr,
                     "ERROR [GPU quantize]: %llu rows of %d dimensions, %d block bits and %d code bits exceed the "
                     "kernels' 32-bit indexing\n",
                     static_cast<unsigned long long>(rows), descriptor_dim, block_bit_count, bits);
        return false;
    }
    return true;
}

}  // namespace

#if KESTRIVAN_HAVE_CUDA

namespace detail {

class CudaApplyWorkspace final : public PcaItqApplyWorkspace {
public:
    CudaApplyWorkspace(std::uint64_t maximum_rows, int descriptor_dim, int block_bit_count, int maximum_bits)
        : maximum_rows_(maximum_rows),
          descriptor_dim_(descriptor_dim),
          block_bit_count_(block_bit_count),
          maximum_bits_(maximum_bits) {}

    ~CudaApplyWorkspace() override {
        for (void* buffer : {static_cast<void*>(descriptors_), static_cast<void*>(mean_),
                             static_cast<void*>(components_t_), static_cast<void*>(projected_),
                             static_cast<void*>(rotation_), static_cast<void*>(rotated_),
                             static_cast<void*>(packed_)}) {
            if (buffer != nullptr) {
                cudaFree(buffer);
            }
        }
    }

    // Allocates the seven buffers in order, stopping at the first failure.
    bool allocate() {
        const std::uint64_t rows = maximum_rows_;
        const std::uint64_t d = static_cast<std::uint64_t>(descriptor_dim_);
        const std::uint64_t p = static_cast<std::uint64_t>(block_bit_count_);
        return allocateOne("preallocate descriptors", reinterpret_cast<void**>(&descriptors_), rows * d * 4) &&
               allocateOne("preallocate mean", reinterpret_cast<void**>(&mean_), d * 4) &&
               allocateOne("preallocate components", reinterpret_cast<void**>(&components_t_), p * d * 4) &&
               allocateOne("preallocate projected", reinterpret_cast<void**>(&projected_), p * rows * 4) &&
               allocateOne("preallocate rotation", reinterpret_cast<void**>(&rotation_), p * p * 4) &&
               allocateOne("preallocate rotated", reinterpret_cast<void**>(&rotated_), p * rows * 4) &&
               allocateOne("preallocate packed", reinterpret_cast<void**>(&packed_),
                           detail::pcaItqCodeBytes(maximum_bits_) * rows);
    }

    std::vector<std::uint8_t> apply(const float* descriptors, int rows, int descriptor_dim, const float* mean,
                                    const float* components, const std::vector<std::vector<float>>& rotations,
                                    int block_bit_count, int bits) override {
        if (rows < 1) {
            return {};
        }
        if (descriptor_dim < 1 || block_bit_count < 1 || bits < 1) {
            std::fputs("ERROR [GPU quantize]: invalid dims\n", stderr);
            return {};
        }
        if (static_cast<std::uint64_t>(rows) > maximum_rows_ || descriptor_dim != descriptor_dim_ ||
            block_bit_count != block_bit_count_ || bits > maximum_bits_) {
            std::fputs("ERROR [GPU quantize]: preallocated workspace bounds exceeded\n", stderr);
            return {};
        }
        const std::size_t d = static_cast<std::size_t>(descriptor_dim);
        const std::size_t p = static_cast<std::size_t>(block_bit_count);
        const std::size_t n = static_cast<std::size_t>(rows);
        if (!check("H2D descriptors", cudaMemcpy(descriptors_, descriptors, n * d * 4, cudaMemcpyHostToDevice)) ||
            !check("H2D mean", cudaMemcpy(mean_, mean, d * 4, cudaMemcpyHostToDevice))) {
            return {};
        }
        std::vector<float> components_t(d * p);
        for (std::size_t c = 0; c < p; ++c) {
            for (std::size_t k = 0; k < d; ++k) {
                components_t[k * p + c] = components[c * d + k];
            }
        }
        if (!check("H2D components_t",
                   cudaMemcpy(components_t_, components_t.data(), d * p * 4, cudaMemcpyHostToDevice))) {
            return {};
        }
        const int code_bytes = static_cast<int>(detail::pcaItqCodeBytes(bits));
        const std::size_t packed_bytes = n * static_cast<std::size_t>(code_bytes);
        if (!check("memset packed", cudaMemset(packed_, 0, packed_bytes)) ||
            !check("Q020 launch", cuda_apply::launchCenterProject(descriptors_, mean_, components_t_, projected_,
                                                                  rows, descriptor_dim, block_bit_count))) {
            return {};
        }
        int done = 0;
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            if (rotations[i].size() != p * p) {
                std::fprintf(stderr, "ERROR [GPU quantize]: rotation[%zu] size mismatch (%zu)\n", i,
                             rotations[i].size());
                return {};
            }
            if (!check("H2D rotation", cudaMemcpy(rotation_, rotations[i].data(), p * p * 4, cudaMemcpyHostToDevice)) ||
                !check("Q030 launch", cuda_apply::launchRotate(projected_, rotation_, rotated_, rows, block_bit_count))) {
                return {};
            }
            const int count = std::min(bits - done, block_bit_count);
            if (count < 1) {
                break;
            }
            if (!check("Q040 launch", cuda_apply::launchPackBinary(rotated_, rows, block_bit_count, done, count,
                                                                   code_bytes, packed_))) {
                return {};
            }
            done += count;
            if (done >= bits) {
                break;
            }
        }
        if (!check("sync", cudaDeviceSynchronize())) {
            return {};
        }
        std::vector<std::uint8_t> result(packed_bytes, 0);
        if (!check("D2H packed", cudaMemcpy(result.data(), packed_, packed_bytes, cudaMemcpyDeviceToHost))) {
            return {};
        }
        return result;
    }

private:
    static bool check(const char* step, cudaError_t status) {
        if (status == cudaSuccess) {
            return true;
        }
        std::fprintf(stderr, "ERROR [GPU quantize]: %s \xE2\x80\x94 %s\n", step, cudaGetErrorString(status));
        return false;
    }

    static bool allocateOne(const char* step, void** buffer, std::size_t bytes) {
        return check(step, cudaMalloc(buffer, bytes));
    }

    std::uint64_t maximum_rows_;
    int descriptor_dim_;
    int block_bit_count_;
    int maximum_bits_;
    float* descriptors_ = nullptr;
    float* mean_ = nullptr;
    float* components_t_ = nullptr;
    float* projected_ = nullptr;
    float* rotation_ = nullptr;
    float* rotated_ = nullptr;
    unsigned char* packed_ = nullptr;
};

}  // namespace detail

std::unique_ptr<detail::PcaItqApplyWorkspace> createCudaApplyWorkspace(std::uint64_t maximum_rows,
                                                                       int descriptor_dim, int block_bit_count,
                                                                       int maximum_bits) {
    if (!cudaShapeAccepted(maximum_rows, descriptor_dim, block_bit_count, maximum_bits)) {
        return nullptr;
    }
    auto workspace =
        std::make_unique<detail::CudaApplyWorkspace>(maximum_rows, descriptor_dim, block_bit_count, maximum_bits);
    if (!workspace->allocate()) {
        return nullptr;
    }
    return workspace;
}

#else

std::unique_ptr<detail::PcaItqApplyWorkspace> createCudaApplyWorkspace(std::uint64_t maximum_rows,
                                                                       int descriptor_dim, int block_bit_count,
                                                                       int maximum_bits) {
    if (!cudaShapeAccepted(maximum_rows, descriptor_dim, block_bit_count, maximum_bits)) {
        return nullptr;
    }
    std::fputs("ERROR [GPU quantize]: this build has no CUDA back end\n", stderr);
    return nullptr;
}

#endif

std::vector<std::uint8_t> applyPcaItqCudaOnce(const float* descriptors, int rows, int descriptor_dim,
                                              const float* mean, const float* components,
                                              const std::vector<std::vector<float>>& rotations, int block_bit_count,
                                              int bits) {
    if (rows <= 0) {
        return {};
    }
    const std::unique_ptr<detail::PcaItqApplyWorkspace> workspace =
        createCudaApplyWorkspace(static_cast<std::uint64_t>(rows), descriptor_dim, block_bit_count, bits);
    if (!workspace) {
        return {};
    }
    return workspace->apply(descriptors, rows, descriptor_dim, mean, components, rotations, block_bit_count, bits);
}

}  // namespace kestrivan::algorithms
