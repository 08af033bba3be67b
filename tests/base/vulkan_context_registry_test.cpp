#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/context_data.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "vulkan_test_support.h"

namespace {

using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no exception)";
}

// Runs on a thread of its own, so that the calling thread's worker and active
// context stay untouched.
void onOwnThread(const std::function<void()>& body) {
    std::thread thread(body);
    thread.join();
}

// The registry on lavapipe: software devices are admitted, no device is
// named through the environment, and every test starts and ends without an
// active context on the test thread.
class VulkanContextRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
        device_.emplace("KESTRIVAN_VK_DEVICE", std::nullopt);
        if (std::getenv("VK_LAYER_PATH") == nullptr) {
            layer_path_.emplace("VK_LAYER_PATH", std::string(vulkan_test::kValidationLayerFolder));
        }
        devices_ = gpu::enumVulkanDevices(-1, true);
        for (const gpu::Device& device : devices_) {
            if (device.isSoftwareVulkanDevice() && !lavapipe_) {
                lavapipe_ = device;
            }
            if (!device.isSoftwareVulkanDevice() && !first_hardware_) {
                first_hardware_ = device;
            }
        }
        ASSERT_TRUE(lavapipe_.has_value()) << "lavapipe is not installed";
    }

    void TearDown() override { gpu::Context::clearActive(); }

    std::string selectionLine(const gpu::Device& device, const std::string& requested) const {
        return "[vulkan-context] selected_device_id=" + std::to_string(device.vulkan_device_index) + " name=\"" +
               device.name + "\" pci_bus=" + std::to_string(device.pci_bus_id) +
               " pci_device=" + std::to_string(device.pci_device_id) + " requested_device_id=" + requested + "\n";
    }

    std::uint64_t lavapipeId() const { return lavapipe_->vulkan_device_index; }

    std::optional<ScopedEnv> allow_software_;
    std::optional<ScopedEnv> device_;
    std::optional<ScopedEnv> layer_path_;
    std::vector<gpu::Device> devices_;
    std::optional<gpu::Device> lavapipe_;
    std::optional<gpu::Device> first_hardware_;
};

TEST(VulkanContextRegistryFlagTest, OnlyTheTextOneSetsAFlag) {
    const std::optional<std::string> off_values[] = {std::nullopt, "", "0", "true", "yes", "01", "1 ", " 1", "2"};
    for (const std::optional<std::string>& value : off_values) {
        ScopedEnv env("KESTRIVAN_VK_TEST_FLAG", value);
        EXPECT_FALSE(avk2::isEnvironmentFlagSet("KESTRIVAN_VK_TEST_FLAG")) << value.value_or("(unset)");
    }
    ScopedEnv env("KESTRIVAN_VK_TEST_FLAG", "1");
    EXPECT_TRUE(avk2::isEnvironmentFlagSet("KESTRIVAN_VK_TEST_FLAG"));
}

// The registry refuses what this test calls a software device.
TEST(VulkanContextRegistryDeviceTest, MesaDevicesAreSoftwareDevices) {
    struct Case {
        std::uint32_t vendor_id;
        const char* vendor_name;
        bool software;
    };
    const Case cases[] = {
        {0x10005, "", true},
        {0, "Mesa/X.org", true},
        {0, "MESA", true},
        {0x10DE, "NVIDIA Corporation", false},
        {0x1002, "Advanced Micro Devices, Inc.", false},
        {0x10004, "", false},
    };
    for (const Case& c : cases) {
        gpu::Device device;
        device.vendor_id = c.vendor_id;
        device.vendor_name = c.vendor_name;
        EXPECT_EQ(device.isSoftwareVulkanDevice(), c.software) << c.vendor_id << " " << c.vendor_name;
    }
}

