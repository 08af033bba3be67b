// Saving under a new name: the current state, with every file of its
// closure (and the files the undo pins keep) copied and verified byte for
// byte, becomes a separate project. An existing project at the target is
// never written into: a complete candidate is built beside it and only the
// target's shortcut bytes are replaced once the candidate is verified.

#include "project/project_service/project_service.h"
#include "project/project_service/project_service_internal.h"

#include "project/project_format/asset_closure.h"
#include "project/project_format/asset_location.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/verified_copy.h"
#include "project/project_store/project_creation.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_session_folders.h"

#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::error_code failureCode(const fs::FileOpError& error, std::errc fallback)
{
    return error.value != 0 ? std::error_code(error.value, *error.category) : std::make_error_code(fallback);
}

} // namespace

bool ProjectService::saveProjectAsSteps(const std::filesystem::path& target, const std::string& projectName,
                                        std::error_code& ec, bool replaceAllowed)
{
    if (replaceAllowed) {
        ec.clear();
        const auto status = std::filesystem::symlink_status(target, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return false;
        }
        ec.clear();
        if (std::filesystem::exists(status)) {
            if (access_mode_ == kAccessClosed || std::filesystem::is_symlink(status)) {
                ec = std::make_error_code(std::errc::invalid_argument);
                return false;
            }
            const auto first = store::readProjectShortcut(target, ec);
            if (!first) {
                if (!ec) {
                    ec = std::make_error_code(std::errc::io_error);
                }
                return false;
            }
            const auto ownFiles = std::filesystem::weakly_canonical(files_dir_, ec);
            if (ec) {
                return false;
            }
            const auto targetFiles = std::filesystem::weakly_canonical(first->filesDir, ec);
            if (ec) {
                return false;
            }
            if (ownFiles == targetFiles) {
                ec = std::make_error_code(std::errc::invalid_argument);
                return false;
            }
            // Held until this call returns: no other process opens the
            // target for writing while its shortcut is checked and replaced.
            const auto lock = store::acquireProjectLock(first->filesDir, ec);
            if (!lock) {
                return false;
            }
            std::error_code secondError;
            const auto second = store::readProjectShortcut(target, secondError);
            if (!second || second->filesDir != first->filesDir || !(second->projectUuid == first->projectUuid)) {
                ec = secondError ? secondError : std::make_error_code(std::errc::resource_unavailable_try_again);
                return false;
            }
            std::error_code tempError;
            if (std::filesystem::exists(fs::temporaryPathFor(target), tempError)) {
                ec = std::make_error_code(std::errc::file_exists);
                return false;
            }
            if (tempError) {
                ec = tempError;
                return false;
            }

            const auto candidate =
                target.parent_path() / (target.stem().string() + "_replacement_" + store::randomHexId() + ".kvx");
            if (!saveProjectAs(candidate, projectName, ec, false)) {
                return false;
            }
            std::error_code readError;
            const auto candidateShortcut = store::readProjectShortcut(candidate, readError);
            const auto bytes = fs::readRegularFile(candidate, readError);
            if (!candidateShortcut || !bytes || bytes->empty()) {
                ec = std::make_error_code(std::errc::io_error);
                return false;
            }
            reportProgress("Publish verified replacement shortcut (Cancel unavailable)");
            const auto written = fs::writeDurable(target, bytes->data(), bytes->size(), retryPolicy());
            if (written.path.empty()) {
                ec = failureCode(written.error, std::errc::io_error);
                logEvent("error", "service.save_project_as.replace_fail",
                         {{"destination", store::formatEventPathField(target)},
                          {"staged_project", store::formatEventPathField(candidate)},
                          {"candidate_retained", "1"},
                          {"error", fs::formatFileIoFailure(written.error)}});
                return false;
            }
            fs::removeFileDurably(candidate);
            logEvent("info", "service.save_project_as.replace_success",
                     {{"destination", store::formatEventPathField(target)},
                      {"files_dir", store::formatEventPathField(candidateShortcut->filesDir)},
                      {"previous_files_retained", "1"},
                      {"source_unchanged", "1"}});
            ec.clear();
            return true;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.save_project_as.start",
             {{"source_kvx_path", store::formatEventPathField(kvx_path_)},
              {"target_kvx_path", store::formatEventPathField(target)},
              {"project_name", projectName},
              {"dirty", (working_session_ && working_session_->dirty) || dirty_ ? "true" : "false"},
              {"calibration_undo_pin_count", std::to_string(undo_pins_.size())}});
    const auto fail = [&](const char* reason, Fields extra) {
        Fields fields{{"reason", reason}};
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.save_project_as.fail", std::move(fields));
        return false;
    };
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("project_not_open", {});
    }
    const auto readContext = assetReadContext();
    const auto created = createProjectFilesOrNothing(target, projectName, ec);
    if (!created) {
        return fail("create_target_project", {{"target_kvx_path", store::formatEventPathField(target)}});
    }
    const auto targetFiles = store::absoluteProjectFilesDirFor(target, ec);
    if (targetFiles.empty()) {
        return fail("resolve_target_files_dir", {{"target_kvx_path", store::formatEventPathField(target)}});
    }
    // A failed copy leaves nothing behind, so the next attempt starts clean.
    const auto cleanup = [&]() {
        std::error_code removeError;
        std::filesystem::remove_all(targetFiles, removeError);
        if (removeError) {
            logEvent("warn", "service.save_project_as.cleanup_fail",
                     {{"target_files_dir", store::formatEventPathField(targetFiles)}, {"error", removeError.message()}});
        }
        removeError.clear();
        std::filesystem::remove(target, removeError);
        if (removeError) {
            logEvent("warn", "service.save_project_as.cleanup_fail",
                     {{"target_kvx_path", store::formatEventPathField(target)}, {"error", removeError.message()}});
        }
    };
    const auto failClean = [&](std::error_code code, const char* reason, Fields extra) {
        ec = code;
        cleanup();
        return fail(reason, std::move(extra));
    };
    // A thrown failure (a full disk while copying or writing the root) must
    // not leave a half-built project at the target either.
    struct CleanupOnThrow {
        const decltype(cleanup)& remove;
        int pending = std::uncaught_exceptions();
        ~CleanupOnThrow()
        {
            if (std::uncaught_exceptions() > pending) {
                remove();
            }
        }
    } cleanupOnThrow{cleanup};

    domain::RootManifest sourceRoot = root_;
    for (std::size_t i = 0; i < undo_pins_.size(); ++i) {
        domain::AssetRef pinned = undo_pins_[i].asset;
        pinned.id = "calibration.undo.pin." + std::to_string(i);
        pinned.location = domain::AssetLocationKind::ProjectFiles;
        sourceRoot.assets.push_back(std::move(pinned));
    }
    const std::string backend = fs::Sha256().backendName();
    reportProgress("Verify source closure including masks and undo pins; SHA-256 backend=" + backend +
                   " full_byte_verification=1");
    const auto closure = store::validateAssetClosure(sourceRoot, readContext, {true, true});
    if (!closure.issues.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        cleanup();
        reportClosureIssues(files_dir_, "service.save_project_as.fail", "validate_source_asset_closure",
                            closure.issues, start);
        return false;
    }

    domain::RootManifest destination = root_;
    destination.projectUuid = *created;
    destination.projectName = projectName;
    destination.generation = 0;
    destination.savedUtc = utcNowIso8601();
    for (auto& asset : destination.assets) {
        asset.location = domain::AssetLocationKind::ProjectFiles;
    }
    reportProgress("Copy complete closure to destination (Cancel unavailable)");
    std::map<std::string, std::string> copied;
    std::uint64_t rootCopies = 0;
    std::uint64_t nestedCopies = 0;
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    for (const auto& entry : closure.entries) {
        const std::string rel = formatPathForLog(entry.path);
        const std::string label = entry.ownerId + ":" + entry.role;
        if (const auto found = copied.find(rel); found != copied.end()) {
            if (entry.expectedSha256.empty() || entry.expectedSha256 == found->second) {
                continue;
            }
            return failClean(invalid, "duplicate_target_path_conflict",
                             {{"asset_label", label},
                              {"relative_path", rel},
                              {"first_sha256", found->second},
                              {"second_sha256", entry.expectedSha256}});
        }
        if (entry.expectedSha256.empty()) {
            return failClean(invalid, "missing_expected_sha256", {{"asset_label", label}, {"relative_path", rel}});
        }
        const auto source = readContext.resolve(entry.location, entry.path);
        if (!source) {
            return failClean(std::make_error_code(std::errc::no_such_file_or_directory), "resolve_closure_file",
                             {{"asset_label", label},
                              {"relative_path", rel},
                              {"location", entry.location == domain::AssetLocationKind::TempWorkingSession
                                               ? "temp-session"
                                               : "project"}});
        }
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(*source, sizeError);
        if (sizeError) {
            return failClean(sizeError, "stat_closure_file",
                             {{"asset_label", label}, {"source_path", store::formatEventPathField(*source)}});
        }
        if (entry.expectedSize != 0 && entry.expectedSize != size) {
            return failClean(std::make_error_code(std::errc::io_error), "closure_file_size_mismatch",
                             {{"asset_label", label},
                              {"source_path", store::formatEventPathField(*source)},
                              {"expected_size", std::to_string(entry.expectedSize)},
                              {"actual_size", std::to_string(size)}});
        }
        if (!store::isPathInsideRoot(targetFiles, entry.path)) {
            return failClean(invalid, "unsafe_target_closure_path", {{"asset_label", label}, {"relative_path", rel}});
        }
        const auto targetPath = targetFiles / entry.path;
        if (!fs::createParentDirectories(targetPath, targetFiles)) {
            return failClean(std::make_error_code(std::errc::io_error), "create_target_closure_parent",
                             {{"asset_label", label}, {"target_path", store::formatEventPathField(targetPath)}});
        }
        if (const auto failure = copyClosureFileVerified(*source, targetPath, size, entry.expectedSha256, retryPolicy(),
                                                         targetFiles)) {
            return failClean(std::make_error_code(std::errc::io_error), "copy_closure_file",
                             {{"asset_label", label},
                              {"source_path", store::formatEventPathField(*source)},
                              {"target_path", store::formatEventPathField(targetPath)},
                              {"stage", failure->first},
                              {"diagnostic", fs::formatFileIoFailure(failure->second)}});
        }
        copied.emplace(rel, entry.expectedSha256);
        ++(entry.isRoot ? rootCopies : nestedCopies);
    }

    reportProgress("Verify complete destination closure; SHA-256 backend=" + backend + " full_byte_verification=1");
    const auto copiedClosure = store::validateAssetClosure(destination, store::AssetReadContext(targetFiles), {true, true});
    if (!copiedClosure.issues.empty()) {
        ec = invalid;
        cleanup();
        reportClosureIssues(files_dir_, "service.save_project_as.fail", "validate_target_asset_closure",
                            copiedClosure.issues, start);
        return false;
    }
    reportProgress("Commit durable destination root (Cancel unavailable)");
    const store::ProjectRootStore targetStore(targetFiles);
    const auto generation = store::writeSavedRoot(targetStore, destination, ec, retryPolicy());
    if (generation == 0) {
        const auto code = ec ? ec : std::make_error_code(std::errc::io_error);
        return failClean(code, "write_target_root", {{"target_files_dir", store::formatEventPathField(targetFiles)}});
    }
    ec.clear();
    logEvent("info", "service.save_project_as.success",
             {{"target_kvx_path", store::formatEventPathField(target)},
              {"target_files_dir", store::formatEventPathField(targetFiles)},
              {"generation", std::to_string(generation)},
              {"copied_asset_count", std::to_string(rootCopies)},
              {"copied_nested_asset_count", std::to_string(nestedCopies)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
