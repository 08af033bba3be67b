#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"
#include "vulkan_debug_message_check.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::kValidationLayerFolder;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

constexpr const char* kDefaultLayerFolder = "/usr/local/share/vulkan/explicit_layer.d/";
const std::string kInstallMessage =
    "Install Validation Layers and set VK_LAYER_PATH=/usr/local/share/vulkan/explicit_layer.d/ environment "
    "variable to specify dir with VkLayer_khronos_validation.json file inside";

std::shared_ptr<avk2::InstanceContext> slot(std::size_t index) {
    std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
    return avk2::global_instance_contexts_.at(index);
}

// Every test starts and ends with empty slots and the loader's global entry
// points loaded, as the device enumeration leaves them.
class VulkanInstanceContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        avk2::clearGlobalInstanceContext();
        avk2::loadVulkanGlobalEntryPoints();
    }
    void TearDown() override { avk2::clearGlobalInstanceContext(); }

    // Runs a validation-on request expected to fail a runtime check of instance creation.
    static RuntimeAssertError failedValidationRequest() {
        try {
            avk2::getGlobalInstanceContext(true);
        } catch (const RuntimeAssertError& error) {
            return error;
        }
        throw std::logic_error("validation request did not fail");
    }
};

TEST_F(VulkanInstanceContextTest, WithoutValidationNothingIsLookedAtOrWritten) {
    ScopedEnv layer_path("VK_LAYER_PATH", std::string("/nonexistent-layer-folder"));
    OutputCapture out(1);
    const std::shared_ptr<avk2::InstanceContext> context = avk2::getGlobalInstanceContext(false);
    EXPECT_EQ(out.text(), "");
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(context->hasDebugMessenger());
    EXPECT_FALSE(context->debugCallbackTriggered());
    EXPECT_EQ(context->deviceName(), "");
    EXPECT_STREQ(std::getenv("VK_LAYER_PATH"), "/nonexistent-layer-folder");
    EXPECT_NE(static_cast<VkInstance>(*context->instance()), VK_NULL_HANDLE);
    EXPECT_EQ(slot(0), context);
    EXPECT_EQ(slot(1), nullptr);
}

TEST_F(VulkanInstanceContextTest, SlotsHandOutOneContextPerValidationSetting) {
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    OutputCapture out(1);
    const auto plain = avk2::getGlobalInstanceContext(false);
    const auto validated = avk2::getGlobalInstanceContext(true);
    EXPECT_EQ(avk2::getGlobalInstanceContext(false), plain);
    EXPECT_EQ(avk2::getGlobalInstanceContext(true), validated);
    EXPECT_EQ(out.text(), "Validation Layers enabled\n");
    EXPECT_NE(plain, validated);
    EXPECT_NE(plain->id(), validated->id());
    EXPECT_TRUE(validated->hasDebugMessenger());
    EXPECT_FALSE(plain->hasDebugMessenger());

    // Clearing drops only the global references; a new request builds a new
    // context with a higher creation number.
    const std::weak_ptr<avk2::InstanceContext> plain_watch = plain;
    const std::uint64_t highest = std::max(plain->id(), validated->id());
    avk2::clearGlobalInstanceContext();
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_EQ(slot(1), nullptr);
    EXPECT_FALSE(plain_watch.expired());
    const auto renewed = avk2::getGlobalInstanceContext(false);
    EXPECT_NE(renewed, plain);
    EXPECT_GT(renewed->id(), highest);
}

TEST_F(VulkanInstanceContextTest, ValidationMessagesReachTheCallback) {
    vulkan_test::expectDebugMessagesInThisTest();
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    std::shared_ptr<avk2::InstanceContext> context;
    {
        OutputCapture out(1);
        context = avk2::getGlobalInstanceContext(true);
        EXPECT_EQ(out.text(), "Validation Layers enabled\n");
    }
    ASSERT_TRUE(context->hasDebugMessenger());
    EXPECT_FALSE(context->debugCallbackTriggered());

    const std::vector<vk::raii::PhysicalDevice> devices = context->instance().enumeratePhysicalDevices();
    ASSERT_FALSE(devices.empty());
    VkImageFormatProperties properties{};
    OutputCapture err(2);
    // An empty usage mask is invalid usage the layer reports.
    devices[0].getDispatcher()->vkGetPhysicalDeviceImageFormatProperties(
        *devices[0], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, 0, 0, &properties);
    const std::string reported = err.text();
    EXPECT_EQ(reported.rfind("Vulkan debug callback triggered with ", 0), 0U) << reported;
    EXPECT_NE(reported.find("usage"), std::string::npos) << reported;
    EXPECT_TRUE(context->debugCallbackTriggered());
}

