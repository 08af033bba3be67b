#include "algorithms/sfm/track_moment_directory.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

// The checks below carry fixed site codes so that a failure report names the
// same site in every build.

TrackMomentDirectory TrackMomentDirectory::dense(std::vector<std::int32_t> moments, std::int32_t count) {
    RASSERT_SITE(83500561302102638ULL, count > 0, count);
    for (const std::int32_t value : moments) {
        RASSERT_SITE(20100561302102645ULL, value >= -1 && value < count, value, count);
    }
    // Storage and reference count in one allocation; the table is moved.
    auto storage = std::make_shared<Storage>();
    storage->kind = Kind::Dense;
    storage->extent = moments.size();
    storage->dense_moments = std::move(moments);
    storage->moment_count = count;
    return TrackMomentDirectory(std::move(storage));
}

TrackMomentDirectory TrackMomentDirectory::sorted(std::vector<Entry> entries, std::int32_t count) {
    RASSERT(count > 0, count);
    for (std::size_t row = 0; row < entries.size(); ++row) {
        const Entry& entry = entries[row];
        RASSERT(entry.track_id < std::numeric_limits<std::size_t>::max() && entry.moment >= 0 &&
                    entry.moment < count && (row == 0U || entries.at(row - 1U).track_id < entry.track_id),
                static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(entry.track_id), entry.moment, count);
    }
    auto storage = std::make_shared<Storage>();
    storage->kind = Kind::Sorted;
    storage->extent = entries.empty() ? 0U : entries.back().track_id + 1U;
    storage->entries = std::move(entries);
    storage->moment_count = count;
    return TrackMomentDirectory(std::move(storage));
}

std::int32_t TrackMomentDirectory::momentForTrack(std::size_t original_id) const {
    RASSERT_SITE(24600561302102684ULL, storage_ && original_id < storage_->extent,
                 static_cast<std::uint64_t>(original_id), static_cast<std::uint64_t>(storage_ ? storage_->extent : 0U));
    if (storage_->kind == Kind::Dense) {
        return storage_->dense_moments[original_id];
    }
    const auto found = std::lower_bound(storage_->entries.begin(), storage_->entries.end(), original_id,
                                        [](const Entry& entry, std::size_t id) { return entry.track_id < id; });
    if (found != storage_->entries.end() && found->track_id == original_id) {
        return found->moment;
    }
    return -1;
}

std::size_t TrackMomentDirectory::storedRows() const {
    if (!storage_) {
        return 0U;
    }
    return storage_->kind == Kind::Dense ? storage_->dense_moments.size() : storage_->entries.size();
}

std::size_t TrackMomentDirectory::payloadCapacityBytes() const {
    if (!storage_) {
        return 0U;
    }
    return storage_->kind == Kind::Dense ? storage_->dense_moments.capacity() * sizeof(std::int32_t)
                                         : storage_->entries.capacity() * sizeof(Entry);
}

}  // namespace kestrivan::algorithms::sfm
