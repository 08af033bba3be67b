#include "algorithms/keypoints_matching/basic_color_buckets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

// Colour of one keypoint: 0 <= hue_degrees < 360, saturation and value in 0..1.
struct HsvColor {
    double hue_degrees = 0.0;
    double saturation = 0.0;
    double value = 0.0;
};

// Below either limit a colour has no reliable hue; above both it is strongly
// chromatic; in between it is transitional and also joins the achromatic
// bucket, so that it still meets either neighbour.
constexpr double kWeakAchromaticLimit = 0.10;
constexpr double kStrongChromaticLimit = 0.20;

void validateConfig(const BasicColorBucketConfig& config) {
    RASSERT(config.hue_n_bins >= 0 && (config.hue_n_bins > 0 || config.dog_response_sign_bins), config.hue_n_bins,
            config.dog_response_sign_bins);
    if (config.hue_n_bins > 0) {
        // Every mask must fit 64 bits: H + 1 buckets, twice with the sign split.
        const std::int32_t maximum_hue_bins = config.dog_response_sign_bins ? 31 : 63;
        RASSERT(config.hue_n_bins <= maximum_hue_bins, config.hue_n_bins, maximum_hue_bins,
                config.dog_response_sign_bins);
    }
}

HsvColor rgbToHsv(double r, double g, double b) {
    RASSERT(std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && r >= 0.0 && r <= 1.0 && g >= 0.0 &&
                g <= 1.0 && b >= 0.0 && b <= 1.0,
            r, g, b);
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double delta = max - min;
    HsvColor hsv;
    hsv.value = max;
    hsv.saturation = max > 0.0 ? delta / max : 0.0;
    if (delta > 0.0) {
        double h = 0.0;
        if (r >= g && r >= b) {
            h = 60.0 * std::fmod((g - b) / delta, 6.0);
        } else if (g >= b) {
            h = 60.0 * ((b - r) / delta + 2.0);
        } else {
            h = 60.0 * ((r - g) / delta + 4.0);
        }
        if (h < 0.0) {
            h += 360.0;
        }
        hsv.hue_degrees = h;
    }
    RASSERT(hsv.hue_degrees >= 0.0 && hsv.hue_degrees < 360.0 && hsv.saturation >= 0.0 && hsv.saturation <= 1.0 &&
                hsv.value >= 0.0 && hsv.value <= 1.0,
            hsv.hue_degrees, hsv.saturation, hsv.value);
    return hsv;
}

HsvColor storedRobustHsv(const SiftKeypoint& keypoint) {
    for (std::size_t channel = 0; channel < 3U; ++channel) {
        RASSERT(std::isfinite(keypoint.robust_color_rgb.at(channel)) && keypoint.robust_color_rgb.at(channel) >= 0.0F &&
                    keypoint.robust_color_rgb.at(channel) <= 1.0F,
                channel, keypoint.robust_color_rgb.at(channel));
    }
    return rgbToHsv(static_cast<double>(keypoint.robust_color_rgb[0]),
                    static_cast<double>(keypoint.robust_color_rgb[1]),
                    static_cast<double>(keypoint.robust_color_rgb[2]));
}

// 0 for a negative response, 1 for a positive one; the callers have checked
// that it is finite and not zero.
std::int32_t dogResponseSign(const SiftKeypoint& keypoint) { return keypoint.response > 0.0F ? 1 : 0; }

std::uint64_t bitForBucket(std::uint64_t bucket) {
    RASSERT(bucket < 64U, bucket);
    return std::uint64_t{1} << bucket;
}

}  // namespace

std::size_t basicColorBucketCount(const BasicColorBucketConfig& config) {
    if (config.hue_n_bins == 0 && !config.dog_response_sign_bins) {
        return 0;
    }
    validateConfig(config);
    if (config.hue_n_bins == 0) {
        return 2;
    }
    const std::size_t block = static_cast<std::size_t>(config.hue_n_bins) + 1U;
    return config.dog_response_sign_bins ? 2U * block : block;
}

