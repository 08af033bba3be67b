#include "project/project_service/project_service_edit_frame.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_service/project_service.h"

namespace kestrivan::service {

EditWriteTarget editWriteTarget(const ProjectService& service)
{
    if (const auto& session = service.workingSession()) {
        return {session->sessionDir, domain::AssetLocationKind::TempWorkingSession};
    }
    return {service.filesDir(), domain::AssetLocationKind::ProjectFiles};
}

void logEditEvent(const ProjectService& service, std::string_view level, std::string_view event,
                  const EditEventFields& fields)
{
    std::vector<store::EventField> eventFields;
    eventFields.reserve(fields.size());
    for (const auto& [key, value] : fields) {
        eventFields.push_back({key, value});
    }
    const auto filesDir = service.accessMode() == kAccessClosed ? std::filesystem::path() : service.filesDir();
    store::logProjectEvent(filesDir, level, event, eventFields);
}

EditOperationJournal::EditOperationJournal(const std::filesystem::path& assetsRoot,
                                           fs::AssetWriteJournal* taskJournal,
                                           fs::AssetWriteJournal::CleanupFailure onCleanupFailure)
{
    // A path strictly inside the root answers whether a journal covers it.
    const auto probe = assetsRoot / ".journal-probe";
    if (taskJournal != nullptr) {
        if (taskJournal->isActiveAndUnpublished() && taskJournal->contains(probe)) {
            commitJournal_ = taskJournal;
        }
        return;
    }
    if (fs::AssetWriteJournal::activeJournalContains(probe)) {
        usable_ = false;
        return;
    }
    own_.emplace(std::vector<std::filesystem::path>{assetsRoot}, std::move(onCleanupFailure));
    commitJournal_ = &*own_;
}

} // namespace kestrivan::service
