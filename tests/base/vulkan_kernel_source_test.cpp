#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"
#include "kestrivan_base_tests_vk_programs.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

TEST(VulkanKernelSourceTest, ComputeAndRasterSources) {
    const avk2::ProgramBinaries& fill = avk2::programs::program_010_test_fill_comp;
    const avk2::ProgramBinaries& indexed = avk2::programs::program_010_test_fill_WITH_INDEX_1_comp;

    const avk2::KernelSource compute(fill);
    EXPECT_TRUE(compute.isCompute());
    EXPECT_FALSE(compute.isRasterization());
    EXPECT_EQ(compute.getProgramName(), "010_test_fill_comp");
    EXPECT_EQ(compute.entry_name_, "main");
    ASSERT_EQ(compute.shaders_programs_.size(), 1U);
    EXPECT_EQ(compute.shaders_programs_[0], &fill);
    EXPECT_EQ(compute.last_exec_seconds_, 0.0);
    EXPECT_EQ(compute.last_record_seconds_, 0.0);
    EXPECT_EQ(compute.last_submit_seconds_, 0.0);

    const avk2::KernelSource stages(std::vector<const avk2::ProgramBinaries*>{&indexed, &fill});
    EXPECT_FALSE(stages.isCompute());
    EXPECT_TRUE(stages.isRasterization());
    EXPECT_EQ(stages.getProgramName(), "010_test_fill_WITH_INDEX_1_comp");
    EXPECT_EQ(stages.entry_name_, "main");

    const avk2::KernelSource single(std::vector<const avk2::ProgramBinaries*>{&indexed});
    EXPECT_TRUE(single.isCompute());
    EXPECT_FALSE(single.isRasterization());

    // The compute cache's family is the program; a raster source has none.
    EXPECT_EQ(avk2::getComputeCacheFamilyKey(compute), "010_test_fill_comp");
    try {
        avk2::getComputeCacheFamilyKey(stages);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "isCompute()");
        EXPECT_EQ(error.function(), "getComputeCacheFamilyKey");
    }
}

// Launch arguments only point at their buffers and images, which parseArg
// never dereferences, so distinct fake addresses stand in for them here.
struct FakeResources {
    alignas(8) unsigned char bytes[2 * avk2::KERNEL_ARGS_MAX] = {};

    avk2::KernelArg buffer(std::size_t i) const {
        avk2::KernelArg arg;
        arg.is_null = false;
        arg.buffer = reinterpret_cast<const gpu::shared_device_buffer*>(&bytes[i]);
        return arg;
    }
    avk2::KernelArg image(std::size_t i) const {
        avk2::KernelArg arg;
        arg.is_null = false;
        arg.image = reinterpret_cast<const gpu::shared_device_image*>(&bytes[avk2::KERNEL_ARGS_MAX + i]);
        return arg;
    }
};

template <std::size_t... I>
avk2::KernelArgs refsTo(const std::vector<avk2::KernelArg>& args, std::index_sequence<I...>) {
    return {std::cref(args[I])...};
}

avk2::KernelArgs refsTo(const std::vector<avk2::KernelArg>& args) {
    return refsTo(args, std::make_index_sequence<avk2::KERNEL_ARGS_MAX>{});
}

enum class Slot { Null, Buffer, Image, Empty };

TEST(VulkanKernelSourceTest, ParseArgKeepsLeadingPresentArguments) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, Slot>> slots;  // all other positions are null
        std::size_t expected_count;
    };
    std::vector<std::pair<std::size_t, Slot>> all_present;
    for (std::size_t i = 0; i < avk2::KERNEL_ARGS_MAX; ++i) {
        all_present.emplace_back(i, i % 3 == 0 ? Slot::Image : Slot::Buffer);
    }
    std::vector<std::pair<std::size_t, Slot>> all_but_first = all_present;
    all_but_first.erase(all_but_first.begin());

    const std::vector<Case> cases = {
        {"no arguments", {}, 0},
        {"first null ends the list", all_but_first, 0},
        {"gap at the third position", {{0, Slot::Buffer}, {1, Slot::Image}, {3, Slot::Buffer}}, 2},
        {"empty argument after a null is ignored", {{0, Slot::Buffer}, {2, Slot::Empty}}, 1},
        {"all positions present", all_present, avk2::KERNEL_ARGS_MAX},
        {"last position only", {{avk2::KERNEL_ARGS_MAX - 1, Slot::Buffer}}, 0},
    };

    const FakeResources fake;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<avk2::KernelArg> args(avk2::KERNEL_ARGS_MAX);
        for (const auto& [position, slot] : c.slots) {
            if (slot == Slot::Buffer) {
                args[position] = fake.buffer(position);
            } else if (slot == Slot::Image) {
                args[position] = fake.image(position);
            } else if (slot == Slot::Empty) {
                args[position].is_null = false;
            }
        }
        const std::vector<avk2::KernelArg> present = avk2::parseArg(refsTo(args));
        ASSERT_EQ(present.size(), c.expected_count);
        for (std::size_t i = 0; i < present.size(); ++i) {
            EXPECT_FALSE(present[i].is_null);
            EXPECT_EQ(present[i].buffer, args[i].buffer) << "position " << i;
            EXPECT_EQ(present[i].image, args[i].image) << "position " << i;
        }
    }
}

TEST(VulkanKernelSourceTest, ParseArgRejectsPresentArgumentWithoutResource) {
    const FakeResources fake;
    std::vector<avk2::KernelArg> args(avk2::KERNEL_ARGS_MAX);
    args[0] = fake.buffer(0);
    args[1].is_null = false;  // claims to be present, refers to nothing
    args[2] = fake.image(2);
    try {
        (void)avk2::parseArg(refsTo(args));
        FAIL() << "parseArg accepted an argument without buffer or image";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "arg.is_null && false");
        EXPECT_EQ(error.function(), "parseArg");
    }
}

}  // namespace
