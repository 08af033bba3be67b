#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_buffers.h"

#include <cstdio>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

std::string TrainingBufferSizes::toString() const {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "TrainingBufferSizes: %zux%zu pred_c=%u loss_c=%u packed_target=%zu loss_map=%zu bg_noise=%zu",
                  static_cast<std::size_t>(width), static_cast<std::size_t>(height), pred_channels, loss_channels,
                  static_cast<std::size_t>(packed_target_bytes), static_cast<std::size_t>(loss_map_bytes),
                  static_cast<std::size_t>(background_noise_bytes));
    return text;
}

TrainingBufferSizes computeTrainingBufferSizes(std::size_t width, std::size_t height, std::uint32_t pred_channels,
                                               std::uint32_t loss_channels) {
    RASSERT(width > 0);
    RASSERT(height > 0);
    RASSERT(pred_channels == 3 || pred_channels == 4);
    RASSERT(loss_channels == 3 || loss_channels == 4);
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    TrainingBufferSizes sizes;
    sizes.packed_target_bytes = pixels * 4U;
    sizes.loss_map_bytes = pixels * loss_channels * 4U;
    sizes.background_noise_bytes = 0;
    sizes.upstream_gradient_bytes = 0;
    sizes.backward_output_bytes = pixels * pred_channels * 4U;
    sizes.width = width;
    sizes.height = height;
    sizes.pred_channels = pred_channels;
    sizes.loss_channels = loss_channels;
    return sizes;
}

} // namespace kestrivan::algorithms::gaussian_splatting
