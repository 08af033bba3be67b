#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"

#include <gtest/gtest.h>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_base_tests_vk_programs.h"
#include "vulkan_kernel_context_fixture.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::KernelContextTest;
using vulkan_test::PlainKernelContextTest;

using Buffer = gpu::shared_device_buffer_typed<std::uint32_t>;

Buffer zeroBuffer(std::size_t n) {
    Buffer buffer(n);
    const std::vector<std::uint32_t> zeros(n, 0);
    buffer.writeN(zeros.data(), n);
    return buffer;
}

std::vector<std::uint32_t> readAll(const Buffer& buffer) {
    std::vector<std::uint32_t> values(buffer.number());
    buffer.readN(values.data(), values.size());
    return values;
}

struct GroupCounts {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t z;
};

// Every work group of a launch runs exactly once, also when the launch is
// split into several dispatches, and sees its id within the whole launch.
TEST_F(PlainKernelContextTest, EveryGroupRunsExactlyOnce) {
    avk2::KernelSource cover(avk2::programs::program_030_test_group_cover_comp);
    const std::vector<GroupCounts> cases = {
        {140000, 1, 1}, {65535, 1, 1}, {65536, 1, 1}, {3, 70000, 1}, {2, 1, 66000}, {5, 7, 3},
    };
    for (const GroupCounts& groups : cases) {
        SCOPED_TRACE(std::to_string(groups.x) + "x" + std::to_string(groups.y) + "x" + std::to_string(groups.z));
        const std::size_t total = std::size_t{groups.x} * groups.y * groups.z;
        Buffer counters = zeroBuffer(total + 1);
        const gpu::WorkSize ws(4, 1, 1, std::size_t{groups.x} * 4, groups.y, groups.z);
        cover.exec(avk2::PushConstant(groups), ws, counters);
        engine_->flushPendingLaunches();
        const std::vector<std::uint32_t> counts = readAll(counters);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < total; ++i) {
            wrong += counts[i] != 1 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0U) << "groups that did not run exactly once";
        EXPECT_EQ(counts[total], 0U) << "groups with ids outside the launch";
    }
}

TEST_P(KernelContextTest, PushConstantsReachTheProgram) {
    struct Values {
        std::uint32_t a;
        std::int32_t b;
        float c;
        std::uint32_t d;
    };
    const Values values{0xDEADBEEFU, -7, 2.5F, 42};
    avk2::KernelSource push(avk2::programs::program_031_test_push_values_comp);
    Buffer words = zeroBuffer(4);
    push.exec(avk2::PushConstant(values), gpu::WorkSize(1, 1, 1, 1), words);
    engine_->flushPendingLaunches();
    const std::vector<std::uint32_t> got = readAll(words);
    EXPECT_EQ(got[0], 0xDEADBEEFU);
    EXPECT_EQ(static_cast<std::int32_t>(got[1]), -7);
    float c = 0.0F;
    static_assert(sizeof(c) == sizeof(got[2]));
    __builtin_memcpy(&c, &got[2], sizeof(c));
    EXPECT_EQ(c, 2.5F);
    EXPECT_EQ(got[3], 42U);
}

