#include "project/project_store/recovery_roots.h"


#include <cerrno>
#include <charconv>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>

#include "project/project_format/asset_location.h"
#include "project/project_format/documents/session_xml.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/file_io_failure.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {
namespace {

std::string decimal(std::uint64_t value)
{
    return std::to_string(value);
}

// Zero-padded to 16 digits, more when the number needs them; never cut off.
std::string recoveryRootFileName(std::string_view sessionId, std::uint64_t seq)
{
    std::string digits = decimal(seq);
    if (digits.size() < 16) {
        digits.insert(0, 16 - digits.size(), '0');
    }
    std::string name = "recovery_session_";
    name += sessionId;
    name += '_';
    name += digits;
    name += ".xml";
    return name;
}

} // namespace

namespace detail {

std::optional<std::string> readRecoveryFileText(const std::filesystem::path& path, bool& opened)
{
    std::error_code ec;
    std::optional<std::string> text = fs::readRegularFile(path, ec);
    // A read that breaks off after a successful open reports EIO; any other
    // error means the file never opened.
    opened = text.has_value() || ec == std::errc::io_error;
    return text;
}

} // namespace detail

std::filesystem::path recoveryDirFor(const std::filesystem::path& filesDir)
{
    return filesDir / "roots" / "recovery";
}

std::filesystem::path recoveryRootPath(const std::filesystem::path& filesDir, std::string_view sessionId,
                                       std::uint64_t seq)
{
    if (!format::isValidSessionId(sessionId)) {
        return {};
    }
    return recoveryDirFor(filesDir) / recoveryRootFileName(sessionId, seq);
}

std::uint64_t findLatestRecoverySeq(const std::filesystem::path& filesDir, std::string_view sessionId,
                                    std::error_code& ec)
{
    if (!format::isValidSessionId(sessionId)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return 0;
    }
    const std::filesystem::path dir = recoveryDirFor(filesDir);
    const bool exists = std::filesystem::exists(dir, ec);
    if (ec) {
        return 0;
    }
    if (!exists) {
        ec.clear();
        return 0;
    }
    // The id is plain hexadecimal, so it needs no escaping in the pattern.
    const std::regex pattern("recovery_session_" + std::string(sessionId) + "_(\\d+)\\.xml",
                             std::regex::ECMAScript);
    std::uint64_t latest = 0;
    std::filesystem::directory_iterator it(dir, ec);
    const std::filesystem::directory_iterator end;
    // A failure to advance ends the scan through `ec` like any other, so a
    // write never proceeds on a partial listing.
    while (!ec && it != end) {
        const bool regular = it->is_regular_file(ec);
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (regular && std::regex_match(name, match, pattern)) {
            const std::string digits = match[1].str();
            std::uint64_t seq = 0;
            const auto [ptr, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), seq, 10);
            // A number beyond 64 bits cannot be one of ours: passed over.
            if (parsed == std::errc() && ptr == digits.data() + digits.size() && seq > latest) {
                latest = seq;
            }
        }
        it.increment(ec);
    }
    return ec ? 0 : latest;
}

