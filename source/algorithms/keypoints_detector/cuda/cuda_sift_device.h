#pragma once

// Device memory helpers of the CUDA SIFT back end. They run on the calling
// thread against its current device and the default stream; copies, fills
// and synchronisation block. A failure throws std::runtime_error
// "CUDA <operation> failed", followed by ": " and the CUDA error text when
// the runtime reports one.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

// cudaMalloc; null when bytes is 0 or the allocation fails.
void* allocate_device(std::size_t bytes);
// cudaFree of a non-null pointer.
void free_device(void* pointer);
// Blocking copies and fill; nothing happens for 0 bytes.
bool copy_to_device(void* dst, const void* src, std::size_t bytes);
bool copy_to_host(void* dst, const void* src, std::size_t bytes);
bool memset_device(void* dst, int value, std::size_t bytes);
// cudaDeviceSynchronize.
bool sync_device();
// The text of cudaGetLastError (which it clears when the error is not
// sticky), or null when there is none.
const char* lastCudaErrorText();

// One device allocation that only grows: pointer, size in bytes and a label
// for messages. Moving leaves the source null, of size 0 and with an empty
// label; destruction frees the allocation.
struct CudaDeviceBuffer {
    void* ptr = nullptr;
    std::size_t bytes = 0;
    const char* label = "";

    CudaDeviceBuffer() = default;
    explicit CudaDeviceBuffer(const char* buffer_label) : label(buffer_label != nullptr ? buffer_label : "") {}
    ~CudaDeviceBuffer();
    CudaDeviceBuffer(CudaDeviceBuffer&& other) noexcept;
    CudaDeviceBuffer& operator=(CudaDeviceBuffer&& other) noexcept;
    CudaDeviceBuffer(const CudaDeviceBuffer&) = delete;
    CudaDeviceBuffer& operator=(const CudaDeviceBuffer&) = delete;

    // Does nothing when the buffer holds at least `bytes`. Otherwise frees
    // the old allocation (its contents are lost) and allocates `bytes`; a
    // failure leaves the buffer empty and throws
    // "CudaDeviceBuffer[<name>] ensure(<bytes> bytes) failed[: <CUDA error>]",
    // the name being `name` when not empty, else the label, else "unnamed".
    void ensure(std::size_t required_bytes, const char* name = nullptr);
    // Frees the allocation; the buffer is then empty (the label stays).
    void release() noexcept;

    template <typename T>
    T* as() const {
        return static_cast<T*>(ptr);
    }
};

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