TEST_F(VulkanContextRegistryTest, SelectionWritesItsLineAndConfiguresTheActivatedContext) {
    struct Case {
        std::optional<std::string> validation;
        std::optional<std::string> guards;
        bool has_request;
        bool expect_validation;
        bool expect_guards;
    };
    const Case cases[] = {
        {std::nullopt, "1", true, false, true},
        {"true", "0", true, false, false},
        {"1", std::nullopt, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.validation.value_or("(unset)") + " / " + c.guards.value_or("(unset)"));
        ScopedEnv validation("KESTRIVAN_VK_VALIDATION", c.validation);
        ScopedEnv guards("KESTRIVAN_VK_GUARDS", c.guards);
        gpu::Context::clearActive();
        std::optional<avk2::SelectedVulkanContext> selected;
        std::string out_text;
        {
            OutputCapture out(1);
            selected = avk2::selectSharedVulkanContext(lavapipeId(), c.has_request);
            out_text = out.text();
        }
        // Without a request the first admitted device is taken: on a machine
        // with a hardware device that one, else lavapipe.
        const gpu::Device& expected = c.has_request ? *lavapipe_ : devices_.front();
        const std::string line =
            selectionLine(expected, c.has_request ? std::to_string(lavapipeId()) : "auto_first_hardware");
        EXPECT_NE(out_text.find(line), std::string::npos) << out_text;
        EXPECT_EQ(selected->device_id, expected.vulkan_device_index);
        EXPECT_EQ(selected->device_name, expected.name);

        const gpu::Context& context = *selected->context;
        ASSERT_EQ(context.type(), gpu::Context::TypeVulkan);
        EXPECT_EQ(gpu::Context().data(), context.data());
        EXPECT_EQ(context.data()->vk_validation_layers, c.expect_validation);
        EXPECT_EQ(context.isMemoryGuardsEnabled(), c.expect_guards);
        ASSERT_NE(context.vk(), nullptr);
        EXPECT_EQ(context.vk()->deviceId(), static_cast<std::int64_t>(expected.vulkan_device_index));
        gpu::Context::clearActive();
    }
}

TEST_F(VulkanContextRegistryTest, SoftwareDevicesAreRefusedWithoutTheSwitch) {
    const std::optional<std::string> switch_values[] = {std::nullopt, "0", "true"};
    const std::string lavapipe_request = "No hardware Vulkan device matched request " + std::to_string(lavapipeId());
    for (const std::optional<std::string>& value : switch_values) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv allow("KESTRIVAN_VK_ALLOW_SOFTWARE", value);
        OutputCapture out(1);
        EXPECT_EQ(failureText([&] { avk2::selectSharedVulkanContext(lavapipeId(), true); }), lavapipe_request);
        if (!first_hardware_) {
            EXPECT_EQ(failureText([&] { avk2::selectSharedVulkanContext(0, false); }),
                      "No hardware Vulkan device matched request first hardware Vulkan device");
        }
        // A worker for the software device fails the same way and leaves the
        // thread without worker and without active context.
        std::optional<avk2::VulkanWorkerContextGuard> guard;
        EXPECT_EQ(failureText([&] { guard.emplace(lavapipeId()); }), lavapipe_request);
        EXPECT_FALSE(guard.has_value());
        EXPECT_EQ(&avk2::vulkanContextMutex(), &avk2::sharedVulkanContextMutex());
        EXPECT_FALSE(gpu::Context().isActive());
        // Nothing was chosen, so no selection line.
        EXPECT_EQ(out.text().find("[vulkan-context]"), std::string::npos);
    }
}

TEST_F(VulkanContextRegistryTest, UnknownDeviceIdIsRefused) {
    const std::uint64_t unknown = devices_.back().vulkan_device_index + 1000;
    EXPECT_EQ(failureText([&] { avk2::selectSharedVulkanContext(unknown, true); }),
              "No hardware Vulkan device matched request " + std::to_string(unknown));
    EXPECT_FALSE(gpu::Context().isActive());
}

