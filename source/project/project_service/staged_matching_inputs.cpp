#include "project/project_service/staged_matching_inputs.h"

#include "project/project_format/asset_closure.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_service/source_fence.h"
#include "project/project_store/media_catalog_store.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kestrivan::service {
namespace {

constexpr std::string_view kBorrowedCatalogIds[] = {"media.catalog.current", "camera.catalog.current",
                                                    "annotations.current"};

bool isCanceled(const std::function<bool()>& canceled)
{
    return canceled && canceled();
}

domain::RootManifest closureRootOf(std::vector<domain::AssetRef> assets)
{
    domain::RootManifest root;
    root.formatVersion = 7;
    root.assets = std::move(assets);
    return root;
}

// The catalogue references of `source` that the run reads, in root order.
std::vector<domain::AssetRef> borrowedCatalogRefs(const domain::RootManifest& source)
{
    std::vector<domain::AssetRef> refs;
    for (const auto& asset : source.assets) {
        if (std::find(std::begin(kBorrowedCatalogIds), std::end(kBorrowedCatalogIds), asset.id)
            != std::end(kBorrowedCatalogIds)) {
            refs.push_back(asset);
        }
    }
    return refs;
}

bool sameContent(const store::AssetClosureEntry& a, const store::AssetClosureEntry& b)
{
    return a.location == b.location && a.path == b.path && a.expectedSize == b.expectedSize
        && a.expectedSha256 == b.expectedSha256;
}

bool containsContent(const std::vector<store::AssetClosureEntry>& entries, const store::AssetClosureEntry& entry)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const store::AssetClosureEntry& other) { return sameContent(other, entry); });
}

bool sameMask(const domain::ImageRecord& a, const domain::ImageRecord& b)
{
    return a.ignoredMaskPath == b.ignoredMaskPath && a.ignoredMaskSizeBytes == b.ignoredMaskSizeBytes
        && a.ignoredMaskSha256 == b.ignoredMaskSha256 && a.ignoredMaskIgnoredPixels == b.ignoredMaskIgnoredPixels;
}

const domain::ImageRecord* findImage(const domain::MediaCatalog& catalog, const std::string& imageId)
{
    for (const auto& image : catalog.images) {
        if (image.id == imageId) {
            return &image;
        }
    }
    return nullptr;
}

std::vector<domain::AssetRef> stagedCatalogRefs(const PreparedMatchingInputs& prepared, bool withAnnotations)
{
    std::vector<domain::AssetRef> refs;
    if (prepared.mediaCatalogRef) {
        refs.push_back(*prepared.mediaCatalogRef);
    }
    if (withAnnotations && prepared.annotationsRef) {
        refs.push_back(*prepared.annotationsRef);
    }
    return refs;
}

} // namespace

std::optional<PreparedMatchingInputs> stageMatchingInputs(ProjectService& service,
                                                          const std::vector<domain::FiducialDetectionInput>& detections,
                                                          std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                          fs::AssetWriteJournal* journal, std::error_code& ec,
                                                          const std::function<bool()>& canceled)
{
    ec.clear();
    const auto fail = [&](std::string_view reason) -> std::optional<PreparedMatchingInputs> {
        if (!ec) {
            ec = std::make_error_code(std::errc::invalid_argument);
        }
        store::logProjectEvent(service.eventLogFilesDir(), "error", "service.matching.inputs.fail",
                               {{"reason", std::string(reason)}, {"error", ec.message()}, {"publication", "none"}});
        return std::nullopt;
    };
    const auto cancel = [&]() {
        ec = std::make_error_code(std::errc::operation_canceled);
        return fail("canceled");
    };

    const auto snapshot = service.captureReadSnapshot();
    if (!snapshot || journal == nullptr || !journal->isActiveAndUnpublished()
        || (service.accessMode() == kAccessReadOnly && !masks.empty())) {
        return fail("owner_or_read_only_masks");
    }
    if (isCanceled(canceled)) {
        return cancel();
    }

    PreparedMatchingInputs prepared{*snapshot, *snapshot, {}, closureRootOf(borrowedCatalogRefs(snapshot->root)),
                                    {}, {}, std::nullopt, std::nullopt};

    const auto borrowed =
        store::validateAssetClosure(prepared.closureRoot, snapshot->readContext, store::AssetClosureOptions{true, true});
    if (!borrowed.issues.empty()) {
        return fail("borrowed_source_closure");
    }

    if (!service.stageMatchingMasksAndFiducials(detections, masks, journal, prepared, ec, canceled, false)) {
        return fail("stage_assets");
    }

    for (const auto& mask : masks) {
        prepared.maskedImageIds.push_back(mask.imageId);
    }

    const auto stagedClosure = store::validateAssetClosure(closureRootOf(stagedCatalogRefs(prepared, true)),
                                                           snapshot->readContext,
                                                           store::AssetClosureOptions{true, false});
    if (!stagedClosure.issues.empty()) {
        return fail("staged_input_closure");
    }

    for (const auto& entry : stagedClosure.entries) {
        if (isCanceled(canceled)) {
            return cancel();
        }
        if (!containsContent(borrowed.entries, entry)) {
            prepared.receipts.push_back(entry);
        }
    }

    if (!verifyStagedClosure(service, prepared, journal, ec)) {
        return fail("final_fence");
    }
    if (isCanceled(canceled)) {
        return cancel();
    }
    return prepared;
}

