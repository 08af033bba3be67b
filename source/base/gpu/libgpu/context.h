#pragma once

// A gpu::Context is the handle through which GPU code reaches one device
// through one interface (CUDA, OpenCL or Vulkan). Each thread has at most one
// active context; code deep inside an algorithm default-constructs a Context
// to pick it up instead of receiving it as an argument.
//
// Creation only records the device and settings; the expensive work happens
// on the first activation. The state lives in a reference-counted Data
// (gpu/libgpu/context_data.h) that is torn down when its last owner lets go.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

// Opaque handle records of the CUDA runtime/driver and of OpenCL: the
// interfaces' own handle types are pointers to these.
struct CUstream_st;
struct CUctx_st;
struct _cl_device_id;

namespace ocl {
class OpenCLEngine;
}

namespace avk2 {
class VulkanEngine;
}

namespace gpu {

class Context {
public:
    enum Type : std::int32_t {
        TypeUndefined = 0,
        TypeOpenCL = 1,
        TypeCUDA = 2,
        TypeVulkan = 3,
    };

    enum CudaContextMode : std::int32_t {
        // Creates its own driver context on first activation and destroys it
        // at teardown.
        CudaContextCreate = 0,
        // Adopts the CUDA runtime's context of the device and never destroys it.
        CudaContextRuntime = 1,
    };

    struct Data;

    // Picks up the calling thread's active context (may be none).
    Context();

    // Each replaces this handle's own data; the data it points at through
    // data() stays until activation.
    void initCuda(int device, int mode = CudaContextCreate);
    void initOpenCL(_cl_device_id* device);
    void initVulkan(std::uint64_t device_id);

    void activate();
    // Activates this context even when another one is active on the thread.
    void switchTo();
    static void clearActive();
    // Whether the calling thread has any active context.
    bool isActive() const;

    int type() const;
    bool isInitialized() const;
    bool isValid() const;
    Data* data() const;
    std::shared_ptr<ocl::OpenCLEngine> cl() const;
    std::shared_ptr<avk2::VulkanEngine> vk() const;
    CUstream_st* cudaStream() const;
    bool isMemoryGuardsEnabled() const;
    bool isMemoryGuardsChecksAfterKernelsEnabled() const;
    int cudaDevice() const;
    int cudaContextMode() const;

    void setVKValidationLayers(bool enable);
    void setMemoryGuards(bool enable);
    void setMemoryGuardsChecksAfterKernels(bool enable);

    std::vector<std::size_t> maxWorkItemSizes() const;
    bool isIntelGpu() const;
    std::size_t totalMemory() const;
    std::size_t maxWorkGroupSize() const;
    std::size_t maxResidentWorkItems() const;
    std::size_t freeMemory() const;
    std::size_t maxMemAllocSize() const;

private:
    Data* data_;
    std::shared_ptr<Data> data_ref_;
};

namespace detail {
// Throws gpu_exception "No GPU active context" unless the thread's active
// context is a CUDA or OpenCL one.
void requireKernelTypeContext();

template <typename T>
inline constexpr bool kIsKernelElementType =
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;
}  // namespace detail

// Element-type limits as the CUDA and OpenCL kernels see them. For the
// floating-point types typeMin is the smallest positive normalised value,
// as in the kernel languages' FLT_MIN / DBL_MIN, not the most negative one.
template <typename T>
int typeSize() {
    static_assert(detail::kIsKernelElementType<T>, "not a kernel element type");
    detail::requireKernelTypeContext();
    return static_cast<int>(sizeof(T));
}

template <typename T>
T typeMax() {
    static_assert(detail::kIsKernelElementType<T>, "not a kernel element type");
    detail::requireKernelTypeContext();
    return std::numeric_limits<T>::max();
}

template <typename T>
T typeMin() {
    static_assert(detail::kIsKernelElementType<T>, "not a kernel element type");
    detail::requireKernelTypeContext();
    return std::numeric_limits<T>::min();
}

}  // namespace gpu
