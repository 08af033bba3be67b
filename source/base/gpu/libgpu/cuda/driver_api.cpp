#include "base/gpu/libgpu/cuda/driver_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace cuda {

namespace {

using DeviceGetFn = CUresult (*)(CUdevice*, int);
using CtxCreateFn = CUresult (*)(CUcontext*, unsigned int, CUdevice);
using CtxDestroyFn = CUresult (*)(CUcontext);
using CtxGetCurrentFn = CUresult (*)(CUcontext*);
using CtxSetCurrentFn = CUresult (*)(CUcontext);
using DeviceGetAttributeFn = CUresult (*)(int*, CUdevice_attribute, CUdevice);

// Each pointer is only ever null or the resolved entry point, so wrappers
// read them without the loader mutex.
std::atomic<DeviceGetFn> device_get{nullptr};
std::atomic<CtxCreateFn> ctx_create{nullptr};
std::atomic<CtxDestroyFn> ctx_destroy{nullptr};
std::atomic<CtxGetCurrentFn> ctx_get_current{nullptr};
std::atomic<CtxSetCurrentFn> ctx_set_current{nullptr};
std::atomic<DeviceGetAttributeFn> device_get_attribute{nullptr};

std::mutex loader_mutex;

bool allResolved() {
    return device_get.load() != nullptr && ctx_create.load() != nullptr && ctx_destroy.load() != nullptr &&
           ctx_get_current.load() != nullptr && ctx_set_current.load() != nullptr &&
           device_get_attribute.load() != nullptr;
}

template <typename Fn>
void resolve(void* library, const char* symbol, std::atomic<Fn>& slot) {
    slot.store(reinterpret_cast<Fn>(dlsym(library, symbol)));
}

constexpr CUresult kNotInitialized = CUDA_ERROR_NOT_INITIALIZED;

}  // namespace

namespace detail {

bool loadDriverApiFrom(std::initializer_list<const char*> library_names) {
    std::lock_guard<std::mutex> lock(loader_mutex);
    if (allResolved()) {
        return true;
    }
    void* library = nullptr;
    for (const char* name : library_names) {
        library = dlopen(name, RTLD_NOW);
        if (library != nullptr) {
            break;
        }
    }
    if (library == nullptr) {
        return false;
    }
    // The library stays open for the life of the process.
    resolve(library, "cuDeviceGet", device_get);
    resolve(library, "cuCtxCreate_v2", ctx_create);
    resolve(library, "cuCtxDestroy_v2", ctx_destroy);
    resolve(library, "cuCtxGetCurrent", ctx_get_current);
    resolve(library, "cuCtxSetCurrent", ctx_set_current);
    resolve(library, "cuDeviceGetAttribute", device_get_attribute);
    return allResolved();
}

}  // namespace detail

bool loadDriverApi() {
    return detail::loadDriverApiFrom({"libcuda.so", "libcuda.so.1"});
}

namespace driver {

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    const DeviceGetFn fn = device_get.load();
    return fn != nullptr ? fn(device, ordinal) : kNotInitialized;
}

CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags, CUdevice device) {
    const CtxCreateFn fn = ctx_create.load();
    return fn != nullptr ? fn(context, flags, device) : kNotInitialized;
}

CUresult cuCtxDestroy_v2(CUcontext context) {
    const CtxDestroyFn fn = ctx_destroy.load();
    return fn != nullptr ? fn(context) : kNotInitialized;
}

CUresult cuCtxGetCurrent(CUcontext* context) {
    const CtxGetCurrentFn fn = ctx_get_current.load();
    return fn != nullptr ? fn(context) : kNotInitialized;
}

CUresult cuCtxSetCurrent(CUcontext context) {
    const CtxSetCurrentFn fn = ctx_set_current.load();
    return fn != nullptr ? fn(context) : kNotInitialized;
}

CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
    const DeviceGetAttributeFn fn = device_get_attribute.load();
    return fn != nullptr ? fn(value, attribute, device) : kNotInitialized;
}

}  // namespace driver
}  // namespace cuda
