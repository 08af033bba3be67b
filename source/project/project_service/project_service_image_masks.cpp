// Edits of the images' ignored masks: the interface hands over the new masks
// as encoded PNGs, the service writes each distinct PNG once and a new
// revision of the media catalogue, and commits it as one undoable step.
// Masks and catalogue always go into the project's files folder, so that
// both sides of the undo step survive a discarded working session.

#include "project/project_service/project_service.h"

#include "project/project_fs/sha256.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/media_catalog_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace kestrivan::service {
namespace {

constexpr std::array<std::string_view, 5> kMaskOperations{"add_selection", "subtract_selection", "invert",
                                                          "initialize_fisheye", "propagate_group"};

bool knownMaskOperation(const std::string& operation)
{
    return std::find(kMaskOperations.begin(), kMaskOperations.end(), operation) != kMaskOperations.end();
}

// The checks that need no project: every field set, the ignored pixels
// within the image, one update per image, and the pixel total within 64
// bits. A group propagation copies one mask, so all its updates have the
// size of the first. Returns the total pixel count.
std::optional<std::uint64_t> checkUpdates(std::span<const ImageIgnoredMaskPngUpdate> updates,
                                          const std::string& operation)
{
    std::unordered_set<std::string> seen;
    std::uint64_t total = 0;
    for (const auto& update : updates) {
        if (update.imageId.empty() || !update.pngBytes || update.pngBytes->empty() || update.width == 0 ||
            update.height == 0) {
            return std::nullopt;
        }
        if (operation == "propagate_group" &&
            (update.width != updates.front().width || update.height != updates.front().height)) {
            return std::nullopt;
        }
        const std::uint64_t pixels = static_cast<std::uint64_t>(update.width) * update.height;
        if (update.ignoredPixels > pixels || !seen.insert(update.imageId).second ||
            pixels > std::numeric_limits<std::uint64_t>::max() - total) {
            return std::nullopt;
        }
        total += pixels;
    }
    return total;
}

} // namespace

ImageMaskEditResult ProjectService::editImageMask(const std::string& imageId, const std::uint8_t* pngData,
                                                  std::size_t pngSize, std::uint32_t width, std::uint32_t height,
                                                  std::uint64_t ignoredPixels, const std::string& operation,
                                                  std::error_code& ec)
{
    ImageIgnoredMaskPngUpdate update;
    update.imageId = imageId;
    update.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(
        pngData != nullptr ? std::vector<std::uint8_t>(pngData, pngData + pngSize) : std::vector<std::uint8_t>{});
    update.width = width;
    update.height = height;
    update.ignoredPixels = ignoredPixels;
    return editImageMasks(std::span<const ImageIgnoredMaskPngUpdate>(&update, 1), operation, ec);
}