// Push blocks above the device's limit are refused by name and size, both a
// program that declares one and a launch that pushes one; a block at the
// limit still passes.
TEST_P(KernelContextTest, PushConstantsAboveTheDeviceLimitAreRefused) {
    const std::uint32_t limit = engine_->device().max_push_constants_size;
    ASSERT_GE(limit, 128U);
    Buffer words = zeroBuffer(4);
    if (limit < 192U) {
        avk2::KernelSource large(avk2::programs::program_039_test_large_push_comp);
        const std::array<std::uint32_t, 48> block{};
        try {
            large.exec(avk2::PushConstant(block), gpu::WorkSize(1, 1, 1, 1), words);
            FAIL() << "a 192-byte push-constant block was accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.message(), "Vulkan program 039_test_large_push_comp declares a push-constant block of "
                                       "192 bytes, above the device limit of " +
                                           std::to_string(limit) + " bytes");
        }
    }
    avk2::KernelSource push(avk2::programs::program_031_test_push_values_comp);
    const std::vector<std::uint32_t> over(limit / 4U + 1U, 7U);
    try {
        push.exec(avk2::PushConstant(over.data(), over.size() * 4U), gpu::WorkSize(1, 1, 1, 1), words);
        FAIL() << "a push above the device limit was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "Vulkan program 031_test_push_values_comp was given " +
                                       std::to_string(over.size() * 4U) +
                                       " push-constant bytes, above the device limit of " + std::to_string(limit) +
                                       " bytes");
    }
    const std::array<std::uint32_t, 4> fits{5, 6, 7, 8};
    push.exec(avk2::PushConstant(fits), gpu::WorkSize(1, 1, 1, 1), words);
    engine_->flushPendingLaunches();
    EXPECT_EQ(readAll(words), (std::vector<std::uint32_t>{5, 6, 7, 8}));
}

// 1D work folded into rows of at most 7 groups: each item handled once.
TEST_P(KernelContextTest, OneDimensionalWorkFoldedIntoTwo) {
    constexpr std::uint32_t kCount = 1000;
    const gpu::WorkSize ws = gpu::WorkSize1DTo2D(8, kCount, 7);
    ASSERT_EQ(ws.vkGroupCount()[0], 7U);
    ASSERT_EQ(ws.vkGroupCount()[1], 18U);

    std::vector<std::uint32_t> inputs(kCount + 16);
    for (std::uint32_t i = 0; i < inputs.size(); ++i) {
        inputs[i] = i;
    }
    Buffer input(inputs.size());
    input.writeN(inputs.data(), inputs.size());
    Buffer output = zeroBuffer(inputs.size());

    struct Params {
        std::uint32_t count;
        std::uint32_t groups_x;
    };
    avk2::KernelSource fold(avk2::programs::program_032_test_fold_1d_comp);
    fold.exec(avk2::PushConstant(Params{kCount, 7}), ws, input, output);
    engine_->flushPendingLaunches();
    const std::vector<std::uint32_t> got = readAll(output);
    for (std::uint32_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], i < kCount ? i * 3 + 1 : 0U) << "item " << i;
    }
}

// Launches the checks refuse; none of them leaves a launch in flight.
TEST_P(KernelContextTest, RefusedLaunches) {
    avk2::KernelSource fold(avk2::programs::program_032_test_fold_1d_comp);
    Buffer a = zeroBuffer(16);
    Buffer b = zeroBuffer(16);
    const avk2::PushConstant params(std::array<std::uint32_t, 2>{16, 2});
    const gpu::WorkSize ws(8, 1, 16, 1);
    struct Case {
        const char* name;
        std::function<void()> launch;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"raw 1D work size", [&] { fold.exec(params, gpu::WorkSize(8, 1001), a, b); }, "false",
         "Vulkan raw 1D dispatch via gpu::WorkSize(groupSizeX, workSizeX) is not supported. Use "
         "gpu::WorkSize1DTo2D(8, 1008) on host side and workSize2DTo1D(gl_GlobalInvocationID) in the kernel "
         "instead."},
        {"group size differs from the program's", [&] { fold.exec(params, gpu::WorkSize(16, 1, 16, 1), a, b); },
         "spirv_group_size[d] == ws.vkGroupSize()[d]", "8 16"},
        {"arguments after an absent one are ignored",
         [&] { fold.exec(params, ws, a, avk2::KernelArg(), b); }, "nargs == descriptor_accesses.size()", "1 2"},
        {"no arguments", [&] { fold.exec(params, ws); }, "nargs == descriptor_accesses.size()", "0 2"},
        {"empty push constants", [&] { fold.exec(avk2::PushConstant(), ws, a, b); }, "!push_constant.isEmpty()",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.launch();
            ADD_FAILURE() << "the launch was accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.function(), "exec");
        }
        EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
    }
    // The engine is still usable afterwards.
    fold.exec(params, ws, a, b);
    engine_->flushPendingLaunches();
}

