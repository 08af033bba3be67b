#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gpu/libgpu/device.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/current_device.h"
#include "base/gpu/libgpu/exceptions.h"
#endif

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

enum Api : unsigned { kCuda = 1, kOpenCl = 2, kVulkan = 4 };

gpu::Device record(const std::string& name, std::uint32_t bus, std::uint32_t slot, unsigned apis,
                   std::uint64_t id = 0) {
    gpu::Device device;
    device.name = name;
    device.pci_bus_id = bus;
    device.pci_device_id = slot;
    device.supports_cuda = (apis & kCuda) != 0;
    device.supports_opencl = (apis & kOpenCl) != 0;
    device.supports_vulkan = (apis & kVulkan) != 0;
    if (device.supports_cuda) {
        device.cuda_device_index = static_cast<std::uint32_t>(id);
        device.vendor_name = "Nvidia Corporation";
    }
    if (device.supports_opencl) {
        device.opencl_device = 0x1000 + id;
        device.driver_version = "cl-driver";
    }
    if (device.supports_vulkan) {
        device.vulkan_device_index = id;
        device.vulkan_api_version = "1.3.0";
        device.vendor_name = "vk-vendor";
    }
    return device;
}

struct Summary {
    std::string name;
    std::uint32_t bus;
    unsigned apis;
    bool operator==(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Summary& s) {
    return out << s.name << "@" << s.bus << ":" << s.apis;
}

std::vector<Summary> summarise(const std::vector<gpu::Device>& devices) {
    std::vector<Summary> summary;
    for (const gpu::Device& d : devices) {
        summary.push_back({d.name, d.pci_bus_id,
                           (d.supports_cuda ? kCuda : 0U) | (d.supports_opencl ? kOpenCl : 0U) |
                               (d.supports_vulkan ? kVulkan : 0U)});
    }
    return summary;
}

TEST(GpuDeviceInventory, MergeFoldsTheRecordsOfOnePhysicalDevice) {
    struct Case {
        const char* name;
        std::vector<gpu::Device> input;
        std::vector<Summary> expected;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"all three interfaces, Vulkan first",
         {record("GPU A", 3, 0, kVulkan, 1), record("GPU A", 3, 0, kOpenCl, 2), record("GPU A", 3, 0, kCuda, 0)},
         {{"GPU A", 3, kCuda | kOpenCl | kVulkan}}},
        {"CUDA and Vulkan", {record("GPU A", 3, 0, kVulkan, 1), record("GPU A", 3, 0, kCuda, 0)},
         {{"GPU A", 3, kCuda | kVulkan}}},
        {"Vulkan without PCI numbers stays apart",
         {record("GPU A", 0, 0, kVulkan, 0), record("GPU A", 3, 0, kCuda, 0)},
         {{"GPU A", 0, kVulkan}, {"GPU A", 3, kCuda}}},
        {"identical GPUs on two buses, by bus",
         {record("GPU A", 9, 0, kVulkan, 1), record("GPU A", 9, 0, kCuda, 1), record("GPU A", 4, 0, kVulkan, 0),
          record("GPU A", 4, 0, kCuda, 0)},
         {{"GPU A", 4, kCuda | kVulkan}, {"GPU A", 9, kCuda | kVulkan}}},
        {"two Vulkan records of one name and no PCI numbers stay apart",
         {record("llvmpipe", 0, 0, kVulkan, 1), record("llvmpipe", 0, 0, kVulkan, 0)},
         {{"llvmpipe", 0, kVulkan}, {"llvmpipe", 0, kVulkan}}},
        {"names decide the order", {record("b", 1, 0, kVulkan), record("a", 2, 0, kVulkan)},
         {{"a", 2, kVulkan}, {"b", 1, kVulkan}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<gpu::Device> devices = c.input;
        gpu::mergeApisOnDevices(devices);
        EXPECT_EQ(summarise(devices), c.expected);
    }
}

TEST(GpuDeviceInventory, MergedRecordKeepsTheCudaDataAndTakesTheOtherIdentities) {
    std::vector<gpu::Device> devices{record("GPU A", 3, 0, kVulkan, 2), record("GPU A", 3, 0, kOpenCl, 5),
                                     record("GPU A", 3, 0, kCuda, 1)};
    gpu::mergeApisOnDevices(devices);
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].cuda_device_index, 1U);
    EXPECT_EQ(devices[0].opencl_device, 0x1005U);
    EXPECT_EQ(devices[0].vulkan_device_index, 2U);
    EXPECT_EQ(devices[0].driver_version, "cl-driver");
    EXPECT_EQ(devices[0].vulkan_api_version, "1.3.0");
    EXPECT_EQ(devices[0].vendor_name, "Nvidia Corporation");
}

