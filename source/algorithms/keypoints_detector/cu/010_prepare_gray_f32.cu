// Stage 010: the 8-bit input as floats 0 ... 255.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void gray_u8_to_f32_kernel(const std::uint8_t* src, float* dst, int width, int height, int src_stride) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const long long y = i / width;
        const long long x = i - y * width;
        dst[i] = sift_math::grayByteToFloat(src[y * src_stride + x]);
    }
}

}  // namespace

void grayU8ToF32(const std::uint8_t* src, float* dst, int width, int height, int src_stride_bytes) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(width, height);
    if (shape.blocks == 0) {
        return;
    }
    gray_u8_to_f32_kernel<<<shape.blocks, shape.threads>>>(src, dst, width, height, src_stride_bytes);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