std::uint64_t writeRecoveryRoot(const std::filesystem::path& filesDir, const domain::RootManifest& root,
                                std::string_view sessionId, std::error_code& ec, fs::AssetWriteJournal* journal)
{
    const std::string session(sessionId);
    const std::filesystem::path dir = recoveryDirFor(filesDir);
    const std::string dirField = formatEventPathField(dir);
    logProjectEvent(filesDir, "info", "recovery.root.write.start",
                    {{"session_id", session},
                     {"recovery_dir", dirField},
                     {"base_generation", decimal(root.generation)},
                     {"asset_count", decimal(root.assets.size())},
                     {"splat_count", decimal(root.splats.size())}});

    if (!format::isValidSessionId(sessionId)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.root.write.fail",
                        {{"session_id", session}, {"reason", "invalid_session_id"}, {"error", ec.message()}});
        return 0;
    }

    ec.clear();
    fs::ensureDirectoriesBeneath(filesDir, dir, ec);
    if (ec) {
        logProjectEvent(filesDir, "error", "recovery.root.write.fail",
                        {{"session_id", session},
                         {"reason", "create_recovery_dir"},
                         {"recovery_dir", dirField},
                         {"error", ec.message()}});
        return 0;
    }

    const std::uint64_t latest = findLatestRecoverySeq(filesDir, sessionId, ec);
    if (!ec && latest == std::numeric_limits<std::uint64_t>::max()) {
        // The series is exhausted; wrapping to 0 would report a failure
        // without an error.
        ec = std::make_error_code(std::errc::value_too_large);
    }
    if (ec) {
        logProjectEvent(filesDir, "error", "recovery.root.write.fail",
                        {{"session_id", session}, {"reason", "find_latest_seq"}, {"error", ec.message()}});
        return 0;
    }
    const std::uint64_t seq = latest + 1;
    const std::filesystem::path target = recoveryRootPath(filesDir, sessionId, seq);
    const std::string targetField = formatEventPathField(target);

    std::string text;
    try {
        text = format::RootManifestFormat::toXml(root);
    } catch (const std::invalid_argument& error) {
        // A root its own format cannot express is refused before anything
        // is written.
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.root.write.fail",
                        {{"session_id", session},
                         {"seq", decimal(seq)},
                         {"reason", "serialize_rejected"},
                         {"path", targetField},
                         {"error_msg", error.what()},
                         {"error", ec.message()}});
        return 0;
    }

    if (journal != nullptr) {
        journal->preparePublication(target, text.data(), text.size());
    }
    // Each number is written once: if the name was taken after the scan, the
    // other file is a committed root and must not be replaced.
    const fs::FileIoRetryPolicy policy{{}, 3};
    const fs::DurableWriteResult result = writeDurableNoReplace(target, text.data(), text.size(), policy, filesDir);
    if (result.path.empty()) {
        if (isNoReplaceCollision(result.error)) {
            ec = std::make_error_code(std::errc::file_exists);
            logProjectEvent(filesDir, "error", "recovery.root.write.fail",
                            {{"session_id", session},
                             {"seq", decimal(seq)},
                             {"reason", "append_only_collision"},
                             {"path", targetField},
                             {"error", ec.message()}});
            return 0;
        }
        ec = std::make_error_code(std::errc::io_error);
        logProjectEvent(filesDir, "error", "recovery.root.write.fail",
                        {{"session_id", session},
                         {"seq", decimal(seq)},
                         {"reason", "write_durable"},
                         {"path", targetField},
                         {"stage", durableWriteStage(result.error)},
                         {"system_error", std::to_string(result.error.value)},
                         {"error_msg", result.error.message},
                         {"error", ec.message()}});
        return 0;
    }
    if (journal != nullptr) {
        journal->markPublished();
    }
    logProjectEvent(filesDir, "info", "recovery.root.write.success",
                    {{"session_id", session},
                     {"seq", decimal(seq)},
                     {"path", targetField},
                     {"size_bytes", decimal(result.sizeBytes)},
                     {"sha256", result.sha256}});
    return seq;
}

std::optional<domain::RootManifest> loadRecoveryRoot(const std::filesystem::path& filesDir,
                                                     std::string_view relativePath, std::error_code& ec)
{
    const std::string relative(relativePath);
    // The relative path comes from a stored document: it must stay inside
    // the files folder.
    const std::optional<std::filesystem::path> resolved =
        relative.empty() ? std::nullopt : resolveUnderRoot(filesDir, std::filesystem::path(relative));
    const std::string pathField = formatEventPathField(resolved ? *resolved : filesDir / relative);
    logProjectEvent(filesDir, "info", "recovery.root.load.start",
                    {{"relative_path", relative}, {"path", pathField}});

    if (!resolved) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.root.load.fail",
                        {{"reason", "path_outside_files_dir"},
                         {"relative_path", relative},
                         {"path", pathField},
                         {"error", ec.message()}});
        return std::nullopt;
    }

    bool opened = false;
    const std::optional<std::string> text = detail::readRecoveryFileText(*resolved, opened);
    if (!opened) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        logProjectEvent(filesDir, "error", "recovery.root.load.fail",
                        {{"reason", "open_failed"},
                         {"relative_path", relative},
                         {"path", pathField},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    std::optional<domain::RootManifest> root;
    if (text) {
        root = format::RootManifestFormat::fromXml(*text);
    }
    if (!root) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.root.load.fail",
                        {{"reason", "parse_failed"},
                         {"relative_path", relative},
                         {"path", pathField},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    logProjectEvent(filesDir, "info", "recovery.root.load.success",
                    {{"relative_path", relative},
                     {"path", pathField},
                     {"generation", decimal(root->generation)},
                     {"asset_count", decimal(root->assets.size())},
                     {"splat_count", decimal(root->splats.size())}});
    return root;
}

} // namespace kestrivan::store
