#pragma once

// Description and admission test of one Vulkan physical device. Plain data:
// no Vulkan handle is kept, every query re-enumerates the instance's devices
// and picks this one by its position.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/vulkan/device/data_type_formats.h"

namespace vk::raii {
class Instance;
}  // namespace vk::raii

namespace avk2 {

// Element type of the A and B matrices, element type of the C and result
// matrices, then M, N and K.
using CooperativeMatrixSize =
    std::tuple<kestrivan::base::DataType, kestrivan::base::DataType, std::uint64_t, std::uint64_t, std::uint64_t>;

class DeviceInfo {
public:
    DeviceInfo() = default;
    explicit DeviceInfo(std::uint64_t device_id) : device_id_vulkan(device_id) {}

    // Fills the description and tells whether the engine can use the device;
    // unless `silent`, a refused device gets one line saying why.
    bool init(const vk::raii::Instance& instance, bool silent);
    // The same on the instance of the global context without validation.
    bool init(bool silent);

    bool hasExtension(const std::string& extension) const { return extensions.count(extension) != 0; }

    // Whether the device reports its memory budget (VK_EXT_memory_budget);
    // meaningful once init has read the extensions.
    bool supportsFreeMemoryRequest() const { return hasExtension("VK_EXT_memory_budget"); }
    // Budget of the device-local heap in bytes; usage is not subtracted.
    std::uint64_t freeMemory(const vk::raii::Instance& instance) const;
    std::uint64_t freeMemory() const;

    // Writes the description to standard output.
    void printInfo() const;

    // Subgroup-scope matrix sizes of the KHR and NV cooperative-matrix
    // extensions whose element types the system has names for; ascending,
    // each once. Empty on devices with neither extension.
    std::vector<CooperativeMatrixSize> supportedCooperativeMatrixSizes() const;
    bool isCooperativeMatrixSizeSupported(kestrivan::base::DataType ab_type, kestrivan::base::DataType result_type,
                                          std::uint64_t m, std::uint64_t n, std::uint64_t k) const;

    // Image data types in the order the admission test checks their formats.
    std::vector<kestrivan::base::DataType> supportedImageTypes() const;
    // Single-channel format of a device image of that type.
    VkFormat typeToVkFormat(kestrivan::base::DataType type) const;
    // Vertex attribute format: Float32 or UInt32 with 1 to 4 channels.
    VkFormat typeToVkFormat(kestrivan::base::DataType type, std::uint64_t nchannels) const;
    // Depth attachment format; only Float32 has one.
    VkFormat typeToVkDepthStencilFormat(kestrivan::base::DataType type) const;

    std::uint64_t device_id_vulkan = 0;
    std::string name;
    std::int32_t device_type = 0;
    std::uint32_t vendor_id = 0;
    std::string vendor_name;
    std::string vulkan_api_version;
    std::string driver_version;
    std::uint64_t global_memory_size = 0;
    std::uint32_t max_work_group_size = 0;
    std::uint32_t min_storage_buffer_offset_alignment = 0;
    std::uint32_t max_storage_buffer_range = 0;
    // Largest push-constant block a pipeline may declare or a launch push
    // (128 bytes is all Vulkan guarantees; lavapipe offers exactly that).
    std::uint32_t max_push_constants_size = 0;
    // Workgroup (shared) memory one compute program may declare; Vulkan
    // guarantees 16,384 bytes.
    std::uint32_t max_compute_shared_memory_size = 0;
    std::uint32_t max_fragment_output_attachments = 0;
    std::uint32_t max_image_array_layers = 0;
    std::uint32_t max_image_dimension_2d = 0;
    std::uint32_t pci_domain = 0;
    std::uint32_t pci_bus = 0;
    std::uint32_t pci_device = 0;
    std::uint32_t pci_function = 0;
    std::set<std::string> extensions;
};

namespace detail {
// The format half of the admission test, apart so that it can be checked
// against any set of format features: the first required optimal-tiling
// feature that `optimal_tiling_features` lacks, with its format, colour
// formats first and the depth format last.
std::optional<std::pair<VkFormatFeatureFlagBits, VkFormat>> firstMissingFormatFeature(
    const DeviceInfo& device, const std::function<VkFormatFeatureFlags(VkFormat)>& optimal_tiling_features);

// One reported cooperative-matrix entry (component types as Vulkan numbers
// them, the same for both extensions) as a size, or nothing when its scope is
// not subgroup, a type has no data type, A and B differ or C and the result differ.
std::optional<CooperativeMatrixSize> cooperativeMatrixSize(std::uint32_t a_type, std::uint32_t b_type,
                                                           std::uint32_t c_type, std::uint32_t result_type,
                                                           std::uint32_t scope, std::uint32_t m, std::uint32_t n,
                                                           std::uint32_t k);
}  // namespace detail

}  // namespace avk2
