#pragma once

// Sizes of the per-pixel device buffers of a training step's loss stage.
// The upstream gradient of the loss map is stored in the loss map itself and
// the background noise is one RGB value, so both cost no per-pixel bytes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrivan::algorithms::gaussian_splatting {

struct TrainingBufferSizes {
    std::uint64_t packed_target_bytes = 0;    // width x height x 4
    std::uint64_t loss_map_bytes = 0;         // width x height x loss_channels x 4
    std::uint64_t background_noise_bytes = 0; // 0: one RGB value
    std::uint64_t upstream_gradient_bytes = 0; // 0: aliases the loss map
    std::uint64_t backward_output_bytes = 0;  // width x height x pred_channels x 4
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t pred_channels = 0;
    std::uint32_t loss_channels = 0;

    std::uint64_t totalBytes() const noexcept {
        return packed_target_bytes + loss_map_bytes + background_noise_bytes + upstream_gradient_bytes +
               backward_output_bytes;
    }
    // "TrainingBufferSizes: <w>x<h> pred_c=.. loss_c=.. packed_target=..
    // loss_map=.. bg_noise=.."
    std::string toString() const;
};

// Width and height positive, 3 or 4 channels each.
TrainingBufferSizes computeTrainingBufferSizes(std::size_t width, std::size_t height, std::uint32_t pred_channels,
                                               std::uint32_t loss_channels);

} // namespace kestrivan::algorithms::gaussian_splatting
