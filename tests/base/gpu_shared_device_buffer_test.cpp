#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <atomic>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_host_buffer.h"
#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/driver_api.h"
#endif

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

// The condition text of the runtime check that body fails, or a note that
// it failed otherwise.
std::string failedCondition(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& e) {
        return e.condition();
    } catch (const std::exception& e) {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no exception>";
}

std::string gpuErrorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& e) {
        return std::string("<runtime check: ") + e.what() + ">";
    } catch (const gpu::gpu_exception& e) {
        return e.what();
    }
    return "<no exception>";
}

class GpuSharedDeviceBufferTest : public testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }
    void TearDown() override { gpu::Context::clearActive(); }
};

TEST(GpuSharedDeviceBufferArithmeticTest, CheckedOperationsComputeOrRefuse) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    using B = gpu::shared_device_buffer;

    EXPECT_EQ(B::checkedAdd(kMax - 5, 5), kMax);
    EXPECT_EQ(B::checkedProduct(0, kMax), 0U);
    EXPECT_EQ(B::checkedProduct(kMax / 4, 4), (kMax / 4) * 4);
    EXPECT_EQ(B::checkedPitchedFootprint(16, 10, 3), 42U);
    EXPECT_EQ(B::checkedPitchedFootprint(16, 10, 1), 10U);
    EXPECT_EQ(B::checkedPitchedFootprint(10, 10, 4), 40U);

    const struct {
        const char* name;
        std::function<void()> body;
        const char* condition;
    } failures[] = {
        {"add wraps", [] { B::checkedAdd(kMax - 5, 6); }, "rhs <= std::numeric_limits<size_t>::max() - lhs"},
        {"product wraps", [] { B::checkedProduct(kMax / 4 + 1, 4); },
         "lhs == 0u || rhs <= std::numeric_limits<size_t>::max() / lhs"},
        {"row wider than pitch", [] { B::checkedPitchedFootprint(16, 17, 3); }, "width <= pitch && height > 0u"},
        {"no rows", [] { B::checkedPitchedFootprint(16, 10, 0); }, "width <= pitch && height > 0u"},
        {"rows overflow", [] { B::checkedPitchedFootprint(kMax / 2, 10, 4); },
         "lhs == 0u || rhs <= std::numeric_limits<size_t>::max() / lhs"},
        {"last row overflows", [] { B::checkedPitchedFootprint(kMax / 2, kMax / 2, 3); },
         "rhs <= std::numeric_limits<size_t>::max() - lhs"},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(failedCondition(failure.body), failure.condition) << failure.name;
    }
}

TEST(GpuSharedDeviceBufferArithmeticTest, TypedCountsRefuseOverflowingByteCounts) {
    using T = gpu::shared_device_buffer_typed<double>;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(T::checkedByteCount(kMax / 8), (kMax / 8) * 8);
    EXPECT_EQ(failedCondition([] { T::checkedByteCount(kMax / 8 + 1); }),
              "number <= std::numeric_limits<size_t>::max() / sizeof(T)");
    const auto max_offset = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 8;
    EXPECT_EQ(T::checkedByteOffset(max_offset), max_offset * 8);
    EXPECT_EQ(failedCondition([&] { T::checkedByteOffset(max_offset + 1); }),
              "offset <= static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T)");
}

TEST_F(GpuSharedDeviceBufferTest, EmptyHandlesNeedNoContext) {
    gpu::shared_device_buffer empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_EQ(empty.size(), 0U);
    EXPECT_EQ(empty.type(), 0);
    EXPECT_EQ(empty.incref(), 0U);
    EXPECT_EQ(empty.cuptr(), nullptr);
    EXPECT_EQ(empty.vkBuffer(), nullptr);

    gpu::shared_device_buffer copy(empty);
    gpu::shared_device_buffer view(empty, 0);
    copy = view;
    copy.swap(view);
    EXPECT_TRUE(copy.isNull());
    EXPECT_TRUE(view.isNull());

    // Transfers of 0 bytes return before any check: no context, no memory,
    // no data pointer, not even a valid offset.
    empty.resize(0);
    empty.write(nullptr, 0);
    empty.read(nullptr, 0, -1);
    empty.write(copy, 0);
    empty.copyTo(copy, 0);
    empty.writeAllocationRegion(nullptr, 1000, 0);
    empty.readAllocationRegion(nullptr, 1000, 0);
    empty.write2D(0, nullptr, 0, 0, 5);
    empty.read2D(0, nullptr, 0, 5, 0);
    EXPECT_TRUE(empty.tryDeviceFill(0xFFFFFFFFU));
    EXPECT_TRUE(empty.checkMagicGuards("empty"));
    gpu::shared_device_buffer_typed<float> typed;
    typed.fill(1.0f);
    EXPECT_EQ(typed.number(), 0U);

    empty.reset();
    empty.decref();
    EXPECT_TRUE(empty.isNull());
}

