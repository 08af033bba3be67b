// Stage 020: the base image at twice its size. Registered with the others;
// no stage of the pipeline launches it.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void upsample_base_image_kernel(const float* src, float* dst, int src_width, int src_height,
                                           int src_stride) {
    const long long out_width = 2LL * src_width;
    const long long n = out_width * 2LL * src_height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const long long y = i / out_width;
        const long long x = i - y * out_width;
        dst[i] = sift_math::upsampleAt(src, src_width, src_height, src_stride, static_cast<int>(x),
                                       static_cast<int>(y));
    }
}

}  // namespace

void upsampleBaseImage(const float* src, float* dst, int src_width, int src_height, int src_stride_bytes) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(2LL * src_width, 2LL * src_height);
    if (shape.blocks == 0) {
        return;
    }
    upsample_base_image_kernel<<<shape.blocks, shape.threads>>>(src, dst, src_width, src_height,
                                                                src_stride_bytes / 4);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
