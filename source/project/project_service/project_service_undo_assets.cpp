// What keeps an undo step's asset versions alive after the root moved on:
// the undo archive copies a working-session asset's files into the
// project's files folder (the working session folder goes when its work is
// discarded), and the undo pins keep those files in the closure that save
// under a new name copies.

#include "project/project_service/project_service.h"

#include "project/project_format/asset_closure.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_service/verified_copy.h"

#include <algorithm>
#include <new>
#include <unordered_set>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Pins are told apart by the file they keep, not by the role id.
std::string pinKey(const domain::AssetRef& ref)
{
    return formatPathForLog(ref.path) + "\n" + ref.sha256;
}

bool pinsSameFile(const UndoAssetPin& pin, const domain::AssetRef& ref)
{
    return pin.asset.path == ref.path && pin.asset.sha256 == ref.sha256;
}

} // namespace

void ProjectService::pinUndoAssetRefs(const std::vector<domain::AssetRef>& refs)
{
    std::unordered_set<std::string> seen;
    for (const auto& ref : refs) {
        if (ref.id.empty() || !seen.insert(pinKey(ref)).second) {
            continue;
        }
        const auto pin = std::find_if(undo_pins_.begin(), undo_pins_.end(),
                                      [&](const UndoAssetPin& candidate) { return pinsSameFile(candidate, ref); });
        if (pin == undo_pins_.end()) {
            undo_pins_.push_back({ref, 1});
        } else {
            ++pin->count;
        }
    }
}

void ProjectService::releaseUndoPins(const std::vector<domain::AssetRef>& refs) noexcept
{
    try {
        std::unordered_set<std::string> seen;
        for (const auto& ref : refs) {
            if (ref.id.empty() || !seen.insert(pinKey(ref)).second) {
                continue;
            }
            const auto pin = std::find_if(undo_pins_.begin(), undo_pins_.end(),
                                          [&](const UndoAssetPin& candidate) { return pinsSameFile(candidate, ref); });
            if (pin != undo_pins_.end() && pin->count > 0) {
                --pin->count;
            }
        }
    } catch (const std::bad_alloc&) {
        // Releasing is called from destructors of undo commands: without
        // memory for the keys the pins stay, which only keeps files longer.
        return;
    }
    std::erase_if(undo_pins_, [](const UndoAssetPin& pin) { return pin.count == 0; });
}

void ProjectService::releaseImageMaskUndoPins(const ImageMaskEditReceipt& receipt) noexcept
{
    try {
        releaseUndoPins({receipt.before, receipt.after});
    } catch (const std::bad_alloc&) {
        return;
    }
}