TEST_F(VulkanContextRegistryTest, SharedContextKeepsItsDevice) {
    const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
    ASSERT_EQ(shared.context->type(), gpu::Context::TypeVulkan);
    EXPECT_EQ(gpu::Context().data(), shared.context->data());
    const std::uint64_t active = shared.device_id;
    const std::uint64_t other = active + 1;

    // Badly formed device variables fail before the record is consulted.
    for (const char* value : {"abc", "1x", " ", "-", "2 "}) {
        ScopedEnv env("KESTRIVAN_VK_DEVICE", std::string(value));
        EXPECT_EQ(failureText([] { avk2::acquireSharedVulkanContext(); }),
                  "KESTRIVAN_VK_DEVICE must be an unsigned Vulkan device id")
            << value;
    }

    const std::string change = "Vulkan device cannot change after shared context creation: active=" +
                               std::to_string(active) + " requested=" + std::to_string(other);
    EXPECT_EQ(failureText([&] { avk2::acquireSharedVulkanContext(other, true); }), change);
    {
        ScopedEnv env("KESTRIVAN_VK_DEVICE", std::to_string(other));
        EXPECT_EQ(failureText([] { avk2::acquireSharedVulkanContext(); }), change);
    }

    // The same record for every request of its own device, and for none.
    struct Case {
        std::optional<std::string> env;
        bool has_request;
    };
    const Case same[] = {{std::nullopt, false}, {"", false}, {std::to_string(active), false}, {std::nullopt, true},
                         // A request given by the caller wins over the variable.
                         {std::to_string(other), true}};
    for (const Case& c : same) {
        ScopedEnv env("KESTRIVAN_VK_DEVICE", c.env);
        gpu::Context::clearActive();
        EXPECT_EQ(&avk2::acquireSharedVulkanContext(active, c.has_request), &shared);
        EXPECT_EQ(gpu::Context().data(), shared.context->data());
    }

    // Another thread gets the same context, active on that thread.
    onOwnThread([&] {
        EXPECT_EQ(&avk2::acquireSharedVulkanContext(), &shared);
        EXPECT_EQ(gpu::Context().data(), shared.context->data());
        EXPECT_EQ(&avk2::vulkanContextMutex(), &avk2::sharedVulkanContextMutex());
        gpu::Context::clearActive();
    });
}

TEST_F(VulkanContextRegistryTest, WorkerReferencesShareOneContextUntilTheLastRelease) {
    onOwnThread([&] {
        std::optional<avk2::VulkanWorkerContextGuard> first;
        std::optional<avk2::VulkanWorkerContextGuard> second;
        first.emplace(lavapipeId());
        gpu::Context::Data* const worker_data = gpu::Context().data();
        ASSERT_NE(worker_data, nullptr);
        EXPECT_EQ(worker_data->type, gpu::Context::TypeVulkan);
        second.emplace(lavapipeId());
        EXPECT_EQ(gpu::Context().data(), worker_data);
        EXPECT_NE(&avk2::vulkanContextMutex(), &avk2::sharedVulkanContextMutex());

        // Another device is refused and the count stays at two.
        const std::uint64_t other = lavapipeId() + 1;
        std::optional<avk2::VulkanWorkerContextGuard> third;
        EXPECT_EQ(failureText([&] { third.emplace(other); }),
                  "Vulkan worker thread cannot switch devices: active=" + std::to_string(lavapipeId()) +
                      " requested=" + std::to_string(other));

        first.reset();
        EXPECT_EQ(gpu::Context().data(), worker_data);
        std::weak_ptr<avk2::VulkanEngine> engine = gpu::Context().vk();
        second.reset();
        EXPECT_FALSE(gpu::Context().isActive());
        EXPECT_TRUE(engine.expired());
        EXPECT_EQ(&avk2::vulkanContextMutex(), &avk2::sharedVulkanContextMutex());
    });
}