// The in-flight record of a launch: access kinds from the reflection, one
// resource per allocation, timestamps, no assertion slot, ids from 1.
TEST_P(KernelContextTest, LaunchRecordDescribesTheLaunch) {
    avk2::KernelSource kinds(avk2::programs::program_036_test_access_kinds_comp);
    Buffer shared = zeroBuffer(128);
    const gpu::shared_device_buffer second_view(shared, 256);
    Buffer other = zeroBuffer(16);
    Buffer opaque = zeroBuffer(16);
    const avk2::PushConstant count(std::uint32_t{16});
    const gpu::WorkSize ws(16, 16, 16, 16);

    kinds.exec(count, ws, shared, second_view, other, opaque);
    ASSERT_EQ(engine_->inflight_compute_launches_.size() + engine_->compute_stats_.launches, 1U);
    if (!engine_->inflight_compute_launches_.empty()) {
        const avk2::ComputeLaunchRecord& launch = engine_->inflight_compute_launches_.back();
        EXPECT_EQ(launch.id, 1U);
        ASSERT_EQ(launch.accesses.size(), 4U);
        EXPECT_EQ(launch.accesses[0].kind, avk2::ResourceAccessRead);
        EXPECT_EQ(launch.accesses[1].kind, avk2::ResourceAccessWrite);
        EXPECT_EQ(launch.accesses[2].kind, avk2::ResourceAccessReadWrite);
        EXPECT_EQ(launch.accesses[3].kind, avk2::ResourceAccessReadWrite);
        EXPECT_EQ(launch.accesses[0].resource, launch.accesses[1].resource);
        EXPECT_NE(launch.accesses[0].resource, launch.accesses[2].resource);
        EXPECT_EQ(launch.buffers.size(), 4U);
        EXPECT_EQ(launch.end_query, launch.begin_query + 1);
        EXPECT_EQ(launch.rassert_slot, -1);
        EXPECT_FALSE(launch.rassert_descriptor_set);
    }
    engine_->flushPendingLaunches();
    // The read-write buffer was incremented once.
    const std::vector<std::uint32_t> got = readAll(other);
    EXPECT_EQ(got, std::vector<std::uint32_t>(16, 1));
    EXPECT_GT(kinds.last_exec_seconds_, 0.0);
    EXPECT_GE(kinds.last_exec_seconds_, kinds.last_record_seconds_);
}

TEST_P(KernelContextTest, ComputeProgramsThatCannotBeCompiled) {
    struct Case {
        const avk2::ProgramBinaries* program;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&avk2::programs::program_038_test_stage_vert, "compute_program->isProgramNameEndsWith(\"_comp\")", ""},
        {&avk2::programs::program_034_test_set1_only_comp, "descriptors_sets.count(VK_MAIN_BINDING_SET) > 0",
         "No main descriptors set=0 for kernel layout found"},
        {&avk2::programs::program_035_test_binding_gap_comp, "descriptor_types[i].has_value()", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program->name());
        const avk2::KernelSource source(*c.program);
        try {
            source.getKernel(engine_);
            ADD_FAILURE() << "the program was compiled";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            if (!c.message.empty()) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
        EXPECT_EQ(engine_->compute_kernel_cache_.count(c.program->name()), 1U);
        EXPECT_EQ(engine_->computeKernelCount(), 0U);
    }
}