BasicColorBucketClassification classifyBasicColorBucketsForSelectedRows(const std::vector<SiftKeypoint>& keypoints,
                                                                       const std::vector<std::size_t>& selected_indices,
                                                                       const BasicColorBucketConfig& config) {
    validateConfig(config);
    RASSERT(selected_indices.size() <= keypoints.size(), selected_indices.size(), keypoints.size());

    const std::uint64_t bucket_count = basicColorBucketCount(config);
    BasicColorBucketClassification result;
    result.membership_masks.assign(keypoints.size(), 0U);
    result.bucket_populations.assign(bucket_count, 0U);
    result.participation_counts.reserve(selected_indices.size());
    std::vector<std::uint8_t> visited(keypoints.size(), 0U);

    if (config.hue_n_bins == 0) {
        // Sign-only mode: the response sign is the whole class.
        for (const std::size_t index : selected_indices) {
            RASSERT(index < keypoints.size() && visited.at(index) == 0U &&
                        std::isfinite(keypoints.at(index).response) && keypoints.at(index).response != 0.0F,
                    index, keypoints.size());
            visited[index] = 1U;
            const std::uint64_t bucket = static_cast<std::uint64_t>(dogResponseSign(keypoints[index]));
            result.membership_masks[index] = bitForBucket(bucket);
            result.bucket_populations[bucket] += 1U;
            result.participation_counts.push_back(1U);
        }
        RASSERT(result.bucket_populations.at(0U) + result.bucket_populations.at(1U) == selected_indices.size() &&
                    result.participation_counts.size() == selected_indices.size(),
                result.bucket_populations.at(0U), result.bucket_populations.at(1U), selected_indices.size());
        result.dog_only_count = result.bucket_populations[0] + result.bucket_populations[1];
        return result;
    }

    const std::int64_t hue_bins = config.hue_n_bins;
    for (const std::size_t index : selected_indices) {
        const std::uint32_t visited_value = index < keypoints.size() ? visited[index] : 255U;
        RASSERT(index < keypoints.size() && visited.at(index) == 0U, index, keypoints.size(), visited_value);
        visited[index] = 1U;

        const SiftKeypoint& keypoint = keypoints[index];
        RASSERT(std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) &&
                    keypoint.scale > 0.0F && keypoint.x >= 0.0F && keypoint.y >= 0.0F &&
                    std::isfinite(keypoint.response) && keypoint.response != 0.0F,
                index, keypoint.x, keypoint.y, keypoint.scale, keypoint.response);
        const HsvColor hsv = storedRobustHsv(keypoint);

        const std::int64_t offset = config.dog_response_sign_bins && dogResponseSign(keypoint) == 1 ? hue_bins + 1 : 0;
        const std::uint64_t achromatic_bit = bitForBucket(static_cast<std::uint64_t>(offset + hue_bins));
        std::uint64_t mask = 0;
        if (hsv.saturation < kWeakAchromaticLimit || hsv.value < kWeakAchromaticLimit) {
            mask = achromatic_bit;
            result.weak_achromatic_count += 1U;
        } else {
            // The sector and both circular neighbours, so that a hue near a
            // sector edge still meets the same colour seen slightly shifted.
            const double sector = std::floor((static_cast<double>(hue_bins) * hsv.hue_degrees) / 360.0);
            const std::int64_t bin = std::clamp(static_cast<std::int64_t>(sector), std::int64_t{0}, hue_bins - 1);
            for (std::int64_t d = -1; d <= 1; ++d) {
                mask |= bitForBucket(static_cast<std::uint64_t>(offset + (bin + d + hue_bins) % hue_bins));
            }
            if (hsv.saturation > kStrongChromaticLimit && hsv.value > kStrongChromaticLimit) {
                result.strong_chromatic_count += 1U;
            } else {
                mask |= achromatic_bit;
                result.transitional_count += 1U;
            }
        }
        // A shift by 64 would be undefined: with 64 buckets every bit is valid.
        RASSERT(mask != 0U && (bucket_count == 64U || (mask >> bucket_count) == 0U), index, mask, bucket_count);

        result.membership_masks[index] = mask;
        result.participation_counts.push_back(static_cast<std::uint64_t>(std::popcount(mask)));
        for (std::uint64_t bucket = 0; bucket < bucket_count; ++bucket) {
            if (((mask >> bucket) & 1U) != 0U) {
                result.bucket_populations[bucket] += 1U;
            }
        }
    }
    RASSERT(result.strong_chromatic_count + result.transitional_count + result.weak_achromatic_count ==
                    selected_indices.size() &&
                result.dog_only_count == 0U && result.participation_counts.size() == selected_indices.size(),
            result.strong_chromatic_count, result.transitional_count, result.weak_achromatic_count,
            selected_indices.size());
    return result;
}

}  // namespace kestrivan::algorithms
