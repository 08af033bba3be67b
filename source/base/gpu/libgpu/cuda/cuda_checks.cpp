#include "base/gpu/libgpu/cuda/cuda_checks.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <tuple>

#include "base/gpu/libgpu/exceptions.h"

namespace cuda {

namespace {

// The names the CUDA driver API publishes for the result codes this layer
// reports by name.
const char* knownCuResultName(int result) {
    switch (result) {
        case 0: return "CUDA_SUCCESS";
        case 1: return "CUDA_ERROR_INVALID_VALUE";
        case 2: return "CUDA_ERROR_OUT_OF_MEMORY";
        case 3: return "CUDA_ERROR_NOT_INITIALIZED";
        case 4: return "CUDA_ERROR_DEINITIALIZED";
        case 5: return "CUDA_ERROR_PROFILER_DISABLED";
        case 6: return "CUDA_ERROR_PROFILER_NOT_INITIALIZED";
        case 7: return "CUDA_ERROR_PROFILER_ALREADY_STARTED";
        case 8: return "CUDA_ERROR_PROFILER_ALREADY_STOPPED";
        case 100: return "CUDA_ERROR_NO_DEVICE";
        case 101: return "CUDA_ERROR_INVALID_DEVICE";
        case 200: return "CUDA_ERROR_INVALID_IMAGE";
        case 201: return "CUDA_ERROR_INVALID_CONTEXT";
        case 202: return "CUDA_ERROR_CONTEXT_ALREADY_CURRENT";
        case 205: return "CUDA_ERROR_MAP_FAILED";
        case 206: return "CUDA_ERROR_UNMAP_FAILED";
        case 207: return "CUDA_ERROR_ARRAY_IS_MAPPED";
        case 208: return "CUDA_ERROR_ALREADY_MAPPED";
        case 209: return "CUDA_ERROR_NO_BINARY_FOR_GPU";
        case 210: return "CUDA_ERROR_ALREADY_ACQUIRED";
        case 211: return "CUDA_ERROR_NOT_MAPPED";
        case 212: return "CUDA_ERROR_NOT_MAPPED_AS_ARRAY";
        case 213: return "CUDA_ERROR_NOT_MAPPED_AS_POINTER";
        case 214: return "CUDA_ERROR_ECC_UNCORRECTABLE";
        case 215: return "CUDA_ERROR_UNSUPPORTED_LIMIT";
        case 216: return "CUDA_ERROR_CONTEXT_ALREADY_IN_USE";
        case 217: return "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED";
        case 300: return "CUDA_ERROR_INVALID_SOURCE";
        case 301: return "CUDA_ERROR_FILE_NOT_FOUND";
        case 302: return "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND";
        case 303: return "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED";
        case 304: return "CUDA_ERROR_OPERATING_SYSTEM";
        case 400: return "CUDA_ERROR_INVALID_HANDLE";
        case 500: return "CUDA_ERROR_NOT_FOUND";
        case 600: return "CUDA_ERROR_NOT_READY";
        case 701: return "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES";
        case 702: return "CUDA_ERROR_LAUNCH_TIMEOUT";
        case 703: return "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING";
        case 704: return "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED";
        case 705: return "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED";
        case 708: return "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE";
        case 709: return "CUDA_ERROR_CONTEXT_IS_DESTROYED";
        case 710: return "CUDA_ERROR_ASSERT";
        case 711: return "CUDA_ERROR_TOO_MANY_PEERS";
        case 712: return "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED";
        case 713: return "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED";
        case 719: return "CUDA_ERROR_LAUNCH_FAILED";
        case 800: return "CUDA_ERROR_NOT_PERMITTED";
        case 801: return "CUDA_ERROR_NOT_SUPPORTED";
        case 999: return "CUDA_ERROR_UNKNOWN";
        default: return nullptr;
    }
}

constexpr int kMemoryAllocationCode = 2;
constexpr std::size_t kMebibyte = 1048576;

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

std::string cuResultName(int result) {
    const char* const name = knownCuResultName(result);
    if (name != nullptr) {
        return name;
    }
    return "CUDA_ERROR_UNKNOWN_CODE_" + std::to_string(result);
}

std::string cuResultText(int result) {
    return cuResultName(result) + " (" + std::to_string(result) + ")";
}

std::string cudaErrorText(int code) {
    return std::string(orEmpty(cudaGetErrorString(static_cast<cudaError_t>(code)))) + " (" +
           std::to_string(code) + ")";
}

void checkCuResult(int result, int line, const std::string& prefix) {
    if (result == 0) {
        return;
    }
    const std::string message = prefix + cuResultText(result) + " at line " + std::to_string(line);
    if (result == kMemoryAllocationCode) {
        throw cuda_bad_alloc(message);
    }
    throw cuda_exception(message);
}

void checkCudaResult(int code, int line, const std::string& prefix) {
    if (code == 0) {
        return;
    }
    std::string message = prefix + cudaErrorText(code) + " at line " + std::to_string(line);
    if (code != kMemoryAllocationCode) {
        throw cuda_exception(message);
    }
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const cudaError_t query = cudaMemGetInfo(&free_bytes, &total_bytes);
    if (query == cudaSuccess) {
        message += "(free memory: " + std::to_string(free_bytes / kMebibyte) + "/" +
                   std::to_string(total_bytes / kMebibyte) + " MB)";
    } else {
        message += "(free memory unknown: " + cudaErrorText(query) + ")";
    }
    throw cuda_bad_alloc(message);
}

void checkKernelLaunch(CUstream_st* stream, int line, bool synchronize) {
    checkCudaResult(cudaGetLastError(), line, "Kernel failed: ");
    if (synchronize) {
        checkCudaResult(cudaStreamSynchronize(stream), line, "Kernel failed: ");
    }
}

bool isLaunchSyncRequested() {
    const char* const value = std::getenv("KESTRIVAN_CUDA_LAUNCH_SYNC");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void synchronizeAfterLaunch(CUstream_st* stream, int line) {
    checkKernelLaunch(stream, line, isLaunchSyncRequested());
}

std::string cudaCallErrorText(const std::string& call, int code) {
    const auto error = static_cast<cudaError_t>(code);
    return call + ":" + orEmpty(cudaGetErrorName(error)) + ":" + orEmpty(cudaGetErrorString(error));
}

void setCudaCallError(std::string& output, const std::string& call, int code) {
    output = cudaCallErrorText(call, code);
}

void sortCudaDeviceEntries(std::vector<CudaDeviceEntry>& devices) {
    std::sort(devices.begin(), devices.end(), [](const CudaDeviceEntry& a, const CudaDeviceEntry& b) {
        // std::string compares bytes as unsigned char: byte-wise order.
        return std::tie(a.name, a.index) < std::tie(b.name, b.index);
    });
}

bool listCudaDevices(std::vector<CudaDeviceEntry>& devices, bool silent) {
    int count = 0;
    const cudaError_t count_result = cudaGetDeviceCount(&count);
    if (count_result == cudaErrorNoDevice || count_result == cudaErrorInsufficientDriver) {
        return true;
    }
    if (count_result != cudaSuccess) {
        if (!silent) {
            std::cerr << "cudaGetDeviceCount failed: " << cudaErrorText(count_result) << std::endl;
        }
        return false;
    }
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        cudaDeviceProp properties;
        std::memset(&properties, 0, sizeof(properties));
        const cudaError_t result = cudaGetDeviceProperties(&properties, ordinal);
        if (result != cudaSuccess) {
            if (!silent) {
                std::cerr << "cudaGetDeviceProperties failed: " << cudaErrorText(result) << std::endl;
            }
            return false;
        }
        if (properties.major <= 1) {
            continue;
        }
        // The clock rate left the properties record; the attribute holds it.
        int clock_khz = 0;
        if (cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, ordinal) != cudaSuccess) {
            clock_khz = 0;
        }
        CudaDeviceEntry entry;
        entry.index = ordinal;
        entry.name = properties.name;
        entry.multiprocessors = properties.multiProcessorCount;
        entry.total_memory = properties.totalGlobalMem;
        entry.clock_mhz = clock_khz / 1000;
        entry.pci_bus_id = properties.pciBusID;
        entry.pci_device_id = properties.pciDeviceID;
        entry.major = properties.major;
        entry.minor = properties.minor;
        devices.push_back(std::move(entry));
    }
    sortCudaDeviceEntries(devices);
    return true;
}

bool printCudaDeviceInfo(int device, const std::string& driver_version) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point properties_start = Clock::now();
    cudaDeviceProp properties;
    std::memset(&properties, 0, sizeof(properties));
    int driver_cuda_version = 0;
    int runtime_cuda_version = 0;
    if (cudaGetDeviceProperties(&properties, device) != cudaSuccess ||
        cudaDriverGetVersion(&driver_cuda_version) != cudaSuccess ||
        cudaRuntimeGetVersion(&runtime_cuda_version) != cudaSuccess) {
        return false;
    }
    const double properties_seconds = std::chrono::duration<double>(Clock::now() - properties_start).count();