TEST_F(GpuSharedDeviceBufferTest, BoundsAreCheckedBeforeAnyDeviceWork) {
    gpu::shared_device_buffer empty;
    std::uint8_t byte = 0;
    const struct {
        const char* name;
        std::function<void()> body;
        const char* condition;
    } cases[] = {
        {"write past the payload", [&] { empty.write(&byte, 1); }, "size <= size_"},
        {"negative read offset", [&] { empty.read(&byte, 1, -1); }, "offset >= 0"},
        {"read past the payload", [&] { empty.read(&byte, 1, 0); },
         "relative_offset <= size_ && size <= size_ - relative_offset"},
        {"null host data", [&] { empty.writeAllocationRegion(nullptr, 0, 1); }, "data != nullptr"},
        {"region past the allocation", [&] { empty.readAllocationRegion(&byte, 0, 1); },
         "allocation_offset <= allocation_end && size <= allocation_end - allocation_offset"},
        {"view past the end", [&] { gpu::shared_device_buffer view(empty, 1); }, "offset <= other.size_"},
        {"copy into a smaller buffer", [&] { empty.copyTo(empty, 1); }, "size <= size_"},
        {"multiplier below one", [&] { empty.grow(100, 0.5f); },
         "std::isfinite(reserveMultiplier) && reserveMultiplier >= 1.0f"},
        {"multiplier not a number", [&] { empty.grow(100, std::nanf("")); },
         "std::isfinite(reserveMultiplier) && reserveMultiplier >= 1.0f"},
        {"reserve past size_t", [&] { empty.grow(std::numeric_limits<std::size_t>::max() / 2, 3.0f); },
         "reserved <= static_cast<long double>( std::numeric_limits<size_t>::max())"},
        {"pitched rows do not fit", [&] { empty.write2D(16, &byte, 16, 8, 2); }, "device_footprint <= size_"},
        {"pitched null source", [&] { empty.write2D(16, nullptr, 16, 8, 2); }, "src != nullptr"},
        {"guard band too long", [&] { empty.checkMagicGuardBytes(nullptr, 257, "x"); },
         "nbytes <= GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failedCondition(c.body), c.condition) << c.name;
    }
    EXPECT_TRUE(empty.isNull());
}

TEST_F(GpuSharedDeviceBufferTest, AllocationWithoutContextFailsAndLeavesTheHandleEmpty) {
    const std::string text = gpuErrorText([] { gpu::shared_device_buffer buffer(16); });
    EXPECT_NE(text.find("Failure at source/base/gpu/libgpu/shared_device_buffer.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(": No GPU context"), std::string::npos) << text;

    gpu::shared_device_buffer buffer;
    EXPECT_THROW(buffer.resize(16), gpu::gpu_exception);
    EXPECT_TRUE(buffer.isNull());
    EXPECT_EQ(buffer.size(), 0U);
    // Growing with a valid multiplier reaches the same allocation.
    EXPECT_THROW(buffer.grow(10, 1.5f), gpu::gpu_exception);
    EXPECT_TRUE(buffer.isNull());
}

TEST_F(GpuSharedDeviceBufferTest, BackEndAccessorsRefuseOtherBackEnds) {
    gpu::shared_device_buffer empty;
    EXPECT_EQ(gpuErrorText([&] { (void)empty.vkOffset(); }), "GPU buffer type mismatch");
    // An empty handle belongs to no back end: only the Vulkan offset asks
    // for one.
    EXPECT_EQ(empty.clBuffer(), nullptr);
    EXPECT_EQ(empty.clOffset(), 0U);
}

TEST_F(GpuSharedDeviceBufferTest, IntactAndShortGuardBandsNeedNoContext) {
    const std::vector<std::uint32_t> intact(64, gpu::kMagicGuardWord);
    gpu::shared_device_buffer empty;
    EXPECT_TRUE(empty.checkMagicGuardBytes(intact.data(), 256, "full"));
    // A trailing partial word is not compared.
    const std::uint32_t one_word_then_garbage[2] = {gpu::kMagicGuardWord, 0};
    EXPECT_TRUE(empty.checkMagicGuardBytes(one_word_then_garbage, 6, "partial"));
    // A broken word needs the active context to name the back end.
    EXPECT_EQ(failedCondition([&] { empty.checkMagicGuardBytes(one_word_then_garbage, 8, "broken"); }), "false");
}

#if KESTRIVAN_HAVE_CUDA
TEST_F(GpuSharedDeviceBufferTest, CudaRoundTripOnARealDevice) {
    int count = 0;
    if (!cuda::loadDriverApi() || cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    gpu::Context context;
    context.initCuda(0);
    context.activate();
    gpu::shared_device_buffer_typed<std::uint32_t> buffer(1000);
    std::vector<std::uint32_t> data(1000);
    std::iota(data.begin(), data.end(), 7U);
    buffer.writeN(data.data(), data.size());
    std::vector<std::uint32_t> back(10);
    buffer.readN(back.data(), back.size(), 990);
    EXPECT_EQ(back, std::vector<std::uint32_t>(data.end() - 10, data.end()));
    // CUDA fills by uploading.
    EXPECT_FALSE(buffer.tryDeviceFill(1U));
    buffer.fill(5U);
    buffer.readN(back.data(), back.size());
    EXPECT_EQ(back, std::vector<std::uint32_t>(10, 5U));
}
#endif

// A Vulkan context on lavapipe, the software device of the test machines.
// Each test runs once plain and once under the validation layer, which must
// stay silent.
class VulkanDeviceBufferTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", std::string("1"));
        // Hand-made launch records below carry no timestamp queries.
        timestamps_.emplace("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", std::string("0"));
        layer_path_.emplace("VK_LAYER_PATH", std::string(vulkan_test::kValidationLayerFolder));
        std::optional<std::uint64_t> lavapipe_id;
        for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
            if (device.vendor_id == 0x10005) {
                lavapipe_id = device.device_id_vulkan;
            }
        }
        ASSERT_TRUE(lavapipe_id.has_value()) << "lavapipe is not installed";
        context_.initVulkan(*lavapipe_id);
        context_.setVKValidationLayers(GetParam());
    }

    void TearDown() override {
        std::shared_ptr<avk2::InstanceContext> instance;
        if (context_.isActive() && context_.vk() && context_.vk()->avk2_context_) {
            instance = context_.vk()->avk2_context_->instance_context_;
        }
        gpu::Context::clearActive();
        context_ = gpu::Context();
        if (instance) {
            EXPECT_FALSE(instance->debugCallbackTriggered());
        }
        layer_path_.reset();
        timestamps_.reset();
        allow_software_.reset();
    }

    void activate(bool guards = false) {
        context_.setMemoryGuards(guards);
        context_.activate();
    }

    std::shared_ptr<avk2::VulkanEngine> engine() const { return context_.vk(); }

    std::optional<vulkan_test::ScopedEnv> allow_software_;
    std::optional<vulkan_test::ScopedEnv> timestamps_;
    std::optional<vulkan_test::ScopedEnv> layer_path_;
    gpu::Context context_;
};

INSTANTIATE_TEST_SUITE_P(Plain, VulkanDeviceBufferTest, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Validation, VulkanDeviceBufferTest, testing::Values(true));

std::vector<std::uint8_t> bytePattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    }
    return bytes;
}

