#pragma once

// Insertion-ordered hash map from a grid cell to a value: the cloud limit's
// occupancy counts and voxel means. Entries live contiguously in insertion
// order (so values are walked without a second lookup) and never move
// except by the vector's growth; slots hold only entry indices. Linear
// probing at a load factor of at most one half; no erase.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::point_cloud {

template <typename Value>
class DenseSpatialMap {
public:
    struct Entry {
        SpatialCell key;
        Value value;
    };

    // The value of `cell`, value-initialised on first sight.
    Value& operator[](const SpatialCell& cell) {
        // Runs for every lookup, also of present cells, so that the table
        // never holds more entries than half its slots.
        if (slots_.empty() || entries_.size() >= slots_.size() / 2) {
            grow();
        }
        const std::uint64_t mask = slots_.size() - 1;
        std::uint64_t slot = slotOf(cell) & mask;
        while (true) {
            const std::uint64_t index = slots_[slot];
            if (index == kEmpty) {
                slots_[slot] = entries_.size();
                entries_.push_back(Entry{cell, Value{}});
                return entries_.back().value;
            }
            RASSERT(index < entries_.size(), index, entries_.size());
            if (entries_[index].key == cell) {
                return entries_[index].value;
            }
            slot = (slot + 1) & mask;
        }
    }

    // Sizes the table for `count` entries at once, so that filling it with
    // up to that many cells neither grows nor re-hashes: the slot count the
    // doublings would end at (more than twice `count`) and room for the
    // entries. Entry order and values are those of a table grown step by
    // step; only the slot layout differs.
    void reserve(std::size_t count) {
        std::size_t slots = slots_.empty() ? 16 : slots_.size();
        while (count >= slots / 2) {
            RASSERT(slots <= slots_.max_size() / 2, slots);
            slots *= 2;
        }
        if (slots != slots_.size()) {
            rehash(slots);
        }
        entries_.reserve(count);
    }

    // Cache hints for a lookup that follows shortly: the cell's first slot,
    // then (once that slot is likely cached) the entry it points at. Both
    // only touch memory; lookups stay correct whatever the hints find.
    void prefetchSlot(const SpatialCell& cell) const {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[slotOf(cell) & (slots_.size() - 1)]);
        }
    }
    void prefetchEntry(const SpatialCell& cell) const {
        if (slots_.empty()) {
            return;
        }
        const std::uint64_t index = slots_[slotOf(cell) & (slots_.size() - 1)];
        if (index < entries_.size()) {
            // Every cache line the entry spans, for writing.
            const auto first = reinterpret_cast<std::uintptr_t>(&entries_[index]);
            for (std::uintptr_t line = first & ~std::uintptr_t{63}; line < first + sizeof(Entry); line += 64) {
                __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
            }
        }
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t slotCount() const { return slots_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

    // The cell hash, spread by SplitMix64's output mix.
    static std::uint64_t slotOf(const SpatialCell& cell) {
        std::uint64_t z = spatialCellHash(cell);
        z ^= z >> 30;
        z *= 0xBF58476D1CE4E5B9ULL;
        z ^= z >> 27;
        z *= 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return z;
    }

    void grow() {
        RASSERT(slots_.size() <= slots_.max_size()/2, slots_.size());
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }

    // Reinserts every entry's index, in entry order, into `count` slots.
    void rehash(std::size_t count) {
        std::vector<std::uint64_t> table(count, kEmpty);
        const std::uint64_t mask = count - 1;
        for (std::uint64_t index = 0; index < entries_.size(); ++index) {
            std::uint64_t slot = slotOf(entries_[index].key) & mask;
            while (table[slot] != kEmpty) {
                slot = (slot + 1) & mask;
            }
            table[slot] = index;
        }
        slots_.swap(table);
    }

    std::vector<std::uint64_t> slots_;
    std::vector<Entry> entries_;
};

}  // namespace kestrivan::algorithms::mvs::point_cloud
