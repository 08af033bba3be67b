#pragma once

// The raw launch of the image remap kernel: device addresses, the stream and
// the target size; queues the kernel in 16 x 16 blocks and returns. The
// caller checks sizes before and the launch status after. Plain C++.

#include <cstdint>

#include "algorithms/mvs/cumvs/internal/kernel_interface.h"

struct CUstream_st;

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {

void launchImageRemap(CUstream_st* stream, const internal::RemapUniform* uniform, const std::uint32_t* source_rgb,
                      const std::uint32_t* source_valid, std::uint32_t* target_rgb, std::uint32_t* target_valid,
                      int width, int height);

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
