// Resuming an unsaved working session left by an earlier run, and throwing
// the open project's working state away. Every check of a resume runs on
// the loaded working root before anything of the service changes, so a
// refused resume leaves the open project exactly as it was.

#include "project/project_service/project_service.h"

#include "project/project_domain/object_identifiers.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/temporary_asset_checks.h"
#include "project/project_store/working_session_states.h"

#include <string>
#include <utility>
#include <vector>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool existsAtAll(const std::filesystem::path& path)
{
    return !path.empty() && std::filesystem::exists(std::filesystem::status(path));
}

} // namespace

bool ProjectService::openRecoveredWorkingSessionSteps(const store::ProjectWorkingRecoveryOffer& offer,
                                                      std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string event = "service.open_recovered_working_session";
    logEvent("info", event + ".start",
             {{"session_id", offer.sessionId},
              {"temp_session_path", store::formatEventPathField(offer.sessionDir)},
              {"latest_working_root", store::formatEventPathField(offer.workingRootPath)},
              {"working_generation", std::to_string(offer.workingGeneration)},
              {"base_saved_generation", std::to_string(offer.baseSavedGeneration)},
              {"all_assets_available", offer.allAssetsAvailable ? "true" : "false"}});
    const auto fail = [&](std::errc code, const char* reason, Fields extra) {
        ec = std::make_error_code(code);
        Fields fields{{"session_id", offer.sessionId}, {"reason", reason}};
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", event + ".fail", std::move(fields));
        return false;
    };

    // The working session takes the place of the open project's own, so
    // without a writable open project there is nothing to resume into.
    if (!offer.found || access_mode_ != kAccessReadWrite) {
        return fail(std::errc::invalid_argument, "no_recovery_offer", {});
    }
    if (!existsAtAll(offer.sessionDir)) {
        return fail(std::errc::no_such_file_or_directory, "temp_session_not_found",
                    {{"temp_session_path", store::formatEventPathField(offer.sessionDir)}});
    }
    if (!existsAtAll(offer.workingRootPath)) {
        return fail(std::errc::no_such_file_or_directory, "working_root_not_found",
                    {{"working_root_path", store::formatEventPathField(offer.workingRootPath)}});
    }
    if (!offer.allAssetsAvailable) {
        return fail(std::errc::io_error, "missing_temp_assets", {{"missing_count", std::to_string(offer.missingCount)}});
    }
    auto loaded = store::loadValidatedRootFile(offer.workingRootPath);
    if (!loaded) {
        return fail(std::errc::io_error, "load_working_root_failed",
                    {{"working_root_path", store::formatEventPathField(offer.workingRootPath)}});
    }
    // A working root of another project must never become this one's state.
    if (!(loaded->projectUuid == root_.projectUuid)) {
        return fail(std::errc::invalid_argument, "project_identity_mismatch",
                    {{"working_root_path", store::formatEventPathField(offer.workingRootPath)},
                     {"project_uuid", domain::formatUuid(loaded->projectUuid)}});
    }
    std::vector<store::TempAssetIssue> issues;
    if (!store::verifyTempAssetFiles(offer.sessionDir, *loaded, issues)) {
        return fail(std::errc::io_error, "integrity_check_failed", {{"issue_count", std::to_string(issues.size())}});
    }
    issues.clear();
    if (!store::checkTempAssetFormats(offer.sessionDir, *loaded, issues)) {
        return fail(std::errc::io_error, "readability_check_failed", {{"issue_count", std::to_string(issues.size())}});
    }

    // Every check passed: from here on the resume only installs.
    std::optional<domain::RootManifest> base;
    if (root_store_) {
        std::error_code loadError;
        base = store::loadLatestSavedRoot(*root_store_, loadError);
    }
    if (!base) {
        base = closedProjectRoot();
        base->generation = offer.baseSavedGeneration;
        base->projectUuid = root_.projectUuid;
    }
    store::WorkingSession adopted(offer.sessionDir, root_.projectUuid, offer.sessionId, *base, kvx_path_, files_dir_);
    adopted.nextWorkingGeneration = offer.workingGeneration + 1;
    adopted.dirty = true;
    adopted.workingRoot = *loaded;
    root_ = std::move(*loaded);
    std::optional<store::WorkingSession> replaced;
    if (working_session_) {
        replaced = std::move(*working_session_);
        *working_session_ = std::move(adopted);
    } else {
        working_session_.emplace(std::move(adopted));
    }
    // The fresh session made when the project was opened holds nothing but
    // copies of the saved root, unless work was done in it since.
    if (replaced && !replaced->dirty && replaced->sessionDir != working_session_->sessionDir) {
        std::error_code removeError;
        std::filesystem::remove_all(replaced->sessionDir, removeError);
    }

    recovered_session_id_ = offer.sessionId;
    updateSessionState(static_cast<int>(store::WorkingSessionState::Accepted));
    writeWorkingRecoveryState();
    dirty_ = true;
    recovery_offer_ = store::RecoveryOffer{};
    ec.clear();
    logEvent("info", event + ".success",
             {{"session_id", offer.sessionId},
              {"generation", std::to_string(root_.generation)},
              {"asset_count", std::to_string(root_.assets.size())},
              {"working_generation", std::to_string(offer.workingGeneration)},
              {"dirty", "true"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

void ProjectService::cleanupWorkingSessionFolder()
{
    if (!working_session_) {
        return;
    }
    const auto& session = *working_session_;
    std::error_code removeError;
    std::string result;
    try {
        result = removeDiscardedTempSessionFolder(session.sessionDir, processing_temp_root_, session.sessionId,
                                                  domain::formatUuid(session.projectUuid), removeError);
    } catch (const std::filesystem::filesystem_error&) {
        result = "rejected_outside_containment";
    }
    if (result == "deleted" || result == "not_found") {
        logEvent("info", "service.discard_working_state.temp_cleanup.success",
                 {{"session_id", session_id_},
                  {"path", store::formatEventPathField(session.sessionDir)},
                  {"result", result}});
        return;
    }
    logEvent("warn", "service.discard_working_state.temp_cleanup_skipped",
             {{"session_id", session_id_},
              {"path", store::formatEventPathField(session.sessionDir)},
              {"reason", result}});
}

bool ProjectService::discardWorkingStateSteps(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.discard_working_state.start",
             {{"session_id", session_id_},
              {"has_session", working_session_ ? "true" : "false"},
              {"dirty", dirty_ ? "true" : "false"}});
    if (!working_session_) {
        logEvent("info", "service.discard_working_state.success",
                 {{"reason", "no_session"}, {"elapsed_seconds", formatElapsedSeconds(start)}});
        ec.clear();
        return true;
    }
    if (!updateSessionState(static_cast<int>(store::WorkingSessionState::Discarded))) {
        ec = std::make_error_code(std::errc::io_error);
        logEvent("error", "service.discard_working_state.fail",
                 {{"session_id", session_id_},
                  {"reason", "update_session_state"},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    }
    root_ = working_session_->baseRoot;
    working_session_->workingRoot = root_;
    working_session_->dirty = false;
    dirty_ = false;
    cleanupWorkingSessionFolder();
    working_session_.reset();
    createWorkingSession();
    ec.clear();
    logEvent("info", "service.discard_working_state.success",
             {{"session_id", session_id_},
              {"generation", std::to_string(root_.generation)},
              {"asset_count", std::to_string(root_.assets.size())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

bool ProjectService::discardWorkingStateAndCloseSteps(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    // Closing clears the service's folder; the events of this operation
    // still belong to the project it closes.
    const std::filesystem::path filesDir = files_dir_;
    const auto log = [&filesDir](std::string_view level, std::string_view event,
                                 std::initializer_list<store::EventField> fields) {
        store::logProjectEvent(filesDir, level, event, fields);
    };
    log("info", "service.discard_working_state_and_close.start",
        {{"session_id", session_id_},
         {"has_session", working_session_ ? "true" : "false"},
         {"dirty", (working_session_ && working_session_->dirty) || dirty_ ? "true" : "false"}});
    if (access_mode_ == kAccessClosed) {
        ec.clear();
        return true;
    }
    if (working_session_) {
        if (!updateSessionState(static_cast<int>(store::WorkingSessionState::Discarded))) {
            ec = std::make_error_code(std::errc::io_error);
            log("error", "service.discard_working_state_and_close.fail",
                {{"session_id", session_id_},
                 {"reason", "update_session_state"},
                 {"error", ec.message()},
                 {"elapsed_seconds", formatElapsedSeconds(start)}});
            return false;
        }
        root_ = working_session_->baseRoot;
        working_session_->workingRoot = root_;
        working_session_->dirty = false;
        dirty_ = false;
        cleanupWorkingSessionFolder();
        working_session_.reset();
    } else {
        dirty_ = false;
    }
    closeProjectImpl(true);
    log("info", "service.discard_working_state_and_close.success", {{"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

} // namespace kestrivan::service
