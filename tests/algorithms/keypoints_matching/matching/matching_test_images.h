#pragma once

// Matching inputs for dispatch and executor tests: images of random binary
// descriptors, near copies of them so that clear and ambiguous matches both
// occur, and a plain processor reference of dense top-2 matching (lowest
// distance, ties to the lower row; ratio test; mutual check).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace matching_test {

inline kestrivan::algorithms::ImageMatchingData randomImage(std::size_t rows, int bits, std::mt19937& rng) {
    kestrivan::algorithms::ImageMatchingData image;
    image.width = 64;
    image.height = 64;
    image.descriptor_bit_count = bits;
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::uint8_t> row(static_cast<std::size_t>(bits / 8));
        for (std::uint8_t& b : row) {
            b = static_cast<std::uint8_t>(rng());
        }
        image.descriptors_binary_packed.push_back(std::move(row));
    }
    image.keypoints.resize(rows);
    return image;
}

// `count` random rows of `bits` bits, to copy images' rows from.
inline std::vector<std::vector<std::uint8_t>> randomPool(int bits, std::size_t count, std::mt19937& rng) {
    std::vector<std::vector<std::uint8_t>> pool(count, std::vector<std::uint8_t>(static_cast<std::size_t>(bits / 8)));
    for (auto& row : pool) {
        for (std::uint8_t& b : row) {
            b = static_cast<std::uint8_t>(rng());
        }
    }
    return pool;
}

// Rows of `source` with from a few to half of their bits flipped.
inline kestrivan::algorithms::ImageMatchingData perturbedImage(const kestrivan::algorithms::ImageMatchingData& source,
                                                               std::size_t rows, std::mt19937& rng) {
    kestrivan::algorithms::ImageMatchingData image = source;
    image.descriptors_binary_packed.clear();
    const int bits = source.descriptor_bit_count;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t from = rng() % source.descriptors_binary_packed.size();
        std::vector<std::uint8_t> row = source.descriptors_binary_packed[from];
        const int flips = static_cast<int>(rng() % static_cast<unsigned>(bits / 2));
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % static_cast<std::size_t>(bits);
            row[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        image.descriptors_binary_packed.push_back(std::move(row));
    }
    image.keypoints.resize(rows);
    return image;
}

inline int hamming(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int d = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        d += __builtin_popcount(static_cast<unsigned>(a[k] ^ b[k]));
    }
    return d;
}

struct Top2 {
    std::size_t best = 0;
    int best_distance = 0;
    bool has_second = false;
    int second_distance = 0;
};

inline std::vector<Top2> top2(const kestrivan::algorithms::ImageMatchingData& query,
                              const kestrivan::algorithms::ImageMatchingData& train) {
    std::vector<Top2> out;
    for (const auto& q : query.descriptors_binary_packed) {
        std::vector<std::pair<int, std::size_t>> entries;
        for (std::size_t t = 0; t < train.descriptors_binary_packed.size(); ++t) {
            entries.emplace_back(hamming(q, train.descriptors_binary_packed[t]), t);
        }
        std::sort(entries.begin(), entries.end());
        Top2 top{entries[0].second, entries[0].first, entries.size() > 1, entries.size() > 1 ? entries[1].first : 0};
        out.push_back(top);
    }
    return out;
}

// (query row, train row, distance) of the matches; the ratio set and the
// mutual set. A query without a second row passes the ratio test, as on
// Vulkan.
struct ReferenceSets {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> ratio;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> mutual;
};

inline ReferenceSets referenceMatches(const kestrivan::algorithms::ImageMatchingData& query,
                                      const kestrivan::algorithms::ImageMatchingData& train, double ratio_test) {
    const std::vector<Top2> forward = top2(query, train);
    const std::vector<Top2> reverse = top2(train, query);
    ReferenceSets sets;
    for (std::size_t q = 0; q < forward.size(); ++q) {
        if (forward[q].has_second &&
            !(static_cast<double>(forward[q].second_distance) * ratio_test > forward[q].best_distance)) {
            continue;
        }
        const auto entry = std::make_tuple(static_cast<std::uint64_t>(q), static_cast<std::uint64_t>(forward[q].best),
                                           static_cast<float>(forward[q].best_distance));
        sets.ratio.push_back(entry);
        if (reverse[forward[q].best].best == q) {
            sets.mutual.push_back(entry);
        }
    }
    return sets;
}

inline std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> asTuples(
    const std::vector<kestrivan::algorithms::KeypointMatch>& matches) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> out;
    for (const auto& m : matches) {
        out.emplace_back(m.keypoint_index_a, m.keypoint_index_b, m.distance);
    }
    return out;
}

}  // namespace matching_test
