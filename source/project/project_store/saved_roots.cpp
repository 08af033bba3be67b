#include "project/project_store/saved_roots.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>

#include "project/project_format/root_manifest_format.h"
#include "project/project_format/saved_root_checks.h"
#include "project/project_format/xml_text.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"

namespace kestrivan::store {
namespace {

// The inner steps never ask by themselves; the caller's policy is asked once
// per failure, under the operation names of the durable write.
const fs::FileIoRetryPolicy& innerPolicy()
{
    static const fs::FileIoRetryPolicy policy{{}, 3};
    return policy;
}

fs::DurableWriteResult giveUp(const fs::FileOpError& failure, const char* stage,
                              const std::filesystem::path& workingFolder, const std::filesystem::path& target)
{
    *fs::lastFileOpError() = failure;
    fs::escalateIfNoSpace(failure, stage, workingFolder, target);
    fs::DurableWriteResult result;
    result.error = failure;
    return result;
}

// Moves `source` onto `destination` only when nothing of that name exists.
// Returns 0 or the error number (EEXIST when the name is taken).
int renameNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    if (const int injected = fs::detail::injectedDurableWriteFault("rename", destination); injected != 0) {
        return injected;
    }
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // A file system without RENAME_NOREPLACE: a hard link is just as
    // exclusive (it fails with EEXIST on a taken name), then the temporary
    // name goes away.
    if (::link(source.c_str(), destination.c_str()) != 0) {
        return errno;
    }
    ::unlink(source.c_str());
    return 0;
}

std::string decimal(std::uint64_t value)
{
    return std::to_string(value);
}

std::string savedRootFileName(std::uint64_t generation)
{
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "root_%016" PRIu64 ".xml", generation);
    return buffer;
}

void logValidatorRejections(const ProjectRootStore& store, const char* validator,
                            const std::vector<AssetRefViolation>& violations, const std::error_code& ec)
{
    for (const AssetRefViolation& violation : violations) {
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "validator_rejected"},
                         {"validator", validator},
                         {"code", violation.code},
                         {"asset_id", violation.assetId},
                         {"message", violation.message},
                         {"error", ec.message()}});
    }
}

// The Asset elements of a root document's Assets list, complete or not.
std::size_t assetElementCount(std::string_view text)
{
    const std::optional<std::string_view> assets = format::findXmlElement(text, "Assets", 0);
    return assets ? format::findSelfClosingXmlElements(*assets, "Asset").size() : 0;
}

} // namespace

std::string durableWriteStage(const fs::FileOpError& failure)
{
    if (failure.operation == "create_dirs_failed" || failure.operation == "open_tmp_failed" ||
        failure.operation == fs::kPathEscapeOperation) {
        return "open_durable_asset";
    }
    if (failure.operation == "write_or_fsync_failed") {
        return "write_or_sync_durable_asset";
    }
    return "publish_durable_asset";
}

bool isNoReplaceCollision(const fs::FileOpError& failure)
{
    return failure.operation == "rename_failed" && failure.value == EEXIST;
}

