// Engine initialisation on lavapipe: device context, switches, timestamp
// pools, staging buffers, device buffers and shader modules.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/rassert/rassert.h"
#include "vulkan_engine_fixture.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
class EngineInitTest : public vulkan_test::EngineTest {};
class EngineMemoryTest : public vulkan_test::PlainEngineTest {};
using vulkan_test::ScopedEnv;

constexpr const char* kTimestampSwitch = "GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES";
constexpr const char* kAsyncRenderSwitch = "GPGPU_ENABLE_VULKAN_ASYNC_RENDER";

VkMemoryPropertyFlags memoryFlags(avk2::VulkanEngine& engine, const avk2::BufferData& buffer) {
    VkMemoryPropertyFlags flags = 0;
    vmaGetAllocationMemoryProperties(engine.getVma(), buffer.getAllocation(), &flags);
    return flags;
}

TEST_P(EngineInitTest, InitBindsTheDeviceWithDefaultSwitches) {
    EXPECT_EQ(engine_->device_id_, *device_id_);
    EXPECT_EQ(engine_->device_info_.device_id_vulkan, static_cast<std::uint64_t>(*device_id_));
    EXPECT_FALSE(engine_->device_info_.name.empty());
    EXPECT_EQ(engine_->timestamp_period_, engine_->getPhysicalDevice().getProperties().limits.timestampPeriod);
    EXPECT_TRUE(engine_->async_compute_timestamps_enabled_);
    EXPECT_TRUE(engine_->async_render_timestamps_enabled_);
    EXPECT_TRUE(engine_->async_render_enabled_);
    EXPECT_TRUE(engine_->async_compute_query_pool_);
    EXPECT_TRUE(engine_->async_render_query_pool_);
    EXPECT_NE(engine_->async_compute_query_pool_, engine_->async_render_query_pool_);
    EXPECT_EQ(engine_->next_compute_launch_id_, 1U);
    EXPECT_EQ(engine_->next_render_launch_id_, 1U);

    // Staging memory is mapped and coherent: transfers only copy bytes.
    for (const auto* slots : {&engine_->upload_staging_buffers_, &engine_->readback_staging_buffers_}) {
        for (const std::unique_ptr<avk2::BufferData>& slot : *slots) {
            ASSERT_TRUE(slot);
            EXPECT_NE(slot->getMappedDataPointer(), nullptr);
            const VkMemoryPropertyFlags flags = memoryFlags(*engine_, *slot);
            EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
            EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        }
    }
}

TEST_P(EngineInitTest, TimestampPoolsHoldTheirFullCapacity) {
    // The last query of each pool can be reset and written.
    vk::raii::CommandBuffer command_buffer = engine_->allocateCommandBuffer();
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    for (const auto& pool : {engine_->async_compute_query_pool_, engine_->async_render_query_pool_}) {
        command_buffer.resetQueryPool(**pool, avk2::kAsyncTimestampQueryPoolCapacity - 2, 2);
        command_buffer.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, **pool,
                                      avk2::kAsyncTimestampQueryPoolCapacity - 1);
    }
    command_buffer.end();
    auto fence = std::make_shared<vk::raii::Fence>(engine_->getDevice(), vk::FenceCreateInfo());
    engine_->submitAndWait(command_buffer, fence);
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, EngineInitTest, ::testing::Bool(), vulkan_test::validationName);

class EngineInitSwitchTest : public ::testing::Test, protected vulkan_test::EngineTestBase {
protected:
    void TearDown() override { stopEngine(); }
};

TEST_F(EngineInitSwitchTest, TimestampsOffLeavesNoPools) {
    ScopedEnv timestamps(kTimestampSwitch, std::string(" Off "));
    ScopedEnv async_render(kAsyncRenderSwitch, std::nullopt);
    startEngine(false);
    EXPECT_FALSE(engine_->async_compute_timestamps_enabled_);
    EXPECT_FALSE(engine_->async_render_timestamps_enabled_);
    EXPECT_FALSE(engine_->async_compute_query_pool_);
    EXPECT_FALSE(engine_->async_render_query_pool_);
    EXPECT_TRUE(engine_->async_render_enabled_);
}

