// Saving: the working state becomes the next saved root generation. Assets
// still in the temporary working session are first copied with every byte
// verified into a staging folder of the files folder and renamed into
// place; the whole closure is then verified before the root is written
// append-only. Nothing the service holds in memory changes before that
// write succeeded.

#include "project/project_service/project_service.h"
#include "project/project_service/verified_copy.h"

#include "project/project_domain/object_identifiers.h"
#include "project/project_format/asset_closure.h"
#include "project/project_format/asset_location.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_session_documents.h"
#include "project/project_store/working_session_states.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct StagedItem {
    std::filesystem::path stagingPath;
    std::filesystem::path finalPath;
    std::string label;
};

struct CopyFailure {
    std::string stage;
    fs::FileOpError error;
};

// Copies `source` to `target` through a durable writer and proves the copy:
// the bytes read must number `size` and hash to `sha256`, and the written
// file is synced before it counts. A failed attempt removes its partial
// file; the retry policy decides whether to try again.
std::optional<CopyFailure> copyFileVerified(const std::filesystem::path& source, const std::filesystem::path& target,
                                            std::uint64_t size, const std::string& sha256,
                                            const fs::FileIoRetryPolicy& policy, const std::filesystem::path& anchor)
{
    std::int32_t attempts = 0;
    for (;;) {
        CopyFailure failure;
        [&] {
            std::error_code openError;
            const int fd = fs::openRegularFileForReading(source, openError);
            if (fd < 0) {
                failure = {"open_source", fs::FileOpError("open_source_failed", source, openError.value())};
                return;
            }
            auto writer = fs::DurableFileWriter::open(target, policy, anchor);
            if (!writer) {
                const auto* record = fs::lastFileOpError();
                failure = {"open_staging", record != nullptr ? *record : fs::FileOpError("open_tmp_failed", target, errno)};
                ::close(fd);
                return;
            }
            std::vector<char> buffer(1 << 20);
            std::uint64_t total = 0;
            for (;;) {
                const auto got = ::read(fd, buffer.data(), buffer.size());
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    failure = {"read_source", fs::FileOpError("read_failed", source, errno)};
                    break;
                }
                if (got == 0) {
                    break;
                }
                total += static_cast<std::uint64_t>(got);
                if (const auto error = writer->write(buffer.data(), static_cast<std::size_t>(got)); error != 0) {
                    failure = {"write_staging", fs::FileOpError("write_failed", target, error)};
                    break;
                }
            }
            ::close(fd);
            if (!failure.stage.empty()) {
                writer->discard();
                return;
            }
            if (!writer->finishAndFsync()) {
                failure = {"sync_staging", fs::FileOpError("fsync_failed", target, errno)};
                std::error_code ignored;
                fs::removeBeneath(anchor, target, false, ignored);
                return;
            }
            if (total != size || writer->sha256() != sha256) {
                fs::FileOpError mismatch("verify_failed", source,
                                         "copied " + std::to_string(total) + " bytes with sha256 " +
                                             writer->sha256() + ", expected " + std::to_string(size) +
                                             " bytes with sha256 " + sha256);
                mismatch.path2 = target;
                failure = {"verify_staging", std::move(mismatch)};
                std::error_code ignored;
                fs::removeBeneath(anchor, target, false, ignored);
            }
        }();
        if (failure.stage.empty()) {
            return std::nullopt;
        }
        if (!fs::retryAfterFailure(policy, attempts,
                                   fs::FileIoFailure::fromRecord(failure.error, source, "copy", 0, size))) {
            // Like every durable write, the copy gives up on a full disk by
            // raising the project I/O failure, so that the caller can tell a
            // full disk from a damaged source.
            if (failure.stage == "open_staging") {
                fs::escalateIfNoSpace(failure.error, "open_verified_copy", target.parent_path(), target);
            } else if (failure.stage == "write_staging" || failure.stage == "sync_staging") {
                fs::escalateIfNoSpace(failure.error, "write_verified_copy", target.parent_path(), target);
            }
            return failure;
        }
    }
}