fs::DurableWriteResult writeDurableNoReplace(const std::filesystem::path& target, const void* data,
                                             std::size_t size, const fs::FileIoRetryPolicy& policy,
                                             const std::filesystem::path& anchor)
{
    const fs::detail::DurableWriteFaultTarget faultTarget(target);
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temporary = fs::temporaryPathFor(target);
    std::int32_t attempts = 0;
    for (;;) {
        *fs::lastFileOpError() = fs::FileOpError();
        fs::AssetWriteJournal::beforeWrite(target, temporary, data, size);

        std::unique_ptr<fs::DurableFileWriter> writer = fs::DurableFileWriter::open(temporary, innerPolicy(), anchor);
        if (!writer) {
            const fs::FileOpError failure = *fs::lastFileOpError();
            if (fs::retryAfterFailure(policy, attempts,
                                      fs::FileIoFailure::fromRecord(failure, target, "write_durable"))) {
                continue;
            }
            return giveUp(failure, "open_durable_asset", folder, temporary);
        }

        // A write error is sticky and fails the finish.
        writer->write(data, size);
        if (!writer->finishAndFsync()) {
            const int error = errno;
            writer->discard();
            const fs::FileOpError failure("write_or_fsync_failed", temporary, error != 0 ? error : EIO);
            *fs::lastFileOpError() = failure;
            if (fs::retryAfterFailure(policy, attempts,
                                      fs::FileIoFailure::fromRecord(failure, target, "write_durable", size, size))) {
                std::error_code ignored;
                fs::removeBeneath(anchor, temporary, false, ignored);
                continue;
            }
            return giveUp(failure, "write_or_sync_durable_asset", folder, temporary);
        }
        writer.reset();

        if (const int error = renameNoReplace(temporary, target); error != 0) {
            const fs::FileOpError failure("rename_failed", temporary, target, error);
            *fs::lastFileOpError() = failure;
            if (error == EEXIST) {
                // Someone else's file holds the name: asking again cannot
                // help, and the bytes written here have no name to take.
                std::error_code ignored;
                fs::removeBeneath(anchor, temporary, false, ignored);
                fs::DurableWriteResult result;
                result.error = failure;
                return result;
            }
            if (fs::retryAfterFailure(policy, attempts,
                                      fs::FileIoFailure::fromRecord(failure, target, "write_durable_move"))) {
                continue; // the next attempt truncates and rewrites the temporary file
            }
            return giveUp(failure, "publish_durable_asset", folder, target);
        }
        // The name is committed; a failed folder sync cannot undo that and
        // stays in the thread's record only.
        fs::fsyncParentDirectory(target);

        fs::DurableWriteResult result;
        result.path = target;
        result.sizeBytes = size;
        result.sha256 = fs::Sha256::hash(data, size);
        if (fs::AssetWriteJournal::activeJournalContains(target)) {
            fs::AtomicFileOps::WrittenFile written;
            written.path = target;
            written.sizeBytes = size;
            written.sha256 = result.sha256;
            std::error_code ignored;
            written.lastWriteTime = std::filesystem::last_write_time(target, ignored);
            fs::AssetWriteJournal::recordFinalWrite(std::move(written));
        }
        return result;
    }
}

std::filesystem::path savedRootPath(const ProjectRootStore& store, std::uint64_t generation)
{
    return store.savedRootsDir / savedRootFileName(generation);
}

std::vector<std::uint64_t> listSavedRootGenerations(const ProjectRootStore& store, std::error_code& ec)
{
    std::vector<std::uint64_t> generations;
    const std::filesystem::file_status status = std::filesystem::status(store.savedRootsDir, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        ec.clear();
        return generations;
    }
    if (ec) {
        return generations;
    }
    std::filesystem::directory_iterator it(store.savedRootsDir, ec);
    if (ec) {
        return generations;
    }
    static const std::regex pattern(R"(root_(\d{16})\.xml)", std::regex::ECMAScript);
    for (; it != std::filesystem::directory_iterator(); ++it) {
        if (ec) {
            break;
        }
        if (!it->is_regular_file(ec)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, pattern)) {
            continue;
        }
        generations.push_back(std::stoull(match[1].str(), nullptr, 10));
    }
    if (!ec) {
        std::sort(generations.begin(), generations.end(), std::greater<>());
    }
    return generations;
}

std::vector<std::uint64_t> listSavedRootEntryGenerations(const ProjectRootStore& store, std::error_code& ec)
{
    std::vector<std::uint64_t> generations;
    ec.clear();
    std::filesystem::directory_iterator it(store.savedRootsDir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
        }
        return generations;
    }
    // Names only: the type of an entry does not free its name for a write.
    static const std::regex pattern(R"(root_(\d{16})\.xml)", std::regex::ECMAScript);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, pattern)) {
            generations.push_back(std::stoull(match[1].str(), nullptr, 10));
        }
    }
    std::sort(generations.begin(), generations.end(), std::greater<>());
    return generations;
}

