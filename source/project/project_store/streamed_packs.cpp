#include "project/project_store/streamed_packs.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "base/rassert/rassert.h"
#include "project/project_format/packs/streaming_match_pack_writer.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/sha256.h"
#include "project/project_fs/project_event_log.h"

namespace kestrivan::store {
namespace {

struct StreamedPackSpec {
    const char* prefix;
    const char* extension;
    GeneratedAssetKind folder;
};

constexpr std::array<StreamedPackSpec, 7> kStreamedPackSpecs{{
    {"k_", "_v1.qdkptpack", GeneratedAssetKind::Features},
    {"b_", "_v1.qdmatchpack", GeneratedAssetKind::Matches},
    {"c_", "_v1.qdmatchpack", GeneratedAssetKind::Matches},
    {"f_", "_v1.qdmatchpack", GeneratedAssetKind::Matches},
    {"p_", "_v2.qd3dpoints", GeneratedAssetKind::Alignment},
    {"t_", "_v1.qdtrackpack", GeneratedAssetKind::Alignment},
    {"kc_", "_v1.qdcoordpack", GeneratedAssetKind::Features},
}};

constexpr int kTemporaryFolderAttempts = 128;
constexpr std::size_t kHashChunkBytes = 65536;
constexpr std::size_t kPayloadBufferBytes = 1U << 20;

// Names the temporary folders of the whole process; the clock reading in the
// name separates processes.
std::atomic<std::uint64_t> g_temporaryFolderCounter{0};

std::error_code errnoOrIo(int error)
{
    return error != 0 ? std::error_code(error, std::system_category())
                      : std::error_code(EIO, std::generic_category());
}

bool isNoSpace(const std::error_code& error)
{
    return error == std::errc::no_space_on_device;
}

// Moves `source` onto `target` unless something already holds `target`
// (EEXIST then). Returns 0 or the error number.
int renameNoReplace(const std::filesystem::path& source, const std::filesystem::path& target)
{
    if (const int injected = fs::detail::injectedDurableWriteFault("rename", target); injected != 0) {
        return injected;
    }
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
        return error;
    }
    // File systems without RENAME_NOREPLACE: a hard link refuses an existing
    // name just the same; the payload's own name goes with its folder.
    if (::link(source.c_str(), target.c_str()) == 0) {
        return 0;
    }
    return errno;
}

void logCleanupFailure(const std::filesystem::path& storeRoot, const std::filesystem::path& path,
                       const std::error_code& error) noexcept
{
    try {
        const std::array<EventField, 2> fields{{
            {"path", path.generic_string()},
            {"error", error.message()},
        }};
        logProjectEvent(storeRoot, "error", "asset.streaming_pack.cleanup.fail", fields.data(), fields.size());
    } catch (...) {
        // Clean-up reports are best effort; the call's outcome stands.
    }
}

// Removes, however the call ends, what it left behind: the published name
// when publication did not complete, and the temporary folder.
class StreamedPackCleanup {
public:
    explicit StreamedPackCleanup(const std::filesystem::path& storeRoot) : storeRoot_(storeRoot) {}
    ~StreamedPackCleanup()
    {
        if (!published && !markedTarget.empty()) {
            std::error_code error;
            fs::removeBeneath(storeRoot_, markedTarget, false, error);
            if (error) {
                logCleanupFailure(storeRoot_, markedTarget, error);
            }
        }
        if (!temporaryFolder.empty()) {
            std::error_code error;
            fs::removeBeneath(storeRoot_, temporaryFolder, true, error);
            if (error) {
                logCleanupFailure(storeRoot_, temporaryFolder, error);
            }
        }
    }
    StreamedPackCleanup(const StreamedPackCleanup&) = delete;
    StreamedPackCleanup& operator=(const StreamedPackCleanup&) = delete;

