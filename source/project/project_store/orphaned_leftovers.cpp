#include "project/project_store/orphaned_leftovers.h"

#include <optional>
#include <regex>
#include <string_view>

#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_store/asset_folders.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;

// "recovery_session_<id>_<seq>.xml" and "recovery_session_<id>_state.xml".
const std::regex& recoveryFilePattern()
{
    static const std::regex pattern(R"(recovery_session_([0-9A-Fa-f]{1,25})_(\d+|state)\.xml)");
    return pattern;
}

const std::regex& savedRootPattern()
{
    static const std::regex pattern(R"(root_\d{16}\.xml)");
    return pattern;
}

// The save's staging folder of one session and generation.
const std::regex& stagingFolderPattern()
{
    static const std::regex pattern(R"(s_([0-9A-Fa-f]{1,25})_\d+)");
    return pattern;
}

// The temporary name of a durable write: stem, "_tmp", extension, ".tmp".
const std::regex& durableTemporaryPattern()
{
    static const std::regex pattern(R"(.+_tmp(\.[^.]+)?\.tmp)");
    return pattern;
}

// The temporary name of an adopted product pack: "." + owner digest + ".tmp".
const std::regex& productTemporaryPattern()
{
    static const std::regex pattern(R"(\.[0-9a-f]{64}\.tmp)");
    return pattern;
}

// The temporary folder of a streamed pack: prefix, clock reading, "_", counter.
const std::regex& packTemporaryFolderPattern()
{
    static const std::regex pattern(std::string(R"(\.p_)") + R"(\d+_\d+)");
    return pattern;
}

std::string relativeText(const stdfs::path& filesDir, const stdfs::path& path)
{
    return path.lexically_relative(filesDir).lexically_normal().generic_string();
}

// Every asset path that a saved or recovery root of the folder names, as
// normal generic relative text. A root that does not read names nothing: it
// cannot be opened either.
std::set<std::string> referencedAssetPaths(const stdfs::path& filesDir)
{
    std::set<std::string> paths;
    const std::pair<stdfs::path, const std::regex*> folders[] = {
        {filesDir / "roots" / "saved", &savedRootPattern()},
        {recoveryDirFor(filesDir), &recoveryFilePattern()},
    };
    for (const auto& [folder, pattern] : folders) {
        std::error_code ec;
        stdfs::directory_iterator it(folder, ec);
        for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::smatch match;
            if (!std::regex_match(name, match, *pattern) || (match.size() > 2 && match[2] == "state")) {
                continue;
            }
            std::error_code readError;
            const auto text = fs::readRegularFile(it->path(), readError, kMaxSavedRootBytes);
            if (!text) {
                continue;
            }
            const auto root = format::RootManifestFormat::fromXml(*text);
            if (!root) {
                continue;
            }
            for (const auto& asset : root->assets) {
                paths.insert(asset.path.lexically_normal().generic_string());
            }
        }
    }
    return paths;
}

// Whether `relative` or anything beneath it is referenced.
bool coversReference(const std::set<std::string>& referenced, const std::string& relative)
{
    const auto at = referenced.lower_bound(relative);
    if (at == referenced.end()) {
        return false;
    }
    return *at == relative || (at->size() > relative.size() && at->compare(0, relative.size(), relative) == 0 &&
                               (*at)[relative.size()] == '/');
}

std::uint64_t regularBytesBeneath(const stdfs::path& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        if (it->symlink_status(statusError).type() == stdfs::file_type::regular) {
            const auto size = it->file_size(statusError);
            total += statusError ? 0 : size;
        }
    }
    return total;
}

} // namespace

std::set<std::string> recoverableSessionIds(const stdfs::path& filesDir)
{
    std::set<std::string> named;
    std::error_code ec;
    stdfs::directory_iterator it(recoveryDirFor(filesDir), ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, recoveryFilePattern())) {
            named.insert(match[1].str());
        }
    }
    std::set<std::string> recoverable;
    for (const auto& id : named) {
        std::error_code stateError;
        const auto state = loadRecoveryState(filesDir, id, stateError);
        if (state && (state->state == format::RecoveryResolution::Promoted ||
                      state->state == format::RecoveryResolution::Discarded)) {
            continue;
        }
        recoverable.insert(id);
    }
    return recoverable;
}