// The guarded removal of a retired working session folder: only a folder
// inside the processing temp root whose own session.xml names this session,
// this project and the expected state is deleted. Returns the outcome's
// name.
std::string removeRetiredTempSession(const store::WorkingSession& session, const std::filesystem::path& containment,
                                     const std::string& expectedState)
{
    try {
        if (containment.empty() || !isPathWithin(session.sessionDir, containment) ||
            isPathWithin(containment, session.sessionDir)) {
            return "rejected_outside_containment";
        }
    } catch (const std::filesystem::filesystem_error&) {
        return "rejected_outside_containment";
    }
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(session.sessionDir, ec);
    if (!std::filesystem::exists(status)) {
        return "not_found";
    }
    if (!std::filesystem::is_directory(status)) {
        return "rejected_outside_containment";
    }
    std::ifstream in(session.sessionDir / "session.xml", std::ios::binary);
    if (!in) {
        return "rejected_missing_session_xml";
    }
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const auto metadata = store::readWorkingSessionXml(text);
    if (!metadata) {
        return "rejected_invalid_session_xml";
    }
    if (metadata->sessionId != session.sessionId) {
        return "rejected_unexpected_session_id";
    }
    if (metadata->projectUuid != domain::formatUuid(session.projectUuid)) {
        return "rejected_unexpected_project_uuid";
    }
    if (metadata->state != expectedState) {
        return "rejected_unexpected_state";
    }
    std::filesystem::remove_all(session.sessionDir, ec);
    return ec ? "delete_failed" : "deleted";
}

} // namespace

std::optional<std::pair<std::string, fs::FileOpError>> copyClosureFileVerified(
    const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t size,
    const std::string& sha256, const fs::FileIoRetryPolicy& policy, const std::filesystem::path& anchor)
{
    auto failure = copyFileVerified(source, target, size, sha256, policy, anchor);
    if (!failure) {
        return std::nullopt;
    }
    return std::make_pair(std::move(failure->stage), std::move(failure->error));
}

void reportClosureIssues(const std::filesystem::path& filesDir, std::string_view event, std::string_view reason,
                         const std::vector<store::AssetClosureIssue>& issues,
                         std::chrono::steady_clock::time_point start)
{
    for (const auto& issue : issues) {
        store::logProjectEvent(filesDir, "error", event,
                               std::vector<store::EventField>{{"reason", std::string(reason)},
                                                              {"issue_code", issue.reason},
                                                              {"owner_asset_id", issue.ownerId},
                                                              {"owner_kind", issue.ownerKind},
                                                              {"role", issue.role},
                                                              {"relative_path", formatPathForLog(issue.path)},
                                                              {"message", issue.message},
                                                              {"elapsed_seconds", formatElapsedSeconds(start)}});
    }
}