std::uint64_t writeSavedRoot(const ProjectRootStore& store, const domain::RootManifest& root, std::error_code& ec,
                             const fs::FileIoRetryPolicy& policy)
{
    const std::string rootsDir = formatEventPathField(store.savedRootsDir);
    logProjectEvent(store.filesDir, "info", "root.saved.write.start",
                    {{"roots_dir", rootsDir},
                     {"input_generation", decimal(root.generation)},
                     {"asset_count", decimal(root.assets.size())},
                     {"splat_count", decimal(root.splats.size())}});

    if (const std::vector<AssetRefViolation> violations = validateSavedRootHasNoTempAssets(root);
        !violations.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logValidatorRejections(store, "validateSavedRootHasNoTempAssets", violations, ec);
        return 0;
    }
    if (const std::vector<AssetRefViolation> violations = validateAssetRefsSafe(root); !violations.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logValidatorRejections(store, "validateAssetRefsSafe", violations, ec);
        return 0;
    }

    ec.clear();
    fs::ensureDirectoriesBeneath(store.filesDir, store.savedRootsDir, ec);
    if (ec) {
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "ensure_roots_dir"}, {"roots_dir", rootsDir}, {"error", ec.message()}});
        return 0;
    }

    const std::vector<std::uint64_t> generations = listSavedRootGenerations(store, ec);
    if (ec) {
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "list_generations"}, {"roots_dir", rootsDir}, {"error", ec.message()}});
        return 0;
    }
    // Gaps are never filled: the next number is above the newest, whatever
    // the caller's root says. Every entry's name counts, not only the
    // regular files the load considers: a FIFO or a folder under the newest
    // name would otherwise make every later save collide with it.
    const std::vector<std::uint64_t> named = listSavedRootEntryGenerations(store, ec);
    if (ec) {
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "list_generations"}, {"roots_dir", rootsDir}, {"error", ec.message()}});
        return 0;
    }
    std::uint64_t newest = generations.empty() ? 0 : generations.front();
    if (!named.empty()) {
        newest = std::max(newest, named.front());
    }
    if (newest >= kMaxSavedRootGeneration) {
        // A 17-digit name would be written, reported and then never listed.
        ec = std::make_error_code(std::errc::value_too_large);
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "generation_limit_reached"},
                         {"roots_dir", rootsDir},
                         {"newest_generation", decimal(newest)},
                         {"max_generation", decimal(kMaxSavedRootGeneration)},
                         {"error", ec.message()}});
        return 0;
    }
    const std::uint64_t generation = newest + 1;
    const std::filesystem::path target = savedRootPath(store, generation);

    domain::RootManifest written = root;
    written.generation = generation;
    std::string text;
    try {
        text = format::RootManifestFormat::toXml(written);
    } catch (const std::invalid_argument& error) {
        // A root its own format cannot express is refused like any other
        // invalid root, before anything is written.
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "serialize_rejected"},
                         {"generation", decimal(generation)},
                         {"error_msg", error.what()},
                         {"error", ec.message()}});
        return 0;
    }

    if (text.size() > kMaxSavedRootBytes) {
        // The load refuses a document this large; writing it would report a
        // save that no open can read back.
        ec = std::make_error_code(std::errc::file_too_large);
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "root_too_large"},
                         {"generation", decimal(generation)},
                         {"size_bytes", decimal(text.size())},
                         {"max_bytes", decimal(kMaxSavedRootBytes)},
                         {"error", ec.message()}});
        return 0;
    }

    const auto logCollision = [&] {
        ec = std::make_error_code(std::errc::file_exists);
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "append_only_collision"},
                         {"generation", decimal(generation)},
                         {"path", formatEventPathField(target)},
                         {"error", ec.message()}});
    };
    std::error_code statusError;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, statusError))) {
        logCollision();
        return 0;
    }

    const fs::DurableWriteResult result = writeDurableNoReplace(target, text.data(), text.size(), policy, store.filesDir);
    if (result.path.empty()) {
        if (isNoReplaceCollision(result.error)) {
            logCollision();
            return 0;
        }
        ec = std::make_error_code(std::errc::io_error);
        logProjectEvent(store.filesDir, "error", "root.saved.write.fail",
                        {{"reason", "write_durable"},
                         {"generation", decimal(generation)},
                         {"path", formatEventPathField(target)},
                         {"stage", durableWriteStage(result.error)},
                         {"system_error", std::to_string(result.error.value)},
                         {"error_msg", result.error.message},
                         {"diagnostic", fs::formatFileIoFailure(result.error)},
                         {"error", ec.message()}});
        return 0;
    }

    logProjectEvent(store.filesDir, "info", "root.saved.write.success",
                    {{"generation", decimal(generation)},
                     {"path", formatEventPathField(target)},
                     {"size_bytes", decimal(result.sizeBytes)},
                     {"sha256", result.sha256}});
    return generation;
}

std::optional<domain::RootManifest> loadLatestSavedRoot(const ProjectRootStore& store, std::error_code& ec)
{
    std::vector<SkippedSavedRoot> skipped;
    return loadLatestSavedRoot(store, ec, skipped);
}

