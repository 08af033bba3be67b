// Host transfers of the Vulkan engine against a plain staged copy of the same
// bytes on the same device and queue, and the engine's initialisation.
//
// The plain copy uses the same scheme (two mapped, coherent 8 MiB staging
// buffers, one submission and one fence wait per chunk, the host copy of one
// chunk overlapping the device copy of the other) without the engine's
// bookkeeping: no transfer mutex, no named-fence lookup, no barrier, command
// buffers recorded into reusable buffers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/enum.h"

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

std::int64_t lavapipeId() {
    for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
        if (device.vendor_id == 0x10005) {
            return static_cast<std::int64_t>(device.device_id_vulkan);
        }
    }
    throw std::runtime_error("no lavapipe device");
}

// One Vulkan context for the whole run, made the active one by every
// benchmark here (others in the same executable have their own).
struct Bench {
    Bench() {
        context.initVulkan(static_cast<std::uint64_t>(lavapipeId()));
        context.switchTo();
        engine = context.vk();
    }
    gpu::Context context;
    std::shared_ptr<avk2::VulkanEngine> engine;
};

Bench& bench() {
    static Bench instance;
    instance.context.switchTo();
    return instance;
}

// The plain staged copy.
class RawStaging {
public:
    RawStaging(avk2::VulkanEngine& engine, bool upload) : engine_(engine), upload_(upload) {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = avk2::STAGING_BUFFER_SIZE;
        buffer_info.usage = upload ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VmaAllocationCreateInfo allocation_info;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        allocation_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                (upload ? VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT
                                        : VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
        allocation_info.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (int slot = 0; slot < 2; ++slot) {
            VmaAllocationInfo info;
            if (vmaCreateBuffer(engine.getVma(), &buffer_info, &allocation_info, &buffers_[slot], &allocations_[slot],
                                &info) != VK_SUCCESS) {
                throw std::runtime_error("staging buffer");
            }
            mapped_[slot] = static_cast<unsigned char*>(info.pMappedData);
        }
        pool_.emplace(engine.getDevice(), vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                                                    engine.queueFamilyIndex()));
        command_buffers_.emplace(engine.getDevice(),
                                 vk::CommandBufferAllocateInfo(**pool_, vk::CommandBufferLevel::ePrimary, 2));
        fences_.emplace_back(engine.getDevice(), vk::FenceCreateInfo());
        fences_.emplace_back(engine.getDevice(), vk::FenceCreateInfo());
    }

    ~RawStaging() {
        command_buffers_.reset();
        pool_.reset();
        for (int slot = 0; slot < 2; ++slot) {
            vmaDestroyBuffer(engine_.getVma(), buffers_[slot], allocations_[slot]);
        }
    }

    void upload(VkBuffer target, const unsigned char* src, std::uint64_t size) {
        const std::uint64_t chunks = (size + avk2::STAGING_BUFFER_SIZE - 1) / avk2::STAGING_BUFFER_SIZE;
        for (std::uint64_t k = 0; k <= chunks; ++k) {
            if (k >= 1) {
                submit(k - 1, size, buffers_[(k - 1) % 2], target, true);
            }
            if (k < chunks) {
                const std::uint64_t begin = k * avk2::STAGING_BUFFER_SIZE;
                std::memcpy(mapped_[k % 2], src + begin, std::min(size - begin, avk2::STAGING_BUFFER_SIZE));
            }
            if (k >= 1) {
                wait(k - 1);
            }
        }
    }

    void download(VkBuffer source, unsigned char* dst, std::uint64_t size) {
        const std::uint64_t chunks = (size + avk2::STAGING_BUFFER_SIZE - 1) / avk2::STAGING_BUFFER_SIZE;
        for (std::uint64_t k = 0; k <= chunks; ++k) {
            if (k < chunks) {
                submit(k, size, source, buffers_[k % 2], false);
            }
            if (k >= 1) {
                const std::uint64_t begin = (k - 1) * avk2::STAGING_BUFFER_SIZE;
                std::memcpy(dst + begin, mapped_[(k - 1) % 2], std::min(size - begin, avk2::STAGING_BUFFER_SIZE));
            }
            if (k < chunks) {
                wait(k);
            }
        }
    }

private:
    void submit(std::uint64_t chunk, std::uint64_t size, VkBuffer from, VkBuffer to, bool upload) {
        const std::uint64_t begin = chunk * avk2::STAGING_BUFFER_SIZE;
        const std::uint64_t bytes = std::min(size - begin, avk2::STAGING_BUFFER_SIZE);
        vk::raii::CommandBuffer& cb = (*command_buffers_)[chunk % 2];
        cb.reset();
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        cb.copyBuffer(from, to, upload ? vk::BufferCopy(0, begin, bytes) : vk::BufferCopy(begin, 0, bytes));
        cb.end();
        vk::raii::Fence& fence = fences_[chunk % 2];
        engine_.getDevice().resetFences(*fence);
        const vk::CommandBuffer handle = *cb;
        engine_.getQueue().submit(vk::SubmitInfo(nullptr, nullptr, handle, nullptr), *fence);
    }

