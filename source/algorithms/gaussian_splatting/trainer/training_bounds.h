#pragma once

// Robust bounds of the splat centres: per axis the central part of the
// finite coordinates (the training loops keep 80 %), so that stray splats far
// from the subject do not inflate the scene scale, and the median of the
// box's three side lengths as the scene's world scale.

#include <array>
#include <cstdint>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

struct TrainingBounds {
    std::array<double, 3> center{0.0, 0.0, 0.0};
    std::array<double, 3> half_extent{1.0, 1.0, 1.0};
    std::array<std::uint32_t, 3> finite_count{0, 0, 0};
    // Lower x, upper x, lower y, upper y, lower z, upper z.
    std::array<float, 6> selected{};
};

// points: 3 n floats (x, y, z a point). Non-finite coordinates are skipped
// per axis; an axis without any makes the whole record the default one.
// The selected ranks are exact (the device computations use the same rule).
TrainingBounds computeBoundsPercentile(const float* points, std::uint64_t n, float percentile);

// The middle of the three full extents; when not finite the smallest if
// finite, else 0.
double medianExtent(const TrainingBounds& bounds);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