TEST_F(VulkanInstanceContextTest, MessengerIsDestroyedAfterALaterInstanceWithoutValidation) {
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    {
        OutputCapture out(1);
        ASSERT_TRUE(avk2::getGlobalInstanceContext(true)->hasDebugMessenger());
    }
    // Reloads the process-wide dispatcher from an instance without debug utils.
    const avk2::InstanceContext later(false);
    OutputCapture err(2);
    avk2::clearGlobalInstanceContext();
    const std::string reported = err.text();
    EXPECT_EQ(reported.find("GPU cleanup error"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("Vulkan debug callback triggered"), std::string::npos) << reported;
}

TEST_F(VulkanInstanceContextTest, LayerFolderProblemsAreReportedAndLeaveTheSlotEmpty) {
    const std::filesystem::path empty_folder =
        std::filesystem::temp_directory_path() / ("kestrivan_vk_empty_" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty_folder);
    struct Case {
        const char* label;
        std::optional<std::string> layer_path;
        std::string message;
    };
    std::vector<Case> cases = {
        {"empty variable", std::string(), kInstallMessage},
        {"folder without manifest", empty_folder.string(),
         "environment variable VK_LAYER_PATH=" + empty_folder.string() +
             ", but no VkLayer_khronos_validation.json file was found in it"},
    };
    if (!std::filesystem::exists(std::string(kDefaultLayerFolder) + "VkLayer_khronos_validation.json")) {
        cases.push_back({"unset variable", std::nullopt, kInstallMessage});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv layer_path("VK_LAYER_PATH", c.layer_path);
        OutputCapture out(1);
        const RuntimeAssertError error = failedValidationRequest();
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(error.function(), "createInstance");
        EXPECT_EQ(error.message(), c.message);
        EXPECT_NE(error.file().find("source/base/gpu/libgpu/vulkan/engine"), std::string::npos);
        EXPECT_EQ(slot(1), nullptr);
        if (!c.layer_path) {
            EXPECT_EQ(std::getenv("VK_LAYER_PATH"), nullptr);
        }
    }
    std::filesystem::remove_all(empty_folder);

    // Once the cause is gone the next request succeeds.
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    OutputCapture out(1);
    EXPECT_NE(avk2::getGlobalInstanceContext(true), nullptr);
    EXPECT_EQ(out.text(), "Validation Layers enabled\n");
}

TEST_F(VulkanInstanceContextTest, ManifestOfAnotherLayerIsNotValidation) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kestrivan_vk_layer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "VkLayer_khronos_validation.json")
        << R"({"file_format_version": "1.2.0", "layer": {"name": "VK_LAYER_KESTRIVAN_not_validation",)"
        << R"( "type": "GLOBAL", "library_path": "libkestrivan_no_such_layer.so",)"
        << R"( "api_version": "1.3.239", "implementation_version": "1", "description": "test"}})";
    ScopedEnv layer_path("VK_LAYER_PATH", folder.string());
    OutputCapture out(1);
    const RuntimeAssertError error = failedValidationRequest();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(error.condition(), "validation_layers_supported");
    EXPECT_EQ(error.message(), "validation layers requested but not available");
    EXPECT_EQ(slot(1), nullptr);
    std::filesystem::remove_all(folder);
}

