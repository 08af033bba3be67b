#pragma once

// Reading the current feature set back: its document, its descriptor index,
// one image's descriptors and one image's keypoint rows with their original
// detector ids, each checked against what the documents record.

#include "project/project_domain/descriptor_index.h"
#include "project/project_domain/feature_set.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"
#include "project/project_format/packs/keypoint_pack.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrivan::store {

inline constexpr char kCurrentFeatureSetAssetId[] = "feature.set.current";

// The document named by the root's "feature.set.current" reference (format
// version 1 or 2). ENOENT without the reference or when the file cannot be
// opened, EINVAL when it does not resolve or parse; `ec` left untouched on
// success.
std::optional<domain::FeatureSet> loadCurrentFeatureSet(const domain::RootManifest& root,
                                                        const AssetReadContext& context, std::error_code& ec);

// The descriptor index of the current feature set, resolved where the
// feature set's reference lives. ENOENT without the reference, without an
// index path or when the index file cannot be opened; EINVAL when it does
// not resolve or parse; the feature set loader's codes otherwise.
std::optional<domain::DescriptorIndex> loadCurrentDescriptorIndex(const domain::RootManifest& root,
                                                                  const AssetReadContext& context,
                                                                  std::error_code& ec);

// One image's descriptors (half-precision bit patterns, row after row).
// ENOENT when the index has no entry or archive for the ordinal, EINVAL when
// the archive does not resolve or the stored block does not match the entry,
// EIO when the archive cannot be opened, EBADMSG when the entry cannot be
// read. `ec` cleared on success; `byteCount`, when given, receives the
// entry's size.
std::optional<std::vector<std::uint16_t>> readImageDescriptors(const domain::DescriptorIndex& index,
                                                               std::uint32_t imageOrdinal,
                                                               domain::AssetLocationKind location,
                                                               const AssetReadContext& context, std::error_code& ec,
                                                               std::uint64_t* byteCount = nullptr);

struct KeypointRows {
    std::uint32_t originalCount = 0;  // keypoints the detector kept for the image
    std::vector<format::SelectedKeypointRow> rows;
};

// The keypoint rows of one image with their original detector ids: every
// row from the keypoint pack of a version 1 feature set, the retained rows
// from the moment's coordinate pack of a compact (version 2) one, each pack
// read only after it matched its recorded SHA-256. ENOENT when the ordinal
// is not in the feature set, EOVERFLOW (value_too_large) when the image has
// more keypoints than `rowBudget`, EINVAL for a pack path that does not
// resolve, EBADMSG when a pack, its digest or its content does not match.
// `ec` cleared on success.
std::optional<KeypointRows> readFeatureSetKeypointRows(const domain::FeatureSet& featureSet,
                                                       std::uint32_t imageOrdinal, domain::AssetLocationKind location,
                                                       const AssetReadContext& context, std::uint64_t rowBudget,
                                                       std::error_code& ec);

} // namespace kestrivan::store
