#include "project/project_service/track_ownership_validation.h"

#include "project/project_domain/alignment.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_format/packs/track_pack.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <unordered_set>

namespace kestrivan::service {
namespace {

// The scratch file holds owners in the host's byte order, which must be the
// file's little-endian one.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kLargestPointCount = 0x1FFFFFFFFFFFFFFFULL;
constexpr std::uint64_t kObservationBatch = 4096;
constexpr char kStageName[] = "Validating track ownership";

std::error_code genericError(int code) { return {code, std::generic_category()}; }

}  // namespace

bool LegacyPointOwnerStore::init(std::uint64_t count, const std::filesystem::path& scratchPath, std::error_code& ec,
                                 const std::function<bool()>& cancelled) {
    ec.clear();
    if (count > kLargestPointCount) {
        ec = genericError(EOVERFLOW);
        return false;
    }
    count_ = count;
    accessCounter_ = 0;
    ram_.clear();
    pages_.clear();
    if (count <= kInMemoryLimit) {
        ram_.assign(count, kNoMoment);
        return true;
    }

    scratch_.open(scratchPath, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!scratch_.is_open()) {
        ec = genericError(EIO);
        return false;
    }
    const std::vector<std::uint32_t> unowned(kPageEntries, kNoMoment);
    for (std::uint64_t remaining = count; remaining > 0;) {
        if (cancelled && cancelled()) {
            ec = genericError(ECANCELED);
            return false;
        }
        const std::uint64_t owners = std::min(remaining, kPageEntries);
        scratch_.write(reinterpret_cast<const char*>(unowned.data()), static_cast<std::streamsize>(owners * 4));
        if (!scratch_) {
            ec = genericError(EIO);
            return false;
        }
        remaining -= owners;
    }
    scratch_.flush();
    if (!scratch_) {
        ec = genericError(EIO);
        return false;
    }
    pages_.resize(kPageSlots);
    for (OwnerPage& slot : pages_) {
        slot.entries.assign(kPageEntries, kNoMoment);
    }
    return true;
}

std::uint64_t LegacyPointOwnerStore::validOwnersOf(std::uint64_t pageIndex) const {
    return std::min(kPageEntries, count_ - pageIndex * kPageEntries);
}

LegacyPointOwnerStore::OwnerPage* LegacyPointOwnerStore::page(std::uint64_t pageIndex, std::error_code& ec) {
    for (OwnerPage& slot : pages_) {
        if (slot.pageIndex == pageIndex) {
            slot.lastUse = ++accessCounter_;
            return &slot;
        }
    }
    if (pages_.empty()) {
        ec = genericError(EBADMSG);
        return nullptr;
    }
    OwnerPage* victim = &pages_.front();
    for (OwnerPage& slot : pages_) {
        if (slot.lastUse < victim->lastUse) {
            victim = &slot;
        }
    }
    if (victim->dirty) {
        const std::uint64_t owners = validOwnersOf(victim->pageIndex);
        scratch_.seekp(static_cast<std::streamoff>(victim->pageIndex * kPageEntries * 4));
        scratch_.write(reinterpret_cast<const char*>(victim->entries.data()), static_cast<std::streamsize>(owners * 4));
        if (!scratch_) {
            ec = genericError(EIO);
            return nullptr;
        }
        victim->dirty = false;
    }
    const std::uint64_t owners = validOwnersOf(pageIndex);
    scratch_.seekg(static_cast<std::streamoff>(pageIndex * kPageEntries * 4));
    scratch_.read(reinterpret_cast<char*>(victim->entries.data()), static_cast<std::streamsize>(owners * 4));
    if (!scratch_) {
        // The slot's content is now partial; it must not pass for any page.
        victim->pageIndex = ~std::uint64_t{0};
        ec = genericError(EIO);
        return nullptr;
    }
    victim->pageIndex = pageIndex;
    victim->dirty = false;
    victim->lastUse = ++accessCounter_;
    return victim;
}

bool LegacyPointOwnerStore::ownerOf(std::uint64_t point, std::uint32_t& owner, std::error_code& ec) {
    if (point >= count_) {
        ec = genericError(EINVAL);
        return false;
    }
    if (pages_.empty()) {
        owner = ram_[point];
        return true;
    }
    OwnerPage* slot = page(point / kPageEntries, ec);
    if (slot == nullptr) {
        return false;
    }
    owner = slot->entries[point % kPageEntries];
    return true;
}

bool LegacyPointOwnerStore::setOwner(std::uint64_t point, std::uint32_t owner, std::error_code& ec) {
    if (point >= count_) {
        ec = genericError(EINVAL);
        return false;
    }
    if (pages_.empty()) {
        ram_[point] = owner;
        return true;
    }
    OwnerPage* slot = page(point / kPageEntries, ec);
    if (slot == nullptr) {
        return false;
    }
    slot->entries[point % kPageEntries] = owner;
    slot->dirty = true;
    return true;
}

bool validateTrackOwnership(MomentIndex& index, const domain::Alignment& alignment,
                            const domain::MediaCatalog& catalog, const format::TrackPackReader& tracks,
                            const std::filesystem::path& stagingFolder, std::stop_token stop,
                            const OwnershipProgress& progress, TrackOwnershipCounts& counts, std::error_code& ec) {
    ec.clear();
    counts = {};
    const auto fail = [&ec](int code) {
        ec = genericError(code);
        return false;
    };
    const auto report = [&progress](unsigned long done, unsigned long total) {
        if (progress) {
            progress(kStageName, done, total);
        }
    };

    const bool legacy = alignment.temporalPointRanges.empty();
    LegacyPointOwnerStore owners;
    if (legacy) {
        const std::function<bool()> cancelled = [&stop] { return stop.stop_requested(); };
        if (!owners.init(alignment.points3d, stagingFolder / kLegacyOwnersScratchName, ec, cancelled)) {
            return false;
        }
    }

    std::unordered_map<std::uint32_t, std::uint64_t> blockSizes;
    for (const format::TrackIndexEntry& entry : tracks.entries()) {
        blockSizes[entry.imageOrdinal] = entry.observationCount;
    }

    const std::size_t poseCount = alignment.cameraPoses.size();
    report(0, poseCount);
    std::unordered_set<std::uint32_t> seenOrdinals;
    std::vector<domain::TrackObservation> batch(kObservationBatch);
    for (std::size_t poseRow = 0; poseRow < poseCount; ++poseRow) {
        const domain::CameraPose& pose = alignment.cameraPoses[poseRow];
        if (stop.stop_requested()) {
            return fail(ECANCELED);
        }
        if (!seenOrdinals.insert(pose.imageOrdinal).second) {
            return fail(EINVAL);
        }

        std::uint32_t imageMoment = kNoMoment;
        const auto image = index.imageIndices.find(pose.imageId);
        const bool catalogued = image != index.imageIndices.end();
        if (catalogued) {
            const auto moment = index.momentPositions.find(catalog.images.at(image->second).timeMomentId);
            if (moment == index.momentPositions.end()) {
                return fail(EBADMSG);
            }
            imageMoment = moment->second;
            index.moments.at(imageMoment).cameraRows.push_back(poseRow);
        }

        const auto block = blockSizes.find(pose.imageOrdinal);
        if (block != blockSizes.end()) {
            ++counts.trackRows;
            for (std::uint64_t first = 0; first < block->second; first += kObservationBatch) {
                if (stop.stop_requested()) {
                    return fail(ECANCELED);
                }
                const std::uint64_t n = std::min(kObservationBatch, block->second - first);
                if (!tracks.readImageBlockAt(pose.imageOrdinal, first, batch.data(), n)) {
                    return fail(EIO);
                }
                for (std::uint64_t k = 0; k < n; ++k) {
                    ++counts.observations;
                    if (!catalogued) {
                        continue;
                    }
                    const std::uint64_t point = batch[k].point3dIndex;
                    if (point >= alignment.points3d) {
                        return fail(EBADMSG);
                    }
                    if (!legacy) {
                        const auto after = std::upper_bound(
                            index.rangesByFirst.begin(), index.rangesByFirst.end(), point,
                            [](std::uint64_t row, const OwnedPointRange& range) { return row < range.first; });
                        if (after != index.rangesByFirst.begin()) {
                            const OwnedPointRange& range = *(after - 1);
                            if (point - range.first < range.count && range.moment != imageMoment) {
                                return fail(EBADMSG);
                            }
                        }
                        continue;
                    }
                    std::uint32_t owner = kNoMoment;
                    if (!owners.ownerOf(point, owner, ec)) {
                        return false;
                    }
                    if (owner != kNoMoment && owner != imageMoment) {
                        return fail(EBADMSG);
                    }
                    if (owner == kNoMoment && !owners.setOwner(point, imageMoment, ec)) {
                        return false;
                    }
                }
            }
        }
        report(poseRow + 1, poseCount);
    }

    if (legacy) {
        const std::uint64_t pointCount = alignment.points3d;
        std::uint64_t row = 0;
        while (row < pointCount) {
            if (stop.stop_requested()) {
                return fail(ECANCELED);
            }
            std::uint32_t runOwner = kNoMoment;
            if (!owners.ownerOf(row, runOwner, ec)) {
                return false;
            }
            const std::uint64_t runFirst = row++;
            while (row < pointCount) {
                if (row % kObservationBatch == 0 && stop.stop_requested()) {
                    return fail(ECANCELED);
                }
                std::uint32_t next = kNoMoment;
                if (!owners.ownerOf(row, next, ec)) {
                    return false;
                }
                if (next != runOwner) {
                    break;
                }
                ++row;
            }
            if (runOwner != kNoMoment) {
                MomentIndexEntry& moment = index.moments.at(runOwner);
                const std::uint64_t length = row - runFirst;
                moment.pointRanges.push_back({runFirst, length, moment.pointCount});
                moment.pointCount += length;
            }
        }
        counts.legacyOwnerMetadataBytes = owners.metadataBytes();
        counts.legacyOwnerSpillBytes = owners.paged() ? 4 * pointCount : 0;
    }
    return true;
}

}  // namespace kestrivan::service
