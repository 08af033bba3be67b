#include "project/project_service/source_fence.h"

#include "project/project_format/asset_closure.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_service/project_service.h"
#include "project/project_service/staged_matching_inputs.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace kestrivan::service {
namespace {

std::optional<std::string> rootText(const domain::RootManifest& root)
{
    try {
        return format::RootManifestFormat::toXml(root);
    } catch (const std::invalid_argument&) {
        // A root the writer refuses has no text to compare; it never matches.
        return std::nullopt;
    }
}

} // namespace

bool sourceFenceMatches(const ProjectReadSnapshot& pinned, const ProjectReadSnapshot& current)
{
    if (pinned.sessionId != current.sessionId) {
        return false;
    }
    if (pinned.readContext.filesDir != current.readContext.filesDir) {
        return false;
    }
    if (pinned.readContext.tempSessionDir.has_value() != current.readContext.tempSessionDir.has_value()) {
        return false;
    }
    if (pinned.readContext.tempSessionDir && *pinned.readContext.tempSessionDir != *current.readContext.tempSessionDir) {
        return false;
    }
    const auto pinnedText = rootText(pinned.root);
    const auto currentText = rootText(current.root);
    return pinnedText && currentText && *pinnedText == *currentText;
}

bool verifyStagedClosure(ProjectService& service, const PreparedMatchingInputs& staged,
                         fs::AssetWriteJournal* journal, std::error_code& ec)
{
    ec.clear();
    const auto current = service.captureReadSnapshot();
    if (!current || journal == nullptr || !journal->isActiveAndUnpublished()
        || !sourceFenceMatches(staged.sourceSnapshot, *current)) {
        ec = std::make_error_code(std::errc::resource_unavailable_try_again);
        return false;
    }

    const auto borrowed = store::validateAssetClosure(staged.closureRoot, current->readContext,
                                                      store::AssetClosureOptions{true, true});
    if (!borrowed.issues.empty()) {
        ec = std::make_error_code(std::errc::bad_message);
        return false;
    }

    for (const auto& entry : staged.receipts) {
        const auto path = current->readContext.resolve(entry.location, entry.path);
        if (!path || !journal->verifyFinalWrite(*path, entry.expectedSha256, entry.expectedSize, false)) {
            ec = std::make_error_code(std::errc::bad_message);
            return false;
        }
    }
    return true;
}

} // namespace kestrivan::service
