#include "algorithms/keypoints_matching/quantization/vulkan_pca_itq_apply_workspace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "kestrivan_keypoints_matching_vk_programs.h"

namespace kestrivan::algorithms {

namespace {

constexpr std::size_t kGroupSize = 256;
constexpr std::size_t kMaximumGroupsPerRow = 65535;

// The calling thread's Vulkan context with the apply programs. It follows the
// thread's context: when the thread moves to another one (a GPU worker
// context, say) the record is rebuilt on next use.
struct VulkanQuantizerContext {
    bool ok = false;
    std::shared_ptr<gpu::Context> context;
    avk2::KernelSource center_project{avk2::programs::program_020_center_project_comp};
    avk2::KernelSource rotate{avk2::programs::program_030_rotate_comp};
    avk2::KernelSource pack_binary{avk2::programs::program_040_pack_binary_comp};
    std::string error;
};

VulkanQuantizerContext& vulkanQuantizerContext() {
    thread_local std::unique_ptr<VulkanQuantizerContext> record;
    try {
        const avk2::SelectedVulkanContext& selected = avk2::acquireSharedVulkanContext();
        if (record && record->ok && record->context == selected.context) {
            return *record;
        }
        auto fresh = std::make_unique<VulkanQuantizerContext>();
        fresh->context = selected.context;
        fresh->ok = fresh->context != nullptr;
        if (!fresh->ok) {
            fresh->error = "Vulkan quantizer context is null";
        }
        record = std::move(fresh);
    } catch (const std::exception& error) {
        if (!record) {
            record = std::make_unique<VulkanQuantizerContext>();
        }
        record->ok = false;
        record->error = error.what();
    }
    return *record;
}

// Bytes a storage-buffer binding of a payload covers: the engine binds from
// the payload to the end of the allocation, which holds the suffix guard
// band when memory guards are on.
std::uint64_t boundRangeBytes(const gpu::Context& context, std::uint64_t payload) {
    if (!context.isMemoryGuardsEnabled()) {
        return payload;
    }
    return payload + (payload <= 256 ? 64 : gpu::GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES);
}

gpu::WorkSize foldedWork(std::size_t invocations) {
    return gpu::WorkSize1DTo2D(kGroupSize, invocations, kMaximumGroupsPerRow);
}

struct CenterProjectParams {
    std::uint32_t rows;
    std::uint32_t dim;
    std::uint32_t bits;
};

struct RotateParams {
    std::uint32_t rows;
    std::uint32_t block;
};

struct PackParams {
    std::uint32_t rows;
    std::uint32_t stride;
    std::uint32_t first_bit;
    std::uint32_t bit_count;
    std::uint32_t row_bytes;
};

}  // namespace

namespace detail {

class VulkanApplyWorkspace final : public PcaItqApplyWorkspace {
public:
    VulkanApplyWorkspace(std::shared_ptr<gpu::Context> context, std::uint64_t maximum_rows, int descriptor_dim,
                         int block_bit_count, int maximum_bits)
        : context_(std::move(context)),
          maximum_rows_(maximum_rows),
          descriptor_dim_(descriptor_dim),
          block_bit_count_(block_bit_count),
          maximum_bits_(maximum_bits) {}

