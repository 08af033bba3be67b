#pragma once

// Which existing tracks camera insertion may not use as evidence: tracks
// whose current points the PnP good-point filter rejected, and tracks whose
// points went stale while stale information is kept dormant. The excluded
// set lives in engine state in one of two forms, a byte per track id or a
// sorted list of ids, and reaches the insertion as a small read-only view.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/feature_track_lookup.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// A non-owning view, cheap to pass by value: the owner keeps the viewed
// storage alive and unchanged for the length of the insertion call. A
// default view excludes nothing.
class CameraInsertionTrackExclusion {
public:
    CameraInsertionTrackExclusion() = default;

    // Ascending ids without repeats, all below original_extent, which fits
    // the int id range (runtime checks).
    static CameraInsertionTrackExclusion sortedOriginalIds(std::span<const std::int32_t> ids,
                                                           std::size_t original_extent);
    // One byte per id of the domain; non-zero excludes. Not validated.
    static CameraInsertionTrackExclusion denseOriginalIdBytes(std::span<const std::uint8_t> bytes);

    // An empty view answers false for any id; otherwise an id outside the
    // domain is a broken invariant.
    bool excludes(std::uint64_t original_id) const;

private:
    std::span<const std::uint8_t> bytes_;
    std::span<const std::int32_t> sorted_ids_;
    std::uint64_t original_extent_ = 0;
    bool uses_sorted_ids_ = false;
};

struct SortedExcludedOriginalIds {
    std::vector<std::int32_t> ids;                      // ascending, unique
    std::uint64_t pnp_rejected_existing_tracks = 0;     // distinct ids the good-point filter rejected
    std::uint64_t dormant_stale_tracks = 0;             // stale ids on top of those
    std::uint64_t quality_id_scratch_capacity_bytes = 0;  // 0 when the PnP part did not run
};

// The sorted form. PnP part (when on): ids of the information points that no
// PnP-good point carries. Stale part (when on): every stale id. Every id must
// name a source track (runtime check). Only the points' track ids are read.
SortedExcludedOriginalIds buildSortedExcludedOriginalIds(std::span<const TriangulatedPoint> active_information_points,
                                                         std::span<const TriangulatedPoint> pnp_good_points,
                                                         const std::unordered_set<std::int32_t>& stale_track_ids,
                                                         const FeatureTrackLookup& source_tracks,
                                                         bool exclude_pnp_rejected,
                                                         bool exclude_dormant_stale);

struct DenseExcludedTrackCounts {
    std::uint64_t pnp_rejected_existing_tracks = 0;
    std::uint64_t dormant_stale_tracks = 0;
    std::uint64_t excluded_tracks = 0;  // the union
};

// The dense form, into `insertion_excluded_track_mask`, which becomes a
// zeroed byte per id of a `domain_rows` domain. Every id must lie inside the
// domain and, unless online track reactivation numbers the tracks by row,
// name a source track (runtime check). The same set as the sorted form.
DenseExcludedTrackCounts buildDenseExcludedTrackMask(std::vector<std::uint8_t>& insertion_excluded_track_mask,
                                                     std::size_t domain_rows,
                                                     std::span<const TriangulatedPoint> active_information_points,
                                                     std::span<const TriangulatedPoint> pnp_good_points,
                                                     const std::unordered_set<std::int32_t>& stale_track_ids,
                                                     const FeatureTrackLookup& source_track_lookup,
                                                     bool online_track_reactivation,
                                                     bool exclude_pnp_rejected,
                                                     bool exclude_dormant_stale);

}  // namespace kestrivan::algorithms::sfm