ImageMaskEditResult ProjectService::editImageMasks(std::span<const ImageIgnoredMaskPngUpdate> updates,
                                                   const std::string& operation, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    ImageMaskEditResult result;
    const auto fail = [&](std::string reason, std::error_code error) {
        ec = error;
        result.reason = std::move(reason);
        return result;
    };
    const auto withMessage = [](const char* reason, std::error_code error) {
        return std::string(reason) + error.message();
    };

    if (access_mode_ != kAccessReadWrite || updates.empty() || !knownMaskOperation(operation)) {
        return fail("invalid_project_image_mask_or_operation", genericError(std::errc::invalid_argument));
    }
    const auto pixelCount = checkUpdates(updates, operation);
    if (!pixelCount) {
        return fail("invalid_or_duplicate_image_mask_update", genericError(std::errc::invalid_argument));
    }

    std::error_code loadError;
    auto loaded = loadMediaCatalog(loadError);
    if (loadError) {
        return fail(withMessage("media_catalog_read_failed:", loadError), loadError);
    }
    domain::MediaCatalog& media = loaded.catalog;
    const auto findImage = [&](const std::string& id) {
        return std::find_if(media.images.begin(), media.images.end(),
                            [&](const domain::ImageRecord& image) { return image.id == id; });
    };
    for (const auto& update : updates) {
        const auto image = findImage(update.imageId);
        if (image == media.images.end() || image->width != update.width || image->height != update.height) {
            return fail("image_or_dimensions_mismatch", genericError(std::errc::invalid_argument));
        }
        result.ignoredBefore += image->ignoredMaskIgnoredPixels;
        result.ignoredAfter += update.ignoredPixels;
    }

    const auto* current = findAssetRefById(root_, store::kMediaCatalogAssetId);
    if (current == nullptr) {
        return fail("media_catalog_asset_missing", genericError(std::errc::no_such_file_or_directory));
    }
    const domain::AssetRef before = *current;
    // The revision is written to the files folder and names the other
    // images' masks at their relative paths; the archive puts a catalogue
    // of the working session there with every file it names.
    if (before.location == domain::AssetLocationKind::TempWorkingSession) {
        std::error_code archiveError;
        if (!archiveAssetForUndo(before, archiveError)) {
            return fail(withMessage("media_undo_archive_failed:", archiveError), archiveError);
        }
    }

    // Many updates may share one buffer (one mask per lens geometry): it is
    // hashed once, and identical PNGs are written once.
    std::unordered_map<const std::vector<std::uint8_t>*, std::string> digestOfBuffer;
    std::map<std::string, store::ImageMaskAsset> maskOfDigest;
    for (const auto& update : updates) {
        const auto& bytes = *update.pngBytes;
        auto digest = digestOfBuffer.find(&bytes);
        if (digest == digestOfBuffer.end()) {
            digest = digestOfBuffer.emplace(&bytes, fs::Sha256::hash(bytes.data(), bytes.size())).first;
        }
        auto written = maskOfDigest.find(digest->second);
        if (written == maskOfDigest.end()) {
            std::error_code writeError;
            auto asset = store::writeImageMaskAsset(files_dir_, update.imageId, bytes.data(), bytes.size(),
                                                    update.width, update.height, writeError);
            if (writeError || asset.path.empty()) {
                const auto error = writeError ? writeError : genericError(std::errc::io_error);
                return fail(withMessage("mask_png_write_failed:", error), error);
            }
            written = maskOfDigest.emplace(digest->second, std::move(asset)).first;
        }
        const auto image = findImage(update.imageId);
        if (image == media.images.end()) {
            return fail("validated_image_disappeared", genericError(std::errc::state_not_recoverable));
        }
        image->ignoredMaskPath = formatPathForLog(written->second.path);
        image->ignoredMaskSizeBytes = written->second.sizeBytes;
        image->ignoredMaskSha256 = written->second.sha256;
        image->ignoredMaskIgnoredPixels = update.ignoredPixels;
    }

    std::error_code writeError;
    auto after = store::writeMediaCatalogAsset(files_dir_, media, writeError);
    if (writeError || after.id.empty()) {
        const auto error = writeError ? writeError : genericError(std::errc::io_error);
        return fail(withMessage("media_catalog_revision_write_failed:", error), error);
    }
    after.location = domain::AssetLocationKind::ProjectFiles;

    domain::RootManifest next = root_;
    auto* replaced = findAssetRefById(next, store::kMediaCatalogAssetId);
    if (replaced == nullptr) {
        return fail("media_catalog_asset_disappeared", genericError(std::errc::state_not_recoverable));
    }
    *replaced = after;

    result.receipt.operation = operation;
    result.receipt.target = updates.size() == 1 ? updates.front().imageId : "batch:" + std::to_string(updates.size());
    result.receipt.before = before;
    result.receipt.after = after;

    std::error_code commitError;
    if (!commitMutation(next, operation, "image_mask_edit", commitError, nullptr)) {
        const auto error = commitError ? commitError : genericError(std::errc::io_error);
        return fail(withMessage("root_commit_failed:", error), error);
    }

    pinUndoAssetRefs({before, after});
    result.ok = true;
    logEditEvent(*this, "info", "service.mutation.image_mask_edit.summary",
                 {{"image_scope", result.receipt.target},
                  {"operation", operation},
                  {"image_count", std::to_string(updates.size())},
                  {"pixel_count", std::to_string(*pixelCount)},
                  {"ignored_before", std::to_string(result.ignoredBefore)},
                  {"ignored_after", std::to_string(result.ignoredAfter)},
                  {"retained_after", std::to_string(*pixelCount - result.ignoredAfter)},
                  {"existing_processing_results", "preserved"},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return result;
}

} // namespace kestrivan::service