TEST_P(VulkanDeviceBufferTest, RoundTripsAcrossSizesAndOffsets) {
    activate();
    const struct {
        std::size_t size;
        std::ptrdiff_t read_offset;
        std::size_t read_size;
    } cases[] = {
        {1, 0, 1},
        {1000, 0, 1000},
        {1000, 999, 1},
        {1000, 123, 500},
        // Crosses the staging chunks of the engine, with a partial last chunk.
        {avk2::STAGING_BUFFER_SIZE * 2 + 12345, static_cast<std::ptrdiff_t>(avk2::STAGING_BUFFER_SIZE) - 7, 
         avk2::STAGING_BUFFER_SIZE + 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        gpu::shared_device_buffer buffer(c.size);
        EXPECT_EQ(buffer.size(), c.size);
        EXPECT_EQ(buffer.type(), gpu::Context::TypeVulkan);
        EXPECT_FALSE(buffer.isNull());
        EXPECT_EQ(buffer.vkOffset(), 0U);
        const std::vector<std::uint8_t> data = bytePattern(c.size, 3);
        buffer.write(data.data(), data.size());
        std::vector<std::uint8_t> back(c.read_size);
        buffer.read(back.data(), back.size(), c.read_offset);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + c.read_offset));
    }
}

TEST_P(VulkanDeviceBufferTest, SubViewsShareTheAllocationAndKeepItAlive) {
    activate();
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    std::optional<gpu::shared_device_buffer> owner(std::in_place, 256);
    const std::vector<std::uint8_t> data = bytePattern(256, 9);
    owner->write(data.data(), data.size());

    gpu::shared_device_buffer view(*owner, 64);
    EXPECT_EQ(view.size(), 192U);
    EXPECT_EQ(view.vkOffset(), 64U);
    EXPECT_EQ(view.vkBuffer(), owner->vkBuffer());
    gpu::shared_device_buffer view_of_view(view, 128);
    EXPECT_EQ(view_of_view.vkOffset(), 192U);
    EXPECT_EQ(view_of_view.size(), 64U);
    gpu::shared_device_buffer at_end(*owner, 256);
    EXPECT_EQ(at_end.size(), 0U);
    EXPECT_EQ(at_end.vkOffset(), 256U);

    EXPECT_EQ(failedCondition([&] { gpu::shared_device_buffer bad(*owner, 32); }),
              "type_ != Context::TypeVulkan || offset_ % gpu::kStorageBufferSubviewAlignmentBytes == 0U");
    EXPECT_EQ(failedCondition([&] { gpu::shared_device_buffer bad(*owner, 257); }), "offset <= other.size_");
    // Dropping the owner first keeps the memory for the views. (Had the
    // refused views taken a reference, the memory would never be freed.)
    owner.reset();

    // A write through the view lands in the shared allocation.
    const std::uint8_t marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    view.write(marker, sizeof marker);
    std::uint8_t back[4] = {};
    view_of_view.read(back, 4, 0);
    EXPECT_TRUE(std::equal(back, back + 4, data.begin() + 192));
    gpu::shared_device_buffer copy;
    copy = view;
    copy.read(back, 4, 0);
    EXPECT_TRUE(std::equal(back, back + 4, marker));

    EXPECT_EQ(scope.snapshot().current_bytes, 256U);
    copy.reset();
    view.reset();
    view_of_view.reset();
    EXPECT_EQ(scope.snapshot().current_bytes, 256U);
    at_end.reset();
    const auto snapshot = scope.snapshot();
    EXPECT_TRUE(snapshot.available);
    EXPECT_EQ(snapshot.current_bytes, 0U);
    EXPECT_EQ(snapshot.peak_bytes, 256U);
    EXPECT_EQ(snapshot.physical_allocations, 1U);
}