LeftoverCleanup removeOrphanedLeftovers(const stdfs::path& filesDir)
{
    LeftoverCleanup result;
    std::vector<stdfs::path> files;
    std::vector<stdfs::path> folders;
    const stdfs::path stagingDir = filesDir / "staging";

    std::error_code walkError;
    stdfs::recursive_directory_iterator it(filesDir, stdfs::directory_options::skip_permission_denied, walkError);
    for (; !walkError && it != stdfs::recursive_directory_iterator(); it.increment(walkError)) {
        const stdfs::path& path = it->path();
        const std::string name = path.filename().string();
        std::error_code statusError;
        const stdfs::file_status status = it->symlink_status(statusError);
        if (statusError) {
            continue;
        }
        if (stdfs::is_directory(status)) {
            if (it.depth() == 0 && name == "staging") {
                it.disable_recursion_pending(); // by session below
            } else if (std::regex_match(name, packTemporaryFolderPattern())) {
                folders.push_back(path);
                it.disable_recursion_pending();
            }
            continue;
        }
        if (std::regex_match(name, durableTemporaryPattern()) || std::regex_match(name, productTemporaryPattern())) {
            files.push_back(path);
        }
    }
    if (walkError) {
        result.failures.emplace_back(filesDir, walkError);
    }

    // A linked staging folder is not listed: its entries live outside the
    // project.
    std::error_code stagingError;
    const bool stagingIsFolder = stdfs::is_directory(stdfs::symlink_status(stagingDir, stagingError));
    stdfs::directory_iterator staging;
    if (stagingIsFolder) {
        staging = stdfs::directory_iterator(stagingDir, stagingError);
    }
    if (stagingIsFolder && !stagingError) {
        const std::set<std::string> recoverable = recoverableSessionIds(filesDir);
        for (; !stagingError && staging != stdfs::directory_iterator(); staging.increment(stagingError)) {
            const std::string name = staging->path().filename().string();
            std::smatch match;
            std::error_code statusError;
            if (!std::regex_match(name, match, stagingFolderPattern()) ||
                !stdfs::is_directory(staging->symlink_status(statusError))) {
                continue;
            }
            if (recoverable.count(match[1].str()) != 0) {
                ++result.keptFolders; // for the recovery dialog
                continue;
            }
            folders.push_back(staging->path());
        }
    }

    if (files.empty() && folders.empty()) {
        return result;
    }
    // Leftover names are never what a root refers to; the check keeps that
    // an invariant of this clean-up rather than of the writers' naming.
    const std::set<std::string> referenced = referencedAssetPaths(filesDir);
    for (const auto& file : files) {
        if (coversReference(referenced, relativeText(filesDir, file))) {
            ++result.keptReferenced;
            continue;
        }
        std::error_code sizeError;
        const auto status = stdfs::symlink_status(file, sizeError);
        const std::uint64_t size =
            status.type() == stdfs::file_type::regular ? stdfs::file_size(file, sizeError) : 0;
        // Removal is confined to the files folder: a linked folder on the
        // way out of the project is refused, never followed.
        std::error_code removeError;
        if (fs::removeBeneath(filesDir, file, false, removeError) > 0) {
            ++result.removedFiles;
            result.removedBytes += sizeError ? 0 : size;
        } else if (removeError) {
            result.failures.emplace_back(file, removeError);
        }
    }
    for (const auto& folder : folders) {
        if (coversReference(referenced, relativeText(filesDir, folder))) {
            ++result.keptReferenced;
            continue;
        }
        const std::uint64_t bytes = regularBytesBeneath(folder);
        std::error_code removeError;
        fs::removeBeneath(filesDir, folder, true, removeError);
        if (removeError) {
            result.failures.emplace_back(folder, removeError);
            continue;
        }
        ++result.removedFolders;
        result.removedBytes += bytes;
    }
    return result;
}

} // namespace kestrivan::store
