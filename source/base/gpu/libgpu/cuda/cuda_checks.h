#pragma once

// Checks after CUDA driver and runtime calls, the kernel launch check, the
// listing of the machine's CUDA devices and the device information block.
//
// Result codes are taken as plain ints so that callers need not pull the
// large CUDA headers in through this one; CUresult and cudaError_t convert
// implicitly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The CUDA runtime's stream type is a pointer to this opaque record.
struct CUstream_st;

namespace cuda {

// One CUDA device as listed by listCudaDevices.
struct CudaDeviceEntry {
    std::int32_t index = 0;
    std::string name;
    std::int32_t multiprocessors = 0;
    std::size_t total_memory = 0;
    std::int32_t clock_mhz = 0;
    std::int32_t pci_bus_id = 0;
    std::int32_t pci_device_id = 0;
    std::int32_t major = 0;
    std::int32_t minor = 0;
};

// The driver API's name of a result code, "CUDA_ERROR_UNKNOWN_CODE_<code>"
// for a code it does not know.
std::string cuResultName(int result);
// Name + " (" + code + ")".
std::string cuResultText(int result);
// The runtime's description + " (" + code + ")".
std::string cudaErrorText(int code);

// Throw cuda_exception (cuda_bad_alloc for out-of-memory) for a non-zero result.
void checkCuResult(int result, int line, const std::string& prefix = std::string());
void checkCudaResult(int code, int line, const std::string& prefix = std::string());

// Checks the runtime's last error after a launch; with synchronize also waits
// for the stream and checks how the kernel ended.
void checkKernelLaunch(CUstream_st* stream, int line, bool synchronize);
// Synchronizes only when KESTRIVAN_CUDA_LAUNCH_SYNC is exactly "1".
void synchronizeAfterLaunch(CUstream_st* stream, int line);
// Whether KESTRIVAN_CUDA_LAUNCH_SYNC asks launches to be waited for.
bool isLaunchSyncRequested();

// "<call>:<error name>:<error description>", for code that reports by text.
std::string cudaCallErrorText(const std::string& call, int code);
void setCudaCallError(std::string& output, const std::string& call, int code);

// Appends the usable CUDA devices sorted by name, then ordinal. No device, or
// a driver too old for the runtime, is not a failure.
bool listCudaDevices(std::vector<CudaDeviceEntry>& devices, bool silent);

// Prints the device information block to standard output.
bool printCudaDeviceInfo(int device, const std::string& driver_version);

// The list ordering of listCudaDevices, on its own so it can be checked
// without devices.
void sortCudaDeviceEntries(std::vector<CudaDeviceEntry>& devices);

}  // namespace cuda
