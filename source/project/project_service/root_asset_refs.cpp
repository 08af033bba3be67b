#include "project/project_service/root_asset_refs.h"

#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/project_service.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace kestrivan::service {

domain::AssetRef* findAssetRefById(domain::RootManifest& root, const std::string& id)
{
    for (auto& ref : root.assets) {
        if (ref.id == id) {
            return &ref;
        }
    }
    return nullptr;
}

const domain::AssetRef* findAssetRefById(const domain::RootManifest& root, const std::string& id)
{
    return findAssetRefById(const_cast<domain::RootManifest&>(root), id);
}

domain::AssetLocationKind currentAssetLocation(const ProjectService& service, const std::string& id,
                                               domain::AssetLocationKind fallback)
{
    const auto* ref = findAssetRefById(service.root(), id);
    return ref != nullptr ? ref->location : fallback;
}

void upsertAssetRef(domain::RootManifest& root, domain::AssetRef ref)
{
    if (auto* existing = findAssetRefById(root, ref.id)) {
        *existing = std::move(ref);
        return;
    }
    root.assets.push_back(std::move(ref));
}

void removeAssetRefsById(std::vector<domain::AssetRef>& assets, const std::string& id)
{
    assets.erase(std::remove_if(assets.begin(), assets.end(), [&](const domain::AssetRef& ref) { return ref.id == id; }),
                 assets.end());
}

void clearDependentProductRefs(DependentProductReset& result, domain::RootManifest& root,
                               DependentProductScope scope)
{
    const auto refsBefore = root.assets.size();
    const auto depthBefore = root.depthMaps.size();
    const auto cloudsBefore = root.pointClouds.size();
    const auto splatsBefore = root.splats.size();

    bool features = false;
    bool alignment = false;
    if (scope == DependentProductScope::AlignmentAndLater) {
        alignment = true;
    } else if (scope != DependentProductScope::DenseProductsOnly) {
        features = true;
        alignment = true;
    }

    auto& assets = root.assets;
    assets.erase(std::remove_if(assets.begin(), assets.end(),
                                [&](const domain::AssetRef& ref) {
                                    return (features && (ref.id == "feature.set.current" ||
                                                         ref.id == "matches.current")) ||
                                           (alignment && (ref.id == "alignment.current" ||
                                                          ref.kind == "alignment-point-deletions")) ||
                                           ref.kind == "splat-meta";
                                }),
                 assets.end());

    // Without any dense record a lone "depth-maps" reference is not a
    // product of this root's dense stage, and is left alone.
    if (!root.depthMaps.empty() || !root.pointClouds.empty()) {
        for (const auto& cloud : root.pointClouds) {
            removeAssetRefsById(assets, cloud.descriptorAsset);
        }
        root.pointClouds.clear();
        root.activePointCloudId.clear();
        for (const auto& set : root.depthMaps) {
            removeAssetRefsById(assets, set.descriptorAsset);
        }
        root.depthMaps.clear();
        assets.erase(std::remove_if(assets.begin(), assets.end(),
                                    [](const domain::AssetRef& ref) { return ref.kind == "depth-maps"; }),
                     assets.end());
    }
    root.splats.clear();
    root.activeSplatId.clear();

    result.removedAssetRefs = refsBefore - assets.size();
    result.removedDepthMapSets = depthBefore;
    result.removedPointClouds = cloudsBefore;
    result.removedSplats = splatsBefore;
}

std::string rootDescriptorSha256(const domain::RootManifest& root)
{
    const auto text = format::RootManifestFormat::toXml(root);
    return fs::Sha256::hash(text.data(), text.size());
}

bool verifyFileSizeAndSha256(const std::filesystem::path& path, const domain::AssetRef& ref)
{
    if (ref.sha256.size() != 64) {
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size != ref.sizeBytes) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    fs::Sha256 hasher;
    std::vector<char> buffer(1048576);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0) {
            hasher.update(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    if (in.bad() || !in.eof()) {
        return false;
    }
    return hasher.finalizeHex() == ref.sha256;
}

} // namespace kestrivan::service