    bool published = false;
    std::filesystem::path markedTarget;
    std::filesystem::path temporaryFolder;

private:
    const std::filesystem::path& storeRoot_;
};

// Makes a file that already holds a published name durable before it is
// adopted: its bytes and its directory entry may still be in flight when a
// concurrent call published it a moment ago.
std::error_code syncAdoptedPack(const std::filesystem::path& target)
{
    if (!fs::fsyncFile(target) || !fs::fsyncParentDirectory(target)) {
        return errnoOrIo(fs::lastFileOpError()->value);
    }
    return {};
}

// Identical when `target` is a regular file (not a link) of `size` bytes
// whose digest is `sha256`. Otherwise `ec` holds what was met, or EEXIST.
bool existingPackIsIdentical(const std::filesystem::path& target, std::uint64_t size, const std::string& sha256,
                             std::error_code& ec)
{
    ec.clear();
    const std::filesystem::file_status status = std::filesystem::symlink_status(target, ec);
    if (ec) {
        return false;
    }
    if (std::filesystem::is_regular_file(status)) {
        const std::uintmax_t existingSize = std::filesystem::file_size(target, ec);
        if (ec) {
            return false;
        }
        if (existingSize == size) {
            const std::string existingHash = fileHash(target, ec);
            if (ec) {
                return false;
            }
            if (existingHash == sha256) {
                return true;
            }
        }
    }
    ec.assign(EEXIST, std::generic_category());
    return false;
}

std::string formatElapsedSeconds(std::chrono::steady_clock::time_point start)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%f", seconds);
    return text.data();
}

} // namespace

std::string fileHash(const std::filesystem::path& path, std::error_code& ec)
{
    ec.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        ec.assign(EIO, std::generic_category());
        return {};
    }
    fs::Sha256 hasher;
    std::vector<char> bytes(kHashChunkBytes);
    for (;;) {
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const std::streamsize count = in.gcount();
        RASSERT(count >= 0 && static_cast<std::size_t>(count) <= bytes.size(), count, bytes.size());
        if (count > 0) {
            hasher.update(bytes.data(), static_cast<std::size_t>(count));
        }
        if (!in) {
            break;
        }
    }
    if (in.bad() || !in.eof()) {
        ec.assign(EIO, std::generic_category());
        return {};
    }
    return hasher.finalizeHex();
}

