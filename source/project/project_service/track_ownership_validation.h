#pragma once

// Which time moment owns each point of a temporal alignment. Training reads
// one moment at a time, so every observation of an image must refer to a
// point of that image's moment. Current alignments record the ownership as
// temporal point ranges and are checked against them; legacy alignments
// have none, so each point's owner is decided from the observations that
// reach it and the ranges are derived from that.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kestrivan::domain {
struct Alignment;
struct MediaCatalog;
}  // namespace kestrivan::domain

namespace kestrivan::format {
class TrackPackReader;
}

namespace kestrivan::service {

inline constexpr std::uint32_t kNoMoment = 0xFFFFFFFFU;
inline constexpr char kLegacyOwnersScratchName[] = "legacy_owners.scratch";

// A run of global point rows owned by one moment; `localOffset` is the
// moment-local index of the run's first point.
struct MomentPointRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t localOffset = 0;

    bool operator==(const MomentPointRange&) const = default;
};

struct MomentIndexEntry {
    std::vector<std::uint64_t> images;      // media catalogue image indices
    std::vector<std::uint64_t> cameraRows;  // alignment camera pose indices
    std::vector<std::uint64_t> calibrationOwnerRows;
    std::vector<MomentPointRange> pointRanges;
    std::uint64_t pointCount = 0;
};

// A recorded temporal point range with its moment position, for lookup by
// point row.
struct OwnedPointRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint32_t moment = kNoMoment;
};

// The per-moment index of a training source. Moments are addressed by their
// position in the grid's moment list.
struct MomentIndex {
    std::unordered_map<std::string, std::uint32_t> momentPositions;
    std::vector<MomentIndexEntry> moments;  // by position
    std::unordered_map<std::string, std::uint64_t> imageIndices;  // image id -> catalogue index
    std::vector<OwnedPointRange> rangesByFirst;  // empty for a legacy alignment
};

// Owner (moment position, kNoMoment for none) of each point row: in memory
// up to kInMemoryLimit points, otherwise in a scratch file read through 16
// least-recently-used pages of 65,536 owners.
class LegacyPointOwnerStore {
public:
    static constexpr std::uint64_t kInMemoryLimit = 0x2000000;
    static constexpr std::uint64_t kPageEntries = 65536;
    static constexpr std::size_t kPageSlots = 16;

    struct OwnerPage {
        std::uint64_t pageIndex = ~std::uint64_t{0};  // all ones while empty
        std::uint64_t lastUse = 0;
        bool dirty = false;
        std::vector<std::uint32_t> entries;
    };

    bool init(std::uint64_t count, const std::filesystem::path& scratchPath, std::error_code& ec,
              const std::function<bool()>& cancelled);
    bool ownerOf(std::uint64_t point, std::uint32_t& owner, std::error_code& ec);
    bool setOwner(std::uint64_t point, std::uint32_t owner, std::error_code& ec);
    OwnerPage* page(std::uint64_t pageIndex, std::error_code& ec);

    std::uint64_t count() const noexcept { return count_; }
    bool paged() const noexcept { return !pages_.empty(); }
    // Bytes of owners held in memory.
    std::uint64_t metadataBytes() const noexcept {
        return 4 * (static_cast<std::uint64_t>(ram_.size()) + kPageEntries * pages_.size());
    }

private:
    std::uint64_t validOwnersOf(std::uint64_t pageIndex) const;

    std::uint64_t count_ = 0;
    std::uint64_t accessCounter_ = 0;
    std::vector<std::uint32_t> ram_;
    std::vector<OwnerPage> pages_;
    std::fstream scratch_;
};

struct TrackOwnershipCounts {
    std::uint64_t trackRows = 0;     // camera poses whose image has a track block
    std::uint64_t observations = 0;  // observations scanned
    std::uint64_t legacyOwnerMetadataBytes = 0;
    std::uint64_t legacyOwnerSpillBytes = 0;
};

using OwnershipProgress = std::function<void(std::string_view, unsigned long, unsigned long)>;

// Walks every camera pose and every observation of `tracks` once: fills the
// moments' camera rows, checks ownership against `index.rangesByFirst` or,
// for a legacy alignment (no temporal point ranges), decides the owners
// (scratch file `kLegacyOwnersScratchName` in `stagingFolder` when paged)
// and derives the moments' point ranges. The index's moments, images and
// recorded ranges must already be built. Errors: 125 stop, 22 a repeated
// image ordinal, 74 an ownership violation, 5 an unreadable block or
// scratch file, 75 a point count too large.
bool validateTrackOwnership(MomentIndex& index, const domain::Alignment& alignment,
                            const domain::MediaCatalog& catalog, const format::TrackPackReader& tracks,
                            const std::filesystem::path& stagingFolder, std::stop_token stop,
                            const OwnershipProgress& progress, TrackOwnershipCounts& counts, std::error_code& ec);

}  // namespace kestrivan::service
