#pragma once

// What the service's edit operations share: where new assets go, the event
// line of an operation, and the asset write journal an operation runs under.

#include "project/project_domain/asset_ref.h"
#include "project/project_fs/asset_write_journal.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrivan::service {

class ProjectService;

using EditEventFields = std::vector<std::pair<std::string, std::string>>;

// The folder new assets of an edit are written under, and the location its
// references then carry: the working session's folder while one is open,
// else the project's files folder.
struct EditWriteTarget {
    std::filesystem::path folder;
    domain::AssetLocationKind location = domain::AssetLocationKind::ProjectFiles;
};
EditWriteTarget editWriteTarget(const ProjectService& service);

// One event of the open project's log (standard error while none is open).
void logEditEvent(const ProjectService& service, std::string_view level, std::string_view event,
                  const EditEventFields& fields);

inline std::error_code genericError(std::errc value)
{
    return std::make_error_code(value);
}

inline const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// The journal an operation's writes run under. Without a task journal the
// operation opens its own over `assetsRoot`, active on the calling thread
// until this object ends. A thread holds one journal at a time, so a caller
// whose task journal is active passes it and the operation runs inside it
// instead of opening another.
class EditOperationJournal {
public:
    EditOperationJournal(const std::filesystem::path& assetsRoot, fs::AssetWriteJournal* taskJournal,
                         fs::AssetWriteJournal::CleanupFailure onCleanupFailure = {});
    EditOperationJournal(const EditOperationJournal&) = delete;
    EditOperationJournal& operator=(const EditOperationJournal&) = delete;

    // The journal to hand to the commit: the operation's own, or the task's
    // while it is active, unpublished and covers `assetsRoot`; else null
    // (an already published task journal can announce nothing more).
    fs::AssetWriteJournal* commitJournal() const noexcept { return commitJournal_; }
    // Whether this object opened the journal (and so decides its end).
    bool ownsJournal() const noexcept { return own_.has_value(); }
    // False when a task journal that was not passed already records writes
    // under `assetsRoot`: the commit could not publish it, so the task's end
    // would remove the files the committed root names. The operation must
    // then refuse.
    bool usable() const noexcept { return usable_; }

private:
    std::optional<fs::AssetWriteJournal> own_;
    fs::AssetWriteJournal* commitJournal_ = nullptr;
    bool usable_ = true;
};

} // namespace kestrivan::service
