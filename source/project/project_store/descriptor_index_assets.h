#pragma once

// The descriptors of a feature set: half-precision rows packed image by image
// into bounded stored-entry shard archives under "assets/f", the descriptor
// index document that binds every image to its archive entry, and the new
// version of the feature set document that names that index.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/descriptor_index.h"
#include "project/project_domain/feature_set.h"
#include "project/project_format/packs/entry_archive.h"

namespace kestrivan::store {

struct SaveDescriptorsInput {
    struct Image {
        std::string imageId;
        std::uint32_t imageOrdinal = 0;
        std::uint32_t descriptorCount = 0;  // one row per keypoint
        std::uint32_t descriptorDim = 0;    // values per row
        std::vector<std::uint16_t> values;  // descriptorCount x descriptorDim half-precision bit patterns
    };

    std::vector<Image> images;  // stored in this order
    std::string scalarType = "fp16";
};

// The byte budget of one shard archive written by saveDescriptorIndexAssets.
inline constexpr std::uint64_t kDescriptorShardBudgetBytes = 67108864;

// Builds the shard archives of one feature set while the descriptors arrive
// image by image. A writer destroyed without release() removes every shard
// it created, so a failed import leaves no orphan shards.
class DescriptorShardWriter {
public:
    static constexpr std::uint64_t kMaximumShardBytes = 4294967294ULL;

    // A budget outside 22..kMaximumShardBytes fails a runtime check.
    DescriptorShardWriter(std::filesystem::path root, std::string featureSetId, std::uint64_t shardBytes);
    ~DescriptorShardWriter();
    DescriptorShardWriter(const DescriptorShardWriter&) = delete;
    DescriptorShardWriter& operator=(const DescriptorShardWriter&) = delete;

    // Adds one image (may write the previous shard first). EINVAL for a
    // refused image, EFBIG for one that fits in no shard, or the write's
    // error.
    bool append(const std::string& imageId, std::uint32_t imageOrdinal, std::uint32_t descriptorCount,
                std::uint32_t descriptorDim, std::error_code& ec, std::span<const std::uint16_t> values);
    // Writes the last shard.
    bool finish(std::error_code& ec);

    // Both require a finished writer that did not fail (runtime check).
    const domain::DescriptorIndex& index() const;
    void release();

private:
    bool flush(std::error_code& ec);

    std::filesystem::path root_;
    std::uint64_t shardBytes_ = 0;
    std::uint64_t pendingBytes_ = 22;
    format::EntryArchiveWriter pending_;
    std::uint64_t pendingCount_ = 0;
    domain::DescriptorIndex index_;
    std::vector<std::filesystem::path> written_;
    std::unordered_set<std::string> imageIds_;
    std::unordered_set<std::uint32_t> imageOrdinals_;
    bool failed_ = false;
    bool finished_ = false;
    bool released_ = false;
};

// Writes the shards, the index document "assets/f/di_<12 hex>_v1.xml" and
// the feature set document rewritten to name it, all under `assetRoot`, and
// returns the new "feature.set.current" reference (an empty path on
// failure, with `ec` set). The feature set keeps its id.
domain::AssetRef saveDescriptorIndexAssets(const std::filesystem::path& assetRoot, const SaveDescriptorsInput& input,
                                           const domain::FeatureSet& featureSet, std::error_code& ec);

// The last step of the above: the index document and the rewritten feature
// set document.
domain::AssetRef writeDescriptorIndexAsset(const std::filesystem::path& assetRoot, const domain::DescriptorIndex& index,
                                           const domain::FeatureSet& featureSet, std::error_code& ec);

} // namespace kestrivan::store
