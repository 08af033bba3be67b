#include "project/project_fs/asset_write_journal.h"

#include "base/rassert/rassert.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/sha256.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>

namespace kestrivan::fs {

thread_local AssetWriteJournal* AssetWriteJournal::active_ = nullptr;

namespace {

constexpr std::size_t kChunkBytes = 65536;

bool isNotFound(const std::error_code& ec)
{
    return ec == std::errc::no_such_file_or_directory;
}

// Drops a trailing separator so that "a/b/" names the folder b.
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path)
{
    if (!path.has_filename() && path.has_relative_path()) {
        return path.parent_path();
    }
    return path;
}

// The parent resolved through existing links, the last component kept as
// written (a link there is judged as the link itself).
std::filesystem::path canonicalKey(const std::filesystem::path& input, std::error_code& ec)
{
    const std::filesystem::path path = withoutTrailingSeparator(input);
    const std::filesystem::path name = path.filename();
    if (name == "." || name == "..") {
        // Not a file name: resolving only the parent would misplace it.
        return withoutTrailingSeparator(std::filesystem::weakly_canonical(path, ec));
    }
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    std::filesystem::path key = std::filesystem::weakly_canonical(parent, ec);
    if (ec) {
        return {};
    }
    return withoutTrailingSeparator(key) / name;
}

std::filesystem::path createdKey(const std::filesystem::path& path)
{
    return std::filesystem::absolute(path).lexically_normal();
}

[[noreturn]] void throwConflict(const char* what, const std::filesystem::path& path)
{
    throw std::runtime_error(std::string(what) + "path_percent_encoded=" + gui::percentEncodePath(path));
}

// An existing final file may only be "rewritten" with exactly its bytes.
void requireIdenticalContent(const std::filesystem::path& path, const std::filesystem::file_status& status,
                             const void* data, std::size_t size)
{
    constexpr const char* kConflict = "immutable asset conflict: ";
    if (!std::filesystem::is_regular_file(status)) {
        throwConflict(kConflict, path);
    }
    if (std::filesystem::file_size(path) != size) {
        throwConflict(kConflict, path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throwConflict(size == 0 ? "cannot verify immutable asset: " : kConflict, path);
    }
    const auto* expected = static_cast<const char*>(data);
    std::vector<char> chunk(std::min(size, kChunkBytes));
    std::size_t compared = 0;
    while (compared < size) {
        const std::size_t take = std::min(size - compared, kChunkBytes);
        in.read(chunk.data(), static_cast<std::streamsize>(take));
        if (static_cast<std::size_t>(in.gcount()) != take ||
            std::memcmp(chunk.data(), expected + compared, take) != 0) {
            throwConflict(kConflict, path);
        }
        compared += take;
    }
}

} // namespace

AssetWriteJournal::AssetWriteJournal(std::vector<std::filesystem::path> assetRoots, CleanupFailure onCleanupFailure,
                                     CleanupSummary onCleanupSummary,
                                     std::shared_ptr<AssetPublicationReceipt> publication)
    : onCleanupFailure_(std::move(onCleanupFailure)), onCleanupSummary_(std::move(onCleanupSummary)),
      publication_(std::move(publication))
{
    RASSERT(active_ == nullptr && !assetRoots.empty());
    for (const std::filesystem::path& root : assetRoots) {
        RASSERT(!root.empty());
        roots_.push_back(withoutTrailingSeparator(std::filesystem::weakly_canonical(root)));
        givenRoots_.push_back(withoutTrailingSeparator(createdKey(root)));
    }
    RASSERT(!publication_ || !publication_->claimed_.test_and_set());
    active_ = this;
}

AssetWriteJournal::~AssetWriteJournal()
{
    if (active_ == this) {
        active_ = nullptr;
    }
    if (published_) {
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t removed = 0;
    std::uint64_t failed = 0;
    // Newest first: a file goes before the folder it was created in.
    for (auto it = createdPaths_.rbegin(); it != createdPaths_.rend(); ++it) {
        std::error_code ec;
        try {
            if (removeBeneath(removalAnchor(*it), *it, false, ec) > 0) {
                ++removed;
            }
        } catch (const std::filesystem::filesystem_error& error) {
            ec = error.code();
        } catch (const std::bad_alloc&) {
            ec = std::error_code(ENOMEM, std::generic_category());
        } catch (...) {
            ec = std::error_code(EIO, std::generic_category());
        }
        if (!ec) {
            continue;
        }
        ++failed;
        if (onCleanupFailure_) {
            try {
                onCleanupFailure_(*it, ec);
            } catch (...) {
                // Cleanup goes on whatever the reporter does.
            }
        }
    }
    if (onCleanupSummary_) {
        try {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            onCleanupSummary_(removed, failed, elapsed.count());
        } catch (...) {
        }
    }
}

std::filesystem::path AssetWriteJournal::removalAnchor(const std::filesystem::path& createdPath) const
{
    for (const std::filesystem::path& root : givenRoots_) {
        auto rootPart = root.begin();
        auto pathPart = createdPath.begin();
        while (rootPart != root.end() && pathPart != createdPath.end() && *rootPart == *pathPart) {
            ++rootPart;
            ++pathPart;
        }
        if (rootPart == root.end() && pathPart != createdPath.end()) {
            return root.parent_path();
        }
    }
    return {}; // named through some other spelling: removed as named
}

AssetWriteJournal* AssetWriteJournal::activeUnpublished()
{
    return active_ != nullptr && !active_->published_ ? active_ : nullptr;
}

bool AssetWriteJournal::isActiveOnCurrentThread() const noexcept
{
    return this == active_ && !published_;
}

bool AssetWriteJournal::contains(const std::filesystem::path& path) const
{
    std::error_code ec;
    const std::filesystem::path key = canonicalKey(path, ec);
    // A path that cannot be resolved is not a task path.
    return !ec && containsKey(key);
}

bool AssetWriteJournal::containsKey(const std::filesystem::path& key) const
{
    for (const std::filesystem::path& root : roots_) {
        auto rootPart = root.begin();
        auto keyPart = key.begin();
        while (rootPart != root.end() && keyPart != key.end() && *rootPart == *keyPart) {
            ++rootPart;
            ++keyPart;
        }
        if (rootPart == root.end() && keyPart != key.end()) {
            return true;
        }
    }
    return false;
}

bool AssetWriteJournal::activeJournalContains(const std::filesystem::path& path)
{
    const AssetWriteJournal* journal = activeUnpublished();
    return journal != nullptr && journal->contains(path);
}

bool AssetWriteJournal::isTracked(const std::filesystem::path& path) const
{
    return createdIndex_.count(createdKey(path)) != 0;
}

void AssetWriteJournal::trackCreatedPath(const std::filesystem::path& path)
{
    std::filesystem::path key = createdKey(path);
    if (createdIndex_.count(key) != 0) {
        return;
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec && !isNotFound(ec)) {
        throw std::filesystem::filesystem_error("inspect task asset", path, ec);
    }
    if (!ec && std::filesystem::exists(status)) {
        return; // nothing that existed before the task is ever removed by it
    }
    createdPaths_.push_back(key);
    createdIndex_.insert(std::move(key));
}

void AssetWriteJournal::beforeWrite(const std::filesystem::path& finalPath,
                                    const std::filesystem::path& temporaryPath, const void* data, std::size_t size)
{
    AssetWriteJournal* journal = activeUnpublished();
    if (journal == nullptr || !journal->contains(finalPath)) {
        return;
    }
    RASSERT(journal->contains(temporaryPath));

    std::error_code ec;
    const std::filesystem::file_status finalStatus = std::filesystem::symlink_status(finalPath, ec);
    if (ec && !isNotFound(ec)) {
        throw std::filesystem::filesystem_error("inspect immutable asset", finalPath, ec);
    }
    if (!ec && std::filesystem::exists(finalStatus)) {
        requireIdenticalContent(finalPath, finalStatus, data, size);
    }
    journal->trackCreatedPath(finalPath);

    ec.clear();
    const std::filesystem::file_status temporaryStatus = std::filesystem::symlink_status(temporaryPath, ec);
    if (ec && !isNotFound(ec)) {
        throw std::filesystem::filesystem_error("inspect task temporary", temporaryPath, ec);
    }
    if (!ec && std::filesystem::exists(temporaryStatus) && !journal->isTracked(temporaryPath)) {
        throwConflict("task asset temporary path already exists: ", temporaryPath);
    }
    journal->trackCreatedPath(temporaryPath);
}

void AssetWriteJournal::registerNewTaskAsset(const std::filesystem::path& path)
{
    AssetWriteJournal* journal = activeUnpublished();
    if (journal == nullptr || !journal->contains(path)) {
        return;
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec && !isNotFound(ec)) {
        throw std::filesystem::filesystem_error("inspect new task asset", path, ec);
    }
    if (!ec && std::filesystem::exists(status)) {
        throwConflict("new task asset already exists: ", path);
    }
    journal->trackCreatedPath(path);
}

void AssetWriteJournal::recordFinalWrite(AtomicFileOps::WrittenFile file)
{
    AssetWriteJournal* journal = activeUnpublished();
    if (journal == nullptr) {
        return;
    }
    std::error_code ec;
    std::filesystem::path key = canonicalKey(file.path, ec);
    if (ec || !journal->containsKey(key)) {
        return;
    }
    journal->receipts_.insert_or_assign(std::move(key), std::move(file));
}

bool AssetWriteJournal::verifyFinalWrite(const std::filesystem::path& path, const std::string& expectedSha256,
                                         std::uint64_t expectedSize, bool completeRecheck, std::string* reason) const
{
    const auto fail = [reason](const char* code) {
        if (reason != nullptr) {
            *reason = code;
        }
        return false;
    };
    std::error_code ec;
    const std::filesystem::path key = canonicalKey(path, ec);
    if (!isActiveOnCurrentThread() || ec || !containsKey(key)) {
        return fail("inactive_journal_or_path_outside_task_roots");
    }
    const auto found = receipts_.find(key);
    if (found == receipts_.end()) {
        return fail("missing_final_write_receipt");
    }
    const AtomicFileOps::WrittenFile& receipt = found->second;

    ec.clear();
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return fail("missing_file_or_non_regular_final_write");
    }
    if (!expectedSha256.empty() && expectedSha256 != receipt.sha256) {
        return fail("receipt_sha_mismatch");
    }
    if (expectedSize != 0 && expectedSize != receipt.sizeBytes) {
        return fail("receipt_size_mismatch");
    }
    const std::uintmax_t onDiskSize = std::filesystem::file_size(path, ec);
    if (ec || onDiskSize != receipt.sizeBytes) {
        return fail("on_disk_size_changed");
    }
    const std::filesystem::file_time_type onDiskTime = std::filesystem::last_write_time(path, ec);
    if (ec) {
        return fail("on_disk_mtime_unavailable");
    }
    const bool timeChanged = onDiskTime != receipt.lastWriteTime;
    if (completeRecheck || timeChanged) {
        const auto started = std::chrono::steady_clock::now();
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chunk(kChunkBytes);
        Sha256 hasher;
        std::uint64_t count = 0;
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            hasher.update(chunk.data(), got);
            count += got;
        }
        if (!in.eof() || count != receipt.sizeBytes) {
            return fail("complete_recheck_read_failed");
        }
        if (hasher.finalizeHex() != receipt.sha256) {
            return fail("complete_recheck_sha_changed");
        }
        if (timeChanged) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            const auto deltaNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(onDiskTime - receipt.lastWriteTime).count();
            std::string line = "stage=asset_final_write_provenance path_percent_encoded=";
            line += gui::percentEncodePath(path);
            line += " mtime_delta_ns=";
            line += std::to_string(deltaNs);
            line += " policy=full_sha256_fallback_on_mtime_drift hash_verified=1 bytes=";
            line += std::to_string(count);
            line += " elapsed_seconds=";
            std::clog << line << elapsed.count() << '\n';
        }
    }
    if (reason != nullptr) {
        reason->clear();
    }
    return true;
}

void AssetWriteJournal::preparePublication(const std::filesystem::path& path, const void* data, std::size_t size)
{
    RASSERT(isActiveOnCurrentThread());
    recordPublication(path, data, size);
}

void AssetWriteJournal::recordPublication(const std::filesystem::path& path, const void* data, std::size_t size)
{
    if (!publication_) {
        return;
    }
    publication_->documents_.push_back({createdKey(path), Sha256::hash(data, size)});
}

void AssetWriteJournal::markPublished()
{
    if (published_) {
        return;
    }
    published_ = true;
    if (publication_) {
        publication_->createdPaths_ = std::move(createdPaths_);
        createdPaths_.clear();
        publication_->published_ = true;
    }
}

} // namespace kestrivan::fs