bool ProjectService::saveProjectSteps(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    ec.clear();
    const auto fail = [&](const std::string& reason, Fields extra) {
        Fields fields{{"reason", reason}};
        // A staging failure brings its file failure text as its error; every
        // other reason reports the message of the error code.
        bool hasError = false;
        for (auto& field : extra) {
            hasError = hasError || field.first == "error";
            fields.push_back(std::move(field));
        }
        if (!hasError) {
            fields.emplace_back("error", ec.message());
        }
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.save_project.fail", std::move(fields));
        return false;
    };

    if (access_mode_ == kAccessReadOnly) {
        ec = std::make_error_code(std::errc::read_only_file_system);
        return fail("read_only_access", {{"source_lock_status", "upgrade_required"}, {"fallback", "save_as"}});
    }
    logEvent("info", "service.save_project.start",
             {{"session_id", session_id_},
              {"current_generation", std::to_string(root_.generation)},
              {"asset_count", std::to_string(root_.assets.size())},
              {"splat_count", std::to_string(root_.splats.size())},
              {"dirty", dirty_ ? "true" : "false"},
              {"migrated_asset_count", std::to_string(migrated_assets_.size())}});
    if (!root_store_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("root_store_missing", {});
    }
    reportProgress("Prepare saved generation and migrations (Cancel unavailable)");

    // A failed save puts back what the migration rewrite changed, so the
    // next save rewrites those catalogues again.
    const auto rootBefore = root_;
    const auto migrationsBefore = migrated_assets_;
    std::optional<domain::RootManifest> workingBefore;
    if (working_session_) {
        workingBefore = working_session_->workingRoot;
    }
    const auto restore = [&] {
        root_ = rootBefore;
        migrated_assets_ = migrationsBefore;
        if (working_session_ && workingBefore) {
            working_session_->workingRoot = *workingBefore;
        }
    };

    // A thrown file failure (a full disk while staging) leaves the
    // in-memory state as it was, too.
    struct RestoreOnThrow {
        const decltype(restore)& undo;
        bool armed = true;
        int pending = std::uncaught_exceptions();
        ~RestoreOnThrow()
        {
            if (armed && std::uncaught_exceptions() > pending) {
                undo();
            }
        }
    } restoreOnThrow{restore};

    if (!migrated_assets_.empty() && !rewriteMigratedAssets(ec)) {
        restore();
        return fail("rewrite_migrated_assets", {});
    }

    domain::RootManifest next = root_;
    const store::AssetReadContext filesOnly(files_dir_);
    const store::AssetClosureOptions verifyAll{true, true};

    if (working_session_ && working_session_->hasTempAssets()) {
        const auto& sessionRoot = working_session_->sessionDir;
        const auto stagingDir =
            files_dir_ / "staging" / ("s_" + session_id_ + "_" + std::to_string(root_.generation));
        std::error_code ignored;
        fs::removeBeneath(files_dir_, stagingDir, true, ignored);
        const auto cleanup = [&] {
            std::error_code removeError;
            fs::removeBeneath(files_dir_, stagingDir, true, removeError);
            if (removeError) {
                logEvent("warn", "service.save_project.staging_cleanup_fail",
                         {{"staging_dir", store::formatEventPathField(stagingDir)}, {"error", removeError.message()}});
            }
        };
        // A thrown failure (a full disk) leaves no staging copies behind
        // either.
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
        if (!fs::createParentDirectories(stagingDir, files_dir_)) {
            ec = std::make_error_code(std::errc::io_error);
            restore();
            return fail("create_staging_dir", {{"staging_dir", store::formatEventPathField(stagingDir)}});
        }
        logEvent("info", "service.save_project.staging_created",
                 {{"session_id", session_id_},
                  {"staging_dir", store::formatEventPathField(stagingDir)},
                  {"asset_count", std::to_string(root_.assets.size())},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        reportProgress("Collect and durably stage temporary asset closure");

        const auto closure = store::validateAssetClosure(root_, assetReadContext(), {true, false});
        if (!closure.issues.empty()) {
            cleanup();
            restore();
            ec = std::make_error_code(std::errc::invalid_argument);
            reportClosureIssues(files_dir_, "service.save_project.fail", "collect_asset_closure_for_promotion",
                                closure.issues, start);
            return false;
        }

        std::map<std::string, std::string> promoted;
        std::vector<StagedItem> staged;
        for (const auto& entry : closure.entries) {
            if (entry.location != domain::AssetLocationKind::TempWorkingSession) {
                continue;
            }
            const auto rel = formatPathForLog(entry.path);
            const auto label = entry.ownerId + ":" + entry.role;
            const auto failHere = [&](std::errc code, const std::string& reason, Fields extra) {
                cleanup();
                restore();
                ec = std::make_error_code(code);
                return fail(reason, std::move(extra));
            };
            if (const auto known = promoted.find(rel); known != promoted.end()) {
                if (entry.expectedSha256.empty() || entry.expectedSha256 == known->second) {
                    continue;
                }
                return failHere(std::errc::invalid_argument, "duplicate_temp_target_conflict",
                                {{"asset_label", label},
                                 {"relative_path", rel},
                                 {"first_sha256", known->second},
                                 {"second_sha256", entry.expectedSha256}});
            }
            if (entry.expectedSha256.empty()) {
                return failHere(std::errc::invalid_argument, "missing_expected_sha256",
                                {{"asset_label", label}, {"relative_path", rel}});
            }
            if (!store::isPathInsideRoot(sessionRoot, entry.path) || !store::isPathInsideRoot(files_dir_, entry.path)) {
                return failHere(std::errc::invalid_argument, "unsafe_asset_path",
                                {{"asset_label", label},
                                 {"relative_path", store::formatEventPathField(entry.path)},
                                 {"session_root", store::formatEventPathField(sessionRoot)},
                                 {"files_dir", store::formatEventPathField(files_dir_)}});
            }
            const auto source = sessionRoot / entry.path;
            auto size = entry.expectedSize;
            if (size == 0) {
                std::error_code sizeError;
                size = std::filesystem::file_size(source, sizeError);
                if (sizeError) {
                    cleanup();
                    restore();
                    ec = sizeError;
                    return fail("stat_temp_asset",
                                {{"asset_label", label}, {"source", store::formatEventPathField(source)}});
                }
            }
            const auto finalPath = files_dir_ / entry.path;
            std::error_code existsError;
            if (std::filesystem::exists(std::filesystem::symlink_status(finalPath, existsError))) {
                // Moved there by an earlier save that failed later: kept when
                // it is exactly the expected file.
                auto asProject = entry;
                asProject.location = domain::AssetLocationKind::ProjectFiles;
                const auto check = store::verifyAssetClosureFiles({asProject}, filesOnly);
                if (!check.issues.empty()) {
                    cleanup();
                    restore();
                    ec = std::make_error_code(std::errc::file_exists);
                    reportClosureIssues(files_dir_, "service.save_project.fail", "existing_project_asset_conflict",
                                        check.issues, start);
                    return false;
                }
                promoted.emplace(rel, entry.expectedSha256);
                continue;
            }
            const auto stagingPath = stagingDir / std::to_string(staged.size());
            if (const auto copyFailure =
                    copyFileVerified(source, stagingPath, size, entry.expectedSha256, retryPolicy(), files_dir_)) {
                return failHere(std::errc::io_error, "staging_copy_fail",
                                {{"asset_label", label},
                                 {"source", store::formatEventPathField(source)},
                                 {"stage", copyFailure->stage},
                                 {"error", fs::formatFileIoFailure(copyFailure->error)}});
            }
            promoted.emplace(rel, entry.expectedSha256);
            staged.push_back({stagingPath, finalPath, label});
        }

        for (const auto& item : staged) {
            const auto moved = fs::renameOrMoveDurably(item.stagingPath, item.finalPath, retryPolicy(), files_dir_);
            if (!moved.ok) {
                cleanup();
                restore();
                ec = std::make_error_code(std::errc::io_error);
                return fail("staging_move_fail", {{"asset_id", item.label},
                                                  {"staging_path", store::formatEventPathField(item.stagingPath)},
                                                  {"final_path", store::formatEventPathField(item.finalPath)},
                                                  {"stage", moved.error.operation},
                                                  {"error", fs::formatFileIoFailure(moved.error)}});
            }
        }

        for (auto& ref : next.assets) {
            ref.location = domain::AssetLocationKind::ProjectFiles;
        }
        const auto promotedClosure = store::validateAssetClosure(next, filesOnly, verifyAll);
        if (!promotedClosure.issues.empty()) {
            cleanup();
            restore();
            ec = std::make_error_code(std::errc::invalid_argument);
            reportClosureIssues(files_dir_, "service.save_project.fail", "validate_promoted_asset_closure",
                                promotedClosure.issues, start);
            return false;
        }
        cleanup();
        logEvent("info", "service.save_project.promoted",
                 {{"session_id", session_id_},
                  {"promoted_count", std::to_string(staged.size())},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    }

    next.savedUtc = utcNowIso8601();
    reportProgress(std::string("Verify complete saved asset closure; SHA-256 backend=") + fs::Sha256().backendName() +
                   " full_byte_verification=1");
    const auto savedClosure = store::validateAssetClosure(next, filesOnly, verifyAll);
    if (!savedClosure.issues.empty()) {
        restore();
        ec = std::make_error_code(std::errc::invalid_argument);
        reportClosureIssues(files_dir_, "service.save_project.fail", "validate_saved_asset_closure",
                            savedClosure.issues, start);
        return false;
    }

    reportProgress("Commit durable saved root (Cancel unavailable)");
    const auto generation = store::writeSavedRoot(*root_store_, next, ec, retryPolicy());
    if (generation == 0) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        restore();
        return fail("write_saved_root", {});
    }

    restoreOnThrow.armed = false;
    next.generation = generation;
    root_ = std::move(next);
    if (working_session_) {
        working_session_->workingRoot = root_;
        working_session_->dirty = false;
    }

    // The recovery trails now lie behind a saved generation: neither the
    // session this one took over nor this session's own may be offered
    // again after a crash.
    const auto promoteState = [&](const std::string& id) {
        std::error_code promoteError;
        bool promotedState = false;
        if (recovery_store_root_) {
            // Past the saved root the save has succeeded: a full disk here
            // only leaves a trail that the next open offers once more.
            try {
                promotedState = store::promoteRecoveryState(*recovery_store_root_, id, promoteError);
            } catch (const gui::ProjectIoFailure& failure) {
                promoteError = failure.code();
            }
        } else {
            promoteError = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        logEvent(promotedState ? "info" : "warn",
                 promotedState ? "service.save_project.recovery_promoted"
                               : "service.save_project.recovery_promote_failed",
                 {{"session_id", id}, {"generation", std::to_string(generation)}, {"error", promoteError.message()}});
        return promotedState;
    };
    if (has_recovery_session_ && !recovered_session_id_.empty()) {
        promoteState(recovered_session_id_);
        has_recovery_session_ = false;
        recovered_session_id_.clear();
    }
    const auto ownStateId = recoveryStoreSessionId();
    if (recovery_store_root_ && !ownStateId.empty()) {
        std::error_code existsError;
        const auto ownStatePath = store::recoveryStatePath(*recovery_store_root_, ownStateId);
        if (!ownStatePath.empty() && std::filesystem::exists(ownStatePath, existsError)) {
            if (promoteState(ownStateId)) {
                has_recovery_session_ = false;
            }
        }
    }

    if (!session_id_.empty()) {
        std::error_code markerError;
        try {
            store::updateSessionRecoveryGeneration(files_dir_, session_id_, generation, markerError);
        } catch (const gui::ProjectIoFailure&) {
            // The marker keeps its older generation; nothing reads it as the
            // saved state.
        }
    }
    dirty_ = false;

    if (working_session_) {
        try {
            updateSessionState(static_cast<int>(store::WorkingSessionState::Promoted));
        } catch (const std::exception& error) {
            // The guarded removal below then refuses the folder, which
            // still says "active".
            logEvent("error", "service.session_state.update_fail",
                     {{"session_id", working_session_->sessionId}, {"error_msg", error.what()}});
        }
        const auto result = removeRetiredTempSession(*working_session_, processing_temp_root_, "promoted");
        if (result == "deleted" || result == "not_found") {
            logEvent("info", "service.save_project.temp_cleanup.success",
                     {{"session_id", working_session_->sessionId},
                      {"path", store::formatEventPathField(working_session_->sessionDir)},
                      {"result", result}});
        } else {
            logEvent("warn", "service.save_project.temp_cleanup_skipped",
                     {{"session_id", working_session_->sessionId},
                      {"path", store::formatEventPathField(working_session_->sessionDir)},
                      {"reason", result}});
        }
    }
    working_session_.reset();
    try {
        createWorkingSession();
    } catch (const std::exception& error) {
        // The generation is saved; a missing working session only costs the
        // crash recovery of later changes, which the recovery trail still
        // covers.
        logEvent("error", "service.save_project.working_session_create_fail", {{"error", error.what()}});
    }

    ec.clear();
    logEvent("info", "service.save_project.success",
             {{"session_id", session_id_},
              {"generation", std::to_string(generation)},
              {"root_path", store::formatEventPathField(store::savedRootPath(*root_store_, generation))},
              {"asset_count", std::to_string(root_.assets.size())},
              {"dirty", "false"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