// A multi-channel image binds as an array of its layers; a plain image
// binding takes single-channel images only.
TEST_P(KernelContextTest, ImageArguments) {
    avk2::KernelSource images(avk2::programs::program_037_test_images_comp);
    std::optional<gpu::shared_device_image_typed<float>> four_image;
    std::optional<gpu::shared_device_image_typed<float>> one_image;
    try {
        four_image.emplace(8, 8, 4);
        one_image.emplace(8, 8, 1);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no Vulkan device images in this build: " << error.what();
    }
    const gpu::shared_device_image_typed<float>& four = *four_image;
    const gpu::shared_device_image_typed<float>& one = *one_image;
    gpu::shared_device_buffer_typed<float> sums(2);
    const avk2::PushConstant layers(std::uint32_t{4});
    const gpu::WorkSize ws(1, 1, 1, 1);

    images.exec(layers, ws, four, one, sums);
    ASSERT_FALSE(engine_->inflight_compute_launches_.empty());
    const avk2::ComputeLaunchRecord& launch = engine_->inflight_compute_launches_.back();
    ASSERT_EQ(launch.images.size(), 2U);
    ASSERT_EQ(launch.accesses.size(), 3U);
    EXPECT_EQ(launch.accesses[0].resource, four.vkImageData());
    EXPECT_EQ(launch.accesses[0].kind, avk2::ResourceAccessRead);
    EXPECT_EQ(launch.accesses[1].resource, one.vkImageData());
    engine_->flushPendingLaunches();

    try {
        images.exec(layers, ws, four, four, sums);
        FAIL() << "a four-channel image was bound to a plain image binding";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "args[i].image->cn() == 1");
    }
    try {
        images.exec(layers, ws, sums, one, sums);
        FAIL() << "a buffer was bound to an image binding";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "vk::DescriptorType::eStorageBuffer == descriptor_types[i]");
    }
    try {
        images.exec(layers, ws, four, one, one);
        FAIL() << "an image was bound to a buffer binding";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "vk::DescriptorType::eStorageImage == descriptor_types[i] || "
                  "vk::DescriptorType::eSampledImage == descriptor_types[i] || "
                  "vk::DescriptorType::eCombinedImageSampler == descriptor_types[i]");
    }
}

TEST_P(KernelContextTest, DescriptorSetsOnlyOfTheBoundTypes) {
    const avk2::KernelSource push(avk2::programs::program_031_test_push_values_comp);
    const auto kernel = push.getKernel(engine_);
    try {
        avk2::allocateDescriptor(*engine_, *kernel->descriptor_set_layout_,
                                 {vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eUniformBuffer});
        FAIL() << "a uniform buffer descriptor was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.function(), "allocateDescriptor");
        EXPECT_EQ(error.message(), "UniformBuffer");
    }
    const vk::raii::DescriptorSet set =
        avk2::allocateDescriptor(*engine_, *kernel->descriptor_set_layout_, {vk::DescriptorType::eStorageBuffer});
    EXPECT_NE(*set, vk::DescriptorSet());
}

class GuardedKernelTest : public ::testing::Test, protected vulkan_test::KernelContextBase {
protected:
    void SetUp() override { startContext(false, true); }
    void TearDown() override { stopContext(); }
};

// With guard checks after kernels, a launch that writes past the end of a
// buffer argument fails once it has run; one that stays inside passes.
TEST_F(GuardedKernelTest, WriteIntoTheGuardBytesFailsTheLaunch) {
    avk2::KernelSource push(avk2::programs::program_031_test_push_values_comp);
    const avk2::PushConstant values(std::array<std::uint32_t, 4>{1, 2, 3, 4});
    const gpu::WorkSize ws(1, 1, 1, 1);
    Buffer fits(4);
    push.exec(values, ws, fits);
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty()) << "the check waits for the launch";
    EXPECT_EQ(readAll(fits), (std::vector<std::uint32_t>{1, 2, 3, 4}));

    Buffer too_small(2);
    try {
        vulkan_test::OutputCapture err(2);
        push.exec(values, ws, too_small);
        FAIL() << "the broken guard was not noticed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "args[i].buffer->checkMagicGuards(getProgramName() + \"/binding=\" + to_string(binding))");
        EXPECT_EQ(error.function(), "exec");
    }
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, KernelContextTest, ::testing::Bool(), vulkan_test::validationName);

}  // namespace
