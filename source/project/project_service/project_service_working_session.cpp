// The temporary working session: working roots and the two documents that
// let a later start find and recover unsaved work.

#include "project/project_service/project_service.h"
#include "project/project_service/project_service_internal.h"

#include "project/project_domain/object_identifiers.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/working_session_documents.h"
#include "project/project_store/working_session_states.h"

#include <cstdio>
#include <exception>
#include <string>

namespace kestrivan::service {
namespace {

std::string workingRootFileName(std::uint64_t generation)
{
    char name[64];
    std::snprintf(name, sizeof name, "working_root_%06llu.xml", static_cast<unsigned long long>(generation));
    return name;
}

std::uint64_t latestWorkingGeneration(const store::WorkingSession& session)
{
    return session.nextWorkingGeneration == 0 ? 0 : session.nextWorkingGeneration - 1;
}

store::WorkingSessionMetadata sessionMetadata(const store::WorkingSession& session, std::string_view state)
{
    store::WorkingSessionMetadata metadata;
    metadata.projectUuid = domain::formatUuid(session.projectUuid);
    metadata.sessionId = session.sessionId;
    metadata.state = std::string(state);
    metadata.createdUtc = utcNowIso8601();
    metadata.lastUpdatedUtc = metadata.createdUtc;
    metadata.kvxPath = formatPathForLog(session.shortcutPath);
    metadata.filesPath = formatPathForLog(session.filesDir);
    metadata.baseSavedGeneration = session.baseRoot.generation;
    metadata.latestWorkingGeneration = latestWorkingGeneration(session);
    return metadata;
}

} // namespace

void ProjectService::createWorkingSession()
{
    if (processing_temp_root_.empty()) {
        return;
    }
    try {
        working_session_.emplace(
            store::createWorkingSessionDirs(processing_temp_root_, root_.projectUuid, root_, kvx_path_, files_dir_));
    } catch (const std::exception& error) {
        // A full temporary disk, say: the project goes on without a working
        // session, as it does without a temporary root.
        working_session_.reset();
        logEvent("error", "service.working_session.create_fail",
                 {{"temp_root", store::formatEventPathField(processing_temp_root_)}, {"error_msg", error.what()}});
        return;
    }
    logEvent("info", "service.working_session.created",
             {{"session_id", working_session_->sessionId},
              {"session_root", store::formatEventPathField(working_session_->sessionDir)}});
    writeWorkingRoot(nullptr);
    writeSessionMetadata();
}

void ProjectService::writeWorkingRoot(fs::AssetWriteJournal* journal)
{
    if (!working_session_) {
        return;
    }
    auto& session = *working_session_;
    const auto generation = session.nextWorkingGeneration;
    const auto target = session.sessionDir / "roots" / workingRootFileName(generation);
    const auto text = format::RootManifestFormat::toXml(root_);
    if (journal != nullptr) {
        journal->recordPublication(target, text.data(), text.size());
    }
    const auto written = writeDurableReportingFailure(target, text.data(), text.size(), retryPolicy());
    if (written.path.empty()) {
        logEvent("error", "service.working_root.write_fail",
                 {{"session_id", session.sessionId},
                  {"generation", std::to_string(generation)},
                  {"path", store::formatEventPathField(target)},
                  {"stage", store::durableWriteStage(written.error)},
                  {"error_msg", written.error.message}});
        return;
    }
    ++session.nextWorkingGeneration;
    logEvent("info", "service.working_root.written",
             {{"session_id", session.sessionId},
              {"generation", std::to_string(generation)},
              {"path", store::formatEventPathField(target)},
              {"size_bytes", std::to_string(written.sizeBytes)},
              {"sha256", written.sha256}});
    writeWorkingRecoveryState();
}

void ProjectService::writeWorkingRecoveryState()
{
    if (!working_session_) {
        return;
    }
    const auto& session = *working_session_;
    store::WorkingRecoveryState state;
    state.projectUuid = domain::formatUuid(session.projectUuid);
    state.sessionId = session.sessionId;
    state.state = "unresolved";
    state.baseSavedGeneration = session.baseRoot.generation;
    state.latestWorkingRoot = "roots/" + workingRootFileName(latestWorkingGeneration(session));
    state.latestWorkingUtc = utcNowIso8601();
    const auto text = store::writeWorkingRecoveryStateXml(state);
    const auto target = session.sessionDir / "recovery_state.xml";
    const auto written = writeDurableReportingFailure(target, text.data(), text.size(), retryPolicy());
    if (written.path.empty()) {
        logEvent("error", "service.recovery_state.write_fail",
                 {{"session_id", session.sessionId},
                  {"path", store::formatEventPathField(target)},
                  {"stage", store::durableWriteStage(written.error)},
                  {"error_msg", written.error.message}});
        return;
    }
    logEvent("info", "service.recovery_state.written",
             {{"session_id", session.sessionId},
              {"path", store::formatEventPathField(target)},
              {"size_bytes", std::to_string(written.sizeBytes)}});
}

void ProjectService::writeSessionMetadata()
{
    if (!working_session_) {
        return;
    }
    const auto& session = *working_session_;
    const auto text = store::writeWorkingSessionXml(sessionMetadata(session, "active"));
    const auto target = session.sessionDir / "session.xml";
    const auto written = writeDurableReportingFailure(target, text.data(), text.size(), retryPolicy());
    if (written.path.empty()) {
        logEvent("error", "service.session_metadata.write_fail",
                 {{"session_id", session.sessionId},
                  {"path", store::formatEventPathField(target)},
                  {"stage", store::durableWriteStage(written.error)},
                  {"error_msg", written.error.message}});
        return;
    }
    logEvent("info", "service.session_metadata.written",
             {{"session_id", session.sessionId},
              {"path", store::formatEventPathField(target)},
              {"size_bytes", std::to_string(written.sizeBytes)}});
}

bool ProjectService::updateSessionState(int state)
{
    if (!working_session_) {
        return true;
    }
    const auto& session = *working_session_;
    const std::string stateName(store::workingSessionStateName(state));
    const auto text = store::writeWorkingSessionXml(sessionMetadata(session, stateName));
    const auto target = session.sessionDir / "session.xml";
    const auto written = writeDurableReportingFailure(target, text.data(), text.size(), retryPolicy());
    if (written.path.empty()) {
        logEvent("error", "service.session_state.update_fail",
                 {{"session_id", session.sessionId},
                  {"new_state", stateName},
                  {"path", store::formatEventPathField(target)},
                  {"stage", store::durableWriteStage(written.error)},
                  {"error_msg", written.error.message}});
        return false;
    }
    logEvent("info", "service.session_state.updated",
             {{"session_id", session.sessionId},
              {"new_state", stateName},
              {"path", store::formatEventPathField(target)},
              {"size_bytes", std::to_string(written.sizeBytes)}});
    return true;
}

} // namespace kestrivan::service
