#include "algorithms/gaussian_splatting/trainer/sh_gradient_precision_probe_workspace.h"

#include <cstdio>
#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

std::string_view shGradientPrecisionProbeName(ShGradientPrecisionProbe mode) noexcept {
    switch (mode) {
    case ShGradientPrecisionProbe::Off:
        return "off";
    case ShGradientPrecisionProbe::Fp16:
        return "fp16";
    case ShGradientPrecisionProbe::Bf16:
        return "bf16";
    case ShGradientPrecisionProbe::ScaledFp16:
        return "scaled-fp16";
    }
    return "invalid";
}

void ShGradientPrecisionProbeWorkspace::prepare(ShGradientPrecisionProbe mode) {
    RASSERT(isValidShGradientPrecisionProbe(mode), static_cast<std::uint32_t>(mode));
    mode_ = mode;
    if (mode_ == ShGradientPrecisionProbe::Off) {
        diagnostics_ = gpu::shared_device_buffer_typed<std::uint32_t>();
    } else {
        diagnostics_.resizeN(4U);
    }
}

void ShGradientPrecisionProbeWorkspace::apply(const RoundTrip& round_trip,
                                              gpu::shared_device_buffer_typed<float>& gradients, std::uint32_t rows,
                                              std::uint32_t coefficients, std::uint32_t iteration,
                                              std::string_view backend) {
    if (mode_ == ShGradientPrecisionProbe::Off || coefficients == 1U) {
        return;
    }
    RASSERT(diagnostics_.number() == 4U && coefficients > 1U, diagnostics_.number(), coefficients);
    const std::array<std::uint32_t, 4> zeros{};
    diagnostics_.writeN(zeros.data(), zeros.size());
    const bool collect = iteration % 100U == 0U;
    round_trip(gradients, diagnostics_, rows, coefficients, static_cast<std::uint32_t>(mode_), collect);
    std::array<std::uint32_t, 4> stats{};
    diagnostics_.readN(stats.data(), stats.size());
    // Counter 3 flags a non-finite value in any row, sampled or not, so a
    // bad SH gradient anywhere stops training while the probe is on.
    RASSERT(stats.at(3U) == 0U && stats.at(2U) <= stats.at(1U), "invalid/nonfinite SH precision diagnostics",
            iteration, stats.at(1U), stats.at(2U), stats.at(3U));
    if (collect) {
        const std::string backend_name(backend);
        std::printf(
            "[SH-GRADIENT-PRECISION-SAMPLE] backend=%s mode=%s iteration=%u rows=%u coefficients=%u "
            "sampled_values=%u sampled_nonzero=%u sampled_zeroed=%u nonfinite_detected_any_row=%u "
            "physical_saving_bytes=0\n",
            backend_name.c_str(), std::string(shGradientPrecisionProbeName(mode_)).c_str(), iteration, rows,
            coefficients, stats[0], stats[1], stats[1] - stats[2], 0U);
    }
}

}  // namespace kestrivan::algorithms::gaussian_splatting
