#pragma once

// The CUDA driver library is opened at run time rather than linked, so the
// application starts on machines without an NVIDIA driver. Only the entry
// points below are used; each wrapper answers CUDA_ERROR_NOT_INITIALIZED (3)
// without doing anything while its entry point is unresolved.

#include <cuda.h>

#include <initializer_list>

namespace cuda {

// True once all six entry points are resolved. A failed attempt is repeated
// in full by the next call; a successful one is never repeated.
bool loadDriverApi();

namespace detail {
// Loading from an explicit list of library names, tried in order; the
// production list is "libcuda.so", then "libcuda.so.1".
bool loadDriverApiFrom(std::initializer_list<const char*> library_names);
}  // namespace detail

namespace driver {

CUresult cuDeviceGet(CUdevice* device, int ordinal);
CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags, CUdevice device);
CUresult cuCtxDestroy_v2(CUcontext context);
CUresult cuCtxGetCurrent(CUcontext* context);
CUresult cuCtxSetCurrent(CUcontext context);
CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device);

}  // namespace driver
}  // namespace cuda
