// Stage 030: the base of the next octave, every second pixel of every second row.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void downsample_octave_base_kernel(const float* src, float* dst, int src_width, int src_height,
                                              int src_stride) {
    const long long out_width = src_width / 2;
    const long long n = out_width * (src_height / 2);
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const long long oy = i / out_width;
        const long long ox = i - oy * out_width;
        dst[i] = sift_math::downsampleAt(src, src_stride, static_cast<int>(ox), static_cast<int>(oy));
    }
}

}  // namespace

void downsampleOctaveBase(const float* src, float* dst, int src_width, int src_height, int src_stride_bytes) {
    const sift_launch::LaunchShape shape = sift_launch::downsampleLaunch(src_width, src_height);
    if (shape.blocks == 0) {
        return;
    }
    downsample_octave_base_kernel<<<shape.blocks, shape.threads>>>(src, dst, src_width, src_height,
                                                                   src_stride_bytes / 4);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