TEST(GpuDeviceInventory, MergeRefusesAVulkanRecordBehindARecordOfNoInterface) {
    std::vector<gpu::Device> devices{record("GPU A", 3, 0, 0U), record("GPU A", 3, 0, kVulkan)};
    try {
        gpu::mergeApisOnDevices(devices);
        FAIL() << "merged";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "devices[k].supports_cuda || devices[k].supports_opencl");
        EXPECT_EQ(error.code(), 567276361128347ULL);
    }
}

TEST(GpuDeviceInventory, SplitKeepsOrDropsEmptyPieces) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(gpu::splitString("0,1", ",", true), (Pieces{"0", "1"}));
    EXPECT_EQ(gpu::splitString("0,", ",", true), (Pieces{"0", ""}));
    EXPECT_EQ(gpu::splitString(",0", ",", true), (Pieces{"", "0"}));
    EXPECT_EQ(gpu::splitString("", ",", true), (Pieces{""}));
    EXPECT_EQ(gpu::splitString(",0,,1,", ",", false), (Pieces{"0", "1"}));
    EXPECT_EQ(gpu::splitString("a  b", " ", false), (Pieces{"a", "b"}));
    EXPECT_EQ(gpu::splitString("a<>b<>", "<>", true), (Pieces{"a", "b", ""}));
}

