#include "algorithms/keypoints_detector/robust_keypoint_color.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

const std::vector<RobustColorSample>& robustColorSamplePattern() {
    static const std::vector<RobustColorSample> pattern = [] {
        std::vector<RobustColorSample> result;
        for (int i = 0; i <= 8; ++i) {
            const double dy = i * 0.25 - 1.0;
            for (int j = 0; j <= 8; ++j) {
                const double dx = j * 0.25 - 1.0;
                const double r = std::sqrt(dx * dx + dy * dy);
                // The tolerance keeps the four rim points at distance 1.
                if (r <= 1.000001) {
                    result.push_back({dx, dy, std::max(0.0, 1.0 - r)});
                }
            }
        }
        RASSERT(result.size() == kRobustKeypointColorSampleCount, result.size());
        return result;
    }();
    return pattern;
}

RobustKeypointColor robustKeypointColor(const SiftKeypoint& keypoint, RgbView rgb) {
    RASSERT(rgb.width() > 0U && rgb.height() > 0U && std::isfinite(keypoint.x) && std::isfinite(keypoint.y) &&
                std::isfinite(keypoint.scale) && keypoint.scale > 0.0F && keypoint.x >= 0.0F && keypoint.y >= 0.0F &&
                keypoint.x < static_cast<float>(rgb.width()) && keypoint.y < static_cast<float>(rgb.height()),
            rgb.width(), rgb.height(), keypoint.x, keypoint.y, keypoint.scale);
    // Tiny scales still look at the 3 x 3 neighbourhood.
    const double radius = std::max(1.0, 3.0 * static_cast<double>(keypoint.scale));
    const auto last_column = static_cast<double>(rgb.width() - 1U);
    const auto last_row = static_cast<double>(rgb.height() - 1U);
    double sums[3] = {0.0, 0.0, 0.0};
    double weight_sum = 0.0;
    for (const RobustColorSample& sample : robustColorSamplePattern()) {
        // Nearest pixel, ties to even (the default rounding mode), clamped
        // to the image while still a double: a huge scale puts samples far
        // beyond any integer range.
        const double column = std::clamp(std::nearbyint(radius * sample.dx + keypoint.x), 0.0, last_column);
        const double row = std::clamp(std::nearbyint(radius * sample.dy + keypoint.y), 0.0, last_row);
        const std::uint8_t* pixel = rgb.pixel(static_cast<std::size_t>(column), static_cast<std::size_t>(row));
        for (std::size_t channel = 0; channel < 3U; ++channel) {
            sums[channel] += static_cast<double>(pixel[channel]) * sample.weight / 255.0;
        }
        weight_sum += sample.weight;
    }
    RASSERT(std::isfinite(weight_sum) && weight_sum > 0.0, weight_sum, keypoint.x, keypoint.y, keypoint.scale);
    RobustKeypointColor result{};
    for (std::size_t channel = 0; channel < 3U; ++channel) {
        result.at(channel) = static_cast<float>(sums[channel] / weight_sum);
        RASSERT(std::isfinite(result.at(channel)) && result.at(channel) >= 0.0F && result.at(channel) <= 1.0F,
                channel, result.at(channel));
    }
    return result;
}

std::vector<RobustKeypointColor> collectRobustKeypointColorRows(const std::vector<SiftKeypoint>& keypoints,
                                                                RgbView rgb) {
    std::vector<RobustKeypointColor> colors(keypoints.size(), RobustKeypointColor{0.0F, 0.0F, 0.0F});
    if (keypoints.empty()) {
        return colors;
    }
    base::parallel::ExceptionDispatcher dispatcher;
    const std::size_t n = keypoints.size();
#pragma omp parallel default(none) shared(keypoints, rgb, colors, dispatcher, n)
    {
        // Static contiguous blocks: the first n mod T threads take one more.
        const auto threads = static_cast<std::size_t>(omp_get_num_threads());
        const auto thread = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t q = n / threads;
        const std::size_t m = n % threads;
        const std::size_t begin = thread * q + std::min(thread, m);
        const std::size_t end = begin + q + (thread < m ? 1U : 0U);
        for (std::size_t index = begin; index < end; ++index) {
            try {
                colors.at(index) = robustKeypointColor(keypoints.at(index), rgb);
            } catch (...) {
                // Every keypoint is attempted; the first failure is kept.
                dispatcher.dispatch();
            }
        }
    }
    dispatcher.rethrowIfFailed();
    return colors;
}

void attachRobustKeypointColors(std::vector<SiftKeypoint>& keypoints, RgbView rgb) {
    const std::vector<RobustKeypointColor> colors = collectRobustKeypointColorRows(keypoints, rgb);
    RASSERT(colors.size() == keypoints.size(), colors.size(), keypoints.size());
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        keypoints[i].robust_color_rgb = colors[i];
    }
}

}  // namespace kestrivan::algorithms
