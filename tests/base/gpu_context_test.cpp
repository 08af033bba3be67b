#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/gpu/libgpu/cuda/driver_api.h"
#include "gpu_fake_cuda_driver.h"
#endif

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

// Runs body and returns the runtime check it failed.
RuntimeAssertError failedCheck(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& e) {
        return e;
    }
    ADD_FAILURE() << "no runtime check failed";
    return RuntimeAssertError("", 0, "", 0, "", "");
}

std::string runtimeErrorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& e) {
        return std::string("runtime check: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

// Every test starts and ends with no active context on its thread.
class GpuContextTest : public testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }
    void TearDown() override { gpu::Context::clearActive(); }
};

TEST_F(GpuContextTest, DefaultHandleWithoutActiveContextIsEmpty) {
    gpu::Context context;
    EXPECT_EQ(context.type(), gpu::Context::TypeUndefined);
    EXPECT_FALSE(context.isValid());
    EXPECT_FALSE(context.isInitialized());
    EXPECT_FALSE(context.isActive());
    EXPECT_EQ(runtimeErrorText([&] { context.activate(); }), "Unexpected GPU context activate call");
    EXPECT_EQ(runtimeErrorText([&] { context.switchTo(); }), "Cannot switch to an uninitialized GPU context");
    EXPECT_EQ(failedCheck([&] { context.data(); }).condition(), "data_");
    EXPECT_EQ(failedCheck([&] { context.cudaStream(); }).condition(), "data_");
    EXPECT_FALSE(context.isActive());
}

TEST_F(GpuContextTest, SettersNeedOwnData) {
    gpu::Context context;
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"setVKValidationLayers", [&] { context.setVKValidationLayers(true); }},
        {"setMemoryGuards", [&] { context.setMemoryGuards(true); }},
        {"setMemoryGuardsChecksAfterKernels", [&] { context.setMemoryGuardsChecksAfterKernels(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const RuntimeAssertError error = failedCheck(c.call);
        EXPECT_EQ(error.condition(), "data_ref_");
        EXPECT_EQ(error.message(), c.operation);
    }
    context.initVulkan(1);
    EXPECT_NO_THROW(context.setMemoryGuards(true));
}

TEST_F(GpuContextTest, CreatedContextIsOwnedButNotActive) {
    gpu::Context context;
    context.initVulkan(42);
    EXPECT_EQ(context.type(), gpu::Context::TypeVulkan);
    EXPECT_TRUE(context.isInitialized());
    EXPECT_TRUE(context.isValid());
    EXPECT_FALSE(context.isActive());
    // Only activation points the handle at its data.
    EXPECT_EQ(failedCheck([&] { context.data(); }).condition(), "data_");

    gpu::Context copy = context;
    EXPECT_EQ(copy.type(), gpu::Context::TypeVulkan);
    gpu::Context opencl;
    opencl.initOpenCL(nullptr);
    EXPECT_EQ(opencl.type(), gpu::Context::TypeOpenCL);
}

TEST_F(GpuContextTest, CudaDeviceOfAnotherTypeReportsThatType) {
    gpu::Context context;
    context.initVulkan(0);
    for (const auto& query : {std::function<int()>([&] { return context.cudaDevice(); }),
                              std::function<int()>([&] { return context.cudaContextMode(); })}) {
        const RuntimeAssertError error = failedCheck([&] { query(); });
        EXPECT_EQ(error.condition(), "data_ref_ && data_ref_->type == TypeCUDA");
        EXPECT_EQ(error.message(), "3");
    }
    gpu::Context empty;
    EXPECT_EQ(failedCheck([&] { empty.cudaDevice(); }).message(), "0");
}

TEST_F(GpuContextTest, DeviceQueriesWithoutCudaOrOpenCLContextRaiseNoGpuContext) {
    gpu::Context vulkan;
    vulkan.initVulkan(0);
    gpu::Context empty;
    for (gpu::Context* context : {&vulkan, &empty}) {
        SCOPED_TRACE(context->type());
        EXPECT_FALSE(context->isIntelGpu());
        const std::function<void()> queries[] = {
            [&] { context->maxWorkItemSizes(); },   [&] { context->totalMemory(); },
            [&] { context->maxWorkGroupSize(); },   [&] { context->maxResidentWorkItems(); },
            [&] { context->freeMemory(); },         [&] { context->maxMemAllocSize(); },
        };
        for (const auto& query : queries) {
            try {
                query();
                ADD_FAILURE() << "no exception";
            } catch (const gpu::gpu_exception& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind("Failure at gpu/context:", 0), 0U) << what;
                const std::string tail = ": No GPU context";
                ASSERT_GT(what.size(), tail.size());
                EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
            }
        }
    }
}

