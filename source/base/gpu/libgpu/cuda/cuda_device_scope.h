#pragma once

// The CUDA device of one worker thread for as long as the scope lives: the
// ordinal is checked against the machine's devices and made current; the
// previous device comes back when the scope closes.

namespace cuda {

class CudaDeviceScope {
public:
    // Throws the CUDA exception of the result check when the devices cannot
    // be counted (no driver) and a runtime check failure for an ordinal that
    // names no device.
    explicit CudaDeviceScope(int device_id);
    // Never throws: a failed restore is printed to standard error.
    ~CudaDeviceScope();

    CudaDeviceScope(const CudaDeviceScope&) = delete;
    CudaDeviceScope& operator=(const CudaDeviceScope&) = delete;

private:
    int device_id_ = 0;
    int previous_device_ = 0;
    bool switched_ = false;
};

}  // namespace cuda