TEST_F(VulkanContextRegistryTest, InvalidReleasesAreReportedAndChangeNothing) {
    onOwnThread([&] {
        std::optional<avk2::VulkanWorkerContextGuard> guard;
        guard.emplace(lavapipeId());
        gpu::Context::Data* const worker_data = gpu::Context().data();
        const std::uint64_t other = lavapipeId() + 7;

        guard->device_id = other;
        {
            OutputCapture err(2);
            avk2::releaseVulkanWorkerContext(*guard);
            EXPECT_EQ(err.text(), "invalid Vulkan worker-context release for device " + std::to_string(other) + "\n");
        }
        EXPECT_EQ(gpu::Context().data(), worker_data);
        guard->device_id = lavapipeId();

        // The guard's own release is one too many after this one.
        avk2::releaseVulkanWorkerContext(*guard);
        EXPECT_FALSE(gpu::Context().isActive());
        OutputCapture err(2);
        guard.reset();
        EXPECT_EQ(err.text(),
                  "invalid Vulkan worker-context release for device " + std::to_string(lavapipeId()) + "\n");
    });
}

TEST_F(VulkanContextRegistryTest, SharedAcquisitionOnAWorkerThreadReturnsTheWorker) {
    const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
    const std::shared_ptr<avk2::VulkanEngine> shared_engine = shared.context->vk();
    gpu::Context::clearActive();
    onOwnThread([&] {
        // The shared context active on this thread does not block the worker.
        avk2::acquireSharedVulkanContext();
        std::optional<avk2::VulkanWorkerContextGuard> guard;
        guard.emplace(lavapipeId());
        gpu::Context::Data* const worker_data = gpu::Context().data();
        EXPECT_NE(worker_data, shared.context->data());

        {
            // The variable is not read on a worker thread.
            ScopedEnv env("KESTRIVAN_VK_DEVICE", std::string("abc"));
            const avk2::SelectedVulkanContext& record = avk2::acquireSharedVulkanContext();
            EXPECT_EQ(record.context->data(), worker_data);
            EXPECT_EQ(record.device_id, lavapipeId());
            EXPECT_EQ(&avk2::acquireSharedVulkanContext(lavapipeId(), true), &record);
        }
        const std::uint64_t other = lavapipeId() + 1;
        EXPECT_EQ(failureText([&] { avk2::acquireSharedVulkanContext(other, true); }),
                  "Vulkan worker device cannot change: active=" + std::to_string(lavapipeId()) +
                      " requested=" + std::to_string(other));

        // Two engines with two logical devices, even for one physical device.
        const std::shared_ptr<avk2::VulkanEngine> worker_engine = gpu::Context().vk();
        ASSERT_NE(worker_engine, nullptr);
        EXPECT_NE(worker_engine, shared_engine);
        EXPECT_NE(static_cast<VkDevice>(*worker_engine->getDevice()),
                  static_cast<VkDevice>(*shared_engine->getDevice()));
    });
}

TEST_F(VulkanContextRegistryTest, ThreadExitReleasesItsWorkerContext) {
    // Storage for a guard that is never released: the thread ends holding it.
    alignas(avk2::VulkanWorkerContextGuard) unsigned char storage[sizeof(avk2::VulkanWorkerContextGuard)];
    std::weak_ptr<avk2::VulkanEngine> engine;
    onOwnThread([&] {
        new (storage) avk2::VulkanWorkerContextGuard(lavapipeId());
        engine = gpu::Context().vk();
        EXPECT_FALSE(engine.expired());
    });
    EXPECT_TRUE(engine.expired());
}

// A training step holds the shared context for a whole iteration and calls
// renderer operations that lock it again on the same thread: that second
// lock must not hang, while any other thread keeps waiting until the
// outermost hold ends.
TEST(VulkanContextMutexTest, SameThreadRelocksWhileOtherThreadsWait) {
    avk2::VulkanContextMutex& mutex = avk2::sharedVulkanContextMutex();
    const auto other_thread_gets_it = [&] {
        bool taken = false;
        onOwnThread([&] {
            taken = mutex.try_lock();
            if (taken) {
                mutex.unlock();
            }
        });
        return taken;
    };
    {
        const std::lock_guard<avk2::VulkanContextMutex> outer(mutex);
        {
            const std::lock_guard<avk2::VulkanContextMutex> inner(mutex);
            EXPECT_FALSE(other_thread_gets_it());
        }
        EXPECT_FALSE(other_thread_gets_it());
    }
    EXPECT_TRUE(other_thread_gets_it());
}

}  // namespace