TEST_F(EngineInitSwitchTest, AsyncRenderOffKeepsTimestamps) {
    ScopedEnv timestamps(kTimestampSwitch, std::nullopt);
    ScopedEnv async_render(kAsyncRenderSwitch, std::string("0"));
    startEngine(false);
    EXPECT_FALSE(engine_->async_render_enabled_);
    EXPECT_TRUE(engine_->async_compute_timestamps_enabled_);
    EXPECT_TRUE(engine_->async_compute_query_pool_);
}

TEST(VulkanEngineInitTest, UnreadableSwitchMakesInitFail) {
    const std::optional<std::int64_t> device_id = vulkan_test::lavapipeDeviceId();
    ASSERT_TRUE(device_id.has_value());
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {kTimestampSwitch, "2"},
        {kTimestampSwitch, "enable"},
        {kTimestampSwitch, ""},
        {kTimestampSwitch, "\ton\t"},
        {kAsyncRenderSwitch, "maybe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=[" + c.value + "]");
        ScopedEnv env(c.name, std::string(c.value));
        auto engine = std::make_shared<avk2::VulkanEngine>();
        try {
            engine->init(*device_id, false);
            ADD_FAILURE() << "init accepted the value";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "false");
            EXPECT_EQ(error.function(), "isEnvEnabled");
            EXPECT_EQ(error.message(), std::string(c.name) + " " + c.value);
        }
    }
}

TEST(VulkanEngineInitTest, InitTakesLittleTime) {
    const std::optional<std::int64_t> device_id = vulkan_test::lavapipeDeviceId();
    ASSERT_TRUE(device_id.has_value());
    double best = 1e9;
    // The instance is process-wide and made by the first engine; what
    // matters is the engine's own part, so the best of a few runs counts.
    for (int run = 0; run < 3; ++run) {
        gpu::Context context;
        context.initVulkan(static_cast<std::uint64_t>(*device_id));
        const auto start = std::chrono::steady_clock::now();
        context.activate();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(context.vk());
        context = gpu::Context();
        gpu::Context::clearActive();
    }
    std::printf("engine init on lavapipe: %.1f ms\n", best * 1e3);
    EXPECT_LT(best, 1.0);
}

TEST_F(EngineMemoryTest, CreateBufferChecksItsSize) {
    try {
        delete engine_->createBuffer(0);
        ADD_FAILURE() << "size 0 accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "size > 0");
        EXPECT_EQ(error.function(), "createBuffer");
    }
    std::unique_ptr<avk2::BufferData> one_byte(engine_->createBuffer(1));
    ASSERT_TRUE(one_byte);
    EXPECT_TRUE(static_cast<bool>(one_byte->getBuffer()));
    VmaAllocationInfo info;
    vmaGetAllocationInfo(engine_->getVma(), one_byte->getAllocation(), &info);
    EXPECT_GE(info.size, 1U);
}

TEST_F(EngineMemoryTest, CreateBufferBeyondTheBudgetIsABadAlloc) {
    const std::uint64_t too_large = engine_->device_info_.global_memory_size;
    try {
        delete engine_->createBuffer(too_large);
        ADD_FAILURE() << "allocated " << too_large << " bytes";
    } catch (const avk2::vk_bad_alloc& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, "
                             "&buffer_allocation, nullptr): ErrorOutOfDeviceMemory (-2) with code ",
                             0),
                  0U)
            << error.what();
    }
}