    const Clock::time_point memory_start = Clock::now();
    int previous_device = 0;
    checkCudaResult(cudaGetDevice(&previous_device), __LINE__);
    checkCudaResult(cudaSetDevice(device), __LINE__);
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    checkCudaResult(cudaMemGetInfo(&free_bytes, &total_bytes), __LINE__);
    checkCudaResult(cudaSetDevice(previous_device), __LINE__);
    const double memory_seconds = std::chrono::duration<double>(Clock::now() - memory_start).count();

    std::cout << "Using device: " << properties.name << ", " << properties.multiProcessorCount
              << " compute units, free memory: " << free_bytes / kMebibyte << "/" << total_bytes / kMebibyte
              << " MB, compute capability " << properties.major << "." << properties.minor << std::endl;
    if (!driver_version.empty()) {
        std::cout << "  driver version: " << driver_version << ", driver/runtime CUDA: " << driver_cuda_version
                  << "/" << runtime_cuda_version << std::endl;
    } else {
        std::cout << "  driver/runtime CUDA: " << driver_cuda_version << "/" << runtime_cuda_version << std::endl;
    }
    std::cout << "  max work group size " << properties.maxThreadsPerBlock << std::endl;
    std::cout << "  max work item sizes [" << properties.maxThreadsDim[0] << ", " << properties.maxThreadsDim[1]
              << ", " << properties.maxThreadsDim[2] << "]" << std::endl;
    if (properties_seconds + memory_seconds > 0.5) {
        std::cout << "  got device properties in " << properties_seconds << " sec, free memory in "
                  << memory_seconds << " sec" << std::endl;
    }
    return true;
}

}  // namespace cuda
