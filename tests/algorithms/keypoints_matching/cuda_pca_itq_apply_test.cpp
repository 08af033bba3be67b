// The CUDA apply: kernel maths run on the CPU against the CPU apply, the
// factory's refusals and the path without a device. Device runs skip here
// when no CUDA device is present.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/cuda_pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels_math.h"
#include "algorithms/keypoints_matching/quantization/kernels/cu/pca_itq_apply_math.h"
#include "algorithms/keypoints_matching/quantization_fixtures.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels.h"
#endif

namespace {

using kestrivan::algorithms::applyDescriptorQuantizationModel;
using kestrivan::algorithms::applyPcaItq;
using kestrivan::algorithms::applyPcaItqCudaOnce;
using kestrivan::algorithms::createCudaApplyWorkspace;
using kestrivan::algorithms::DescriptorQuantizationModel;
using kestrivan::algorithms::fp16DescriptorsToFloat;
using kestrivan::base::rassert::RuntimeAssertError;
using quantization_test::integerDescriptors;
using quantization_test::integerModel;
using quantization_test::referenceCodes;
using vulkan_test::OutputCapture;
namespace cuda_apply = kestrivan::algorithms::cuda_apply;
namespace itq_kernels = kestrivan::algorithms::itq_kernels;

bool cudaDevicePresent() {
#if KESTRIVAN_HAVE_CUDA
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
#else
    return false;
#endif
}

std::vector<float> transposed(const std::vector<float>& matrix, int rows, int columns) {
    std::vector<float> result(matrix.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            result[c * rows + r] = matrix[r * columns + c];
        }
    }
    return result;
}

// The workspace's three steps, element by element as its kernels run them.
std::vector<std::uint8_t> emulatedWorkspaceApply(const std::vector<float>& rows, int n,
                                                 const DescriptorQuantizationModel& model, int bits) {
    const int d = model.descriptor_dim;
    const int p = model.block_bit_count;
    const std::vector<float> components_t = transposed(model.components, p, d);
    std::vector<float> projected(static_cast<std::size_t>(n * p));
    for (int t = 0; t < n * p; ++t) {
        projected[t] = cuda_apply::centerProjectElement(rows.data(), model.mean.data(), components_t.data(), t, d, p);
    }
    const int code_bytes = (bits + 7) / 8;
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(n * code_bytes), 0);
    std::vector<float> rotated(projected.size());
    int done = 0;
    for (const std::vector<float>& rotation : model.rotations) {
        for (int t = 0; t < n * p; ++t) {
            rotated[t] = cuda_apply::rotateElement(projected.data(), rotation.data(), t, p);
        }
        const int count = std::min(bits - done, p);
        if (count < 1) {
            break;
        }
        for (int r = 0; r < n; ++r) {
            cuda_apply::packRow(rotated.data(), r, p, done, count, code_bytes, packed.data());
        }
        done += count;
        if (done >= bits) {
            break;
        }
    }
    return packed;
}

TEST(CudaPcaItqApplyMaths, KernelsGiveTheCpuCodes) {
    const std::vector<float> rows = fp16DescriptorsToFloat(integerDescriptors(24, 5));
    for (const int bits : {64, 128, 192, 256, 512}) {
        const DescriptorQuantizationModel model = integerModel({bits}, (bits + 127) / 128, 9);
        EXPECT_EQ(emulatedWorkspaceApply(rows, 24, model, bits),
                  applyPcaItq(rows.data(), 24, 128, model.mean, model.components, model.rotations, 128, bits))
            << bits;
    }
    // 12 bits: two bytes per code, only the first 12 rotated values count,
    // bits 12 to 15 stay 0.
    const DescriptorQuantizationModel model = integerModel({64}, 1, 9);
    const std::vector<std::uint8_t> packed = emulatedWorkspaceApply(rows, 24, model, 12);
    ASSERT_EQ(packed.size(), 48U);
    const std::vector<std::uint8_t> reference = referenceCodes(rows, 24, model, 64);
    for (int r = 0; r < 24; ++r) {
        EXPECT_EQ(packed[r * 2], reference[r * 8]) << r;
        EXPECT_EQ(packed[r * 2 + 1], reference[r * 8 + 1] & 0x0F) << r;
    }
}

TEST(CudaPcaItqApplyMaths, PackSignTest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> rotated = {0.0F, -0.0F, nan, -1.0F, 2.0F, -3.0F, 1e-30F, -1e-30F, 5.0F};
    std::vector<unsigned char> packed(2, 0xA0);
    packed[0] = 0;
    packed[1] = 0;
    cuda_apply::packRow(rotated.data(), 0, 9, 0, 9, 2, packed.data());
    EXPECT_EQ(packed[0], 0b01010011);
    EXPECT_EQ(packed[1], 0x01);
    // The stand-alone pack clears its row first: stale bytes never survive.
    std::vector<unsigned char> stale(2, 0xFF);
    itq_kernels::packRow(rotated.data(), stale.data(), 0, 9);
    EXPECT_EQ(stale[0], 0b01010011);
    EXPECT_EQ(stale[1], 0x01);
}