    ~VulkanApplyWorkspace() override {
        // Buffers are released through the thread's active context, which
        // must be the one they were made on.
        try {
            const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
            const gpu::Context active;
            const bool other_active = active.isActive() && active.data() != context_->data();
            if (other_active) {
                context_->switchTo();
            } else {
                context_->activate();
            }
            releaseBuffers();
            if (other_active) {
                // Every Vulkan context of the process comes from the
                // registry, which gives the thread its own one back (its
                // worker context when it holds one).
                gpu::Context::clearActive();
                avk2::acquireSharedVulkanContext();
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ERROR [VK quantize]: release failed: %s\n", error.what());
        }
    }

    // The seven buffers, in order, on the active context.
    void allocate() {
        const std::size_t rows = static_cast<std::size_t>(maximum_rows_);
        const std::size_t d = static_cast<std::size_t>(descriptor_dim_);
        const std::size_t p = static_cast<std::size_t>(block_bit_count_);
        descriptors_.resizeN(gpu::shared_device_buffer::checkedProduct(rows, d));
        mean_.resizeN(d);
        components_t_.resizeN(d * p);
        projected_.resizeN(gpu::shared_device_buffer::checkedProduct(p, rows));
        rotation_.resizeN(p * p);
        rotated_.resizeN(gpu::shared_device_buffer::checkedProduct(p, rows));
        packed_.resizeN(packedWords(rows, pcaItqCodeBytes(maximum_bits_)));
    }

    // Words of the packed buffer for a batch: one more than the codes need.
    static std::size_t packedWords(std::size_t rows, std::size_t code_bytes) {
        return gpu::shared_device_buffer::checkedProduct(rows, code_bytes) / 4 + 1;
    }

    std::vector<std::uint8_t> apply(const float* descriptors, int rows, int descriptor_dim, const float* mean,
                                    const float* components, const std::vector<std::vector<float>>& rotations,
                                    int block_bit_count, int bits) override {
        if (rows < 1) {
            return {};
        }
        if (descriptor_dim < 1 || bits < 1 || block_bit_count < 1) {
            std::fputs("ERROR [VK quantize]: invalid dims\n", stderr);
            return {};
        }
        VulkanQuantizerContext& quantizer = vulkanQuantizerContext();
        if (!quantizer.ok) {
            std::fprintf(stderr, "ERROR [VK quantize]: %s\n", quantizer.error.c_str());
            return {};
        }
        if (static_cast<std::uint64_t>(rows) > maximum_rows_ || descriptor_dim != descriptor_dim_ ||
            block_bit_count != block_bit_count_ || bits > maximum_bits_ || quantizer.context != context_) {
            std::fputs("ERROR [VK quantize]: preallocated workspace bounds/context mismatch\n", stderr);
            return {};
        }
        const std::size_t code_bytes = pcaItqCodeBytes(bits);
        // The pack program places row r at word r * (code_bytes / 4); other
        // code lengths would overlap rows.
        if (code_bytes % 4 != 0) {
            std::fprintf(stderr,
                         "ERROR [VK quantize]: %d-bit codes (%zu bytes) are not whole 32-bit words per row\n", bits,
                         code_bytes);
            return {};
        }
        try {
            const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
            context_->activate();
            const std::size_t n = static_cast<std::size_t>(rows);
            const std::size_t d = static_cast<std::size_t>(descriptor_dim);
            const std::size_t p = static_cast<std::size_t>(block_bit_count);
            descriptors_.writeN(descriptors, n * d);
            mean_.writeN(mean, d);
            std::vector<float> components_t(d * p);
            for (std::size_t c = 0; c < p; ++c) {
                for (std::size_t k = 0; k < d; ++k) {
                    components_t[k * p + c] = components[c * d + k];
                }
            }
            components_t_.writeN(components_t.data(), components_t.size());
            const std::size_t words = packedWords(n, code_bytes);
            const std::vector<std::uint32_t> zeros(words, 0U);
            packed_.writeN(zeros.data(), words);

            const CenterProjectParams project{static_cast<std::uint32_t>(rows),
                                              static_cast<std::uint32_t>(descriptor_dim),
                                              static_cast<std::uint32_t>(block_bit_count)};
            quantizer.center_project.exec(avk2::PushConstant(project), foldedWork(n * p), descriptors_, mean_,
                                          components_t_, projected_);
            int done = 0;
            for (std::size_t i = 0; i < rotations.size(); ++i) {
                if (rotations[i].size() != p * p) {
                    std::fprintf(stderr, "ERROR [VK quantize]: rotation[%zu] size mismatch (%zu)\n", i,
                                 rotations[i].size());
                    return {};
                }
                rotation_.writeN(rotations[i].data(), p * p);
                const RotateParams rotate{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(p)};
                quantizer.rotate.exec(avk2::PushConstant(rotate), foldedWork(n * p), projected_, rotation_, rotated_);
                const int count = std::min(bits - done, block_bit_count);
                if (count < 1) {
                    break;
                }
                const PackParams pack{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(p),
                                      static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(count),
                                      static_cast<std::uint32_t>(code_bytes)};
                quantizer.pack_binary.exec(avk2::PushConstant(pack), foldedWork(n), rotated_, packed_);
                done += count;
                if (done >= bits) {
                    break;
                }
            }
            context_->vk()->flushPendingLaunches();
            std::vector<std::uint32_t> packed_words(words);
            packed_.readN(packed_words.data(), words);
            // Word w holds bytes 4w ... 4w + 3 least significant first, which
            // is the host's byte order on the little-endian hosts this runs on.
            std::vector<std::uint8_t> result(n * code_bytes);
            std::memcpy(result.data(), packed_words.data(), result.size());
            return result;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ERROR [VK quantize]: GPU exception: %s\n", error.what());
            return {};
        }
    }

    const std::shared_ptr<gpu::Context>& context() const { return context_; }

private:
    void releaseBuffers() {
        descriptors_.reset();
        mean_.reset();
        components_t_.reset();
        projected_.reset();
        rotation_.reset();
        rotated_.reset();
        packed_.reset();
    }

    std::shared_ptr<gpu::Context> context_;
    std::uint64_t maximum_rows_;
    int descriptor_dim_;
    int block_bit_count_;
    int maximum_bits_;
    gpu::shared_device_buffer_typed<float> descriptors_;
    gpu::shared_device_buffer_typed<float> mean_;
    gpu::shared_device_buffer_typed<float> components_t_;
    gpu::shared_device_buffer_typed<float> projected_;
    gpu::shared_device_buffer_typed<float> rotation_;
    gpu::shared_device_buffer_typed<float> rotated_;
    gpu::shared_device_buffer_typed<std::uint32_t> packed_;
};

}  // namespace detail

namespace {

// Whether every buffer's binding fits the device's maxStorageBufferRange;
// the first that does not gets one line. Checked before anything is
// allocated: larger bindings are undefined on conforming devices, even where
// a driver happens to cope.
bool buffersFitStorageRange(const gpu::Context& context, std::uint64_t rows, int descriptor_dim,
                            int block_bit_count, int maximum_bits) {
    const std::uint64_t d = static_cast<std::uint64_t>(descriptor_dim);
    const std::uint64_t p = static_cast<std::uint64_t>(block_bit_count);
    const std::uint64_t limit = context.vk()->device().max_storage_buffer_range;
    const struct {
        const char* name;
        std::uint64_t bytes;
    } buffers[] = {
        {"descriptors", rows * d * 4},
        {"mean", d * 4},
        {"components", d * p * 4},
        {"projected", p * rows * 4},
        {"rotation", p * p * 4},
        {"rotated", p * rows * 4},
        {"packed", (rows * static_cast<std::uint64_t>(detail::pcaItqCodeBytes(maximum_bits)) / 4 + 1) * 4},
    };
    for (const auto& buffer : buffers) {
        const std::uint64_t bound = boundRangeBytes(context, buffer.bytes);
        if (bound > limit) {
            std::fprintf(stderr,
                         "ERROR [VK quantize]: the %s buffer of %llu rows needs a binding of %llu bytes, above the "
                         "device's maxStorageBufferRange of %llu bytes\n",
                         buffer.name, static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bound),
                         static_cast<unsigned long long>(limit));
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<detail::PcaItqApplyWorkspace> createVulkanApplyWorkspace(std::uint64_t maximum_rows,
                                                                         int descriptor_dim, int block_bit_count,
                                                                         int maximum_bits) {
    if (!detail::pcaItqWorkspaceShapeFits(maximum_rows, descriptor_dim, block_bit_count, maximum_bits)) {
        return nullptr;
    }
    const std::uint64_t code_words = detail::pcaItqCodeBytes(maximum_bits) / 4 + 1;
    if (detail::pcaItqLargestIndexedCount(maximum_rows, descriptor_dim, block_bit_count, code_words) >=
        kVulkanApplyIndexLimit) {
        std::fprintf(stderr,
                     "ERROR [VK quantize]: %llu rows of %d dimensions, %d block bits and %d code bits exceed the "
                     "programs' 32-bit indexing\n",
                     static_cast<unsigned long long>(maximum_rows), descriptor_dim, block_bit_count, maximum_bits);
        return nullptr;
    }
    try {
        // Declared before the lock: a workspace that fails half-allocated is
        // destroyed after the lock is released, and its destructor locks.
        std::unique_ptr<detail::VulkanApplyWorkspace> workspace;
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        VulkanQuantizerContext& quantizer = vulkanQuantizerContext();
        if (!quantizer.ok) {
            std::fprintf(stderr, "ERROR [VK quantize]: %s\n", quantizer.error.c_str());
            return nullptr;
        }
        quantizer.context->activate();
        if (!buffersFitStorageRange(*quantizer.context, maximum_rows, descriptor_dim, block_bit_count,
                                    maximum_bits)) {
            return nullptr;
        }
        workspace = std::make_unique<detail::VulkanApplyWorkspace>(quantizer.context, maximum_rows,
                                                                        descriptor_dim, block_bit_count, maximum_bits);
        workspace->allocate();
        return workspace;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ERROR [VK quantize]: preallocation failed: %s\n", error.what());
        return nullptr;
    }
}

std::vector<std::uint8_t> applyPcaItqVulkanOnce(const float* descriptors, int rows, int descriptor_dim,
                                                const float* mean, const float* components,
                                                const std::vector<std::vector<float>>& rotations,
                                                int block_bit_count, int bits) {
    if (rows <= 0) {
        return {};
    }
    const std::unique_ptr<detail::PcaItqApplyWorkspace> workspace =
        createVulkanApplyWorkspace(static_cast<std::uint64_t>(rows), descriptor_dim, block_bit_count, bits);
    if (!workspace) {
        return {};
    }
    return workspace->apply(descriptors, rows, descriptor_dim, mean, components, rotations, block_bit_count, bits);
}

}  // namespace kestrivan::algorithms
