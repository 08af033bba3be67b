#include "project/project_store/project_creation.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <random>

#include "project/project_domain/root_manifest.h"
#include "project/project_format/documents/project_shortcut_xml.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {
namespace {

std::string utcNowText()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

std::optional<domain::Uuid> createProjectFiles(const std::filesystem::path& shortcutPath,
                                               const std::string& projectName, std::error_code& ec)
{
    ec.clear();
    std::error_code statusError;
    if (std::filesystem::exists(std::filesystem::symlink_status(shortcutPath, statusError))) {
        ec = std::make_error_code(std::errc::file_exists);
        return std::nullopt;
    }
    const auto filesDir = absoluteProjectFilesDirFor(shortcutPath, ec);
    if (filesDir.empty()) {
        return std::nullopt;
    }
    const auto kvxField = formatEventPathField(shortcutPath);
    const auto filesField = formatEventPathField(filesDir);
    std::error_code filesStatusError;
    if (std::filesystem::exists(std::filesystem::symlink_status(filesDir, filesStatusError))) {
        ec = std::make_error_code(std::errc::file_exists);
        logProjectEvent(filesDir, "error", "project.create.fail",
                        {{"reason", "files_dir_exists"},
                         {"kvx_path", kvxField},
                         {"files_dir", filesField},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    logProjectEvent(filesDir, "info", "project.create.start",
                    {{"kvx_path", kvxField}, {"files_dir", filesField}, {"project_name", projectName}});
    const auto fail = [&](const char* reason) -> std::optional<domain::Uuid> {
        logProjectEvent(filesDir, "error", "project.create.fail",
                        {{"reason", reason},
                         {"kvx_path", kvxField},
                         {"files_dir", filesField},
                         {"error", ec.message()}});
        return std::nullopt;
    };
    if (!createDirectorySkeleton(filesDir, ec)) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return fail("directory_skeleton");
    }

    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::mt19937_64 engine(std::hash<std::string>{}(shortcutPath.generic_string()) ^
                           static_cast<std::uint64_t>(ticks));
    domain::Uuid uuid;
    uuid.high = engine();
    uuid.low = engine();

    domain::RootManifest root;
    root.formatVersion = 7;
    root.generation = 1;
    root.projectUuid = uuid;
    root.projectName = projectName;
    root.savedUtc = utcNowText();
    const fs::FileIoRetryPolicy policy{{}, 3};
    const auto generation = writeSavedRoot(ProjectRootStore(filesDir), root, ec, policy);
    if (ec || generation == 0) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return fail("initial_root_write");
    }

    format::ProjectShortcut shortcut;
    shortcut.fileType = "quendril.project.shortcut";
    shortcut.formatVersion = 1;
    shortcut.projectUuid = uuid;
    shortcut.filesDir = filesDir.filename();
    const auto text = format::writeProjectShortcutXml(shortcut);
    const auto written = fs::writeDurable(shortcutPath, text.data(), text.size(), policy);
    if (written.path.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        return fail("shortcut_write");
    }
    logProjectEvent(filesDir, "info", "project.create.success",
                    {{"kvx_path", kvxField},
                     {"files_dir", filesField},
                     {"initial_generation", std::to_string(generation)},
                     {"shortcut_size_bytes", std::to_string(written.sizeBytes)},
                     {"shortcut_sha256", written.sha256}});
    return uuid;
}

} // namespace kestrivan::store