TEST(CudaPcaItqApplyMaths, StandAloneKernelsAgreeForOneTransposedBlock) {
    const std::vector<float> rows = fp16DescriptorsToFloat(integerDescriptors(6, 2));
    const DescriptorQuantizationModel model = integerModel({128}, 1, 4);
    const std::vector<float> components_t = transposed(model.components, 128, 128);
    const std::vector<float> rotation_t = transposed(model.rotations[0], 128, 128);
    std::vector<float> projected(6 * 128);
    for (int i = 0; i < 6 * 128; ++i) {
        projected[i] = itq_kernels::centerProjectElement(rows.data(), model.mean.data(), model.components.data(), i,
                                                         128, 128);
        EXPECT_EQ(projected[i], cuda_apply::centerProjectElement(rows.data(), model.mean.data(), components_t.data(),
                                                                 i, 128, 128));
    }
    for (int i = 0; i < 6 * 128; ++i) {
        EXPECT_EQ(itq_kernels::rotateElement(projected.data(), rotation_t.data(), i, 128, 128),
                  cuda_apply::rotateElement(projected.data(), model.rotations[0].data(), i, 128))
            << i;
    }
    // Two 2-wide blocks over a 4-wide projection: each block rotates its own
    // slice, output index first.
    const std::vector<float> slice_projection = {1, 2, 3, 4};
    const std::vector<float> stacked = {1, 10, 100, 1000, 2, 20, 200, 2000};
    // Element (j, k) of block b at (b * 2 + j) * 2 + k.
    const float expected[] = {1 * 1 + 2 * 10, 1 * 100 + 2 * 1000, 3 * 2 + 4 * 20, 3 * 200 + 4 * 2000};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(itq_kernels::rotateElement(slice_projection.data(), stacked.data(), i, 4, 2), expected[i]) << i;
    }
}

TEST(CudaPcaItqApplyWorkspace, FactoryRefusals) {
    struct Case {
        const char* what;
        std::uint64_t rows;
        int dim;
        int block;
        int bits;
        std::string message;
    };
    const Case cases[] = {
        {"no rows", 0, 128, 128, 256, ""},
        {"too many rows", 2147483648ULL, 1, 1, 8, ""},
        {"no dimension", 10, 0, 128, 256, ""},
        {"wide rows", 10, 129, 128, 256, ""},
        {"wide blocks", 10, 128, 129, 256, ""},
        {"no bits", 10, 128, 128, 0, ""},
        {"long codes", 10, 128, 128, 513, ""},
        // 2^24 rows of 128 floats index 2^31 elements.
        {"indexing", 16777216, 128, 64, 256,
         "ERROR [GPU quantize]: 16777216 rows of 128 dimensions, 64 block bits and 256 code bits exceed the "
         "kernels' 32-bit indexing\n"},
        {"indexing by codes", 40000000, 8, 8, 512,
         "ERROR [GPU quantize]: 40000000 rows of 8 dimensions, 8 block bits and 512 code bits exceed the "
         "kernels' 32-bit indexing\n"},
    };
    for (const Case& c : cases) {
        OutputCapture err(2);
        EXPECT_EQ(createCudaApplyWorkspace(c.rows, c.dim, c.block, c.bits), nullptr) << c.what;
        EXPECT_EQ(err.text(), c.message) << c.what;
    }
    OutputCapture err(2);
    EXPECT_TRUE(applyPcaItqCudaOnce(nullptr, 0, 128, nullptr, nullptr, {}, 128, 256).empty());
    EXPECT_EQ(err.text(), "");
}

TEST(CudaPcaItqApplyWorkspace, WithoutADeviceNothingIsApplied) {
    if (cudaDevicePresent()) {
        GTEST_SKIP() << "a CUDA device is present; the device test covers it";
    }
    {
        OutputCapture err(2);
        EXPECT_EQ(createCudaApplyWorkspace(10, 128, 128, 256), nullptr);
        EXPECT_EQ(err.text().rfind("ERROR [GPU quantize]: preallocate descriptors \xE2\x80\x94 ", 0), 0U)
            << err.text();
    }
    // A CUDA model without a workspace fails its apply: the one-shot gives
    // no bytes.
    const DescriptorQuantizationModel model = integerModel({128}, 1, 1);
    OutputCapture err(2);
    try {
        applyDescriptorQuantizationModel(integerDescriptors(3, 1), model);
        ADD_FAILURE() << "the apply succeeded without a device";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.code(), 0x86EC32B80FE785C5ULL);
    }
#if KESTRIVAN_HAVE_CUDA
    // The stand-alone launchers launch nothing for empty work.
    itq_kernels::launchItqCenterProject(nullptr, nullptr, nullptr, nullptr, 0, 128, 128);
    itq_kernels::launchItqRotate(nullptr, nullptr, nullptr, 0, 128, 128, 1);
    itq_kernels::launchItqPackBinary(nullptr, nullptr, 10, 0);
#endif
}

TEST(CudaPcaItqApplyWorkspace, DeviceGivesTheCpuCodes) {
    if (!cudaDevicePresent()) {
        GTEST_SKIP() << "no CUDA device";
    }
    const std::vector<float> rows = fp16DescriptorsToFloat(integerDescriptors(200, 3));
    const DescriptorQuantizationModel model = integerModel({256}, 2, 6);
    const std::unique_ptr<kestrivan::algorithms::detail::PcaItqApplyWorkspace> workspace =
        createCudaApplyWorkspace(200, 128, 128, 256);
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(workspace->apply(rows.data(), 200, 128, model.mean.data(), model.components.data(), model.rotations,
                               128, 256),
              referenceCodes(rows, 200, model, 256));
    OutputCapture err(2);
    EXPECT_TRUE(workspace
                    ->apply(rows.data(), 201, 128, model.mean.data(), model.components.data(), model.rotations, 128,
                            256)
                    .empty());
    EXPECT_EQ(err.text(), "ERROR [GPU quantize]: preallocated workspace bounds exceeded\n");
}

}  // namespace