TEST_F(GpuContextTest, OpenCLQueriesBeforeActivationFailDataCheck) {
    gpu::Context context;
    context.initOpenCL(nullptr);
    EXPECT_EQ(failedCheck([&] { context.totalMemory(); }).condition(), "data_");
    EXPECT_EQ(failedCheck([&] { context.isIntelGpu(); }).condition(), "data_");
}

TEST_F(GpuContextTest, EngineBackedContextsRefuseActivationWithoutTheirEngine) {
    gpu::Context opencl;
    opencl.initOpenCL(nullptr);
    EXPECT_THROW(opencl.activate(), ocl::ocl_exception);
    // A failed activation leaves the thread as it was.
    EXPECT_FALSE(gpu::Context().isActive());
    EXPECT_EQ(gpu::Context().type(), gpu::Context::TypeUndefined);
}

TEST_F(GpuContextTest, ElementTypeQueriesNeedActiveCudaOrOpenCLContext) {
    const std::function<void()> queries[] = {
        [] { gpu::typeSize<std::int8_t>(); },  [] { gpu::typeMax<std::uint16_t>(); },
        [] { gpu::typeMin<float>(); },         [] { gpu::typeMax<double>(); },
    };
    for (const auto& query : queries) {
        try {
            query();
            ADD_FAILURE() << "no exception";
        } catch (const gpu::gpu_exception& e) {
            EXPECT_EQ(std::string(e.what()), "No GPU active context");
        }
    }
}

#if KESTRIVAN_HAVE_CUDA

TEST_F(GpuContextTest, InitCudaWithoutDriverLibraryLeavesHandleUnchanged) {
    if (cuda::loadDriverApi()) {
        GTEST_SKIP() << "the CUDA driver library is installed on this machine";
    }
    gpu::Context context;
    context.initVulkan(5);
    try {
        context.initCuda(0);
        FAIL() << "no exception";
    } catch (const cuda::cuda_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Can't load nvcuda library");
    }
    EXPECT_EQ(context.type(), gpu::Context::TypeVulkan);
}

// In a child with the stand-in driver library: the driver loads, the CUDA
// runtime still finds no usable driver, so contexts are created but cannot
// be activated.
TEST_F(GpuContextTest, CudaContextWithDriverButNoDevice) {
    if (!gpu_test::inFakeCudaDriverChild()) {
        if (!gpu_test::fakeCudaDriverBuilt()) {
            GTEST_SKIP() << "the stand-in CUDA driver library was not built";
        }
        const gpu_test::ChildResult child =
            gpu_test::runWithFakeCudaDriver("GpuContextTest.CudaContextWithDriverButNoDevice");
        EXPECT_EQ(child.exit_code, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        return;
    }
    int count = 0;
    if (cudaGetDeviceCount(&count) == cudaSuccess) {
        GTEST_SKIP() << "the CUDA runtime found a usable driver";
    }

    gpu::Context runtime_mode;
    runtime_mode.initCuda(1, gpu::Context::CudaContextRuntime);
    EXPECT_EQ(runtime_mode.type(), gpu::Context::TypeCUDA);
    EXPECT_TRUE(runtime_mode.isInitialized());
    EXPECT_EQ(runtime_mode.cudaDevice(), 1);
    EXPECT_EQ(runtime_mode.cudaContextMode(), gpu::Context::CudaContextRuntime);

    testing::internal::CaptureStderr();
    {
        gpu::Context context;
        context.initCuda(0);
        EXPECT_EQ(context.cudaContextMode(), gpu::Context::CudaContextCreate);
        // Created but never activated: the queries that read the data fail
        // its check, the two that need none answer.
        EXPECT_EQ(failedCheck([&] { context.totalMemory(); }).condition(), "data_");
        EXPECT_EQ(failedCheck([&] { context.maxMemAllocSize(); }).condition(), "data_");
        EXPECT_FALSE(context.isIntelGpu());
        EXPECT_THROW(context.freeMemory(), cuda::cuda_exception);

        // Each failed activation starts over and leaves the thread without
        // an active context.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                context.activate();
                ADD_FAILURE() << "activation succeeded without a device";
            } catch (const cuda::cuda_exception& e) {
                EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
            }
            EXPECT_FALSE(gpu::Context().isActive());
        }
        EXPECT_THROW(context.switchTo(), cuda::cuda_exception);
        EXPECT_FALSE(gpu::Context().isActive());
    }
    // Tearing down a context that never reached the device warns about nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The remaining paths need a real device.
