#pragma once

// The GPU side of ITQ training: model training makes one accelerator per
// training run over the PCA-projected sample P, asks it once per ITQ
// iteration for the correlation of the current rotation, and destroys it
// when every rotation block is fitted. P stays resident on the device, so an
// iteration moves only one rotation up and one correlation down.
//
// The only back end is Vulkan ("vulkan_itq_tiled_ordered512"); asking for
// CUDA gives an accelerator that is unavailable for its whole life, with a
// reason text. All matrices are row-major floats: P is row_count x
// block_dimension, a rotation R and a correlation C are
// block_dimension x block_dimension, and
//   C[i][j] = sum over rows m of B[m][i] * P[m][j],
//   B[m][c] = +1 when sum over k (ascending) of P[m][k] * R[k][c] >= 0, else -1,
// summed in 512-row chunks in a fixed order (see VulkanItqTraining), so the
// result does not depend on GPU scheduling.
//
// An accelerator belongs to the thread that made it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms {

class ItqTrainingAccelerator {
public:
    ItqTrainingAccelerator(base::gpu::GpuExecutionApi api, const float* projected_row_major, std::int32_t row_count,
                           std::int32_t block_dimension);
    // Destroys the back end, which logs its totals.
    ~ItqTrainingAccelerator();

    ItqTrainingAccelerator(const ItqTrainingAccelerator&) = delete;
    ItqTrainingAccelerator& operator=(const ItqTrainingAccelerator&) = delete;

    bool available() const;
    const std::string& backendName() const;
    const std::string& unavailableReason() const;

    // True with the correlation in *correlation_row_major (resized to
    // block_dimension squared); false, leaving it untouched, when unavailable.
    bool computeCorrelation(const float* rotation_row_major, std::int32_t block_dimension,
                            std::vector<float>* correlation_row_major);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms
