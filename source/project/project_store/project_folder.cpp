#include "project/project_store/project_folder.h"

#include <string>

#include "project/project_format/documents/project_shortcut_xml.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"

namespace kestrivan::store {

std::filesystem::path projectFilesDirFor(const std::filesystem::path& shortcutPath)
{
    std::filesystem::path parent = shortcutPath.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    std::filesystem::path name = shortcutPath.stem();
    name += ".files";
    return parent / name;
}

std::filesystem::path absoluteProjectFilesDirFor(const std::filesystem::path& shortcutPath, std::error_code& ec)
{
    const std::filesystem::path absoluteShortcut = std::filesystem::absolute(shortcutPath, ec);
    if (ec) {
        return {};
    }
    std::filesystem::path filesDir = std::filesystem::absolute(projectFilesDirFor(absoluteShortcut), ec);
    if (ec) {
        return {};
    }
    return filesDir;
}

std::filesystem::path resolveShortcutFilesDir(const std::filesystem::path& absoluteShortcutPath,
                                              const std::filesystem::path& storedFilesDir, std::error_code& ec)
{
    if (storedFilesDir.empty()) {
        std::filesystem::path filesDir =
            std::filesystem::absolute(projectFilesDirFor(absoluteShortcutPath), ec);
        return ec ? std::filesystem::path() : filesDir;
    }
    // Only the folder beside the shortcut is a project's files folder: a
    // stored absolute path or a climb out of the shortcut's folder is refused.
    if (!format::isSingleRelativeFolderName(storedFilesDir)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::filesystem::path filesDir =
        std::filesystem::absolute(absoluteShortcutPath.parent_path() / storedFilesDir, ec);
    return ec ? std::filesystem::path() : filesDir;
}

std::optional<ProjectShortcutInfo> readProjectShortcut(const std::filesystem::path& shortcutPath,
                                                       std::error_code& ec)
{
    const std::filesystem::file_status status = std::filesystem::status(shortcutPath, ec);
    if (ec) {
        if (status.type() == std::filesystem::file_type::not_found) {
            ec.clear();
        }
        return std::nullopt;
    }
    if (status.type() == std::filesystem::file_type::not_found) {
        ec.clear();
        return std::nullopt;
    }
    // Never blocks on a FIFO planted under the shortcut's name, and never
    // loads more than a shortcut can hold: anything that is not a small
    // regular file cannot be a shortcut.
    std::error_code readError;
    const std::optional<std::string> text = fs::readRegularFile(shortcutPath, readError, kMaxProjectShortcutBytes);
    if (!text) {
        const bool notAShortcut = readError == std::errc::invalid_argument || readError == std::errc::is_a_directory ||
                                  readError == std::errc::file_too_large;
        ec = std::make_error_code(notAShortcut ? std::errc::invalid_argument : std::errc::io_error);
        return std::nullopt;
    }
    const std::optional<format::ProjectShortcut> shortcut = format::readProjectShortcutXml(*text);
    if (!shortcut) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::filesystem::path absoluteShortcut = std::filesystem::absolute(shortcutPath, ec);
    if (ec) {
        return std::nullopt;
    }
    std::filesystem::path filesDir = resolveShortcutFilesDir(absoluteShortcut, shortcut->filesDir, ec);
    if (ec) {
        return std::nullopt;
    }
    ec.clear();
    return ProjectShortcutInfo{std::move(absoluteShortcut), std::move(filesDir), shortcut->projectUuid};
}

bool createDirectorySkeleton(const std::filesystem::path& filesDir, std::error_code& ec)
{
    logProjectEvent(filesDir, "info", "directory_skeleton.create.start",
                    {{"target", formatEventPathField(filesDir)}});
    std::size_t count = 0;
    for (const char* relative : kDirectorySkeleton) {
        const std::string_view name(relative);
        const std::filesystem::path folder = name == "." ? filesDir : filesDir / name;
        if (name == ".") {
            std::filesystem::create_directories(folder, ec);
        } else {
            fs::ensureDirectoriesBeneath(filesDir, folder, ec);
        }
        if (ec) {
            logProjectEvent(filesDir, "error", "directory_skeleton.create.fail",
                            {{"dir", formatEventPathField(folder)}, {"error", ec.message()}});
            return false;
        }
        logProjectEvent(filesDir, "info", "directory_skeleton.dir.ensure", {{"dir", formatEventPathField(folder)}});
        ++count;
    }
    logProjectEvent(filesDir, "info", "directory_skeleton.create.success",
                    {{"target", formatEventPathField(filesDir)}, {"dir_count", std::to_string(count)}});
    return true;
}

ProjectRootStore::ProjectRootStore(std::filesystem::path files)
    : filesDir(std::move(files)), savedRootsDir(filesDir / "roots" / "saved")
{
}

bool ProjectRootStore::ensureSavedRootsDir(std::error_code& ec) const
{
    ec.clear();
    return fs::ensureDirectoriesBeneath(filesDir, savedRootsDir, ec);
}

} // namespace kestrivan::store