std::optional<domain::RootManifest> loadLatestSavedRoot(const ProjectRootStore& store, std::error_code& ec,
                                                        std::vector<SkippedSavedRoot>& skipped)
{
    skipped.clear();
    const std::string rootsDir = formatEventPathField(store.savedRootsDir);
    logProjectEvent(store.filesDir, "info", "root.saved.load_latest.start", {{"roots_dir", rootsDir}});

    const std::vector<std::uint64_t> generations = listSavedRootGenerations(store, ec);

    // Entries under a saved root's name that the listing passed over (not
    // regular files): the caller learns of each one newer than what loads.
    std::vector<std::uint64_t> passedOver;
    if (!ec) {
        std::error_code namesError;
        for (const std::uint64_t named : listSavedRootEntryGenerations(store, namesError)) {
            if (!std::binary_search(generations.begin(), generations.end(), named, std::greater<>())) {
                passedOver.push_back(named);
            }
        }
    }
    const auto finish = [&](std::optional<domain::RootManifest> loaded) {
        const std::uint64_t kept = loaded ? loaded->generation : 0;
        for (const std::uint64_t generation : passedOver) {
            if (generation <= kept) {
                continue;
            }
            logProjectEvent(store.filesDir, "warn", "root.saved.load.skip",
                            {{"generation", decimal(generation)},
                             {"path", formatEventPathField(savedRootPath(store, generation))},
                             {"reason", "not_regular_file"}});
            skipped.push_back({generation, "not_regular_file"});
        }
        std::stable_sort(skipped.begin(), skipped.end(), [](const SkippedSavedRoot& a, const SkippedSavedRoot& b) {
            return a.generation > b.generation;
        });
        return loaded;
    };

    if (ec || generations.empty()) {
        logProjectEvent(store.filesDir, "warn", "root.saved.load_latest.none",
                        {{"roots_dir", rootsDir},
                         {"generation_count", decimal(generations.size())},
                         {"error", ec ? ec.message() : std::string()}});
        return finish(std::nullopt);
    }
    logProjectEvent(store.filesDir, "info", "root.saved.load_latest.candidates",
                    {{"roots_dir", rootsDir},
                     {"generation_count", decimal(generations.size())},
                     {"newest_generation", decimal(generations.front())}});

    for (const std::uint64_t generation : generations) {
        const std::filesystem::path path = savedRootPath(store, generation);
        const std::string pathField = formatEventPathField(path);
        logProjectEvent(store.filesDir, "info", "root.saved.load.attempt",
                        {{"generation", decimal(generation)}, {"path", pathField}});
        const auto skip = [&](const char* reason, std::vector<EventField> extra = {}) {
            std::vector<EventField> fields{{"generation", decimal(generation)}};
            for (auto& field : extra) {
                fields.push_back(std::move(field));
            }
            fields.emplace_back("path", pathField);
            fields.emplace_back("reason", reason);
            logProjectEvent(store.filesDir, "warn", "root.saved.load.skip", fields);
            skipped.push_back({generation, reason});
        };
        // Non-blocking and capped: the entry may have been swapped for a FIFO
        // since the listing, or be a huge (sparse) file.
        std::error_code readError;
        const std::optional<std::string> text = fs::readRegularFile(path, readError, kMaxSavedRootBytes);
        if (!text) {
            if (readError == std::errc::invalid_argument || readError == std::errc::is_a_directory) {
                skip("not_regular_file");
            } else if (readError == std::errc::file_too_large) {
                skip("too_large");
            } else if (readError == std::errc::io_error) {
                skip("read_failed");
            } else {
                skip("open_failed");
            }
            continue;
        }
        std::optional<domain::RootManifest> parsed = format::RootManifestFormat::fromXml(*text);
        if (!parsed) {
            skip("parse_failed");
            continue;
        }
        if (parsed->generation != generation) {
            skip("generation_mismatch", {{"manifest_generation", decimal(parsed->generation)}});
            continue;
        }
        // The reader drops an Asset element that lacks a required attribute;
        // the next commit would then lose that reference without a trace.
        if (const std::size_t elements = assetElementCount(*text); elements > parsed->assets.size()) {
            logProjectEvent(store.filesDir, "warn", "root.saved.load.assets_skipped",
                            {{"generation", decimal(generation)},
                             {"path", pathField},
                             {"asset_elements", decimal(elements)},
                             {"asset_count", decimal(parsed->assets.size())}});
        }
        logProjectEvent(store.filesDir, "info", "root.saved.load.success",
                        {{"generation", decimal(generation)},
                         {"path", pathField},
                         {"asset_count", decimal(parsed->assets.size())},
                         {"splat_count", decimal(parsed->splats.size())}});
        return finish(std::move(parsed));
    }
    logProjectEvent(store.filesDir, "error", "root.saved.load_latest.fail",
                    {{"roots_dir", rootsDir}, {"generation_count", decimal(generations.size())}});
    return finish(std::nullopt);
}

std::uint64_t newestSavedGeneration(const std::filesystem::path& filesDir, std::error_code& ec)
{
    const ProjectRootStore store(filesDir);
    const std::optional<domain::RootManifest> root = loadLatestSavedRoot(store, ec);
    return root ? root->generation : 0;
}

} // namespace kestrivan::store
