#pragma once

// Sizing of the cheap screen's storage: the dense image table that answers
// small image ids with one array read, and the plan that decides whether the
// candidates' connectivity sets fit as bitsets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_insertion_cheap_evidence.h"

namespace kestrivan::algorithms::sfm {

// Image ids at or beyond this many slots are answered by the hash tables, so
// a huge id never makes the table large (16 bytes a slot: 1 MiB at most).
inline constexpr std::size_t kCheapImageSlotLimit = 65536;
inline constexpr std::size_t kCheapImageSlotBytes = 16;

// All bitset copies together (every worker, the serial shadow, every row
// set, plus one spare row) stay within 64 MiB.
inline constexpr std::size_t kCheapConnectivityPayloadLimitBytes = 67108864;
inline constexpr std::size_t kCheapConnectivityPayloadLimitWords = kCheapConnectivityPayloadLimitBytes / 8U;

struct CheapEvidenceImageTable {
    std::vector<CheapEvidenceImageSlot> slots;  // indexed by image id
    // Largest image id among candidates and registered images, -1 for none.
    std::int64_t maximum_image_id = -1;
};

// Slots for ids 0 .. min(M + 1, slot limit) - 1, M the largest id of the
// candidates and registered images. candidate_image_ids[i] is candidate i.
CheapEvidenceImageTable buildCheapEvidenceImageTable(std::span<const std::int32_t> candidate_image_ids,
                                                     const std::unordered_set<std::int32_t>& registered_image_ids);

struct CheapConnectivityPlan {
    std::size_t words_per_row = 0;  // ceil(candidates / 64)
    std::size_t payload_bytes = 0;  // meaningful when within_cap
    bool within_cap = false;
};

// Whether `copies` workspaces of `row_sets` rows of `candidates` bitsets of
// `candidates` bits fit the payload cap. Requires row_sets > 0 and
// copies > 0 (runtime check).
CheapConnectivityPlan planCheapConnectivity(std::size_t candidates, std::size_t row_sets, std::size_t copies);

}  // namespace kestrivan::algorithms::sfm
