// Undo and redo of image-mask edits: both states' catalogues and masks stay
// on disk, so a step only points the root back or forward and commits.

#include "project/project_service/project_service.h"

#include <algorithm>

namespace kestrivan::service {

namespace {

constexpr const char* kMediaCatalogId = "media.catalog.current";

} // namespace

bool ProjectService::restoreImageMaskRevision(const ImageMaskEditReceipt& receipt, bool undo, std::error_code& ec)
{
    if (access_mode_ == kAccessClosed || receipt.target.empty() || receipt.before.id != kMediaCatalogId ||
        receipt.after.id != kMediaCatalogId) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const auto& expected = undo ? receipt.after : receipt.before;
    const auto& replacement = undo ? receipt.before : receipt.after;

    auto next = root_;
    const auto found = std::find_if(next.assets.begin(), next.assets.end(),
                                    [](const domain::AssetRef& asset) { return asset.id == kMediaCatalogId; });
    // Another edit, a reload or a migration moved the catalogue on since the
    // edit: the step no longer applies.
    if (found == next.assets.end() || !(*found == expected)) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        return false;
    }
    *found = replacement;
    return commitMutation(next, (undo ? "undo_" : "redo_") + receipt.operation, "image_mask_edit", ec, nullptr);
}

} // namespace kestrivan::service
