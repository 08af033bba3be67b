#include "algorithms/sfm/camera_insertion_ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kestrivan::algorithms::sfm {
namespace {

// Sorts every permutation of the items and requires one and the same result,
// which is what a total order with its tie-break guarantees.
template <typename T, typename Before, typename Key>
std::vector<Key> sortedUnderEveryPermutation(const std::vector<T>& items, Before before, Key (*key)(const T&)) {
    std::vector<std::size_t> permutation(items.size());
    std::iota(permutation.begin(), permutation.end(), 0U);
    std::vector<Key> first;
    do {
        std::vector<T> shuffled;
        for (const std::size_t index : permutation) {
            shuffled.push_back(items[index]);
        }
        std::sort(shuffled.begin(), shuffled.end(), before);
        std::vector<Key> keys;
        for (const T& item : shuffled) {
            keys.push_back(key(item));
        }
        if (first.empty()) {
            first = keys;
        } else {
            EXPECT_EQ(keys, first);
        }
        for (const T& item : items) {
            EXPECT_FALSE(before(item, item));
        }
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    return first;
}

std::int32_t trackIdOf(const CameraInsertionEvidenceTrack& track) { return track.track_id; }
std::int32_t imageIdOf(const CameraInsertionAnchorObservation& anchor) { return anchor.image_id; }
ObservationKey keyOf(const ObservationKey& key) { return key; }

TEST(CameraInsertionOrderingTest, EvidenceTracksAndAnchors) {
    std::vector<CameraInsertionEvidenceTrack> tracks(5);
    const std::int32_t track_ids[] = {40, -2, 7, 1000, 0};
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].track_id = track_ids[i];
    }
    EXPECT_EQ(sortedUnderEveryPermutation(tracks, evidenceTrackBefore, trackIdOf),
              (std::vector<std::int32_t>{-2, 0, 7, 40, 1000}));

    std::vector<CameraInsertionAnchorObservation> anchors(4);
    const std::int32_t image_ids[] = {12, 3, 8, 5};
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        anchors[i].image_id = image_ids[i];
        anchors[i].keypoint_index = 100U - i;  // must not influence the order
    }
    EXPECT_EQ(sortedUnderEveryPermutation(anchors, anchorObservationBefore, imageIdOf),
              (std::vector<std::int32_t>{3, 5, 8, 12}));
}

TEST(CameraInsertionOrderingTest, NeighbourhoodImages) {
    struct Case {
        const char* name;
        std::unordered_map<std::int32_t, std::int32_t> counts;
        std::vector<std::int32_t> order;
    };
    const Case cases[] = {
        {"more tracks first, ties by smaller id", {{7, 10}, {3, 10}, {9, 11}}, {9, 3, 7}},
        {"all tied", {{4, 2}, {1, 2}, {8, 2}, {2, 2}}, {1, 2, 4, 8}},
        {"counts decide over ids", {{1, 1}, {2, 5}, {3, 3}, {-4, 0}}, {2, 3, 1, -4}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orderNeighborhoodImages(c.counts), c.order);
        // The same order whatever order the images arrive in.
        std::vector<std::int32_t> images = c.order;
        std::sort(images.begin(), images.end());
        do {
            std::vector<std::int32_t> sorted = images;
            std::sort(sorted.begin(), sorted.end(),
                      [&](std::int32_t a, std::int32_t b) { return neighborhoodImageBefore(c.counts, a, b); });
            EXPECT_EQ(sorted, c.order);
        } while (std::next_permutation(images.begin(), images.end()));
    }
    const std::unordered_map<std::int32_t, std::int32_t> counts = {{1, 3}};
    EXPECT_THROW((void)neighborhoodImageBefore(counts, 1, 2), std::out_of_range);
}

TEST(CameraInsertionOrderingTest, ObservationKeys) {
    // Image -1 widens with its sign to 2^64 - 1 and so sorts after every
    // non-negative image.
    EXPECT_EQ(makeObservationKey(-1, 4), (ObservationKey{std::numeric_limits<std::uint64_t>::max(), 4U}));
    EXPECT_EQ(makeObservationKey(6, 9), (ObservationKey{6U, 9U}));
    const std::vector<ObservationKey> keys = {
        makeObservationKey(2, 5), makeObservationKey(-1, 0), makeObservationKey(2, 1),
        makeObservationKey(0, std::numeric_limits<std::uint64_t>::max()), makeObservationKey(0, 9)};
    EXPECT_EQ(sortedUnderEveryPermutation(keys, observationKeyBefore, keyOf),
              (std::vector<ObservationKey>{makeObservationKey(0, 9),
                                           makeObservationKey(0, std::numeric_limits<std::uint64_t>::max()),
                                           makeObservationKey(2, 1), makeObservationKey(2, 5),
                                           makeObservationKey(-1, 0)}));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
