#pragma once

// Runs trainer kernels on the shared Vulkan context (lavapipe here): holds
// the shared context mutex, activates the context, and moves small host
// vectors to and from device buffers.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/vulkan_test_support.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {

class TrainerVulkanKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        lock_.emplace(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext();
    }
    void TearDown() override {
        gpu::Context::clearActive();
        lock_.reset();
    }

public:
    template <typename T>
    static gpu::shared_device_buffer_typed<T> upload(const std::vector<T>& values) {
        gpu::shared_device_buffer_typed<T> buffer;
        buffer.resizeN(values.empty() ? 1U : values.size());
        if (!values.empty()) {
            buffer.writeN(values.data(), values.size());
        }
        return buffer;
    }

    template <typename T>
    static std::vector<T> download(const gpu::shared_device_buffer_typed<T>& buffer, std::size_t count) {
        std::vector<T> values(count);
        buffer.readN(values.data(), count);
        return values;
    }

    // Byte buffers are read by the programs as words: round their size up.
    static gpu::shared_device_buffer_typed<std::uint8_t> uploadBytes(std::vector<std::uint8_t> bytes) {
        bytes.resize((bytes.size() + 3U) / 4U * 4U, 0U);
        return upload(bytes);
    }

protected:
private:
    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    vulkan_test::ScopedEnv mean_loss_{"KESTRIVAN_VK_COMPUTE_MEAN_LOSS", "1"};
    vulkan_test::ScopedEnv device_{"KESTRIVAN_VK_DEVICE", std::nullopt};
    std::optional<std::lock_guard<avk2::VulkanContextMutex>> lock_;
};

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
