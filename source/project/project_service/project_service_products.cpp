// What the open project holds, and what a product reset would remove.

#include "project/project_service/project_service.h"

namespace kestrivan::service {
namespace {

bool anyKind(const domain::RootManifest& root, std::initializer_list<std::string_view> kinds)
{
    for (const auto& ref : root.assets) {
        for (const auto kind : kinds) {
            if (ref.kind == kind) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

ProductRoleSummary ProjectService::summarizeProductRoles() const
{
    const auto& root = working_session_ ? working_session_->workingRoot : root_;
    ProductRoleSummary summary;
    summary.hasMediaCatalog =
        anyKind(root, {"media-catalog", "media.catalog", "media-catalog-masks", "media-catalog-assets"});
    summary.hasFeatureSet = anyKind(root, {"feature-set", "feature.set"});
    summary.hasMatchBundle = anyKind(root, {"match-bundle", "match.bundle"});
    summary.hasAlignment = anyKind(root, {"alignment"});
    summary.hasDepthMaps = !root.depthMaps.empty();
    summary.hasPointClouds = !root.pointClouds.empty();
    summary.hasSplats = !root.splats.empty();
    return summary;
}

DependentProductList ProjectService::listDependentProducts(std::int32_t scope) const
{
    const auto& root = working_session_ ? working_session_->workingRoot : root_;
    DependentProductList list;
    list.scope = scope;
    const auto add = [&](std::int32_t kind, std::string id, std::string label) {
        list.entries.push_back(DependentProductEntry{kind, std::move(id), std::move(label)});
    };
    if (scope == 0) {
        if (findAssetRefById(root, "feature.set.current") != nullptr) {
            add(0, "feature.set.current", "Features");
        }
        if (findAssetRefById(root, "matches.current") != nullptr) {
            add(1, "matches.current", "Matches");
        }
    }
    if ((scope == 0 || scope == 1) && findAssetRefById(root, "alignment.current") != nullptr) {
        add(2, "alignment.current", "Alignment");
    }
    // The dash of the labels is an em dash (U+2014).
    for (const auto& set : root.depthMaps) {
        add(3, set.id, "Depth Maps \u2014 " + set.id);
    }
    for (const auto& cloud : root.pointClouds) {
        add(4, cloud.id, "Point Cloud \u2014 " + cloud.id);
    }
    for (const auto& splat : root.splats) {
        add(5, splat.id, "3DGS \u2014 " + (splat.displayName.empty() ? splat.id : splat.displayName));
    }
    return list;
}

} // namespace kestrivan::service
