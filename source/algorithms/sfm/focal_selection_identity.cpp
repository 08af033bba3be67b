#include "algorithms/sfm/focal_selection_identity.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;  // the FNV-1a 64 prime
constexpr std::uint64_t kMix = 0xc2b2ae3d27d4eb4fULL;
constexpr std::uint64_t kFirstStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kSecondStart = 0x6c62272e07bb0142ULL;

// Both zeros compare equal, so they must hash equal too.
std::uint64_t coordinateWord(double value) {
    return value == 0.0 ? 0U : std::bit_cast<std::uint64_t>(value);
}

bool hasDenseRow(const KeypointMap& keypoints, std::int32_t image_id) {
    const auto image = static_cast<std::size_t>(image_id);
    return image < keypoints.dense_coordinates.size() && !keypoints.dense_coordinates[image].empty();
}

}  // namespace

namespace focal_selection_detail {

bool hasGeometryContent(const KeypointMap& keypoints, std::int32_t image_id) {
    RASSERT(image_id >= 0, image_id);
    if (hasDenseRow(keypoints, image_id)) {
        return true;
    }
    const auto image = keypoints.map.find(static_cast<std::uint64_t>(image_id));
    return image != keypoints.map.end() && !image->second.empty();
}

}  // namespace focal_selection_detail

GeometryContentKey geometryContentKey(const KeypointMap& keypoints, std::int32_t image_id) {
    RASSERT(image_id >= 0, image_id, static_cast<std::uint64_t>(keypoints.map.size()),
            static_cast<std::uint64_t>(keypoints.dense_coordinates.size()));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> words;
    if (hasDenseRow(keypoints, image_id)) {
        const std::vector<KeypointPixel>& row = keypoints.dense_coordinates[static_cast<std::size_t>(image_id)];
        words.reserve(row.size());
        for (const KeypointPixel& pixel : row) {
            const double x = pixel[0];
            const double y = pixel[1];
            RASSERT(std::isfinite(x) && std::isfinite(y), image_id, x, y, static_cast<std::uint64_t>(row.size()));
            words.emplace_back(coordinateWord(x), coordinateWord(y));
        }
    } else {
        const auto image = keypoints.map.find(static_cast<std::uint64_t>(image_id));
        RASSERT(image != keypoints.map.end() && !image->second.empty(), image_id,
                static_cast<std::uint64_t>(keypoints.map.size()),
                static_cast<std::uint64_t>(keypoints.dense_coordinates.size()));
        words.reserve(image->second.size());
        for (const auto& [keypoint_id, pixel] : image->second) {
            const std::pair<double, double> coordinate{pixel[0], pixel[1]};
            RASSERT(std::isfinite(coordinate.first) && std::isfinite(coordinate.second), image_id, keypoint_id,
                    coordinate.first, coordinate.second, static_cast<std::uint64_t>(image->second.size()));
            words.emplace_back(coordinateWord(coordinate.first), coordinateWord(coordinate.second));
        }
    }
    // Sorting makes the key independent of storage order; the count and
    // every repeated pair still change it.
    std::sort(words.begin(), words.end());
    const auto n = static_cast<std::uint64_t>(words.size());
    std::uint64_t h1 = (n ^ kFirstStart) * kPrime;
    std::uint64_t h2 = (n ^ kSecondStart) * kMix;
    for (const auto& [x, y] : words) {
        h1 = (((h1 ^ x) * kPrime) ^ y) * kPrime;
        h2 = (((h2 ^ y) * kMix) ^ x) * kMix;
    }
    return {h1, h2};
}

std::uint64_t geometryContentPairSeed(const GeometryContentKey& a, const GeometryContentKey& b) {
    const std::uint64_t lo = std::min(a.first, b.first);
    const std::uint64_t hi = std::max(a.first, b.first);
    return (((lo ^ kFirstStart) * kPrime) ^ hi) * kPrime;
}

}  // namespace kestrivan::algorithms::sfm
