#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/shared_host_buffer.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/gpu/libgpu/cuda/driver_api.h"
#endif

namespace {

using gpu::TransferOperation;
using gpu::TransferResource;

TEST(GpuBalancedChunkTest, SplitsEvenlyAndRoundsUpToTheGroup) {
    const struct {
        std::uint64_t n, group, max_items;
        std::uint32_t expected;
    } cases_1d[] = {
        {1000, 64, 256, 256},  // 4 parts of 250
        {0, 64, 256, 64},      {100, 1, 1000, 100}, {1000, 1, 1, 1},
        {1001, 1, 500, 334},   {1001, 32, 500, 352}, {256, 64, 256, 256},
    };
    for (const auto& c : cases_1d) {
        EXPECT_EQ(gpu::balancedChunkSize1D(c.n, c.group, c.max_items), c.expected)
            << c.n << " " << c.group << " " << c.max_items;
    }

    // 1000 x 10 under 2560 items: 4 parts.
    EXPECT_EQ(gpu::balancedChunkWidth2D(1000, 10, 64, 2560), 256U);
    EXPECT_EQ(gpu::balancedChunkHeight2D(1000, 10, 1, 2560), 3U);
    EXPECT_EQ(gpu::balancedChunkHeight2D(10, 1000, 16, 2560), 256U);
    EXPECT_EQ(gpu::balancedChunkWidth2D(0, 10, 16, 2560), 16U);
    EXPECT_EQ(gpu::balancedChunkHeight2D(10, 0, 8, 2560), 8U);

    // 4 x 4 x 100 under 160 items: 10 parts of depth 10.
    EXPECT_EQ(gpu::balancedChunkDepth3D(4, 4, 100, 8, 160), 16U);
    EXPECT_EQ(gpu::balancedChunkDepth3D(4, 4, 100, 1, 160), 10U);
    EXPECT_EQ(gpu::balancedChunkDepth3D(4, 0, 100, 4, 160), 4U);
}

TEST(GpuBalancedChunkTest, GroupAndCapMustBePositive) {
    using kestrivan::base::rassert::RuntimeAssertError;
    EXPECT_THROW(gpu::balancedChunkSize1D(10, 0, 10), RuntimeAssertError);
    EXPECT_THROW(gpu::balancedChunkSize1D(10, 1, 0), RuntimeAssertError);
    EXPECT_THROW(gpu::balancedChunkWidth2D(10, 10, 0, 10), RuntimeAssertError);
    EXPECT_THROW(gpu::balancedChunkDepth3D(1, 1, 1, 1, 0), RuntimeAssertError);
}

class GpuSharedHostBufferTest : public testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }
    void TearDown() override { gpu::Context::clearActive(); }
};

TEST_F(GpuSharedHostBufferTest, EmptyHandlesNeedNoContext) {
    gpu::shared_host_buffer empty;
    EXPECT_EQ(empty.ptr(), nullptr);
    EXPECT_EQ(empty.size(), 0U);
    empty.resize(0);
    empty.grow(0);
    gpu::shared_host_buffer copy(empty);
    copy = empty;
    copy.swap(empty);
    copy.decref();
    EXPECT_EQ(copy.ptr(), nullptr);
    gpu::shared_host_buffer_32f typed;
    typed.resizeN(0);
    EXPECT_EQ(typed.number(), 0U);
}

TEST_F(GpuSharedHostBufferTest, AllocationWithoutCudaOrOpenCLContextFails) {
    const auto expectNoContext = [](auto&& body) {
        try {
            body();
            ADD_FAILURE() << "no exception";
        } catch (const gpu::gpu_exception& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Failure at ", 0), 0U) << text;
            EXPECT_NE(text.find(": No GPU context"), std::string::npos) << text;
        }
    };
    gpu::shared_host_buffer buffer;
    expectNoContext([&] { buffer.resize(16); });
    EXPECT_EQ(buffer.ptr(), nullptr);
    EXPECT_EQ(buffer.size(), 0U);
    expectNoContext([&] { buffer.grow(16); });
    expectNoContext([] { gpu::shared_host_buffer sized(16); });
    expectNoContext([] { gpu::shared_host_buffer_64f typed(4); });
}

#if KESTRIVAN_HAVE_CUDA
class GpuSharedHostBufferCudaTest : public GpuSharedHostBufferTest {
protected:
    void SetUp() override {
        GpuSharedHostBufferTest::SetUp();
        std::vector<cuda::CudaDeviceEntry> devices;
        if (!cuda::loadDriverApi() || !cuda::listCudaDevices(devices, true) || devices.empty()) {
            GTEST_SKIP() << "no CUDA driver or device on this machine: page-locked buffers need one";
        }
        context_.initCuda(devices.front().index);
        context_.activate();
    }
    gpu::Context context_;
};

TEST_F(GpuSharedHostBufferCudaTest, HandlesShareOnePageLockedAllocation) {
    gpu::shared_host_buffer_32u buffer(256);
    ASSERT_NE(buffer.ptr(), nullptr);
    EXPECT_EQ(buffer.size(), 1024U);
    EXPECT_EQ(buffer.number(), 256U);
    for (std::uint32_t i = 0; i < 256; ++i) {
        buffer.ptr()[i] = i * 3;
    }
    gpu::shared_host_buffer_32u copy(buffer);
    EXPECT_EQ(copy.ptr(), buffer.ptr());
    gpu::shared_host_buffer_32u assigned;
    assigned = copy;
    buffer.decref();
    copy.decref();
    EXPECT_EQ(buffer.ptr(), nullptr);
    // The last handle still sees the data.
    EXPECT_EQ(assigned.ptr()[255], 765U);

    const void* before = assigned.ptr();
    assigned.grow(512);
    EXPECT_EQ(assigned.ptr(), before);
    assigned.grow(2048);
    EXPECT_EQ(assigned.size(), 2048U);
    assigned.resize(2048);
    EXPECT_EQ(assigned.size(), 2048U);
}
#endif

