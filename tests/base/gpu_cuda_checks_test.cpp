#include <gtest/gtest.h>

#if KESTRIVAN_HAVE_CUDA

#include <cuda_runtime_api.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/gpu/libgpu/exceptions.h"
#include "support/scoped_environment.h"

namespace {

using ScopedEnv = kestrivan::test_support::ScopedEnvironmentVariable;

bool hasCudaDevice() {
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

TEST(GpuCudaChecksTest, DriverResultNamesAndTexts) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "CUDA_SUCCESS"},
        {2, "CUDA_ERROR_OUT_OF_MEMORY"},
        {3, "CUDA_ERROR_NOT_INITIALIZED"},
        {100, "CUDA_ERROR_NO_DEVICE"},
        {217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED"},
        {719, "CUDA_ERROR_LAUNCH_FAILED"},
        {999, "CUDA_ERROR_UNKNOWN"},
        // Codes the table leaves out, the stub driver's 34 among them.
        {34, "CUDA_ERROR_UNKNOWN_CODE_34"},
        {700, "CUDA_ERROR_UNKNOWN_CODE_700"},
        {12345, "CUDA_ERROR_UNKNOWN_CODE_12345"},
        {-1, "CUDA_ERROR_UNKNOWN_CODE_-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(cuda::cuResultName(c.code), c.name);
        EXPECT_EQ(cuda::cuResultText(c.code), std::string(c.name) + " (" + std::to_string(c.code) + ")");
    }
}

TEST(GpuCudaChecksTest, DriverCheckThrowsBadAllocOnlyForOutOfMemory) {
    EXPECT_NO_THROW(cuda::checkCuResult(0, 1, "never used: "));
    try {
        cuda::checkCuResult(2, 290, "cuCtxCreate failed: ");
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception&) {
        FAIL() << "out of memory reached the general handler";
    } catch (const cuda::cuda_bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()), "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (2) at line 290");
    }
    try {
        cuda::checkCuResult(3, 17, "");
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception& e) {
        EXPECT_EQ(std::string(e.what()), "CUDA_ERROR_NOT_INITIALIZED (3) at line 17");
    }
}

TEST(GpuCudaChecksTest, RuntimeCheckNamesDescriptionCodeAndLine) {
    EXPECT_NO_THROW(cuda::checkCudaResult(0, 1, ""));
    const std::string description = cudaGetErrorString(cudaErrorInvalidValue);
    EXPECT_EQ(cuda::cudaErrorText(1), description + " (1)");
    try {
        cuda::checkCudaResult(1, 42, "copy: ");
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception& e) {
        EXPECT_EQ(std::string(e.what()), "copy: " + description + " (1) at line 42");
    }
}

TEST(GpuCudaChecksTest, RuntimeOutOfMemoryAppendsFreeMemoryOrWhyItIsUnknown) {
    const std::string head = cuda::cudaErrorText(2) + " at line 42";
    try {
        cuda::checkCudaResult(2, 42, "");
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception&) {
        FAIL() << "out of memory reached the general handler";
    } catch (const cuda::cuda_bad_alloc& e) {
        const std::string what = e.what();
        ASSERT_EQ(what.rfind(head, 0), 0U) << what;
        const std::string tail = what.substr(head.size());
        if (hasCudaDevice()) {
            EXPECT_EQ(tail.rfind("(free memory: ", 0), 0U) << what;
            EXPECT_EQ(tail.substr(tail.size() - 4), " MB)") << what;
        } else {
            // Without a usable driver the memory query itself fails and is named.
            EXPECT_EQ(tail.rfind("(free memory unknown: ", 0), 0U) << what;
            EXPECT_EQ(tail.back(), ')') << what;
        }
    }
}

TEST(GpuCudaChecksTest, CallErrorTextJoinsCallNameAndDescription) {
    const std::string expected = std::string("cudaGraphicsMapResources:") + cudaGetErrorName(cudaErrorInvalidValue) +
                                 ":" + cudaGetErrorString(cudaErrorInvalidValue);
    EXPECT_EQ(cuda::cudaCallErrorText("cudaGraphicsMapResources", 1), expected);
    std::string output = "earlier failure";
    cuda::setCudaCallError(output, "cudaGraphicsMapResources", 1);
    EXPECT_EQ(output, expected);
}

TEST(GpuCudaChecksTest, LaunchSyncOnlyForExactlyOne) {
    const struct {
        const char* value;
        bool sync;
    } cases[] = {
        {"1", true}, {nullptr, false}, {"", false}, {" 1", false}, {"1 ", false}, {"10", false}, {"true", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "<unset>");
        ScopedEnv env("KESTRIVAN_CUDA_LAUNCH_SYNC", c.value);
        EXPECT_EQ(cuda::isLaunchSyncRequested(), c.sync);
    }
}

TEST(GpuCudaChecksTest, LaunchCheckReportsTheRuntimesLastError) {
    if (hasCudaDevice()) {
        GTEST_SKIP() << "needs a machine without a usable CUDA driver";
    }
    int count = 0;
    const cudaError_t failure = cudaGetDeviceCount(&count);
    ASSERT_NE(failure, cudaSuccess);
    try {
        cuda::checkKernelLaunch(nullptr, 77, false);
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Kernel failed: " + cuda::cudaErrorText(failure) + " at line 77");
    }
}

TEST(GpuCudaChecksTest, ListingWithoutDriverOrDeviceSucceedsEmptyAndQuiet) {
    if (hasCudaDevice()) {
        GTEST_SKIP() << "needs a machine without a usable CUDA device";
    }
    std::vector<cuda::CudaDeviceEntry> devices;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool listed = cuda::listCudaDevices(devices, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listed);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(GpuCudaChecksTest, DeviceInfoWithoutDeviceReturnsFalseSilently) {
    if (hasCudaDevice()) {
        GTEST_SKIP() << "needs a machine without a usable CUDA device";
    }
    testing::internal::CaptureStdout();
    const bool printed = cuda::printCudaDeviceInfo(0, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(printed);
}

TEST(GpuCudaChecksTest, DeviceListIsOrderedByNameBytesThenOrdinal) {
    std::vector<cuda::CudaDeviceEntry> devices(5);
    const char* names[] = {"Tesla T4", "GeForce RTX 3090", "Tesla T4", "GeForce RTX 3090", "geforce"};
    const int ordinals[] = {3, 4, 0, 1, 2};
    for (int i = 0; i < 5; ++i) {
        devices[i].name = names[i];
        devices[i].index = ordinals[i];
    }
    cuda::sortCudaDeviceEntries(devices);
    const std::vector<std::pair<std::string, int>> expected = {
        {"GeForce RTX 3090", 1}, {"GeForce RTX 3090", 4}, {"Tesla T4", 0}, {"Tesla T4", 3}, {"geforce", 2}};
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(devices[i].name, expected[i].first);
        EXPECT_EQ(devices[i].index, expected[i].second);
    }
}

TEST(GpuCudaChecksTest, ListedDevicesHaveModernComputeCapability) {
    std::vector<cuda::CudaDeviceEntry> devices;
    ASSERT_TRUE(cuda::listCudaDevices(devices, true));
    if (devices.empty()) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    for (const cuda::CudaDeviceEntry& device : devices) {
        EXPECT_GT(device.major, 1) << device.name;
        EXPECT_GT(device.total_memory, 0U) << device.name;
    }
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
