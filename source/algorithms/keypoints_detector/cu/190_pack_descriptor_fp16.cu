// Stage 190: float descriptors to binary16 words, one thread per value.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_fp16.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

__global__ void pack_descriptors_fp16_kernel(const float* descriptors, std::uint16_t* half_descriptors,
                                             long long value_count) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= value_count) {
        return;
    }
    half_descriptors[i] = sift_math::descriptorValueToHalf(descriptors[i]);
}

void packDescriptorsFp16(const float* descriptors, std::uint16_t* half_descriptors, int descriptor_count,
                         int dimension) {
    const sift_launch::LaunchShape shape = sift_launch::fp16PackLaunch(descriptor_count, dimension);
    if (shape.blocks == 0) {
        return;
    }
    pack_descriptors_fp16_kernel<<<shape.blocks, shape.threads>>>(
        descriptors, half_descriptors, static_cast<long long>(descriptor_count) * dimension);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
