#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/gpu/libgpu/exceptions.h"

namespace {

// Which handlers see an exception: the family lets callers catch any GPU
// failure, any out-of-memory, or one interface's other failures.
struct Caught {
    bool gpu_exception = false;
    bool gpu_bad_alloc = false;
    bool cuda_exception = false;
    bool ocl_exception = false;
    bool vk_exception = false;
    bool runtime_error = false;
};

template <typename Handler>
bool catchesAs(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const Handler&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

Caught classify(const std::function<void()>& raise) {
    Caught caught;
    caught.gpu_exception = catchesAs<gpu::gpu_exception>(raise);
    caught.gpu_bad_alloc = catchesAs<gpu::gpu_bad_alloc>(raise);
    caught.cuda_exception = catchesAs<cuda::cuda_exception>(raise);
    caught.ocl_exception = catchesAs<ocl::ocl_exception>(raise);
    caught.vk_exception = catchesAs<avk2::vk_exception>(raise);
    caught.runtime_error = catchesAs<std::runtime_error>(raise);
    return caught;
}

TEST(GpuExceptionsTest, HandlersSeeTheFamilyByInterfaceAndByOutOfMemory) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool gpu_bad_alloc;
        bool cuda_exception;
        bool ocl_exception;
        bool vk_exception;
    };
    const Case cases[] = {
        {"gpu_exception", [] { throw gpu::gpu_exception("m"); }, false, false, false, false},
        {"cuda_exception", [] { throw cuda::cuda_exception("m"); }, false, true, false, false},
        {"cuda_bad_alloc", [] { throw cuda::cuda_bad_alloc("m"); }, true, false, false, false},
        {"ocl_exception", [] { throw ocl::ocl_exception("m"); }, false, false, true, false},
        {"ocl_bad_alloc", [] { throw ocl::ocl_bad_alloc("m"); }, true, false, false, false},
        {"vk_exception", [] { throw avk2::vk_exception("m"); }, false, false, false, true},
        {"vk_bad_alloc", [] { throw avk2::vk_bad_alloc("m"); }, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Caught caught = classify(c.raise);
        EXPECT_TRUE(caught.gpu_exception);
        EXPECT_TRUE(caught.runtime_error);
        EXPECT_EQ(caught.gpu_bad_alloc, c.gpu_bad_alloc);
        EXPECT_EQ(caught.cuda_exception, c.cuda_exception);
        EXPECT_EQ(caught.ocl_exception, c.ocl_exception);
        EXPECT_EQ(caught.vk_exception, c.vk_exception);
    }
}

TEST(GpuExceptionsTest, MessageIsKeptFromStringAndCString) {
    const std::string text = "out of device memory";
    EXPECT_EQ(std::string(cuda::cuda_bad_alloc(text).what()), text);
    EXPECT_EQ(std::string(ocl::ocl_exception(text.c_str()).what()), text);
}

TEST(GpuExceptionsTest, RaiseFailureComposesFileLineAndMessage) {
    try {
        gpu::raiseFailure("gpu/context", 490, "No GPU context");
        FAIL() << "raiseFailure returned";
    } catch (const gpu::gpu_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failure at gpu/context:490: No GPU context");
    }
    try {
        gpu::raiseFailure("gpu/context", 490, "");
        FAIL() << "raiseFailure returned";
    } catch (const gpu::gpu_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failure at gpu/context:490");
    }
}

}  // namespace