class GpuContextDeviceTest : public GpuContextTest {
protected:
    void SetUp() override {
        GpuContextTest::SetUp();
        std::vector<cuda::CudaDeviceEntry> devices;
        if (!cuda::loadDriverApi() || !cuda::listCudaDevices(devices, true) || devices.empty()) {
            GTEST_SKIP() << "no CUDA driver or device on this machine";
        }
        device_ = devices.front();
    }
    cuda::CudaDeviceEntry device_;
};

TEST_F(GpuContextDeviceTest, ActivationInitialisesOnceAndAnswersQueries) {
    gpu::Context context;
    context.initCuda(device_.index);
    context.activate();
    EXPECT_TRUE(context.isActive());
    EXPECT_EQ(context.cudaDevice(), device_.index);
    EXPECT_EQ(context.cudaContextMode(), gpu::Context::CudaContextCreate);
    CUstream_st* const stream = context.cudaStream();
    EXPECT_NE(stream, nullptr);
    context.activate();
    EXPECT_EQ(context.cudaStream(), stream);
    EXPECT_EQ(gpu::Context().cudaStream(), stream);
    EXPECT_EQ(context.totalMemory(), device_.total_memory);
    EXPECT_EQ(context.maxMemAllocSize(), device_.total_memory / 2);
    EXPECT_EQ(context.maxResidentWorkItems(), static_cast<std::size_t>(device_.multiprocessors) * 256);
    EXPECT_EQ(context.maxWorkItemSizes().size(), 3U);
    EXPECT_GT(context.freeMemory(), 0U);
    EXPECT_EQ(gpu::typeMax<std::uint16_t>(), 65535);
    EXPECT_EQ(gpu::typeMin<float>(), FLT_MIN);
    EXPECT_EQ(gpu::typeSize<double>(), 8);
}

TEST_F(GpuContextDeviceTest, SwitchReplacesAndTeardownClearsTheActiveContext) {
    gpu::Context first;
    first.initCuda(device_.index);
    first.activate();
    {
        gpu::Context second;
        second.initCuda(device_.index, gpu::Context::CudaContextRuntime);
        EXPECT_EQ(runtimeErrorText([&] { second.activate(); }), "Another GPU context is already active");
        EXPECT_EQ(gpu::Context().data(), first.data());
        second.switchTo();
        EXPECT_EQ(gpu::Context().data(), second.data());
    }
    // The dying context was the active one.
    EXPECT_FALSE(gpu::Context().isActive());
    first.switchTo();
    {
        gpu::Context other;
        other.initCuda(device_.index);
    }
    EXPECT_EQ(gpu::Context().data(), first.data());
    gpu::Context::clearActive();
    EXPECT_FALSE(gpu::Context().isActive());
}

#endif  // KESTRIVAN_HAVE_CUDA

}  // namespace
