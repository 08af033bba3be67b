#include <gtest/gtest.h>

#if KESTRIVAN_HAVE_CUDA

#include <string>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/gpu/libgpu/cuda/driver_api.h"
#include "base/gpu/libgpu/exceptions.h"
#include "gpu_fake_cuda_driver.h"

namespace {

// These run only where the driver library is absent, as on build machines
// without an NVIDIA driver; the CUDA toolkit's stub library must not be on
// the library path (it would load and then answer every call with 34).
class GpuCudaDriverApiTest : public testing::Test {
protected:
    void SetUp() override {
        if (cuda::loadDriverApi()) {
            GTEST_SKIP() << "the CUDA driver library is installed on this machine";
        }
    }
};

TEST_F(GpuCudaDriverApiTest, LoadingFailsAgainWithoutTheLibrary) {
    EXPECT_FALSE(cuda::loadDriverApi());
    EXPECT_FALSE(cuda::detail::loadDriverApiFrom({"libkestrivan_no_such_library.so"}));
}

TEST_F(GpuCudaDriverApiTest, LibraryWithoutTheEntryPointsDoesNotLoad) {
    // The C library opens fine but has none of the six entry points.
    EXPECT_FALSE(cuda::detail::loadDriverApiFrom({"libkestrivan_no_such_library.so", "libc.so.6"}));
    CUcontext context = nullptr;
    EXPECT_EQ(cuda::driver::cuCtxGetCurrent(&context), CUDA_ERROR_NOT_INITIALIZED);
}

TEST_F(GpuCudaDriverApiTest, WrappersAnswerNotInitializedAndTouchNothing) {
    int marker_storage = 0;
    auto* const marker = reinterpret_cast<CUcontext>(&marker_storage);
    CUcontext current = marker;
    EXPECT_EQ(cuda::driver::cuCtxGetCurrent(&current), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(current, marker);

    CUdevice device = -7;
    EXPECT_EQ(cuda::driver::cuDeviceGet(&device, 0), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(device, -7);

    CUcontext created = marker;
    EXPECT_EQ(cuda::driver::cuCtxCreate_v2(&created, 0, 0), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(created, marker);

    EXPECT_EQ(cuda::driver::cuCtxDestroy_v2(marker), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(cuda::driver::cuCtxSetCurrent(nullptr), CUDA_ERROR_NOT_INITIALIZED);

    int value = -7;
    EXPECT_EQ(cuda::driver::cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, 0),
              CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(value, -7);
}

TEST_F(GpuCudaDriverApiTest, UnresolvedWrapperIsReportedAsNotInitialized) {
    try {
        cuda::checkCuResult(cuda::driver::cuCtxSetCurrent(nullptr), 12, "");
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception& e) {
        EXPECT_EQ(std::string(e.what()), "CUDA_ERROR_NOT_INITIALIZED (3) at line 12");
    }
}

// Runs in a child whose library path holds only a "libcuda.so.1".
TEST(GpuCudaDriverApiFakeDriverTest, LoadsThroughTheSecondLibraryName) {
    if (!gpu_test::inFakeCudaDriverChild()) {
        if (!gpu_test::fakeCudaDriverBuilt()) {
            GTEST_SKIP() << "the stand-in CUDA driver library was not built";
        }
        const gpu_test::ChildResult child =
            gpu_test::runWithFakeCudaDriver("GpuCudaDriverApiFakeDriverTest.LoadsThroughTheSecondLibraryName");
        EXPECT_EQ(child.exit_code, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        return;
    }
    ASSERT_TRUE(cuda::loadDriverApi());
    // Once loaded, loading is not repeated, whatever the names.
    EXPECT_TRUE(cuda::detail::loadDriverApiFrom({"libkestrivan_no_such_library.so"}));

    int storage = 0;
    auto* const context = reinterpret_cast<CUcontext>(&storage);
    EXPECT_EQ(cuda::driver::cuCtxSetCurrent(context), CUDA_SUCCESS);
    CUcontext current = nullptr;
    EXPECT_EQ(cuda::driver::cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, context);
    CUdevice device = -1;
    EXPECT_EQ(cuda::driver::cuDeviceGet(&device, 3), CUDA_SUCCESS);
    EXPECT_EQ(device, 3);
    CUcontext created = nullptr;
    EXPECT_EQ(cuda::driver::cuCtxCreate_v2(&created, 0, device), CUDA_SUCCESS);
    EXPECT_NE(created, nullptr);
    EXPECT_EQ(cuda::driver::cuCtxDestroy_v2(created), CUDA_SUCCESS);
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
