#pragma once

// Trains with the precision 16-bit SH gradient storage would give while the
// storage stays 32-bit: after the backward projection the directional SH
// gradients pass through the narrow format and back, in place, and the
// probe counts how many sampled values that turned into zero. Shared by the
// Vulkan and the CUDA training loops; each brings its own round-trip kernel.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {

constexpr bool isValidShGradientPrecisionProbe(ShGradientPrecisionProbe mode) noexcept {
    return static_cast<std::uint32_t>(mode) <= 3U;
}

// "off", "fp16", "bf16", "scaled-fp16"; "invalid" for anything else.
std::string_view shGradientPrecisionProbeName(ShGradientPrecisionProbe mode) noexcept;

class ShGradientPrecisionProbeWorkspace {
public:
    // gradients, diagnostics (4 counters), rows, coefficients, mode, collect.
    using RoundTrip = std::function<void(gpu::shared_device_buffer_typed<float>&,
                                         gpu::shared_device_buffer_typed<std::uint32_t>&, std::uint32_t,
                                         std::uint32_t, std::uint32_t, bool)>;

    // Fixes the mode until the next scene; an active mode keeps a
    // 4-counter device buffer, Off releases it.
    void prepare(ShGradientPrecisionProbe mode);
    // Round trip of the directional gradients (3c floats a row) and the
    // check of the counters; a sample line every 100th iteration. Nothing
    // at all when the mode is Off or there is no directional coefficient.
    void apply(const RoundTrip& round_trip, gpu::shared_device_buffer_typed<float>& gradients, std::uint32_t rows,
               std::uint32_t coefficients, std::uint32_t iteration, std::string_view backend);

    ShGradientPrecisionProbe mode() const { return mode_; }
    const gpu::shared_device_buffer_typed<std::uint32_t>& diagnostics() const { return diagnostics_; }

private:
    ShGradientPrecisionProbe mode_ = ShGradientPrecisionProbe::Off;
    gpu::shared_device_buffer_typed<std::uint32_t> diagnostics_;
};

}  // namespace kestrivan::algorithms::gaussian_splatting