std::optional<PreparedMatchingInputs> extendStagedMatchingInputs(ProjectService& service,
                                                                 const PreparedMatchingInputs& prepared,
                                                                 std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                                 fs::AssetWriteJournal* journal, std::error_code& ec,
                                                                 const std::function<bool()>& canceled)
{
    ec.clear();
    if (!verifyStagedClosure(service, prepared, journal, ec)) {
        return std::nullopt;
    }
    if (isCanceled(canceled)) {
        ec = std::make_error_code(std::errc::operation_canceled);
        return std::nullopt;
    }
    if (masks.empty()) {
        return prepared;
    }
    if (service.accessMode() == kAccessReadOnly) {
        ec = std::make_error_code(std::errc::permission_denied);
        return std::nullopt;
    }

    const auto sourceCatalog =
        store::loadCurrentMediaCatalog(prepared.sourceSnapshot.root, prepared.sourceSnapshot.readContext, ec);
    if (!sourceCatalog || ec) {
        return std::nullopt;
    }
    const auto stagedCatalog = store::loadCurrentMediaCatalog(prepared.snapshot.root, prepared.snapshot.readContext, ec);
    if (!stagedCatalog || ec) {
        return std::nullopt;
    }
    for (const auto& mask : masks) {
        const auto& masked = prepared.maskedImageIds;
        const auto* source = findImage(*sourceCatalog, mask.imageId);
        const auto* staged = findImage(*stagedCatalog, mask.imageId);
        // An image whose mask an earlier staging already changed would lose
        // that change without anyone noticing.
        if (std::find(masked.begin(), masked.end(), mask.imageId) != masked.end() || source == nullptr
            || staged == nullptr || !sameMask(*source, *staged)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return std::nullopt;
        }
    }

    PreparedMatchingInputs extended = prepared;
    if (!service.stageMatchingMasksAndFiducials({}, masks, journal, extended, ec, canceled, true)) {
        return std::nullopt;
    }
    for (const auto& mask : masks) {
        extended.maskedImageIds.push_back(mask.imageId);
    }

    const auto stagedClosure = store::validateAssetClosure(closureRootOf(stagedCatalogRefs(extended, false)),
                                                           extended.snapshot.readContext,
                                                           store::AssetClosureOptions{true, false});
    if (!stagedClosure.issues.empty()) {
        ec = std::make_error_code(std::errc::bad_message);
        return std::nullopt;
    }
    const auto borrowed = store::validateAssetClosure(extended.closureRoot, extended.sourceSnapshot.readContext,
                                                      store::AssetClosureOptions{true, true});
    if (!borrowed.issues.empty()) {
        ec = std::make_error_code(std::errc::bad_message);
        return std::nullopt;
    }
    for (const auto& entry : stagedClosure.entries) {
        // Masks of the earlier staging are in the new catalogue too and
        // already among the receipts.
        if (!containsContent(borrowed.entries, entry) && !containsContent(extended.receipts, entry)) {
            extended.receipts.push_back(entry);
        }
    }

    if (!verifyStagedClosure(service, extended, journal, ec)) {
        return std::nullopt;
    }
    if (isCanceled(canceled)) {
        ec = std::make_error_code(std::errc::operation_canceled);
        return std::nullopt;
    }
    return extended;
}

} // namespace kestrivan::service
