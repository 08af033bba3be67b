#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>

#include "algorithms/keypoints_matching/quantization/diagnostic_line.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_keypoints_matching_vk_programs.h"

namespace kestrivan::algorithms {
namespace {

using FloatBuffer = gpu::shared_device_buffer_typed<float>;

// The push-constant block that all three training programs share.
struct TrainingParams {
    std::uint32_t rows;
    std::uint32_t dim;
    std::uint32_t chunk_count;
};
static_assert(sizeof(TrainingParams) == 12);

// A launch binds each buffer whole, from its payload to the end of the
// allocation (the suffix guard band too, when guards are on). A range above
// maxStorageBufferRange is undefined on a conforming device, even where a
// driver happens to cope, so it is refused here with the buffer named.
void checkBindableRange(const char* buffer, std::size_t payload_bytes, std::uint64_t max_storage_buffer_range,
                        bool guards) {
    std::size_t bound_bytes = payload_bytes;
    if (guards) {
        bound_bytes += payload_bytes <= 256 ? 64 : gpu::GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES;
    }
    RASSERT(bound_bytes <= max_storage_buffer_range,
            "ITQ training buffer exceeds the device's maxStorageBufferRange; train on fewer rows", buffer,
            bound_bytes, max_storage_buffer_range);
}

}  // namespace

struct VulkanItqTraining::Impl {
    std::int32_t rows = 0;
    std::int32_t dimension = 0;
    std::uint32_t partial_chunks = 0;
    std::shared_ptr<gpu::Context> context;
    FloatBuffer input;
    FloatBuffer rotation;
    FloatBuffer signs;
    FloatBuffer partials;
    FloatBuffer result;
    std::unique_ptr<avk2::KernelSource> rotate_sign;
    std::unique_ptr<avk2::KernelSource> correlation_partial;
    std::unique_ptr<avk2::KernelSource> correlation_reduce;
    std::uint64_t calls = 0;
    double upload_dispatch_readback_ms = 0.0;

    // Device objects go back to the allocator of the active context, so they
    // are released while it is active, before the context reference goes.
    void releaseDeviceObjects() {
        input.reset();
        rotation.reset();
        signs.reset();
        partials.reset();
        result.reset();
        rotate_sign.reset();
        correlation_partial.reset();
        correlation_reduce.reset();
    }
};

std::uint32_t VulkanItqTraining::partialChunks(std::int32_t rows) {
    return rows <= 0 ? 0U : static_cast<std::uint32_t>((rows + kChunkRows - 1) / kChunkRows);
}

VulkanItqTraining::VulkanItqTraining(const float* input, std::int32_t rows, std::int32_t dim)
    : impl_(std::make_unique<Impl>()) {
    RASSERT(input && rows>0 && rows<=16*65535 && dim>0 && dim<=128, rows, dim);
    Impl& impl = *impl_;
    impl.rows = rows;
    impl.dimension = dim;
    impl.partial_chunks = partialChunks(rows);
    const std::size_t n = static_cast<std::size_t>(rows);
    const std::size_t d = static_cast<std::size_t>(dim);
    const std::size_t row_floats = n * d;
    const std::size_t square_floats = d * d;
    const std::size_t partial_floats = impl.partial_chunks * square_floats;

    std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
    impl.context = avk2::acquireSharedVulkanContext().context;
    RASSERT(impl.context != nullptr);
    try {
        const std::uint64_t range_limit = impl.context->vk()->device().max_storage_buffer_range;
        const bool guards = impl.context->isMemoryGuardsEnabled();
        checkBindableRange("input", row_floats * sizeof(float), range_limit, guards);
        checkBindableRange("signs", row_floats * sizeof(float), range_limit, guards);
        checkBindableRange("partials", partial_floats * sizeof(float), range_limit, guards);
        checkBindableRange("rotation", square_floats * sizeof(float), range_limit, guards);
        checkBindableRange("result", square_floats * sizeof(float), range_limit, guards);

        impl.rotate_sign = std::make_unique<avk2::KernelSource>(avk2::programs::program_050_itq_rotate_sign_comp);
        impl.correlation_partial =
            std::make_unique<avk2::KernelSource>(avk2::programs::program_060_itq_correlation_partial_comp);
        impl.correlation_reduce =
            std::make_unique<avk2::KernelSource>(avk2::programs::program_070_itq_correlation_reduce_comp);
        impl.input.resizeN(row_floats);
        impl.signs.resizeN(row_floats);
        impl.rotation.resizeN(square_floats);
        impl.result.resizeN(square_floats);
        impl.partials.resizeN(partial_floats);
        impl.input.writeN(input, row_floats);
    } catch (...) {
        impl.releaseDeviceObjects();
        throw;
    }

    std::ostringstream line;
    line << "stage=itq_vulkan_preallocation rows=" << rows << " dimension=" << dim
         << " partial_chunks=" << impl.partial_chunks
         << " bytes=" << (std::uint64_t{impl.partial_chunks} + 2U) * square_floats * 4U + 2U * row_floats * 4U
         << " seed=caller_owned reduction=ordered512 no_float_atomics=1\n";
    writeDiagnosticLine(line.str());
}

VulkanItqTraining::~VulkanItqTraining() {
    if (!impl_) {
        return;
    }
    Impl& impl = *impl_;
    try {
        std::ostringstream line;
        line << "stage=itq_vulkan_correlation calls=" << impl.calls
             << " upload_dispatch_readback_ms=" << impl.upload_dispatch_readback_ms << "\n";
        writeDiagnosticLine(line.str());
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        impl.context->activate();
        impl.releaseDeviceObjects();
        impl.context.reset();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ERROR [VK itq]: release failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "ERROR [VK itq]: release failed\n");
    }
}

void VulkanItqTraining::correlation(const float* rotation, std::vector<float>& out) {
    RASSERT(rotation!=nullptr);
    Impl& impl = *impl_;
    const std::size_t d = static_cast<std::size_t>(impl.dimension);
    const std::size_t n = static_cast<std::size_t>(impl.rows);

    std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
    impl.context->activate();
    const auto start = std::chrono::steady_clock::now();

    impl.rotation.writeN(rotation, d * d);
    const TrainingParams params{static_cast<std::uint32_t>(impl.rows), static_cast<std::uint32_t>(impl.dimension),
                                impl.partial_chunks};
    const avk2::PushConstant push(params);
    // Signs: x over the dim columns, y over the rows.
    impl.rotate_sign->exec(push, gpu::WorkSize(16, 16, d, n), impl.input, impl.rotation, impl.signs);
    // Chunk partials: x = j, y = i, one z layer of groups per 512-row chunk.
    impl.correlation_partial->exec(push, gpu::WorkSize(16, 16, 1, d, d, impl.partial_chunks), impl.signs,
                                   impl.input, impl.partials);
    // Ordered sum of the chunk partials: at most 128 * 128 / 256 = 64 groups.
    impl.correlation_reduce->exec(push, gpu::WorkSize(256, 1, d * d, 1), impl.partials, impl.result);
    impl.context->vk()->flushPendingLaunches();

    out.resize(d * d);
    impl.result.readN(out.data(), d * d);
    ++impl.calls;
    impl.upload_dispatch_readback_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kestrivan::algorithms
