#pragma once

// To which time moment a track belongs, by its original id (its id in the
// full track set, before any compaction or restriction, so the answer holds
// however the working set is renumbered). A directory is a small immutable
// value: copies share one storage block, so it can sit in configurations and
// evidence records and be read from any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrivan::algorithms::sfm {

class TrackMomentDirectory {
public:
    struct Entry {
        std::size_t track_id = 0;
        std::int32_t moment = 0;
    };

    enum class Kind : std::uint32_t {
        Dense = 0,
        Sorted = 1,
    };

    struct Storage {
        Kind kind = Kind::Dense;
        std::vector<std::int32_t> dense_moments;  // dense form: by original id, -1 for no moment
        std::vector<Entry> entries;               // sorted form: strictly increasing track ids
        std::size_t extent = 0;                   // one past the largest original id covered
        std::int32_t moment_count = 0;
    };

    // No storage: extent 0, moment count 0, every query fails.
    TrackMomentDirectory() = default;

    // One moment per original id 0 .. moments.size() - 1, each -1 or in
    // 0 .. count - 1. The table is moved in, not copied.
    static TrackMomentDirectory dense(std::vector<std::int32_t> moments, std::int32_t count);

    // Entries for sparse ids, in strictly increasing track id order, each
    // moment in 0 .. count - 1; ids without an entry belong to no moment.
    static TrackMomentDirectory sorted(std::vector<Entry> entries, std::int32_t count);

    // The moment of the track, or -1 when it belongs to none. An id at or
    // beyond originalIdExtent() is a broken invariant.
    std::int32_t momentForTrack(std::size_t original_id) const;

    std::size_t originalIdExtent() const { return storage_ ? storage_->extent : 0U; }
    std::int32_t momentCount() const { return storage_ ? storage_->moment_count : 0; }

    // What the residency report states of a directory. A directory without
    // storage reports Dense with no rows and no payload.
    Kind storageKind() const { return storage_ ? storage_->kind : Kind::Dense; }
    // Dense: ids covered; sorted: entries.
    std::size_t storedRows() const;
    // Bytes reserved by the stored table (its capacity, not its length).
    std::size_t payloadCapacityBytes() const;

private:
    explicit TrackMomentDirectory(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

    std::shared_ptr<const Storage> storage_;
};

}  // namespace kestrivan::algorithms::sfm