fs::DurableWriteResult writeStreamedPack(const std::filesystem::path& storeRoot, std::uint32_t kind,
                                         std::uint64_t itemCount, const StreamedPackPayloadWriter& writePayload,
                                         std::error_code& ec)
{
    ec.clear();
    const auto start = std::chrono::steady_clock::now();

    const StreamedPackSpec* spec = kind < kStreamedPackSpecs.size() ? &kStreamedPackSpecs[kind] : nullptr;
    const char* prefix = spec != nullptr ? spec->prefix : nullptr;
    RASSERT(prefix != nullptr && static_cast<bool>(writePayload), kind);

    const std::filesystem::path assetFolder = storeRoot / directory(spec->folder);
    fs::ensureDirectoriesBeneath(storeRoot, assetFolder, ec);
    if (ec) {
        return {};
    }

    StreamedPackCleanup cleanup(storeRoot);
    for (int attempt = 0; attempt < kTemporaryFolderAttempts && cleanup.temporaryFolder.empty(); ++attempt) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::uint64_t sequence = g_temporaryFolderCounter.fetch_add(1);
        const std::filesystem::path candidate =
            assetFolder / (std::string(kStreamedPackTemporaryFolderPrefix) + std::to_string(ticks) + "_" +
                           std::to_string(sequence));
        if (std::filesystem::create_directory(candidate, ec)) {
            cleanup.temporaryFolder = candidate;
        } else if (ec) {
            return {};
        }
    }
    if (cleanup.temporaryFolder.empty()) {
        ec.assign(EEXIST, std::generic_category());
        return {};
    }

    const std::filesystem::path payload = cleanup.temporaryFolder / "p";
    fs::AssetWriteJournal::registerNewTaskAsset(payload);

    const auto failOrThrow = [&](const std::error_code& error, const std::filesystem::path& target,
                                 const char* operation) {
        if (isNoSpace(error)) {
            gui::throwProjectIoFailure(error, storeRoot, target, operation);
        }
        ec = error;
    };

    std::uint64_t size = 0;
    {
        auto buffer = std::make_unique<char[]>(kPayloadBufferBytes);
        std::ofstream out;
        out.rdbuf()->pubsetbuf(buffer.get(), static_cast<std::streamsize>(kPayloadBufferBytes));
        errno = 0;
        out.open(payload, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!out) {
            failOrThrow(errnoOrIo(errno), payload, "open_streamed_pack");
            return {};
        }

        errno = 0;
        size = writePayload(out);
        if (out.bad() || out.fail()) {
            const int error = errno;
            out.close();
            failOrThrow(errnoOrIo(error), payload, "write_streamed_pack");
            return {};
        }

        errno = 0;
        out.close();
        if (!out) {
            failOrThrow(errnoOrIo(errno), payload, "close_streamed_pack");
            return {};
        }
    }

    const std::uintmax_t actualSize = std::filesystem::file_size(payload, ec);
    if (ec) {
        return {};
    }
    RASSERT(actualSize == size, actualSize, size);

    if (!fs::fsyncFile(payload)) {
        const std::int32_t error = fs::lastFileOpError()->value;
        failOrThrow(errnoOrIo(error), payload, "sync_streamed_pack");
        return {};
    }

    const std::string sha256 = fileHash(payload, ec);
    if (ec) {
        return {};
    }

    const std::string name = std::string(prefix) + sha256.substr(0, 12) + spec->extension;
    const std::filesystem::path target = assetFolder / name;

    bool adopt = false;
    std::error_code inspectError;
    const std::filesystem::file_status targetStatus = std::filesystem::symlink_status(target, inspectError);
    if (inspectError && inspectError != std::errc::no_such_file_or_directory) {
        ec = inspectError;
        return {};
    }
    if (inspectError || targetStatus.type() == std::filesystem::file_type::not_found) {
        fs::AssetWriteJournal::registerNewTaskAsset(target);
        const int moveError = renameNoReplace(payload, target);
        if (moveError == EEXIST) {
            // Another call published the name since it was found absent:
            // the bytes there decide, as for a file found at once.
            adopt = true;
        } else if (moveError != 0) {
            failOrThrow(errnoOrIo(moveError), target, "publish_streamed_pack");
            return {};
        } else {
            cleanup.markedTarget = target;
            // Named only once its folder entry is on disk: a root may refer
            // to it as soon as this call returns.
            if (!fs::fsyncParentDirectory(target)) {
                failOrThrow(errnoOrIo(fs::lastFileOpError()->value), target, "publish_streamed_pack");
                return {};
            }
        }
    } else {
        adopt = true;
    }
    if (adopt) {
        if (!existingPackIsIdentical(target, size, sha256, ec)) {
            return {};
        }
        if (const std::error_code syncError = syncAdoptedPack(target)) {
            failOrThrow(syncError, target, "publish_streamed_pack");
            return {};
        }
    }

    if (fs::AssetWriteJournal::activeJournalContains(target)) {
        fs::AtomicFileOps::WrittenFile receipt;
        receipt.path = target;
        receipt.sizeBytes = size;
        receipt.sha256 = sha256;
        std::error_code timeError;
        receipt.lastWriteTime = std::filesystem::last_write_time(target, timeError);
        fs::AssetWriteJournal::recordFinalWrite(std::move(receipt));
    }

    const std::array<EventField, 6> fields{{
        {"kind", prefix},
        {"items", std::to_string(itemCount)},
        {"bytes", std::to_string(size)},
        {"sha256", sha256},
        {"payload_rewrite", "false"},
        {"elapsed_seconds", formatElapsedSeconds(start)},
    }};
    logProjectEvent(storeRoot, "info", "asset.streaming_pack.finished", fields.data(), fields.size());

    fs::DurableWriteResult result;
    result.path = target;
    result.sizeBytes = size;
    result.sha256 = sha256;
    cleanup.published = true;
    return result;
}

StreamedPackPayloadWriter matchPackPayloadWriter(const StageMatches& stage, std::uint64_t& totalMatchCount)
{
    return [&stage, &totalMatchCount](std::ostream& out) -> std::uint64_t {
        format::StreamingMatchPackWriter writer(out, stage.pairs.size());
        for (const domain::MatchPair& pair : stage.pairs) {
            writer.addPair(pair.imageOrdinalA, pair.imageOrdinalB, pair.indicesA, 0, pair.indicesB);
        }
        writer.finish();
        totalMatchCount = writer.matches();
        return writer.offset();
    };
}

} // namespace kestrivan::store
