#include "project/project_store/stage_match_reader.h"

#include "project/project_format/match_stage_from_name.h"
#include "project/project_format/packs/match_pack.h"
#include "project/project_fs/sha256.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace kestrivan::store {
namespace {

constexpr std::size_t kProofChunkBytes = 65536;

// Sets `ec` unless an earlier failure already did: the first cause is the
// one reported.
void setIfClear(std::error_code& ec, std::errc code)
{
    if (!ec) {
        ec = std::make_error_code(code);
    }
}

bool isCanceled(const std::function<bool()>& canceled)
{
    return canceled && canceled();
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The file holds exactly the recorded bytes: the size, every byte hashed in
// chunks (with a cancel check before each) and nothing after them.
bool provePack(const std::filesystem::path& path, const domain::MatchPackRef& ref, std::vector<char>& buffer,
               StageMatchReadStats& stats, std::error_code& ec, const std::function<bool()>& canceled)
{
    if (isCanceled(canceled)) {
        ec = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(path, sizeError);
    if (sizeError) {
        if (!ec) {
            ec = sizeError;
        }
        return false;
    }
    if (size != ref.sizeBytes) {
        setIfClear(ec, std::errc::bad_message);
        return false;
    }
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        ec = errno != 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
        return false;
    }
    fs::Sha256 sha;
    std::uint64_t remaining = ref.sizeBytes;
    while (remaining > 0) {
        if (isCanceled(canceled)) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        const auto got = std::fread(buffer.data(), 1, want, file.get());
        if (got != want) {
            // A short read is a file that shrank or a read error; both mean
            // the bytes are not the recorded ones.
            setIfClear(ec, std::ferror(file.get()) ? std::errc::io_error : std::errc::bad_message);
            return false;
        }
        sha.update(buffer.data(), got);
        remaining -= got;
    }
    char extra = 0;
    if (std::fread(&extra, 1, 1, file.get()) != 0 || !std::feof(file.get()) || std::ferror(file.get())) {
        setIfClear(ec, std::errc::bad_message);
        return false;
    }
    if (sha.finalizeHex() != ref.sha256) {
        setIfClear(ec, std::errc::bad_message);
        return false;
    }
    if (stats.hashedBytes > std::numeric_limits<std::uint64_t>::max() - ref.sizeBytes) {
        setIfClear(ec, std::errc::value_too_large);
        return false;
    }
    stats.hashedBytes += ref.sizeBytes;
    return true;
}

} // namespace

bool StageMatchReader::visitVerifiedPairs(const domain::MatchBundle& bundle, std::string_view stage,
                                          domain::AssetLocationKind location, const AssetReadContext& context,
                                          const std::function<bool(domain::MatchPair&&)>& visitor,
                                          StageMatchReadStats& stats, std::error_code& ec,
                                          const std::function<bool()>& canceled)
{
    ec.clear();
    stats = StageMatchReadStats{};
    if (!service::matchStageFromName(stage) || !visitor) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }

    std::vector<char> buffer(kProofChunkBytes, 0);
    std::set<std::pair<std::uint32_t, std::uint32_t>> seenPairs;
    std::vector<std::pair<std::filesystem::path, std::size_t>> delivered;

    const auto wrapper = [&](domain::MatchPair&& pair) -> bool {
        if (isCanceled(canceled)) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        const std::uint64_t count = pair.matchCount;
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        if (stats.matches > kMax - count || stats.matchBytes > kMax - 8 * count) {
            setIfClear(ec, std::errc::value_too_large);
            return false;
        }
        stats.matches += count;
        stats.matchBytes += 8 * count;
        stats.pairs += 1;
        stats.peakPairMatches = std::max<std::uint64_t>(
            stats.peakPairMatches, std::max(pair.indicesA.size(), pair.indicesB.size()));
        if (!visitor(std::move(pair))) {
            setIfClear(ec, std::errc::operation_canceled);
            return false;
        }
        if (isCanceled(canceled)) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        return true;
    };

    for (std::size_t position = 0; position < bundle.matchPacks.size(); ++position) {
        const auto& ref = bundle.matchPacks[position];
        if (ref.stage != stage) {
            continue;
        }
        if (isCanceled(canceled)) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        if (ref.sizeBytes == 0 || ref.sizeBytes > kMaximumPhysicalShardBytes) {
            setIfClear(ec, std::errc::value_too_large);
            return false;
        }
        if (ref.sha256.size() != 64) {
            setIfClear(ec, std::errc::bad_message);
            return false;
        }
        const auto path = context.resolve(location, ref.path);
        if (!path) {
            setIfClear(ec, std::errc::invalid_argument);
            return false;
        }
        stats.currentPack = *path;
        if (!provePack(*path, ref, buffer, stats, ec, canceled)) {
            return false;
        }
        format::MatchPackReader reader;
        if (!reader.open(*path, kMaximumPhysicalShardBytes)) {
            setIfClear(ec, std::errc::bad_message);
            return false;
        }
        std::uint64_t indexMatches = 0;
        for (const auto& entry : reader.indexEntries()) {
            indexMatches += entry.matchCount;
        }
        if (reader.indexEntries().size() != ref.pairCount || indexMatches != ref.totalMatchCount) {
            setIfClear(ec, std::errc::bad_message);
            return false;
        }
        for (const auto& entry : reader.indexEntries()) {
            if (!seenPairs.emplace(entry.imageOrdinalA, entry.imageOrdinalB).second) {
                setIfClear(ec, std::errc::bad_message);
                return false;
            }
        }
        if (!reader.visitPairsWhile(wrapper)) {
            setIfClear(ec, std::errc::bad_message);
            return false;
        }
        stats.packs += 1;
        delivered.emplace_back(*path, position);
    }

    if (delivered.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    for (const auto& [path, position] : delivered) {
        stats.currentPack = path;
        if (!provePack(path, bundle.matchPacks[position], buffer, stats, ec, canceled)) {
            return false;
        }
    }
    if (isCanceled(canceled)) {
        ec = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}

} // namespace kestrivan::store