TEST_F(EngineMemoryTest, StagingCreatorsReplaceBothBuffersOfTheirKind) {
    std::vector<VmaBudget> before(8);
    vmaGetHeapBudgets(engine_->getVma(), before.data());
    const avk2::BufferData* old_upload[2] = {engine_->upload_staging_buffers_[0].get(),
                                             engine_->upload_staging_buffers_[1].get()};
    const avk2::BufferData* old_readback[2] = {engine_->readback_staging_buffers_[0].get(),
                                               engine_->readback_staging_buffers_[1].get()};
    engine_->createUploadStagingBuffers();
    engine_->createReadbackStagingBuffers();
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(engine_->upload_staging_buffers_[i].get(), old_upload[i]);
        EXPECT_NE(engine_->readback_staging_buffers_[i].get(), old_readback[i]);
    }
    // The replaced buffers were freed, not kept.
    std::vector<VmaBudget> after(8);
    vmaGetHeapBudgets(engine_->getVma(), after.data());
    for (std::size_t heap = 0; heap < before.size(); ++heap) {
        EXPECT_EQ(after[heap].allocationBytes, before[heap].allocationBytes) << "heap " << heap;
    }
}

TEST_F(EngineMemoryTest, ShaderModuleOfARegisteredProgram) {
    const avk2::ProgramBinaries* program = avk2::findProgram("010_test_fill_comp");
    ASSERT_NE(program, nullptr);
    vk::raii::ShaderModule plain = avk2::createShaderModule(engine_, *program, nullptr);
    EXPECT_TRUE(static_cast<bool>(*plain));

    const auto* bytes = static_cast<const unsigned char*>(program->getBinary().data());
    avk2::ShaderModuleInfo info(std::span<const unsigned char>(bytes, program->getBinary().size()), "placeholder");
    vk::raii::ShaderModule reflected = avk2::createShaderModule(engine_, *program, &info);
    EXPECT_TRUE(static_cast<bool>(*reflected));
    EXPECT_EQ(info.programName(), "010_test_fill_comp");
    EXPECT_EQ(info.getGroupSize("main"), (std::vector<std::uint64_t>{64, 1, 1}));
}

// Registering a program takes the next id of the process-wide counter, which
// other tests check, so the broken programs live in a child process.
[[noreturn]] void createBrokenShaderModules() {
    gpu::Context context;
    context.initVulkan(static_cast<std::uint64_t>(*vulkan_test::lavapipeDeviceId()));
    context.activate();
    const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
    const avk2::ProgramBinaries* fill = avk2::findProgram("010_test_fill_comp");
    const auto* bytes = static_cast<const unsigned char*>(fill->getBinary().data());
    avk2::ShaderModuleInfo info(std::span<const unsigned char>(bytes, fill->getBinary().size()), "kept");

    static const unsigned char six_bytes[6] = {3, 2, 35, 7, 0, 0};
    const avk2::ProgramBinary odd_blob(six_bytes, sizeof six_bytes);
    const avk2::ProgramBinaries odd_program({&odd_blob}, "engine_test_odd_size_comp");
    const avk2::ProgramBinaries empty_program({}, "engine_test_no_blob_comp");
    struct Case {
        const avk2::ProgramBinaries* program;
        const char* condition;
    };
    const Case cases[] = {
        {&odd_program, "program_data.size() % 4 == 0"},
        {&empty_program, "binaries_.size() > 0"},
    };
    int status = 0;
    int bit = 1;
    for (const Case& c : cases) {
        try {
            avk2::createShaderModule(engine, *c.program, &info);
            status |= bit;
        } catch (const RuntimeAssertError& error) {
            if (error.condition() != c.condition) {
                status |= bit;
            }
        }
        if (info.programName() != "kept") {
            status |= bit;
        }
        bit <<= 1;
    }
    std::_Exit(status);
}

TEST(VulkanEngineShaderModuleTest, BrokenProgramsAreRefused) {
    ASSERT_TRUE(vulkan_test::lavapipeDeviceId().has_value());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createBrokenShaderModules(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