TEST_F(VulkanInstanceContextTest, DebugCallbackRoutesMessagesByDevice) {
    vulkan_test::expectDebugMessagesInThisTest();
    avk2::InstanceContext context(false);
    constexpr const char* kRangeId = "VUID-VkWriteDescriptorSet-descriptorType-00333";
    const std::string range_text = "range exceeds maxStorageBufferRange";
    struct Case {
        const char* device_name;
        const char* id_name;
        const char* text;
        bool suppressed;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", kRangeId, range_text.c_str(), true},
        {"LLVMPipe", kRangeId, range_text.c_str(), true},
        {"Mesa LavaPipe", kRangeId, range_text.c_str(), true},
        {"NVIDIA GeForce RTX 4090", kRangeId, range_text.c_str(), false},
        {"llvmpipe", "VUID-other", range_text.c_str(), false},
        {"llvmpipe", kRangeId, "offset out of range", false},
        {"llvmpipe", nullptr, range_text.c_str(), false},
        {"llvmpipe", kRangeId, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device_name) + " / " + (c.id_name ? c.id_name : "(null)"));
        avk2::InstanceContext fresh(false);
        fresh.setDeviceName(c.device_name);
        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.pMessageIdName = c.id_name;
        data.pMessage = c.text;
        const std::uint64_t reported_before = avk2::reportedDebugMessageCount();
        OutputCapture out(1);
        OutputCapture err(2);
        const VkBool32 abort_call = avk2::debugCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                                        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, &fresh);
        const std::string out_text = out.text();
        const std::string err_text = err.text();
        EXPECT_EQ(abort_call, VK_FALSE);
        const std::string text = c.text != nullptr ? c.text : "";
        if (c.suppressed) {
            EXPECT_EQ(out_text, "Vulkan debug callback triggered with suppressed message " + text + "\n");
            EXPECT_EQ(err_text, "");
            EXPECT_FALSE(fresh.debugCallbackTriggered());
            EXPECT_EQ(avk2::reportedDebugMessageCount(), reported_before);
        } else {
            EXPECT_EQ(out_text, "");
            EXPECT_EQ(err_text, "Vulkan debug callback triggered with " + text + "\n");
            EXPECT_TRUE(fresh.debugCallbackTriggered());
            EXPECT_EQ(avk2::reportedDebugMessageCount(), reported_before + 1);
        }
    }
    EXPECT_FALSE(context.debugCallbackTriggered());
}

TEST(VulkanInstanceExtensionsTest, OptionalExtensionsAreEnabledOnlyWhenReportedInCallOrder) {
    const std::set<std::string> reported = {"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_EXT_debug_utils"};
    struct Case {
        std::vector<const char*> asked;
        std::vector<std::string> enabled;
    };
    const Case cases[] = {
        {{"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface", "VK_KHR_wayland_surface"},
         {"VK_KHR_surface", "VK_KHR_xcb_surface"}},
        {{"VK_KHR_xcb_surface", "VK_KHR_surface"}, {"VK_KHR_xcb_surface", "VK_KHR_surface"}},
        // Names are compared exactly.
        {{"vk_khr_surface", "VK_KHR_surface ", "VK_KHR_surf"}, {}},
        {{"VK_KHR_wayland_surface"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> enabled;
        for (const char* extension : c.asked) {
            avk2::enableIfAvailable(extension, reported, enabled);
        }
        std::vector<std::string> names(enabled.begin(), enabled.end());
        EXPECT_EQ(names, c.enabled);
        // The list keeps the caller's own name pointers.
        for (const char* pointer : enabled) {
            EXPECT_NE(std::find(c.asked.begin(), c.asked.end(), pointer), c.asked.end());
        }
    }
}

TEST_F(VulkanInstanceContextTest, ConcurrentFirstRequestsShareOneCreation) {
    constexpr int kThreads = 4;
    std::vector<std::shared_ptr<avk2::InstanceContext>> received(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&received, i] { received[i] = avk2::getGlobalInstanceContext(false); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& context : received) {
        EXPECT_EQ(context, received[0]);
    }
    EXPECT_EQ(slot(0), received[0]);
}

TEST_F(VulkanInstanceContextTest, ContextNeedsTheLoadersGlobalEntryPoints) {
    const PFN_vkGetInstanceProcAddr saved = VKF.vkGetInstanceProcAddr;
    VKF.vkGetInstanceProcAddr = nullptr;
    try {
        avk2::getGlobalInstanceContext(false);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "VKF.vkGetInstanceProcAddr");
    }
    VKF.vkGetInstanceProcAddr = saved;
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_NE(avk2::getGlobalInstanceContext(false), nullptr);
}

TEST_F(VulkanInstanceContextTest, ClearingChecksTheSlotCount) {
    {
        std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
        avk2::global_instance_contexts_.resize(3);
    }
    struct Restore {
        ~Restore() {
            std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
            avk2::global_instance_contexts_.resize(2);
        }
    } restore;
    const auto expectCheck = [](auto&& call, const char* function) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "global_instance_contexts_.size() == 2");
            EXPECT_EQ(error.function(), function);
        }
    };
    expectCheck([] { avk2::getGlobalInstanceContext(false); }, "getGlobalInstanceContext");
    expectCheck([] { avk2::clearGlobalInstanceContext(); }, "clearGlobalInstanceContext");
}