TEST_P(VulkanDeviceBufferTest, HandlesOfOneAllocationMayComeAndGoOnManyThreads) {
    activate();
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    std::optional<gpu::shared_device_buffer> buffer(std::in_place, 1024);
    const std::vector<std::uint8_t> data = bytePattern(1024, 5);
    buffer->write(data.data(), data.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Threads without an active context never drop the last reference.
        threads.emplace_back([&buffer] {
            for (int i = 0; i < 2000; ++i) {
                gpu::shared_device_buffer copy(*buffer);
                gpu::shared_device_buffer view(copy, 64 * static_cast<std::size_t>(i % 16));
                copy = view;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::uint8_t> back(1024);
    buffer->read(back.data(), back.size());
    EXPECT_EQ(back, data);
    buffer.reset();
    EXPECT_EQ(scope.snapshot().current_bytes, 0U);
}

TEST_P(VulkanDeviceBufferTest, ResizeAndGrowReallocateOnlyWhenNeeded) {
    activate();
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    gpu::shared_device_buffer buffer(10);
    const std::vector<std::uint8_t> data = bytePattern(10, 1);
    buffer.write(data.data(), data.size());
    avk2::BufferData* const first = buffer.vkBuffer();

    buffer.resize(10);
    buffer.grow(10, 1.0f);
    buffer.grow(4, 2.0f);
    EXPECT_EQ(buffer.vkBuffer(), first);
    std::vector<std::uint8_t> back(10);
    buffer.read(back.data(), back.size());
    EXPECT_EQ(back, data);

    // A copy keeps the old allocation with its contents.
    gpu::shared_device_buffer old(buffer);
    buffer.grow(100, 1.5f);
    EXPECT_EQ(buffer.size(), 150U);
    EXPECT_NE(buffer.vkBuffer(), old.vkBuffer());
    old.read(back.data(), back.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(scope.snapshot().current_bytes, 160U);

    old.reset();
    buffer.resize(0);
    EXPECT_TRUE(buffer.isNull());
    const auto snapshot = scope.snapshot();
    EXPECT_EQ(snapshot.current_bytes, 0U);
    EXPECT_EQ(snapshot.peak_bytes, 160U);
    EXPECT_EQ(snapshot.physical_allocations, 2U);
}

TEST_P(VulkanDeviceBufferTest, TypedFormsCountInElements) {
    activate();
    gpu::shared_device_buffer_typed<float> values(100);
    EXPECT_EQ(values.size(), 400U);
    EXPECT_EQ(values.number(), 100U);
    std::vector<float> data(100);
    std::iota(data.begin(), data.end(), 0.5f);
    values.writeN(data.data(), data.size());
    std::vector<float> tail(10);
    values.readN(tail.data(), tail.size(), 90);
    EXPECT_EQ(tail, std::vector<float>(data.begin() + 90, data.end()));
    EXPECT_EQ(failedCondition([&] { values.readN(tail.data(), 10, 91); }),
              "relative_offset <= size_ && size <= size_ - relative_offset");
    values.growN(200, 1.0f);
    EXPECT_EQ(values.number(), 200U);

    gpu::shared_device_buffer_typed<std::uint16_t> halves(3);
    EXPECT_EQ(halves.size(), 6U);
    // 6 bytes cannot be filled in 32-bit words.
    EXPECT_FALSE(halves.tryDeviceFill(0U));
}

TEST_P(VulkanDeviceBufferTest, DeviceCopiesMoveTheLeadingBytesBetweenPayloads) {
    activate();
    gpu::shared_device_buffer source(512);
    gpu::shared_device_buffer target(512);
    const std::vector<std::uint8_t> data = bytePattern(512, 11);
    const std::vector<std::uint8_t> zeros(512, 0);
    source.write(data.data(), data.size());
    target.write(zeros.data(), zeros.size());

    // Views address their own payload: bytes 128.. of source to 64.. of target.
    gpu::shared_device_buffer target_view(target, 64);
    target_view.write(gpu::shared_device_buffer(source, 128), 100);
    // And back the other way: bytes 0..9 of source to 448.. of target.
    gpu::shared_device_buffer tail(target, 448);
    source.copyTo(tail, 10);

    std::vector<std::uint8_t> expected = zeros;
    std::copy(data.begin() + 128, data.begin() + 228, expected.begin() + 64);
    std::copy(data.begin(), data.begin() + 10, expected.begin() + 448);
    std::vector<std::uint8_t> back(512);
    target.read(back.data(), back.size());
    EXPECT_EQ(back, expected);

    EXPECT_EQ(failedCondition([&] { tail.write(source, 65); }), "size <= size_");
    EXPECT_EQ(failedCondition([&] { source.write(tail, 65); }), "size <= buffer.size_");
    EXPECT_EQ(failedCondition([&] { source.copyTo(tail, 65); }), "size <= that.size_");
}

TEST_P(VulkanDeviceBufferTest, FillsCoverExactlyTheHandlesPayload) {
    activate();
    gpu::shared_device_buffer_typed<std::uint32_t> words(64);
    const std::vector<std::uint32_t> zeros(64, 0);
    words.writeN(zeros.data(), zeros.size());

    gpu::shared_device_buffer_typed<std::uint32_t> view;
    static_cast<gpu::shared_device_buffer&>(view) = gpu::shared_device_buffer(words, 64);
    EXPECT_EQ(view.number(), 48U);
    view.fill(0xFFFFFFFFU);
    std::vector<std::uint32_t> back(64);
    words.readN(back.data(), back.size());
    std::vector<std::uint32_t> expected(64, 0xFFFFFFFFU);
    std::fill(expected.begin(), expected.begin() + 16, 0U);
    EXPECT_EQ(back, expected);

    gpu::shared_device_buffer_typed<float> floats(5);
    floats.fill(2.5f);
    std::vector<float> float_back(5);
    floats.readN(float_back.data(), float_back.size());
    EXPECT_EQ(float_back, std::vector<float>(5, 2.5f));

    // A payload of 6 bytes is not whole words: the device fill declines.
    gpu::shared_device_buffer odd(6);
    EXPECT_FALSE(odd.tryDeviceFill(1U));
    gpu::shared_device_buffer even(8);
    EXPECT_TRUE(even.tryDeviceFill(0x01020304U));
    std::uint32_t even_back[2] = {};
    even.read(even_back, 8);
    EXPECT_EQ(even_back[0], 0x01020304U);
    EXPECT_EQ(even_back[1], 0x01020304U);
}

TEST_P(VulkanDeviceBufferTest, TransfersNeedTheBuffersBackEndActive) {
    activate();
    gpu::shared_device_buffer buffer(64);
    gpu::Context::clearActive();
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(failedCondition([&] { buffer.write(bytes, 8); }), "context.type() == type_");
    EXPECT_EQ(failedCondition([&] { buffer.read(bytes, 8); }), "context.type() == type_");
    EXPECT_EQ(failedCondition([&] { buffer.write2D(16, bytes, 8, 8, 1); }), "context.type() == type_");
    // Without its back end a fill falls back to the upload, which then fails.
    EXPECT_FALSE(buffer.tryDeviceFill(0U));
    // Host buffers do not exist on Vulkan.
    context_.activate();
    gpu::shared_host_buffer host;
    EXPECT_EQ(failedCondition([&] { buffer.write(host, 1); }), "size <= buffer.size()");
}

TEST_P(VulkanDeviceBufferTest, GuardBandsSurroundThePayloadAndReportDamage) {
    activate(true);
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    const struct {
        std::size_t size;
        std::size_t guard;
    } cases[] = {{1, 64}, {256, 64}, {257, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        gpu::shared_device_buffer buffer(c.size);
        EXPECT_EQ(buffer.vkOffset(), c.guard);
        EXPECT_EQ(scope.snapshot().current_bytes, c.size + 2 * c.guard);
        std::vector<std::uint32_t> band(c.guard / 4);
        buffer.readAllocationRegion(band.data(), 0, c.guard);
        EXPECT_EQ(band, std::vector<std::uint32_t>(c.guard / 4, gpu::kMagicGuardWord));
        buffer.readAllocationRegion(band.data(), c.guard + c.size, c.guard);
        EXPECT_EQ(band, std::vector<std::uint32_t>(c.guard / 4, gpu::kMagicGuardWord));
        // Payload writes stay inside the bands.
        const std::vector<std::uint8_t> payload(c.size, 0);
        buffer.write(payload.data(), payload.size());
        EXPECT_TRUE(buffer.checkMagicGuards("intact"));
        // Any handle examines the same two bands.
        EXPECT_TRUE(gpu::shared_device_buffer(buffer, 0).checkMagicGuards("view"));
    }
    EXPECT_EQ(scope.snapshot().current_bytes, 0U);

    const std::uint32_t zero = 0;
    const struct {
        const char* name;
        std::size_t allocation_offset;
        const char* report;
        const char* release_info;
    } damages[] = {
        {"prefix", 0,
         "Vulkan GPU buffer with size=1000 and offset=256 has broken magic guard at index#0 (found value=0), info: "
         "prefix probe\n",
         "index#0 (found value=0), info: prefix decref"},
        {"prefix end", 252,
         "Vulkan GPU buffer with size=1000 and offset=256 has broken magic guard at index#63 (found value=0), info: "
         "prefix probe\n",
         "index#63 (found value=0), info: prefix decref"},
        {"suffix", 256 + 1000 + 8,
         "Vulkan GPU buffer with size=1000 and offset=256 has broken magic guard at index#2 (found value=0), info: "
         "suffix probe\n",
         "index#2 (found value=0), info: suffix decref"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::optional<gpu::shared_device_buffer> buffer(std::in_place, 1000);
        buffer->writeAllocationRegion(&zero, damage.allocation_offset, sizeof zero);
        std::string report;
        {
            vulkan_test::OutputCapture err(2);
            EXPECT_FALSE(buffer->checkMagicGuards("probe"));
            report = err.text();
        }
        EXPECT_EQ(report, damage.report);
        // Release reports the damage again and still frees the memory.
        {
            vulkan_test::OutputCapture err(2);
            buffer.reset();
            report = err.text();
        }
        EXPECT_NE(report.find(damage.release_info), std::string::npos) << report;
        EXPECT_EQ(scope.snapshot().current_bytes, 0U);
    }
}

TEST_P(VulkanDeviceBufferTest, ReleaseAfterTheEnginesIdleWaitSkipsTheDevice) {
    activate(true);
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    std::optional<gpu::shared_device_buffer> buffer(std::in_place, 16);
    const std::uint32_t zero = 0;
    buffer->writeAllocationRegion(&zero, 0, sizeof zero);
    engine()->cleanupWaitIdle();
    std::string report;
    {
        vulkan_test::OutputCapture err(2);
        buffer.reset();
        report = err.text();
    }
    // The guards were not examined, yet the memory was released.
    EXPECT_EQ(report, "");
    EXPECT_EQ(scope.snapshot().current_bytes, 0U);
}

TEST_P(VulkanDeviceBufferTest, LastReleaseWaitsForTheLaunchStillUsingTheBuffer) {
    activate();
    std::shared_ptr<avk2::VulkanEngine> vk = engine();
    gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
    std::optional<gpu::shared_device_buffer> buffer(std::in_place, 4096);

    // A launch that writes the buffer once the host lets it go on.
    vk::raii::Event gate(vk->getDevice(), vk::EventCreateInfo());
    auto command_buffer = std::make_shared<vk::raii::CommandBuffer>(vk->allocateCommandBuffer());
    command_buffer->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    command_buffer->waitEvents(*gate, vk::PipelineStageFlagBits::eHost, vk::PipelineStageFlagBits::eTransfer, {}, {},
                               {});
    command_buffer->fillBuffer(buffer->vkBuffer()->getBuffer(), buffer->vkOffset(), 4096, 0xABCDABCDU);
    command_buffer->end();
    avk2::ComputeLaunchRecord launch;
    launch.command_buffer = command_buffer;
    launch.fence = vk->acquireFence();
    // The record names the buffer but holds no handle of it, so the test's
    // handle is the last one.
    launch.accesses.push_back({buffer->vkBuffer(), avk2::ResourceAccessWrite});
    std::shared_ptr<vk::raii::Fence> fence = launch.fence;
    vk->admitComputeLaunch(std::move(launch));

    std::atomic<bool> opened{false};
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        opened = true;
        gate.set();
    });
    buffer.reset();
    const bool opened_before_release_returned = opened.load();
    opener.join();
    EXPECT_TRUE(opened_before_release_returned);
    const vk::raii::Device& device = vk->getDevice();
    EXPECT_EQ(device.getDispatcher()->vkGetFenceStatus(static_cast<VkDevice>(*device), static_cast<VkFence>(**fence)),
              VK_SUCCESS);
    EXPECT_EQ(scope.snapshot().current_bytes, 0U);
}

}  // namespace
