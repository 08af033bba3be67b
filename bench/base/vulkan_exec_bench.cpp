// Host cost of a compute launch through KernelSource::exec against the same
// dispatch done by hand with raw Vulkan calls (descriptor set, command
// buffer, submission, fence), plus kernel cache lookups and first-use
// compilation. Runs on the first Vulkan device the process can open
// (lavapipe on the build machines).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/work_size.h"
#include "kestrivan_bench_base_vk_programs.h"

namespace {

constexpr std::uint32_t kCount = 256;
constexpr std::size_t kBatch = 32;

struct Params {
    std::uint32_t count;
    std::uint32_t value;
};

// One Vulkan context for the whole run, active on the benchmark thread.
struct Bench {
    Bench() {
        std::uint64_t device_id = 0;
        for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
            device_id = device.device_id_vulkan;
            break;
        }
        context.initVulkan(device_id);
        context.activate();
        engine = context.vk();
        buffer = std::make_unique<gpu::shared_device_buffer_typed<std::uint32_t>>(kCount);
        kernel = source.getKernel(engine);
    }

    gpu::Context context;
    std::shared_ptr<avk2::VulkanEngine> engine;
    avk2::KernelSource source{avk2::programs::program_040_bench_fill_comp};
    std::unique_ptr<gpu::shared_device_buffer_typed<std::uint32_t>> buffer;
    std::shared_ptr<avk2::VulkanKernel> kernel;
    const gpu::WorkSize ws{64, 1, kCount, 1};
};

Bench& bench() {
    static Bench* instance = new Bench();  // left to the process exit: no teardown ordering to get wrong
    return *instance;
}

// The raw path: everything exec does for the device, nothing it does for
// bookkeeping (no cache lookup, no launch record, no statistics).
struct RawLaunch {
    // With `timestamps`, each launch brackets its dispatch with two device
    // timestamps that wait() reads back, as exec does with timestamps on.
    RawLaunch(Bench& b, bool timestamps)
        : b_(b),
          device_(b.engine->getDevice()),
          query_pool_(device_, vk::QueryPoolCreateInfo({}, vk::QueryType::eTimestamp, 2 * kBatch)),
          timestamps_(timestamps) {}

    // Records and submits one launch with its own fence; the objects live
    // until wait().
    void submit(std::uint32_t value) {
        const vk::DescriptorSetLayout layout = **b_.kernel->descriptor_set_layout_;
        std::vector<vk::raii::DescriptorSet> sets = device_.allocateDescriptorSets(
            vk::DescriptorSetAllocateInfo(*b_.engine->getDescriptorPool(), layout));
        const vk::DescriptorBufferInfo buffer_info(b_.buffer->vkBuffer()->getBuffer(), b_.buffer->vkOffset(),
                                                   VK_WHOLE_SIZE);
        device_.updateDescriptorSets(
            vk::WriteDescriptorSet(*sets.front(), 0, 0, vk::DescriptorType::eStorageBuffer, nullptr, buffer_info),
            nullptr);
        vk::raii::CommandBuffer command_buffer = b_.engine->allocateCommandBuffer();
        const auto query = static_cast<std::uint32_t>(2 * pending_.size());
        command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        if (timestamps_) {
            command_buffer.resetQueryPool(*query_pool_, query, 2);
        }
        command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute, **b_.kernel->pipeline_);
        if (timestamps_) {
            command_buffer.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, *query_pool_, query);
        }
        command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, **b_.kernel->pipeline_layout_, 0,
                                          *sets.front(), nullptr);
        const Params params{kCount, value};
        command_buffer.pushConstants<Params>(**b_.kernel->pipeline_layout_, vk::ShaderStageFlagBits::eCompute, 0,
                                             params);
        command_buffer.dispatch(kCount / 64, 1, 1);
        if (timestamps_) {
            command_buffer.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, *query_pool_, query + 1);
        }
        command_buffer.end();
        vk::raii::Fence fence(device_, vk::FenceCreateInfo());
        const vk::CommandBuffer plain = *command_buffer;
        b_.engine->getQueue().submit(vk::SubmitInfo({}, {}, plain), *fence);
        pending_.push_back(Pending{std::move(sets.front()), std::move(command_buffer), std::move(fence)});
    }

    void wait() {
        std::uint32_t query = 0;
        for (Pending& launch : pending_) {
            (void)device_.waitForFences(*launch.fence, VK_TRUE, avk2::VULKAN_TIMEOUT_NANOSECS);
            if (timestamps_) {
                const auto ticks = query_pool_.getResults<std::uint64_t>(
                    query, 2, 2 * sizeof(std::uint64_t), sizeof(std::uint64_t),
                    vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
                benchmark::DoNotOptimize(ticks.second.data());
            }
            query += 2;
        }
        pending_.clear();
    }

private:
    struct Pending {
        vk::raii::DescriptorSet set;
        vk::raii::CommandBuffer command_buffer;
        vk::raii::Fence fence;
    };
    Bench& b_;
    vk::raii::Device& device_;
    vk::raii::QueryPool query_pool_;
    bool timestamps_;
    std::vector<Pending> pending_;
};