class VulkanEnumerationTest : public VulkanInstanceContextTest {};

TEST_F(VulkanEnumerationTest, FindsLavapipe) {
    std::vector<avk2::DeviceInfo> devices;
    {
        OutputCapture out(1);
        OutputCapture err(2);
        devices = avk2::enumDevices(true);
        // The driver stack may add its own lines; none of them is ours.
        EXPECT_EQ(out.text().find("Vulkan device "), std::string::npos);
        EXPECT_EQ(err.text().find("Vulkan device "), std::string::npos);
    }
    ASSERT_FALSE(devices.empty());
    const avk2::DeviceInfo* lavapipe = nullptr;
    for (const avk2::DeviceInfo& device : devices) {
        if (device.vendor_id == 0x10005) {
            lavapipe = &device;
        }
    }
    ASSERT_NE(lavapipe, nullptr);
    EXPECT_NE(lavapipe->name.find("llvmpipe"), std::string::npos);
    EXPECT_EQ(lavapipe->vendor_name, "Mesa");
    EXPECT_GE(lavapipe->global_memory_size, 419430400ULL);
    EXPECT_NE(slot(0), nullptr);
    for (std::size_t i = 1; i < devices.size(); ++i) {
        EXPECT_LE(devices[i - 1].name, devices[i].name);
    }

    // Not silent: lavapipe has no PCI bus information, which is said but refuses nothing.
    OutputCapture out(1);
    const std::vector<avk2::DeviceInfo> again = avk2::enumDevices(false);
    EXPECT_EQ(again.size(), devices.size());
    EXPECT_NE(out.text().find("Vulkan device " + lavapipe->name + ": no pci bus info extension\n"), std::string::npos);
}

TEST_F(VulkanEnumerationTest, DeviceIndexBeyondTheCountFailsItsCheck) {
    avk2::DeviceInfo device(1000);
    try {
        device.init(true);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "device_id_vulkan < all_vk_devices.size()");
        EXPECT_EQ(error.function(), "init");
        EXPECT_EQ(error.message().rfind("1000 ", 0), 0U) << error.message();
    }
}

// Runs in the death-test child, a freshly started process in which the
// loader has not been opened yet. Exits 0 only when every step behaved.
[[noreturn]] void missingLoaderScenario() {
    const auto fail = [](const std::string& why) {
        std::fprintf(stderr, "scenario failed: %s\n", why.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    };
    avk2::detail::setVulkanLibraryNamesForTesting({"libkestrivan_missing_vulkan.so", "libkestrivan_missing_vulkan.so.1"});
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            avk2::enumDevices(true);
            fail("enumeration without a loader succeeded");
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()) != "Failed to load vulkan library!") {
                fail(std::string("unexpected error: ") + error.what());
            }
        }
        if (slot(0) != nullptr) {
            fail("a context was created without a loader");
        }
    }
    // Once the loader can be found, the next call succeeds.
    avk2::detail::setVulkanLibraryNamesForTesting({});
    if (avk2::enumDevices(true).empty()) {
        fail("no device after the loader was found");
    }
    avk2::shutdownVulkan();
    std::fprintf(stderr, "missing loader scenario passed\n");
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(VulkanLoaderDeathTest, MissingLoaderLibraryIsReportedUntilItCanBeFound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(missingLoaderScenario(), ::testing::ExitedWithCode(0), "missing loader scenario passed");
}

}  // namespace