TEST(GpuDeviceInventory, VisibleDeviceValuesParseOrFailTheirCheck) {
    using Indices = std::vector<std::uint64_t>;
    EXPECT_EQ(gpu::parseVisibleDeviceIndices(""), Indices{});
    EXPECT_EQ(gpu::parseVisibleDeviceIndices("1,0"), (Indices{1, 0}));
    EXPECT_EQ(gpu::parseVisibleDeviceIndices(" 1 , 0 "), (Indices{1, 0}));
    EXPECT_EQ(gpu::parseVisibleDeviceIndices("007"), (Indices{7}));
    EXPECT_EQ(gpu::parseVisibleDeviceIndices("18446744073709551615"), (Indices{18446744073709551615ULL}));

    struct Case {
        const char* value;
        const char* condition;
        const char* message;
    };
    const Case cases[] = {
        {"0,,1", "!part.empty()", "0,,1"},
        {",0", "!part.empty()", ",0"},
        {"0,", "!part.empty()", "0,"},
        {" ", "!part.empty()", " "},
        {"0;1", "ch >= '0' && ch <= '9'", "0;1 0;1"},
        {"+1", "ch >= '0' && ch <= '9'", "+1 +1"},
        {"0x1", "ch >= '0' && ch <= '9'", "0x1 0x1"},
        {"1.0", "ch >= '0' && ch <= '9'", "1.0 1.0"},
        {"\t1", "ch >= '0' && ch <= '9'", "\t1 \t1"},
        {"0,0", "!seen_indices[index]", "0,0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        try {
            gpu::parseVisibleDeviceIndices(c.value);
            ADD_FAILURE() << "parsed";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    try {
        gpu::parseVisibleDeviceIndices("18446744073709551616");
        ADD_FAILURE() << "parsed";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "stoull");
    }
}

TEST(GpuDeviceInventory, VisibleDeviceFilterPicksAndOrdersDevices) {
    const std::vector<gpu::Device> devices{record("a", 1, 0, kVulkan), record("b", 2, 0, kVulkan)};
    EXPECT_EQ(summarise(gpu::applyVisibleDeviceFilter(devices, "1,0")),
              (std::vector<Summary>{{"b", 2, kVulkan}, {"a", 1, kVulkan}}));
    EXPECT_TRUE(gpu::applyVisibleDeviceFilter(devices, "").empty());
    struct Case {
        const char* value;
        const char* message;
    };
    for (const Case& c : {Case{"5", "5 5 2"}, Case{"1,9", "1,9 9 2"},
                          Case{"18446744073709551615", "18446744073709551615 18446744073709551615 2"}}) {
        SCOPED_TRACE(c.value);
        try {
            gpu::applyVisibleDeviceFilter(devices, c.value);
            ADD_FAILURE() << "filtered";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "index < devices.size()");
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

// The merged list of this machine holds at least lavapipe through Vulkan;
// the Vulkan records are the same devices that the Vulkan listing gives.
TEST(GpuDeviceInventory, EnumerationListsTheVulkanDevicesAndReportsItsTimes) {
    ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    ScopedEnv visible("GPGPU_VISIBLE_DEVICES", std::nullopt);
    std::set<std::uint64_t> vulkan_ids;
    for (const gpu::Device& device : gpu::enumVulkanDevices(-1, true)) {
        vulkan_ids.insert(device.vulkan_device_index);
    }
    if (vulkan_ids.empty()) {
        GTEST_SKIP() << "no Vulkan device on this machine";
    }

    std::vector<gpu::Device> devices;
    std::string text;
    {
        OutputCapture out(1);
        devices = gpu::listDevices();
        text = out.text();
    }

    std::set<std::uint64_t> listed_ids;
    bool any_cuda = false;
    for (const gpu::Device& device : devices) {
        if (device.supports_vulkan) {
            listed_ids.insert(device.vulkan_device_index);
        }
        any_cuda = any_cuda || device.supports_cuda;
        EXPECT_FALSE(device.supports_opencl);
    }
    EXPECT_EQ(listed_ids, vulkan_ids);
    const std::regex line(R"(Found (\d+) GPUs in [0-9.e+-]+ sec \(CUDA: [0-9.e+-]+ sec, OpenCL: [0-9.e+-]+ sec, )"
                          R"(Vulkan: [0-9.e+-]+ sec\)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_EQ(match[1].str(), std::to_string(devices.size()));
    for (std::size_t i = 1; i < devices.size(); ++i) {
        EXPECT_FALSE(devices[i] < devices[i - 1]) << "sorted";
    }
    if (!any_cuda) {
        EXPECT_EQ(devices.size(), vulkan_ids.size());

        // Vulkan not silent: every taken device prints its information block
        // and stays selected.
        std::string loud_text;
        std::vector<gpu::Device> loud;
        {
            OutputCapture loud_out(1);
            loud = gpu::selectDevices(-1, true, true, false);
            loud_text = loud_out.text();
        }
        EXPECT_EQ(loud.size(), devices.size());
        EXPECT_NE(loud_text.find(devices.front().name), std::string::npos) << loud_text;
    }
}

TEST(GpuDeviceInventory, VisibleDevicesVariableFiltersTheEnumeration) {
    ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    {
        ScopedEnv visible("GPGPU_VISIBLE_DEVICES", "");
        OutputCapture out(1);
        EXPECT_TRUE(gpu::enumDevices(true, true, true).empty());
        EXPECT_EQ(out.text().rfind("Found 0 GPUs in ", 0), 0U) << out.text();
    }
    {
        ScopedEnv visible("GPGPU_VISIBLE_DEVICES", "0,0");
        OutputCapture out(1);
        EXPECT_THROW(gpu::enumDevices(true, true, true), RuntimeAssertError);
        EXPECT_EQ(out.text(), "") << "a refused value prints no timing line";
    }
}

TEST(GpuDeviceInventory, AnEmptyMaskSelectsNothingWithoutEnumerating) {
    OutputCapture out(1);
    EXPECT_TRUE(gpu::selectDevices(0, false, false, false).empty());
    EXPECT_EQ(out.text(), "");
}

TEST(GpuDeviceInventory, ARecordOfNoInterfacePrintsNothing) {
    OutputCapture out(1);
    EXPECT_FALSE(gpu::Device().printInfo());
    EXPECT_EQ(out.text(), "");
}

#if KESTRIVAN_HAVE_CUDA
TEST(GpuDeviceInventory, CurrentCudaDeviceWithoutADeviceThrowsTheCudaException) {
    int count = 0;
    if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) {
        EXPECT_GE(cuda::currentDeviceOrdinal(), 0);
        EXPECT_LT(cuda::currentDeviceOrdinal(), count);
        return;
    }
    try {
        cuda::currentDeviceOrdinal();
        ADD_FAILURE() << "no CUDA device, yet an ordinal";
    } catch (const cuda::cuda_exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind("cudaGetDevice: ", 0), 0U) << error.what();
    }
}
#endif

}  // namespace
