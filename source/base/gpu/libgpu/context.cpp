#include "base/gpu/libgpu/context.h"

#include <cassert>
#include <iostream>
#include <string>

#include "base/gpu/libgpu/context_data.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/gpu/libgpu/cuda/driver_api.h"
#endif

namespace gpu {

namespace {

// The calling thread's active context; never owning.
struct ActiveSlot {
    Context::Data* data = nullptr;
#ifndef NDEBUG
    // A thread that ends with a context active no longer holds it. Only
    // debug builds count holders, so release builds keep a trivial slot.
    ~ActiveSlot() {
        if (data != nullptr) {
            data->active_threads.fetch_sub(1, std::memory_order_relaxed);
            data = nullptr;
        }
    }
#endif
};
thread_local ActiveSlot active_slot;

// Every change of the thread's active context except the temporary one of
// teardown goes through here, so debug builds can tell how many threads
// hold a data active.
void setActiveData(Context::Data* next) {
#ifndef NDEBUG
    if (active_slot.data != nullptr) {
        active_slot.data->active_threads.fetch_sub(1, std::memory_order_relaxed);
    }
    if (next != nullptr) {
        next->active_threads.fetch_add(1, std::memory_order_relaxed);
    }
#endif
    active_slot.data = next;
}

constexpr const char* kUnitName = "gpu/context";

[[noreturn]] void raiseNoContext(int line) {
    raiseFailure(kUnitName, line, "No GPU context");
}

// The OpenCL column of the device queries belongs to the OpenCL engine,
// which this build does not have yet.
[[noreturn]] void raiseNoOpenCLEngine() {
    throw ocl::ocl_exception("OpenCL GPU contexts are unavailable: this build has no OpenCL engine");
}

// Builds the Vulkan engine of a context on its first activation. The data is
// the thread's active context meanwhile, and the engine is already stored in
// it: whatever the engine releases while it is built, or discarded after a
// failure, finds its engine through the active context.
void initializeVulkan(Context::Data& data, Context::Data*& active) {
    Context::Data* const remembered = active;
    active = &data;
    try {
        data.vk_engine = std::make_shared<avk2::VulkanEngine>();
        data.vk_engine->init(static_cast<std::int64_t>(data.vk_device_id), data.vk_validation_layers);
    } catch (...) {
        if (data.vk_engine) {
            // An engine that failed part-way is unusable; the next
            // activation starts over with a new one.
            data.vk_engine->vulkan_retirement();
            data.vk_engine.reset();
        }
        active = remembered;
        throw;
    }
    active = remembered;
}

#if KESTRIVAN_HAVE_CUDA
CUcontext toDriver(CUctx_st* context) {
    return context;
}

void warnDriver(const char* what, CUresult result) {
    std::cerr << "Warning: " << what << cuda::cuResultText(result) << std::endl;
}

void initializeCuda(Context::Data& data) {
    cuda::checkCudaResult(cudaGetDeviceProperties(&data.cuda_properties, data.cuda_device), __LINE__);
    if (data.cuda_context_mode == Context::CudaContextRuntime) {
        cuda::checkCudaResult(cudaSetDevice(data.cuda_device), __LINE__);
        CUcontext current = nullptr;
        cuda::checkCuResult(cuda::driver::cuCtxGetCurrent(&current), __LINE__);
        data.cuda_context = current;
        RASSERT(data.cuda_context != nullptr, data.cuda_device);
    } else if (data.cuda_context == nullptr) {
        // A context created by an earlier, failed activation is kept and
        // reused rather than replaced, so it is not leaked.
        CUdevice device = 0;
        cuda::checkCuResult(cuda::driver::cuDeviceGet(&device, data.cuda_device), __LINE__);
        // The compute mode left the properties record; the attribute holds it.
        int compute_mode = cudaComputeModeDefault;
        cuda::checkCudaResult(cudaDeviceGetAttribute(&compute_mode, cudaDevAttrComputeMode, data.cuda_device),
                              __LINE__);
        const std::string name = data.cuda_properties.name;
        if (compute_mode == cudaComputeModeProhibited) {
            throw cuda::cuda_exception("GPU device " + name + " is in unsupported ComputeMode=PROHIBITED");
        }
        if (compute_mode == cudaComputeModeExclusive) {
            throw cuda::cuda_exception("GPU device " + name + " is in unsupported ComputeMode=EXCLUSIVE");
        }
        CUcontext created = nullptr;
        cuda::checkCuResult(cuda::driver::cuCtxCreate_v2(&created, 0, device), __LINE__, "cuCtxCreate failed: ");
        data.cuda_context = created;
    }
    if (data.cuda_stream == nullptr) {
        cudaStream_t stream = nullptr;
        cuda::checkCudaResult(cudaStreamCreate(&stream), __LINE__);
        data.cuda_stream = stream;
    }
}

void makeCudaCurrent(const Context::Data& data) {
    if (data.cuda_context_mode == Context::CudaContextRuntime) {
        cuda::checkCudaResult(cudaSetDevice(data.cuda_device), __LINE__);
    } else {
        cuda::checkCuResult(cuda::driver::cuCtxSetCurrent(toDriver(data.cuda_context)), __LINE__);
    }
}
#endif

}  // namespace

Context::Data::~Data() {
    // The last owner must not be released while the data is still active on
    // another thread: that thread's active pointer would dangle.
    assert(active_threads.load(std::memory_order_relaxed) == (active_slot.data == this ? 1 : 0));
    Data* const remembered = active_slot.data;
    active_slot.data = this;
#if KESTRIVAN_HAVE_CUDA
    bool switched = false;
    CUcontext previous = nullptr;
    if (type == TypeCUDA && cuda_context != nullptr) {
        const CUresult query = cuda::driver::cuCtxGetCurrent(&previous);
        if (query != CUDA_SUCCESS) {
            warnDriver("CUDA teardown current-context query failed: ", query);
        } else if (previous != toDriver(cuda_context)) {
            const CUresult set = cuda::driver::cuCtxSetCurrent(toDriver(cuda_context));
            if (set != CUDA_SUCCESS) {
                warnDriver("CUDA teardown context switch failed: ", set);
            } else {
                switched = true;
            }
        }
    }
#endif
    // The engine finishes its outstanding launches and releases what it
    // holds while it can still be reached through this, the thread's active,
    // context; buffers and images find their allocator that way.
    if (vk_engine) {
        vk_engine->vulkan_retirement();
    }
    vk_engine.reset();
#if KESTRIVAN_HAVE_CUDA
    if (cuda_stream != nullptr) {
        const cudaError_t result = cudaStreamDestroy(cuda_stream);
        if (result != cudaSuccess) {
            std::cerr << "Warning: cudaStreamDestroy failed: " << cuda::cudaErrorText(result) << std::endl;
        }
    }
    if (cuda_context != nullptr && cuda_context_mode == CudaContextCreate) {
        const CUresult result = cuda::driver::cuCtxDestroy_v2(toDriver(cuda_context));
        if (result != CUDA_SUCCESS) {
            warnDriver("cuCtxDestroy failed: ", result);
        }
    }
    if (switched) {
        const CUresult result = cuda::driver::cuCtxSetCurrent(previous);
        if (result != CUDA_SUCCESS) {
            warnDriver("CUDA teardown context restore failed: ", result);
        }
    }
#endif
    active_slot.data = remembered == this ? nullptr : remembered;
    cl_engine.reset();
}

Context::Context() : data_(active_slot.data) {}

void Context::initCuda(int device, int mode) {
#if KESTRIVAN_HAVE_CUDA
    if (!cuda::loadDriverApi()) {
        throw cuda::cuda_exception("Can't load nvcuda library");
    }
    auto data = std::make_shared<Data>();
    data->type = TypeCUDA;
    data->cuda_device = device;
    data->cuda_context_mode = mode;
    data_ref_ = std::move(data);
#else
    (void)device;
    (void)mode;
    // Built without the CUDA back end: there is no driver library to load.
    throw cuda::cuda_exception("Can't load nvcuda library");
#endif
}

void Context::initOpenCL(_cl_device_id* device) {
    auto data = std::make_shared<Data>();
    data->type = TypeOpenCL;
    data->cl_device = device;
    data_ref_ = std::move(data);
}

void Context::initVulkan(std::uint64_t device_id) {
    auto data = std::make_shared<Data>();
    data->type = TypeVulkan;
    data->vk_device_id = device_id;
    data_ref_ = std::move(data);
}

void Context::activate() {
    if (!data_ref_) {
        throw std::runtime_error("Unexpected GPU context activate call");
    }
    if (active_slot.data != nullptr && active_slot.data != data_ref_.get()) {
        throw std::runtime_error("Another GPU context is already active");
    }
    Data& data = *data_ref_;
    if (!data.initialized) {
        switch (data.type) {
            case TypeCUDA:
#if KESTRIVAN_HAVE_CUDA
                initializeCuda(data);
#endif
                break;
            case TypeOpenCL:
                // Refuse rather than hand out a context that cannot run anything.
                raiseNoOpenCLEngine();
            case TypeVulkan:
                initializeVulkan(data, active_slot.data);
                break;
            default:
                break;
        }
    }
#if KESTRIVAN_HAVE_CUDA
    if (data.type == TypeCUDA) {
        makeCudaCurrent(data);
    }
#endif
    // Only a fully successful activation counts: a failure in making the
    // context current also starts the initialisation over next time.
    data.initialized = true;
    data_ = data_ref_.get();
    setActiveData(data_);
}

void Context::switchTo() {
    if (!data_ref_) {
        throw std::runtime_error("Cannot switch to an uninitialized GPU context");
    }
    Data* const remembered = active_slot.data;
    setActiveData(nullptr);
    try {
        activate();
    } catch (...) {
        setActiveData(remembered);
#if KESTRIVAN_HAVE_CUDA
        if (remembered != nullptr && remembered->type == TypeCUDA && remembered->initialized) {
            const CUresult result = cuda::driver::cuCtxSetCurrent(toDriver(remembered->cuda_context));
            if (result != CUDA_SUCCESS) {
                warnDriver("failed to restore CUDA context after switch error: ", result);
            }
        }
#endif
        throw;
    }
}

void Context::clearActive() {
#if KESTRIVAN_HAVE_CUDA
    if (active_slot.data != nullptr && active_slot.data->type == TypeCUDA) {
        cuda::checkCuResult(cuda::driver::cuCtxSetCurrent(nullptr), __LINE__);
    }
#endif
    setActiveData(nullptr);
}

bool Context::isActive() const {
    return active_slot.data != nullptr;
}

int Context::type() const {
    if (data_ != nullptr) {
        return data_->type;
    }
    if (data_ref_) {
        return data_ref_->type;
    }
    return TypeUndefined;
}

bool Context::isInitialized() const {
    return data_ref_ && data_ref_->type != TypeUndefined;
}

bool Context::isValid() const {
    return type() != TypeUndefined;
}

Context::Data* Context::data() const {
    RASSERT(data_);
    return data_;
}

std::shared_ptr<ocl::OpenCLEngine> Context::cl() const {
    RASSERT(data_);
    return data_->cl_engine;
}

std::shared_ptr<avk2::VulkanEngine> Context::vk() const {
    RASSERT(data_);
    return data_->vk_engine;
}

CUstream_st* Context::cudaStream() const {
    RASSERT(data_);
    return data_->cuda_stream;
}

bool Context::isMemoryGuardsEnabled() const {
    RASSERT(data_);
    return data_->memory_guards;
}

bool Context::isMemoryGuardsChecksAfterKernelsEnabled() const {
    RASSERT(data_);
    return data_->memory_guards_checks_after_kernels;
}

int Context::cudaDevice() const {
    RASSERT(data_ref_ && data_ref_->type == TypeCUDA, data_ref_ ? data_ref_->type : TypeUndefined);
    return data_ref_->cuda_device;
}

int Context::cudaContextMode() const {
    RASSERT(data_ref_ && data_ref_->type == TypeCUDA, data_ref_ ? data_ref_->type : TypeUndefined);
    return data_ref_->cuda_context_mode;
}

void Context::setVKValidationLayers(bool enable) {
    RASSERT(data_ref_, "setVKValidationLayers");
    data_ref_->vk_validation_layers = enable;
}

void Context::setMemoryGuards(bool enable) {
    RASSERT(data_ref_, "setMemoryGuards");
    data_ref_->memory_guards = enable;
}

void Context::setMemoryGuardsChecksAfterKernels(bool enable) {
    RASSERT(data_ref_, "setMemoryGuardsChecksAfterKernels");
    data_ref_->memory_guards_checks_after_kernels = enable;
}

// Device queries: decided by the type; the data is read through data_, so a
// context that was created but never activated fails the "data_" check.

std::vector<std::size_t> Context::maxWorkItemSizes() const {
    switch (type()) {
        case TypeOpenCL:
            RASSERT(data_);
            raiseNoOpenCLEngine();
#if KESTRIVAN_HAVE_CUDA
        case TypeCUDA: {
            RASSERT(data_);
            const int* dims = data_->cuda_properties.maxThreadsDim;
            return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
                    static_cast<std::size_t>(dims[2])};
        }
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

bool Context::isIntelGpu() const {
    if (type() == TypeOpenCL) {
        RASSERT(data_);
        raiseNoOpenCLEngine();
    }
    return false;
}

std::size_t Context::totalMemory() const {
    switch (type()) {
        case TypeOpenCL:
            RASSERT(data_);
            raiseNoOpenCLEngine();
#if KESTRIVAN_HAVE_CUDA
        case TypeCUDA:
            RASSERT(data_);
            return data_->cuda_properties.totalGlobalMem;
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

std::size_t Context::maxWorkGroupSize() const {
    switch (type()) {
        case TypeOpenCL:
            RASSERT(data_);
            raiseNoOpenCLEngine();
#if KESTRIVAN_HAVE_CUDA
        case TypeCUDA:
            RASSERT(data_);
            return static_cast<std::size_t>(data_->cuda_properties.maxThreadsPerBlock);
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

std::size_t Context::maxResidentWorkItems() const {
    switch (type()) {
        case TypeOpenCL:
            RASSERT(data_);
            raiseNoOpenCLEngine();
#if KESTRIVAN_HAVE_CUDA
        case TypeCUDA:
            RASSERT(data_);
            return static_cast<std::size_t>(data_->cuda_properties.multiProcessorCount) * 256;
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

std::size_t Context::freeMemory() const {
    switch (type()) {
        case TypeOpenCL:
            RASSERT(data_);
            raiseNoOpenCLEngine();
#if KESTRIVAN_HAVE_CUDA
        case TypeCUDA: {
            std::size_t free_bytes = 0;
            std::size_t total_bytes = 0;
            cuda::checkCudaResult(cudaMemGetInfo(&free_bytes, &total_bytes), __LINE__);
            return free_bytes;
        }
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

std::size_t Context::maxMemAllocSize() const {
    switch (type()) {
        case TypeOpenCL:
            RASSERT(data_);
            raiseNoOpenCLEngine();
#if KESTRIVAN_HAVE_CUDA
        case TypeCUDA:
            RASSERT(data_);
            return data_->cuda_properties.totalGlobalMem / 2;
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

namespace detail {

void requireKernelTypeContext() {
    const int type = Context().type();
    if (type != Context::TypeCUDA && type != Context::TypeOpenCL) {
        throw gpu_exception("No GPU active context");
    }
}

}  // namespace detail

}  // namespace gpu

namespace avk2 {

void shutdownVulkan() {
    clearGlobalInstanceContext();
}

}  // namespace avk2
