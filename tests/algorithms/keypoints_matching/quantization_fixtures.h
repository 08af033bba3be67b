#pragma once

// Models and descriptors for quantisation tests whose arithmetic is exact in
// float: descriptor values are small integers, components and rotations hold
// -1, 0 and 1, so every product and partial sum is an integer far below 2^24.
// Any summation order, fused or not, gives the same rotated values, which
// makes codes of different back ends comparable bit for bit.

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace quantization_test {

using kestrivan::algorithms::DescriptorQuantizationModel;
using kestrivan::algorithms::kSiftDescriptorDimension;
using DescriptorRow = std::array<std::uint16_t, kSiftDescriptorDimension>;

// binary16 of a value that binary16 holds exactly (zero, normal numbers).
inline std::uint16_t exactFp16(float value) {
    std::uint16_t sign = std::signbit(value) ? 0x8000U : 0U;
    float magnitude = std::fabs(value);
    if (magnitude == 0.0F) {
        return sign;
    }
    int exponent = 0;
    const float fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<std::uint16_t>(std::lround((fraction * 2.0F - 1.0F) * 1024.0F));
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>((exponent - 1 + 15) << 10) | mantissa);
}

// Rows of integers 0 to 255, as RootSIFT rows are after scaling.
inline std::vector<DescriptorRow> integerDescriptors(std::size_t rows, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 255);
    std::vector<DescriptorRow> descriptors(rows);
    for (DescriptorRow& row : descriptors) {
        for (std::uint16_t& word : row) {
            word = exactFp16(static_cast<float>(value(random)));
        }
    }
    return descriptors;
}

// A model with integer mean, and components and `blocks` rotation blocks of
// -1, 0 and 1 (block_bit_count 128), generating `generated` bit counts.
inline DescriptorQuantizationModel integerModel(std::vector<std::int32_t> generated, int blocks, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> unit(-1, 1);
    std::uniform_int_distribution<int> level(100, 150);
    DescriptorQuantizationModel model;
    model.config.bit_count = generated.front();
    model.generated_bit_counts = std::move(generated);
    model.mean.resize(kSiftDescriptorDimension);
    for (float& value : model.mean) {
        value = static_cast<float>(level(random));
    }
    model.components.resize(128 * kSiftDescriptorDimension);
    for (float& value : model.components) {
        value = static_cast<float>(unit(random));
    }
    model.rotations.assign(static_cast<std::size_t>(blocks), std::vector<float>(128 * 128));
    for (std::vector<float>& rotation : model.rotations) {
        for (float& value : rotation) {
            value = static_cast<float>(unit(random));
        }
    }
    return model;
}

// Codes by the definition, in double: centre, project onto every component,
// rotate by each block in turn and keep the signs; bits past the supplied
// blocks stay 0.
inline std::vector<std::uint8_t> referenceCodes(const std::vector<float>& rows, int n,
                                                const DescriptorQuantizationModel& model, int bits) {
    const int d = model.descriptor_dim;
    const int k = model.block_bit_count;
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(n) * static_cast<std::size_t>((bits + 7) / 8), 0);
    for (int i = 0; i < n; ++i) {
        std::vector<double> projected(static_cast<std::size_t>(k), 0.0);
        for (int c = 0; c < k; ++c) {
            for (int t = 0; t < d; ++t) {
                projected[c] += (static_cast<double>(rows[i * d + t]) - model.mean[t]) * model.components[c * d + t];
            }
        }
        for (int bit = 0; bit < bits; ++bit) {
            const std::size_t block = static_cast<std::size_t>(bit / k);
            if (block >= model.rotations.size()) {
                break;
            }
            const int j = bit % k;
            double value = 0.0;
            for (int t = 0; t < k; ++t) {
                value += projected[t] * model.rotations[block][t * k + j];
            }
            if (value >= 0.0) {
                packed[static_cast<std::size_t>(i) * ((bits + 7) / 8) + bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
            }
        }
    }
    return packed;
}

inline std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& codes) {
    std::vector<std::uint8_t> bytes;
    for (const auto& code : codes) {
        bytes.insert(bytes.end(), code.begin(), code.end());
    }
    return bytes;
}

}  // namespace quantization_test