    void wait(std::uint64_t chunk) {
        if (engine_.getDevice().waitForFences(*fences_[chunk % 2], true, avk2::VULKAN_TIMEOUT_NANOSECS) !=
            vk::Result::eSuccess) {
            throw std::runtime_error("fence wait");
        }
    }

    avk2::VulkanEngine& engine_;
    bool upload_;
    VkBuffer buffers_[2] = {};
    VmaAllocation allocations_[2] = {};
    unsigned char* mapped_[2] = {};
    std::optional<vk::raii::CommandPool> pool_;
    std::optional<vk::raii::CommandBuffers> command_buffers_;
    std::vector<vk::raii::Fence> fences_;
};

void BM_EngineWriteBuffer(benchmark::State& state) {
    avk2::VulkanEngine& engine = *bench().engine;
    const auto size = static_cast<std::uint64_t>(state.range(0));
    std::unique_ptr<avk2::BufferData> buffer(engine.createBuffer(size));
    std::vector<unsigned char> host(size, 0x5A);
    for (auto _ : state) {
        engine.writeBuffer(*buffer, 0, size, host.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawStagedUpload(benchmark::State& state) {
    avk2::VulkanEngine& engine = *bench().engine;
    const auto size = static_cast<std::uint64_t>(state.range(0));
    std::unique_ptr<avk2::BufferData> buffer(engine.createBuffer(size));
    std::vector<unsigned char> host(size, 0x5A);
    RawStaging raw(engine, true);
    for (auto _ : state) {
        raw.upload(static_cast<VkBuffer>(buffer->getBuffer()), host.data(), size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EngineReadBuffer(benchmark::State& state) {
    avk2::VulkanEngine& engine = *bench().engine;
    const auto size = static_cast<std::uint64_t>(state.range(0));
    std::unique_ptr<avk2::BufferData> buffer(engine.createBuffer(size));
    std::vector<unsigned char> host(size, 0x5A);
    engine.writeBuffer(*buffer, 0, size, host.data());
    for (auto _ : state) {
        engine.readBuffer(*buffer, 0, size, host.data());
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawStagedDownload(benchmark::State& state) {
    avk2::VulkanEngine& engine = *bench().engine;
    const auto size = static_cast<std::uint64_t>(state.range(0));
    std::unique_ptr<avk2::BufferData> buffer(engine.createBuffer(size));
    std::vector<unsigned char> host(size, 0x5A);
    engine.writeBuffer(*buffer, 0, size, host.data());
    RawStaging raw(engine, false);
    for (auto _ : state) {
        raw.download(static_cast<VkBuffer>(buffer->getBuffer()), host.data(), size);
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A new Vulkan context's first activation: device context, description,
// timestamp pools and the four staging buffers; then its teardown outside
// the timing.
void BM_EngineInit(benchmark::State& state) {
    const std::uint64_t id = bench().context.vk()->device_info_.device_id_vulkan;
    for (auto _ : state) {
        gpu::Context context;
        context.initVulkan(id);
        context.switchTo();
        benchmark::DoNotOptimize(context.vk());
        state.PauseTiming();
        context = gpu::Context();
        gpu::Context::clearActive();
        bench();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_EngineWriteBuffer)->Arg(1 * kMiB)->Arg(8 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawStagedUpload)->Arg(1 * kMiB)->Arg(8 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineReadBuffer)->Arg(1 * kMiB)->Arg(8 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawStagedDownload)->Arg(1 * kMiB)->Arg(8 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineInit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
