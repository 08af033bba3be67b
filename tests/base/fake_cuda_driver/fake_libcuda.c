/* A stand-in for the CUDA driver library with only the six entry points the
 * GPU layer resolves, so the loader's success path can be checked on
 * machines without an NVIDIA driver. Built as "libcuda.so.1" (no
 * "libcuda.so"), it is only ever found through LD_LIBRARY_PATH of a child
 * test process. */

typedef int CUresult;
typedef int CUdevice;
typedef struct CUctx_st* CUcontext;

static int fake_context_storage;
static __thread CUcontext current_context;

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    *device = ordinal;
    return 0;
}

CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags, CUdevice device) {
    (void)flags;
    (void)device;
    *context = (CUcontext)&fake_context_storage;
    current_context = *context;
    return 0;
}

CUresult cuCtxDestroy_v2(CUcontext context) {
    if (current_context == context) {
        current_context = 0;
    }
    return 0;
}

CUresult cuCtxGetCurrent(CUcontext* context) {
    *context = current_context;
    return 0;
}

CUresult cuCtxSetCurrent(CUcontext context) {
    current_context = context;
    return 0;
}

CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
    (void)attribute;
    (void)device;
    *value = 0;
    return 0;
}