// One launch and its wait per iteration.
void BM_ExecAndWait(benchmark::State& state) {
    Bench& b = bench();
    std::uint32_t value = 0;
    for (auto _ : state) {
        b.source.exec(avk2::PushConstant(Params{kCount, ++value}), b.ws, *b.buffer);
        b.engine->flushPendingLaunches();
    }
}
BENCHMARK(BM_ExecAndWait)->Unit(benchmark::kMicrosecond);

void BM_RawDispatchAndWait(benchmark::State& state) {
    Bench& b = bench();
    RawLaunch raw(b, state.range(0) != 0);
    std::uint32_t value = 0;
    for (auto _ : state) {
        raw.submit(++value);
        raw.wait();
    }
}
BENCHMARK(BM_RawDispatchAndWait)->Arg(0)->Arg(1)->ArgName("timestamps")->Unit(benchmark::kMicrosecond);

// 32 launches in flight, then one wait for all; time per launch.
void BM_ExecBatched(benchmark::State& state) {
    Bench& b = bench();
    std::uint32_t value = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            b.source.exec(avk2::PushConstant(Params{kCount, ++value}), b.ws, *b.buffer);
        }
        b.engine->flushPendingLaunches();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ExecBatched)->Unit(benchmark::kMicrosecond);

void BM_RawBatched(benchmark::State& state) {
    Bench& b = bench();
    RawLaunch raw(b, state.range(0) != 0);
    std::uint32_t value = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            raw.submit(++value);
        }
        raw.wait();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RawBatched)->Arg(0)->Arg(1)->ArgName("timestamps")->Unit(benchmark::kMicrosecond);

// Host time of the launch call alone: the waits happen with the clock
// stopped, every 16 launches, so the in-flight limit is never reached.
void BM_ExecHostOnly(benchmark::State& state) {
    Bench& b = bench();
    std::uint32_t value = 0;
    for (auto _ : state) {
        b.source.exec(avk2::PushConstant(Params{kCount, ++value}), b.ws, *b.buffer);
        if (value % 16 == 0) {
            state.PauseTiming();
            b.engine->flushPendingLaunches();
            state.ResumeTiming();
        }
    }
    b.engine->flushPendingLaunches();
}
BENCHMARK(BM_ExecHostOnly)->Unit(benchmark::kMicrosecond);

void BM_RawHostOnly(benchmark::State& state) {
    Bench& b = bench();
    RawLaunch raw(b, state.range(0) != 0);
    std::uint32_t value = 0;
    for (auto _ : state) {
        raw.submit(++value);
        if (value % 16 == 0) {
            state.PauseTiming();
            raw.wait();
            state.ResumeTiming();
        }
    }
    raw.wait();
}
BENCHMARK(BM_RawHostOnly)->Arg(0)->Arg(1)->ArgName("timestamps")->Unit(benchmark::kMicrosecond);

void BM_KernelCacheHit(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.source.getKernel(b.engine));
    }
}
BENCHMARK(BM_KernelCacheHit);

void BM_FirstUseCompile(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        b.engine->clearComputeKernelCache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.source.getKernel(b.engine));
    }
    b.kernel = b.source.getKernel(b.engine);
}
BENCHMARK(BM_FirstUseCompile)->Unit(benchmark::kMicrosecond);

}  // namespace
