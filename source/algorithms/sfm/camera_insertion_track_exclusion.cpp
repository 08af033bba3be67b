#include "algorithms/sfm/camera_insertion_track_exclusion.h"

#include <algorithm>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

void sortUnique(std::vector<std::int32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

CameraInsertionTrackExclusion CameraInsertionTrackExclusion::sortedOriginalIds(std::span<const std::int32_t> ids,
                                                                               std::size_t original_extent) {
    RASSERT(original_extent <= static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1U, original_extent);
    for (std::size_t row = 0; row < ids.size(); ++row) {
        RASSERT(ids[row] >= 0 && static_cast<std::size_t>(ids[row]) < original_extent &&
                    (row == 0U || ids[row - 1U] < ids[row]),
                row, ids[row], original_extent);
    }
    CameraInsertionTrackExclusion exclusion;
    exclusion.sorted_ids_ = ids;
    exclusion.original_extent_ = original_extent;
    exclusion.uses_sorted_ids_ = true;
    return exclusion;
}

CameraInsertionTrackExclusion CameraInsertionTrackExclusion::denseOriginalIdBytes(std::span<const std::uint8_t> bytes) {
    CameraInsertionTrackExclusion exclusion;
    exclusion.bytes_ = bytes;
    exclusion.original_extent_ = bytes.size();
    return exclusion;
}

bool CameraInsertionTrackExclusion::excludes(std::uint64_t original_id) const {
    if (uses_sorted_ids_) {
        if (sorted_ids_.empty()) {
            return false;
        }
        RASSERT(original_id < original_extent_, original_id, original_extent_);
        const auto id = static_cast<std::int32_t>(original_id);
        const auto found = std::lower_bound(sorted_ids_.begin(), sorted_ids_.end(), id);
        return found != sorted_ids_.end() && *found == id;
    }
    if (bytes_.empty()) {
        return false;
    }
    RASSERT(original_id < bytes_.size(), original_id, bytes_.size());
    return bytes_[original_id] != 0U;
}

SortedExcludedOriginalIds buildSortedExcludedOriginalIds(std::span<const TriangulatedPoint> active_information_points,
                                                         std::span<const TriangulatedPoint> pnp_good_points,
                                                         const std::unordered_set<std::int32_t>& stale_track_ids,
                                                         const FeatureTrackLookup& source_tracks,
                                                         bool exclude_pnp_rejected,
                                                         bool exclude_dormant_stale) {
    const auto checked = [&source_tracks](const std::int32_t id) {
        RASSERT(id >= 0 && source_tracks.find(id) != nullptr, id, source_tracks.originalExtent());
        return id;
    };
    SortedExcludedOriginalIds result;
    if (exclude_pnp_rejected) {
        std::vector<std::int32_t> good_ids;
        good_ids.reserve(pnp_good_points.size());
        for (const TriangulatedPoint& point : pnp_good_points) {
            good_ids.push_back(checked(point.track_id));
        }
        sortUnique(good_ids);
        result.quality_id_scratch_capacity_bytes = good_ids.capacity() * sizeof(std::int32_t);
        for (const TriangulatedPoint& point : active_information_points) {
            const std::int32_t id = checked(point.track_id);
            if (!std::binary_search(good_ids.begin(), good_ids.end(), id)) {
                result.ids.push_back(id);
            }
        }
        sortUnique(result.ids);
        result.pnp_rejected_existing_tracks = result.ids.size();
    }
    if (exclude_dormant_stale) {
        const std::size_t before = result.ids.size();
        for (const std::int32_t id : stale_track_ids) {
            result.ids.push_back(checked(id));
        }
        sortUnique(result.ids);
        result.dormant_stale_tracks = result.ids.size() - before;
    }
    return result;
}

DenseExcludedTrackCounts buildDenseExcludedTrackMask(std::vector<std::uint8_t>& insertion_excluded_track_mask,
                                                     std::size_t domain_rows,
                                                     std::span<const TriangulatedPoint> active_information_points,
                                                     std::span<const TriangulatedPoint> pnp_good_points,
                                                     const std::unordered_set<std::int32_t>& stale_track_ids,
                                                     const FeatureTrackLookup& source_track_lookup,
                                                     bool online_track_reactivation,
                                                     bool exclude_pnp_rejected,
                                                     bool exclude_dormant_stale) {
    insertion_excluded_track_mask.assign(domain_rows, 0U);
    // With online reactivation a promoted track's id is its row, unknown to
    // the source lookup.
    const auto byte = [&](const std::int32_t track_id) -> std::uint8_t& {
        RASSERT(track_id >= 0 && (online_track_reactivation || source_track_lookup.find(track_id) != nullptr) &&
                    static_cast<std::size_t>(track_id) < insertion_excluded_track_mask.size(),
                track_id, insertion_excluded_track_mask.size());
        return insertion_excluded_track_mask[static_cast<std::size_t>(track_id)];
    };
    DenseExcludedTrackCounts counts;
    if (exclude_pnp_rejected) {
        for (const TriangulatedPoint& point : active_information_points) {
            std::uint8_t& b = byte(point.track_id);
            if (b == 0U) {
                b = 1U;
                ++counts.pnp_rejected_existing_tracks;
            }
        }
        for (const TriangulatedPoint& point : pnp_good_points) {
            std::uint8_t& b = byte(point.track_id);
            if (b != 0U) {
                b = 0U;
                --counts.pnp_rejected_existing_tracks;
            }
        }
    }
    counts.excluded_tracks = counts.pnp_rejected_existing_tracks;
    if (exclude_dormant_stale) {
        for (const std::int32_t id : stale_track_ids) {
            std::uint8_t& b = byte(id);
            if (b == 0U) {
                b = 1U;
                ++counts.dormant_stale_tracks;
                ++counts.excluded_tracks;
            }
        }
    }
    return counts;
}

}  // namespace kestrivan::algorithms::sfm
