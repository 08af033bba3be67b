#include "algorithms/keypoints_detector/cuda/cuda_sift_device.h"

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

namespace {

[[noreturn]] void throwCudaFailure(const std::string& operation) {
    std::string text = "CUDA " + operation + " failed";
    if (const char* error = lastCudaErrorText()) {
        text += ": ";
        text += error;
    }
    throw std::runtime_error(text);
}

}  // namespace

void* allocate_device(std::size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    void* pointer = nullptr;
    if (cudaMalloc(&pointer, bytes) != cudaSuccess) {
        return nullptr;
    }
    return pointer;
}

void free_device(void* pointer) {
    if (pointer != nullptr) {
        cudaFree(pointer);
    }
}

bool copy_to_device(void* dst, const void* src, std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    if (dst == nullptr) {
        throwCudaFailure("copy_to_device(dst=null)");
    }
    if (src == nullptr) {
        throwCudaFailure("copy_to_device(src=null)");
    }
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
        throwCudaFailure("copy_to_device");
    }
    return true;
}

bool copy_to_host(void* dst, const void* src, std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    if (dst == nullptr) {
        throwCudaFailure("copy_to_host(dst=null)");
    }
    if (src == nullptr) {
        throwCudaFailure("copy_to_host(src=null)");
    }
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        throwCudaFailure("copy_to_host");
    }
    return true;
}

bool memset_device(void* dst, int value, std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    if (dst == nullptr) {
        throwCudaFailure("memset(dst=null)");
    }
    if (cudaMemset(dst, value, bytes) != cudaSuccess) {
        throwCudaFailure("memset");
    }
    return true;
}

bool sync_device() {
    if (cudaDeviceSynchronize() != cudaSuccess) {
        throwCudaFailure("sync");
    }
    return true;
}

const char* lastCudaErrorText() {
    const cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) {
        return nullptr;
    }
    return cudaGetErrorString(error);
}

CudaDeviceBuffer::~CudaDeviceBuffer() {
    release();
}

CudaDeviceBuffer::CudaDeviceBuffer(CudaDeviceBuffer&& other) noexcept
    : ptr(std::exchange(other.ptr, nullptr)),
      bytes(std::exchange(other.bytes, 0)),
      label(std::exchange(other.label, "")) {}

CudaDeviceBuffer& CudaDeviceBuffer::operator=(CudaDeviceBuffer&& other) noexcept {
    if (this != &other) {
        release();
        ptr = std::exchange(other.ptr, nullptr);
        bytes = std::exchange(other.bytes, 0);
        label = std::exchange(other.label, "");
    }
    return *this;
}

void CudaDeviceBuffer::release() noexcept {
    free_device(ptr);
    ptr = nullptr;
    bytes = 0;
}

void CudaDeviceBuffer::ensure(std::size_t required_bytes, const char* name) {
    if (ptr != nullptr && bytes >= required_bytes) {
        return;
    }
    if (required_bytes == 0) {
        return;
    }
    release();
    ptr = allocate_device(required_bytes);
    if (ptr == nullptr) {
        std::string text = "CudaDeviceBuffer[";
        if (name != nullptr && name[0] != '\0') {
            text += name;
        } else if (label != nullptr && label[0] != '\0') {
            text += label;
        } else {
            text += "unnamed";
        }
        text += "] ensure(" + std::to_string(required_bytes) + " bytes) failed";
        if (const char* error = lastCudaErrorText()) {
            text += ": ";
            text += error;
        }
        throw std::runtime_error(text);
    }
    bytes = required_bytes;
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