bool ProjectService::archiveAssetForUndo(const domain::AssetRef& asset, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string assetText = describeAssetRef(asset);
    const auto fail = [&](std::error_code error, Fields fields) {
        ec = error;
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.asset_undo_archive.fail", std::move(fields));
        return false;
    };

    if (asset.id.empty()) {
        return fail(std::make_error_code(std::errc::invalid_argument), {{"reason", "empty_asset_id"}});
    }
    auto closureRoot = closedProjectRoot();
    closureRoot.assets.push_back(asset);
    const auto context = assetReadContext();
    // A working-session asset's files are proven one by one below: the copy
    // checks what it copies, and a file found in the files folder instead
    // is hashed there.
    const bool inFilesFolder = asset.location == domain::AssetLocationKind::ProjectFiles;
    const auto closure = store::validateAssetClosure(closureRoot, context, {true, inFilesFolder});
    if (!closure.issues.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        reportClosureIssues(files_dir_, "service.asset_undo_archive.fail", "invalid_asset_closure", closure.issues,
                            start);
        return false;
    }

    if (inFilesFolder) {
        std::uint64_t verifiedBytes = 0;
        for (const auto& entry : closure.entries) {
            const auto path = context.resolve(entry.location, entry.path);
            if (!path) {
                ec = std::make_error_code(std::errc::invalid_argument);
                return false;
            }
            std::error_code sizeError;
            const auto size = std::filesystem::file_size(*path, sizeError);
            if (sizeError) {
                ec = sizeError;
                return false;
            }
            verifiedBytes += size;
        }
        logEvent("info", "service.asset_undo_archive.reuse",
                 {{"asset_ref", assetText},
                  {"location", "project-files"},
                  {"file_count", std::to_string(closure.entries.size())},
                  {"verified_bytes", std::to_string(verifiedBytes)},
                  {"copied_bytes", "0"},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        ec.clear();
        return true;
    }

    std::uint64_t copiedBytes = 0;
    std::uint64_t reusedFiles = 0;
    std::uint64_t rootDescriptors = 0;
    std::uint64_t nestedFiles = 0;
    std::uint64_t measuredSizes = 0;
    for (const auto& entry : closure.entries) {
        const auto relative = formatPathForLog(entry.path);
        const auto source = context.resolve(entry.location, entry.path);
        if (!source) {
            return fail(std::make_error_code(std::errc::invalid_argument), {{"reason", "resolve_source"},
                                                                            {"asset_ref", assetText},
                                                                            {"role", entry.role},
                                                                            {"relative_path", relative}});
        }
        const auto sourceField = store::formatEventPathField(*source);
        const auto destination = store::resolveUnderRoot(files_dir_, entry.path);
        if (!destination) {
            return fail(std::make_error_code(std::errc::invalid_argument),
                        {{"reason", "resolve_destination"}, {"asset_ref", assetText}, {"relative_path", relative}});
        }
        const auto destinationField = store::formatEventPathField(*destination);
        std::error_code sizeError;
        auto size = std::filesystem::file_size(*source, sizeError);
        // A catalogue of the working session may name masks that an earlier
        // mask edit wrote into the files folder (nested files share their
        // document's location): such a file is archived already when it is
        // exactly the expected one there.
        if (sizeError == std::errc::no_such_file_or_directory && !entry.isRoot && !entry.expectedSha256.empty()) {
            std::error_code destinationError;
            const auto destinationSize = std::filesystem::file_size(*destination, destinationError);
            if (!destinationError && (entry.expectedSize == 0 || entry.expectedSize == destinationSize)) {
                size = destinationSize;
                sizeError.clear();
            }
        }
        if (sizeError || (entry.expectedSize != 0 && entry.expectedSize != size)) {
            return fail(sizeError ? sizeError : std::make_error_code(std::errc::io_error),
                        {{"reason", sizeError ? "stat_source" : "source_size_mismatch"},
                         {"asset_ref", assetText},
                         {"role", entry.role},
                         {"source_path", sourceField},
                         {"expected_size", std::to_string(entry.expectedSize)},
                         {"actual_size", sizeError ? "" : std::to_string(size)}});
        }
        if (entry.expectedSha256.empty()) {
            return fail(std::make_error_code(std::errc::invalid_argument), {{"reason", "missing_expected_sha256"},
                                                                            {"asset_ref", assetText},
                                                                            {"role", entry.role},
                                                                            {"source_path", sourceField}});
        }
        // Asset files are immutable and named by their content: one already
        // there is the copy an earlier archive or save made. It is reused
        // when it is exactly this file and never overwritten otherwise,
        // because roots on disk may name it.
        std::error_code existsError;
        if (std::filesystem::exists(std::filesystem::symlink_status(*destination, existsError))) {
            std::error_code hashError;
            std::error_code destinationSizeError;
            const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(*destination));
            const auto destinationSize =
                regular ? std::filesystem::file_size(*destination, destinationSizeError) : 0;
            const auto digest = regular && !destinationSizeError && destinationSize == size
                                    ? fs::sha256OfFile(*destination, hashError)
                                    : std::nullopt;
            if (!digest || *digest != entry.expectedSha256) {
                return fail(std::make_error_code(std::errc::file_exists), {{"reason", "destination_conflict"},
                                                                           {"asset_ref", assetText},
                                                                           {"role", entry.role},
                                                                           {"destination_path", destinationField}});
            }
            ++reusedFiles;
        } else {
            std::error_code createError;
            std::filesystem::create_directories(destination->parent_path(), createError);
            if (createError) {
                return fail(createError, {{"reason", "create_destination_parent"},
                                          {"asset_ref", assetText},
                                          {"role", entry.role},
                                          {"destination_path", destinationField}});
            }
            if (const auto failure =
                    copyClosureFileVerified(*source, *destination, size, entry.expectedSha256, retryPolicy())) {
                const auto& error = failure->second;
                return fail(error.value != 0 ? std::error_code(error.value, *error.category)
                                             : std::make_error_code(std::errc::io_error),
                            {{"reason", "copy_verified"},
                             {"asset_ref", assetText},
                             {"role", entry.role},
                             {"source_path", sourceField},
                             {"destination_path", destinationField},
                             {"size_bytes", std::to_string(size)},
                             {"stage", failure->first},
                             {"diagnostic", fs::formatFileIoFailure(error)}});
            }
            copiedBytes += size;
        }
        ++(entry.isRoot ? rootDescriptors : nestedFiles);
        if (entry.expectedSize == 0) {
            ++measuredSizes;
        }
    }
    logEvent("info", "service.asset_undo_archive.success",
             {{"asset_ref", assetText},
              {"file_count", std::to_string(closure.entries.size())},
              {"root_descriptor_count", std::to_string(rootDescriptors)},
              {"nested_file_count", std::to_string(nestedFiles)},
              {"measured_size_count", std::to_string(measuredSizes)},
              {"copied_bytes", std::to_string(copiedBytes)},
              {"reused_file_count", std::to_string(reusedFiles)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

} // namespace kestrivan::service