// The profile switch is read once per process and the report is printed at
// exit, so each setting runs in a fresh copy of this test program.
constexpr const char* kProfileChildVariable = "KESTRIVAN_TEST_TRANSFER_PROFILE_CHILD";

TEST(GpuTransferProfileTest, ProfileChildBody) {
    const char* role = std::getenv(kProfileChildVariable);
    if (role == nullptr) {
        GTEST_SKIP() << "runs only as the child of the transfer profile tests";
    }
    const std::string which = role;
    if (which == "alloc_upload") {
        gpu::recordTransfer(gpu::Context::TypeCUDA, TransferResource::Buffer, TransferOperation::Alloc, 4194304);
        gpu::recordTransfer(gpu::Context::TypeCUDA, TransferResource::Buffer, TransferOperation::HostToDevice,
                            4194304);
    } else if (which == "mixed") {
        gpu::recordTransfer(gpu::Context::TypeVulkan, TransferResource::Buffer, TransferOperation::DeviceToDevice,
                            100);
        gpu::recordTransfer(0, TransferResource::Image, TransferOperation::ImageToHost, 10);
        gpu::recordTransfer(gpu::Context::TypeVulkan, TransferResource::Buffer, TransferOperation::Alloc, 1);
        gpu::recordTransfer(7, TransferResource::Buffer, TransferOperation::Alloc, 6);
        gpu::recordTransfer(gpu::Context::TypeOpenCL, TransferResource::Image, TransferOperation::BufferToImage, 3);
        gpu::recordTransfer(gpu::Context::TypeOpenCL, TransferResource::Image, TransferOperation::BufferToImage, 4);
    }
}

std::string runProfileChild(const char* profile_value, const char* role) {
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find the test program";
        return {};
    }
    char output_path[] = "/tmp/kestrivan_profile_child_XXXXXX";
    const int fd = mkstemp(output_path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a temporary file";
        return {};
    }
    close(fd);
    std::string command = "env -u KESTRIVAN_GPU_TRANSFER_PROFILE ";
    command += std::string(kProfileChildVariable) + "=" + role + " ";
    if (profile_value != nullptr) {
        command += std::string("KESTRIVAN_GPU_TRANSFER_PROFILE='") + profile_value + "' ";
    }
    command += std::string("'") + exe + "' --gtest_filter=GpuTransferProfileTest.ProfileChildBody >/dev/null 2>'" +
               output_path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream input(output_path);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::remove(output_path);
    return text;
}

TEST(GpuTransferProfileTest, ReportAtExitListsRecordedTransfers) {
    EXPECT_EQ(runProfileChild("1", "alloc_upload"),
              "\n=== KESTRIVAN_GPU_TRANSFER_PROFILE ===\n"
              "backend=cuda total_calls=2 total_bytes=8388608 total_mib=8.000\n"
              "  resource=buffer         op=alloc            calls=1 bytes=4194304 mib=4.000 avg_bytes=4194304.0\n"
              "  resource=buffer         op=host_to_device   calls=1 bytes=4194304 mib=4.000 avg_bytes=4194304.0\n"
              "grand_total_calls=2 grand_total_bytes=8388608 grand_total_mib=8.000\n"
              "=== END KESTRIVAN_GPU_TRANSFER_PROFILE ===\n\n");

    // Slots in the order unknown, cuda, opencl, vulkan; unknown types count
    // under "unknown"; empty slots and operations print nothing.
    EXPECT_EQ(runProfileChild("1", "mixed"),
              "\n=== KESTRIVAN_GPU_TRANSFER_PROFILE ===\n"
              "backend=unknown total_calls=2 total_bytes=16 total_mib=0.000\n"
              "  resource=buffer         op=alloc            calls=1 bytes=6 mib=0.000 avg_bytes=6.0\n"
              "  resource=image          op=image_to_host    calls=1 bytes=10 mib=0.000 avg_bytes=10.0\n"
              "backend=opencl total_calls=2 total_bytes=7 total_mib=0.000\n"
              "  resource=image          op=buffer_to_image  calls=2 bytes=7 mib=0.000 avg_bytes=3.5\n"
              "backend=vulkan total_calls=2 total_bytes=101 total_mib=0.000\n"
              "  resource=buffer         op=alloc            calls=1 bytes=1 mib=0.000 avg_bytes=1.0\n"
              "  resource=buffer         op=device_to_device calls=1 bytes=100 mib=0.000 avg_bytes=100.0\n"
              "grand_total_calls=6 grand_total_bytes=124 grand_total_mib=0.000\n"
              "=== END KESTRIVAN_GPU_TRANSFER_PROFILE ===\n\n");
}

TEST(GpuTransferProfileTest, NoReportUnlessEnabledAndSomethingWasRecorded) {
    const struct {
        const char* value;
        const char* role;
    } cases[] = {
        {"1", "none"}, {nullptr, "alloc_upload"}, {"1 ", "alloc_upload"},
        {"true", "alloc_upload"}, {"01", "alloc_upload"}, {"0", "alloc_upload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value == nullptr ? "<unset>" : c.value) + " " + c.role);
        EXPECT_EQ(runProfileChild(c.value, c.role), "");
    }
}

}  // namespace
