// Splats as readers see them: the meta document of each splat of the root,
// checked against the root and the disk, with its files as absolute paths.
// Splats published before meta documents kept a history get one synthetic
// entry on every read; the document itself is never rewritten here.

#include "project/project_service/project_service.h"

#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_store/splat_meta_reads.h"

#include <algorithm>

namespace kestrivan::service {
namespace {

constexpr char kEpochUtc[] = "1970-01-01T00:00:00Z";

// The file `ref` names, resolved at the meta asset's location; nothing
// unless it is a regular file inside that folder.
std::optional<std::filesystem::path> resolveSplatFile(const store::AssetReadContext& context,
                                                      domain::AssetLocationKind location,
                                                      const domain::SplatFileRef& ref)
{
    auto path = store::resolveContainedAssetPath(context, location, ref.path);
    std::error_code statusError;
    if (!path || !std::filesystem::is_regular_file(*path, statusError)) {
        return std::nullopt;
    }
    return path;
}

} // namespace

std::optional<ProjectSplatView> ProjectService::readSplatMetaWithMigration(const std::string& splatId,
                                                                           std::error_code& ec)
{
    ec.clear();
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return std::nullopt;
    }
    const auto entry = std::find_if(root_.splats.begin(), root_.splats.end(),
                                    [&](const domain::SplatEntry& splat) { return splat.id == splatId; });
    if (entry == root_.splats.end()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto* metaRef = findAssetRefById(root_, entry->metaAsset);
    if (metaRef == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const auto context = assetReadContext();
    auto meta = store::loadSplatMeta(root_, splatId, context, ec);
    if (!meta) {
        if (!ec) {
            ec = std::make_error_code(std::errc::invalid_argument);
        }
        return std::nullopt;
    }
    ec.clear();
    if (!entry->displayName.empty()) {
        meta->name = entry->displayName;
    }

    ProjectSplatView view;
    const auto gaussians = resolveSplatFile(context, metaRef->location, meta->gaussians);
    if (!gaussians) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    view.gaussianPackPath = *gaussians;
    for (auto [ref, target] : {std::pair{&meta->deletedMask, &view.deletedMaskPath},
                               std::pair{&meta->editLog, &view.editLogPath}}) {
        if (ref->path.empty()) {
            continue;
        }
        const auto path = resolveSplatFile(context, metaRef->location, *ref);
        if (!path) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return std::nullopt;
        }
        *target = *path;
    }

    if (meta->history.empty()) {
        const bool saved = !root_.savedUtc.empty();
        domain::SplatImpact legacy;
        legacy.kind = "legacy_import";
        legacy.timestampUtc = saved ? root_.savedUtc : kEpochUtc;
        legacy.gaussianCountAfter = meta->gaussianCount;
        legacy.parameters = {{"migration.source", "splat-meta-v1"},
                             {"migration.timestamp", saved ? "root_saved_utc" : "unavailable_epoch_fallback"}};
        meta->history.push_back(std::move(legacy));
    }
    meta->active = root_.activeSplatId == splatId;
    view.meta = std::move(*meta);
    return view;
}

std::vector<ProjectSplatView> ProjectService::listSplats(std::error_code& ec)
{
    ec.clear();
    std::vector<ProjectSplatView> views;
    views.reserve(root_.splats.size());
    for (const auto& entry : root_.splats) {
        auto view = readSplatMetaWithMigration(entry.id, ec);
        if (!view) {
            return {};
        }
        views.push_back(std::move(*view));
    }
    return views;
}

std::vector<std::uint8_t> ProjectService::readSplatDeletedRows(const std::string& splatId, std::error_code& ec)
{
    const auto view = readSplatMetaWithMigration(splatId, ec);
    if (!view) {
        return {};
    }
    if (view->deletedMaskPath.empty()) {
        return std::vector<std::uint8_t>(view->meta.gaussianCount, 0);
    }
    auto rows = format::readSplatDeletedMask(view->deletedMaskPath);
    if (!rows || rows->size() != view->meta.gaussianCount) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    return std::move(*rows);
}

} // namespace kestrivan::service
