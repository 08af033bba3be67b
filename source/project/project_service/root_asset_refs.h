#pragma once

// Operations on a root's asset reference list shared by every service
// operation: lookups by id, replacement, the reset of the products built on
// a replaced one, the root's fingerprint and the check of a referenced
// file's size and digest.

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/root_manifest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrivan::service {

class ProjectService;

// How far a product reset reaches: every product from the feature set on,
// from the alignment on, or the dense products only. The inputs (catalogues,
// thumbnails, initial poses, annotations) are never dropped.
enum class DependentProductScope : std::int32_t {
    FeaturesAndLater = 0,
    AlignmentAndLater = 1,
    DenseProductsOnly = 2,
};

struct DependentProductReset {
    std::uint64_t removedAssetRefs = 0;
    std::uint64_t removedDepthMapSets = 0;
    std::uint64_t removedPointClouds = 0;
    std::uint64_t removedSplats = 0;
};

struct ProductRoleSummary {
    bool hasMediaCatalog = false;
    bool hasFeatureSet = false;
    bool hasMatchBundle = false;
    bool hasAlignment = false;
    bool hasDepthMaps = false;
    bool hasPointClouds = false;
    bool hasSplats = false;
};

// One existing product a reset would drop, for the warning shown before an
// operation replaces processing results.
struct DependentProductEntry {
    std::int32_t kind = 0; // 0 features, 1 matches, 2 alignment, 3 depth maps, 4 point cloud, 5 splat
    std::string id;
    std::string label;
};

struct DependentProductList {
    std::int32_t scope = 0;
    std::vector<DependentProductEntry> entries;
};

// The first reference with exactly that id, in list order; null when none.
domain::AssetRef* findAssetRefById(domain::RootManifest& root, const std::string& id);
const domain::AssetRef* findAssetRefById(const domain::RootManifest& root, const std::string& id);

// The location of the first reference with that id in the service's current
// root, else `fallback`.
domain::AssetLocationKind currentAssetLocation(const ProjectService& service, const std::string& id,
                                               domain::AssetLocationKind fallback);

// Replaces the first reference with the same id in place, else appends.
void upsertAssetRef(domain::RootManifest& root, domain::AssetRef ref);

// Removes every reference with that id, keeping the order of the others.
void removeAssetRefsById(std::vector<domain::AssetRef>& assets, const std::string& id);

// Drops the products that depend on a replaced one at `scope` and counts
// what went.
void clearDependentProductRefs(DependentProductReset& result, domain::RootManifest& root,
                               DependentProductScope scope);

// SHA-256 of the root's document text: equal for roots that write the same
// text, so a change between staging and publication is seen.
std::string rootDescriptorSha256(const domain::RootManifest& root);

// Whether the file has the reference's size and, byte for byte, its SHA-256
// (lower-case hex; an expected digest of any other length never matches).
bool verifyFileSizeAndSha256(const std::filesystem::path& path, const domain::AssetRef& ref);

} // namespace kestrivan::service
