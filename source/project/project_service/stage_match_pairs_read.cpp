#include "project/project_service/stage_match_pairs_read.h"

#include "project/project_format/match_stage_from_name.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/project_service.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_service/source_fence.h"
#include "project/project_store/match_store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace kestrivan::service {
namespace {

constexpr char kPolicy[] = "pinned_once_per_shard_complete_closing_fence";
constexpr std::size_t kDescriptorHashBufferBytes = 65536;

bool isCanceled(const std::function<bool()>& canceled)
{
    return canceled && canceled();
}

} // namespace

bool verifyPinnedDescriptorFile(const ProjectReadSnapshot& snapshot, const domain::AssetRef& row,
                                std::vector<char>& buffer, std::error_code& ec,
                                const std::function<bool()>& canceled)
{
    if (isCanceled(canceled)) {
        ec = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    const auto path = store::resolveAssetRefPath(snapshot.readContext, row);
    if (!path || row.sha256.size() != 64 || row.sizeBytes == 0 || buffer.empty()) {
        return false;
    }
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec || size != row.sizeBytes) {
        return false;
    }
    errno = 0;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        ec = errno != 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
        return false;
    }
    fs::Sha256 sha;
    std::uint64_t remaining = row.sizeBytes;
    while (remaining > 0) {
        if (isCanceled(canceled)) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(remaining, buffer.size()));
        in.read(buffer.data(), want);
        if (in.gcount() != want) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        sha.update(buffer.data(), static_cast<std::size_t>(want));
        remaining -= static_cast<std::uint64_t>(want);
    }
    // The file must end where the row says: bytes appended after the size
    // check would otherwise go unnoticed.
    if (in.peek() != std::ifstream::traits_type::eof()) {
        return false;
    }
    return sha.finalizeHex() == row.sha256;
}

std::optional<store::StageMatchReadStats> readStageMatchPairs(
    ProjectService& service, const std::string& stage, const std::function<bool(domain::MatchPair&&)>& visitor,
    std::error_code& ec, const std::function<bool()>& canceled)
{
    ec.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto snapshot = service.captureReadSnapshot();
    if (!snapshot || !visitor || !matchStageFromName(stage)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }

    store::StageMatchReadStats stats;
    const auto fail = [&](std::string_view reason) -> std::optional<store::StageMatchReadStats> {
        if (!ec) {
            ec = std::make_error_code(std::errc::bad_message);
        }
        store::logProjectEvent(snapshot->eventLogFilesDir, "error", "service.read_stage_match_pairs.fail",
                               {{"stage", stage},
                                {"reason", std::string(reason)},
                                {"error", ec.message()},
                                {"pack_path", store::formatEventPathField(stats.currentPack)},
                                {"provisional_pairs", std::to_string(stats.pairs)},
                                {"elapsed_seconds", formatElapsedSeconds(start)},
                                {"publication", "none"}});
        return std::nullopt;
    };

    const auto* matchesRow = findAssetRefById(snapshot->root, "matches.current");
    const auto* mediaRow = findAssetRefById(snapshot->root, "media.catalog.current");
    if (matchesRow == nullptr || mediaRow == nullptr) {
        return fail("missing_pinned_descriptors");
    }

    std::vector<char> buffer(kDescriptorHashBufferBytes, 0);
    store::logProjectEvent(snapshot->eventLogFilesDir, "info", "service.read_stage_match_pairs.start",
                           {{"stage", stage},
                            {"policy", kPolicy},
                            {"callback_order", "shard_index_provisional"},
                            {"maximum_shard_bytes", std::to_string(store::kMaximumPhysicalShardBytes)}});

    try {
        if (!verifyPinnedDescriptorFile(*snapshot, *matchesRow, buffer, ec, canceled)
            || !verifyPinnedDescriptorFile(*snapshot, *mediaRow, buffer, ec, canceled)) {
            return fail("descriptor_integrity_before");
        }
        const auto bundle = store::loadCurrentMatchBundle(snapshot->root, snapshot->readContext, ec);
        if (!bundle || ec) {
            return fail("load_match_bundle_once");
        }
        if (!store::StageMatchReader::visitVerifiedPairs(*bundle, stage, matchesRow->location, snapshot->readContext,
                                                         visitor, stats, ec, canceled)) {
            return fail("stage_source_or_callback");
        }
        if (!verifyPinnedDescriptorFile(*snapshot, *matchesRow, buffer, ec, canceled)
            || !verifyPinnedDescriptorFile(*snapshot, *mediaRow, buffer, ec, canceled)) {
            return fail("descriptor_integrity_after");
        }
        const auto closing = service.captureReadSnapshot();
        if (!closing || !sourceFenceMatches(*snapshot, *closing)) {
            return fail("root_session_or_context_changed");
        }
        if (isCanceled(canceled)) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return fail("canceled_after_fence");
        }
        store::logProjectEvent(snapshot->eventLogFilesDir, "info", "service.read_stage_match_pairs.success",
                               {{"stage", stage},
                                {"verified_shards", std::to_string(stats.packs)},
                                {"pairs", std::to_string(stats.pairs)},
                                {"matches", std::to_string(stats.matches)},
                                {"payload_bytes", std::to_string(stats.matchBytes)},
                                {"pack_hash_bytes", std::to_string(stats.hashedBytes)},
                                {"peak_pair_rows", std::to_string(stats.peakPairMatches)},
                                {"descriptor_loads", "1"},
                                {"source_fence", "complete"},
                                {"elapsed_seconds", formatElapsedSeconds(start)}});
        return stats;
    } catch (...) {
        fail("callback_or_runtime_exception");
        throw;
    }
}

} // namespace kestrivan::service
