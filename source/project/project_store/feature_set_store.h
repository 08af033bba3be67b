#pragma once

// A freshly detected feature set stored as two immutable assets in
// "assets/f": one keypoint pack with the rows of every image and the feature
// set document that names it. The result is the reference under which the
// document becomes the project's current feature set; no root is touched
// unless the direct-commit form is used.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/feature_set.h"
#include "project/project_domain/keypoint_record.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_fs/atomic_file_ops.h"

namespace kestrivan::store {

struct SaveKeypointsInput {
    struct Image {
        std::string imageId;
        std::uint32_t imageOrdinal = 0; // unique within the input
        std::vector<domain::KeypointRecord> keypoints;
    };

    std::vector<Image> images; // in pack and document order
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string inputFingerprint;
    std::uint32_t sfmRequiredKeypointFlags = 0; // 0 to 3
};

struct SavedFeatureSetAssets {
    domain::AssetRef ref;           // "feature.set.current" of kind "feature-set"; empty id on failure
    domain::FeatureSet featureSet;
};

// The empty result of a failed save.
SavedFeatureSetAssets emptySavedFeatureSetAssets();

// Streams the keypoint pack, then writes the document "f_<12 hex>_v1.xml",
// both under `assetRoot` (the files folder or the working session folder,
// whose event log also receives the events). Success is a non-empty
// `ref.id`. Failures: the folder's creation error, EIO for a failed pack or
// document write, EINVAL for a record the document writer refuses (such as
// sfmRequiredKeypointFlags above 3). A pack already written stays in place.
SavedFeatureSetAssets saveFeatureSetAssets(const std::filesystem::path& assetRoot, const SaveKeypointsInput& input,
                                           std::error_code& ec);

// The keypoint pack of `input` streamed into "assets/f". `formatVersion` is
// set to 2, or 3 when the pack holds blocks of a newer block format.
fs::DurableWriteResult writeStreamingKeypointPack(const std::filesystem::path& assetRoot,
                                                  const SaveKeypointsInput& input, std::error_code& ec,
                                                  unsigned int& formatVersion);

// saveFeatureSetAssets into `filesDir` without events, then the reference
// replaces (or joins) "feature.set.current" in `root`, whose savedUtc is set
// to now, and `root` is written as the next saved root generation. Returns
// that generation (also stored in `root.generation`), or 0 with `ec` set.
std::uint64_t saveFeatureSetAssetsAndCommit(const std::filesystem::path& filesDir, domain::RootManifest& root,
                                            const SaveKeypointsInput& input, std::error_code& ec);

} // namespace kestrivan::store
