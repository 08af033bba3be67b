#pragma once

// Sequential host reference of one ITQ correlation, in exactly the order the
// Vulkan programs promise: sign sums over k ascending, chunk sums over rows
// ascending from zero, then the chunk sums in chunk order. Every product is
// rounded before it is added (no fused multiply-add on this target).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace itq_test {

inline std::vector<float> referenceCorrelation(const std::vector<float>& projected, std::size_t rows,
                                               std::size_t dim, const std::vector<float>& rotation) {
    std::vector<float> signs(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < dim; ++c) {
            float sum = 0.0F;
            for (std::size_t k = 0; k < dim; ++k) {
                const float product = projected[r * dim + k] * rotation[k * dim + c];
                sum = sum + product;
            }
            signs[r * dim + c] = sum >= 0.0F ? 1.0F : -1.0F;
        }
    }
    constexpr std::size_t kChunkRows = 512;
    std::vector<float> correlation(dim * dim, 0.0F);
    for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t j = 0; j < dim; ++j) {
            float total = 0.0F;
            for (std::size_t begin = 0; begin < rows; begin += kChunkRows) {
                const std::size_t end = begin + kChunkRows < rows ? begin + kChunkRows : rows;
                float chunk = 0.0F;
                for (std::size_t r = begin; r < end; ++r) {
                    const float product = signs[r * dim + i] * projected[r * dim + j];
                    chunk = chunk + product;
                }
                total = total + chunk;
            }
            correlation[i * dim + j] = total;
        }
    }
    return correlation;
}

// Values in [-1, 1) from a fixed linear congruential sequence.
inline std::vector<float> pseudoRandomFloats(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    std::uint32_t state = seed;
    for (float& value : values) {
        state = state * 1664525U + 1013904223U;
        value = static_cast<float>(state >> 8) / 8388608.0F - 1.0F;
    }
    return values;
}

// Elements whose bits differ; two NaNs count as equal (their payloads are
// the hardware's business).
inline std::size_t differingBits(const std::vector<float>& got, const std::vector<float>& expected) {
    if (got.size() != expected.size()) {
        return got.size() + expected.size();
    }
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(expected[i])) {
            continue;
        }
        differing += std::memcmp(&got[i], &expected[i], sizeof(float)) != 0 ? 1 : 0;
    }
    return differing;
}

}  // namespace itq_test
