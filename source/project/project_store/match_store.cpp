#include "project/project_store/match_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <tuple>

#include "project/project_format/documents/match_bundle_xml.h"
#include "project/project_format/match_stage_from_name.h"
#include "project/project_format/packs/match_pack.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/asset_folders.h"

namespace kestrivan::store {
namespace {

constexpr char kMatchBundleAssetId[] = "matches.current";
constexpr char kMatchBundleAssetKind[] = "match-bundle";
constexpr std::array<const char*, 3> kStageOrder{"basic", "coarse", "fine"};

// A bundle document lists a handful of packs; anything near this size is not
// one, and reading it whole would only exhaust memory.
constexpr std::uint64_t kMaximumBundleDocumentBytes = 64ULL << 20;

std::error_code genericError(int value)
{
    return {value, std::generic_category()};
}

// The whole content of a regular file opened without blocking, or the error:
// ENOENT when it cannot be opened, EOVERFLOW beyond `limit`, EIO for a
// failed read.
std::error_code readWholeRegularFile(const std::filesystem::path& path, std::uint64_t limit, std::string& text)
{
    std::error_code ec;
    const int fd = fs::openRegularFileForReading(path, ec);
    if (fd < 0) {
        return genericError(ENOENT);
    }
    text.clear();
    std::array<char, 65536> chunk{};
    std::error_code result;
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = genericError(EIO);
            break;
        }
        if (count == 0) {
            break;
        }
        if (text.size() + static_cast<std::size_t>(count) > limit) {
            result = genericError(EOVERFLOW);
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    return result;
}

bool validTimingAndStatistics(const SaveMatchBundleInput& input)
{
    const std::uint64_t total = input.totalElapsedMs;
    if (input.detectionElapsedMs > total || input.quantizationElapsedMs > total ||
        input.basicMatchingElapsedMs > total || input.coarseMatchingElapsedMs > total ||
        input.fineMatchingElapsedMs > total) {
        return false;
    }
    if (input.hasStatistics) {
        return input.basicMedianStrongCameras <= input.basicMedianWeakCameras &&
               input.coarseMedianStrongCameras <= input.coarseMedianWeakCameras &&
               input.fineMedianStrongCameras <= input.fineMedianWeakCameras;
    }
    return input.basicMedianKeypoints == 0 && input.coarseMedianKeypoints == 0 && input.fineMedianKeypoints == 0 &&
           input.basicMedianWeakCameras == 0 && input.basicMedianStrongCameras == 0 &&
           input.coarseMedianWeakCameras == 0 && input.coarseMedianStrongCameras == 0 &&
           input.fineMedianWeakCameras == 0 && input.fineMedianStrongCameras == 0;
}

} // namespace

std::optional<domain::MatchBundle> loadCurrentMatchBundle(const domain::RootManifest& root,
                                                          const AssetReadContext& context, std::error_code& ec)
{
    const auto found = std::find_if(root.assets.begin(), root.assets.end(),
                                    [](const domain::AssetRef& ref) { return ref.id == kMatchBundleAssetId; });
    if (found == root.assets.end()) {
        ec = genericError(ENOENT);
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> path = resolveContainedAssetPath(context, found->location, found->path);
    if (!path) {
        ec = genericError(EINVAL);
        return std::nullopt;
    }
    std::string text;
    if (const std::error_code readError = readWholeRegularFile(*path, kMaximumBundleDocumentBytes, text)) {
        ec = readError;
        return std::nullopt;
    }
    std::optional<domain::MatchBundle> bundle = format::readMatchBundleXml(text);
    if (!bundle) {
        ec = genericError(EINVAL);
    }
    return bundle;
}

std::optional<domain::MatchBundle> loadCurrentMatchBundle(const domain::RootManifest& root,
                                                          const std::filesystem::path& storeFolder,
                                                          std::error_code& ec)
{
    return loadCurrentMatchBundle(root, AssetReadContext(storeFolder), ec);
}

StagePairDirectory buildStagePairDirectory(const domain::MatchBundle& bundle, std::string_view stage,
                                           domain::AssetLocationKind location, const AssetReadContext& context)
{
    StagePairDirectory directory;
    for (const domain::MatchPackRef& ref : bundle.matchPacks) {
        if (ref.stage != stage) {
            continue;
        }
        const std::optional<std::filesystem::path> path = resolveContainedAssetPath(context, location, ref.path);
        if (!path) {
            return directory;
        }
        format::MatchPackReader reader;
        if (!reader.open(*path, std::numeric_limits<std::uint64_t>::max()) ||
            reader.indexEntries().size() != ref.pairCount || reader.totalMatchCount() != ref.totalMatchCount) {
            return directory;
        }
        const std::size_t position = directory.packPaths.size();
        for (const format::MatchPairIndexEntry& entry : reader.indexEntries()) {
            if (!directory.packByPair.emplace(std::make_pair(entry.imageOrdinalA, entry.imageOrdinalB), position)
                     .second) {
                return directory;
            }
            directory.pairs.push_back({entry.imageOrdinalA, entry.imageOrdinalB, entry.matchCount});
        }
        directory.totalMatchCount += reader.totalMatchCount();
        directory.packPaths.push_back(*path);
    }
    std::sort(directory.pairs.begin(), directory.pairs.end(),
              [](const StagePairSummary& left, const StagePairSummary& right) {
                  return std::tie(left.imageOrdinalA, left.imageOrdinalB) <
                         std::tie(right.imageOrdinalA, right.imageOrdinalB);
              });
    directory.valid = !directory.packPaths.empty();
    return directory;
}

bool StagePairDirectory::visitPairs(const std::function<bool(domain::MatchPair&&)>& visitor) const
{
    if (!valid || !visitor) {
        return false;
    }
    for (const std::filesystem::path& path : packPaths) {
        format::MatchPackReader reader;
        if (!reader.open(path, std::numeric_limits<std::uint64_t>::max()) || !reader.visitPairsWhile(visitor)) {
            return false;
        }
    }
    return true;
}

std::optional<domain::MatchPair> StagePairDirectory::readPair(std::uint32_t imageOrdinalA,
                                                              std::uint32_t imageOrdinalB) const
{
    if (!valid) {
        return std::nullopt;
    }
    const auto found =
        packByPair.find({std::min(imageOrdinalA, imageOrdinalB), std::max(imageOrdinalA, imageOrdinalB)});
    if (found == packByPair.end() || found->second >= packPaths.size()) {
        return std::nullopt;
    }
    format::MatchPackReader reader;
    if (!reader.open(packPaths[found->second], std::numeric_limits<std::uint64_t>::max())) {
        return std::nullopt;
    }
    return reader.readPair(imageOrdinalA, imageOrdinalB);
}

std::optional<domain::MatchPair> readStageMatchPair(const domain::MatchBundle& bundle, std::string_view stage,
                                                    std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                                                    domain::AssetLocationKind location,
                                                    const AssetReadContext& context, std::error_code& ec)
{
    const StagePairDirectory directory = buildStagePairDirectory(bundle, stage, location, context);
    if (!directory.valid) {
        ec = genericError(EIO);
        return std::nullopt;
    }
    std::optional<domain::MatchPair> pair = directory.readPair(imageOrdinalA, imageOrdinalB);
    if (!pair) {
        ec = genericError(ENOENT);
    }
    return pair;
}

std::optional<domain::MatchPair> readStageMatchPair(const domain::MatchBundle& bundle, std::string_view stage,
                                                    std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                                                    const std::filesystem::path& storeFolder, std::error_code& ec)
{
    return readStageMatchPair(bundle, stage, imageOrdinalA, imageOrdinalB, domain::AssetLocationKind::ProjectFiles,
                              AssetReadContext(storeFolder), ec);
}

MatchStore::MatchStore(std::filesystem::path storeFolder) : storeFolder_(std::move(storeFolder)) {}

SavedMatchBundle MatchStore::saveMatchBundleAssets(const SaveMatchBundleInput& input, std::error_code& ec) const
{
    ec.clear();
    const std::filesystem::path& root = storeFolder_;
    const auto fail = [&](int code, std::string_view reason, std::initializer_list<EventField> fields) {
        ec = genericError(code);
        std::vector<EventField> all;
        all.reserve(fields.size() + 2);
        all.push_back({"reason", std::string(reason)});
        all.insert(all.end(), fields.begin(), fields.end());
        all.push_back({"error", ec.message()});
        logProjectEvent(root, "error", "asset.match_bundle.write.fail", all);
        return SavedMatchBundle{};
    };

    if (!validTimingAndStatistics(input)) {
        return fail(EINVAL, "invalid_timing_or_statistics", {});
    }

    logProjectEvent(root, "info", "asset.match_bundle.write.start",
                    {{"stage_count", std::to_string(input.stages.size())},
                     {"algorithm", input.algorithm},
                     {"algorithm_version", input.algorithmVersion}});

    const std::filesystem::path relativeFolder = directory(GeneratedAssetKind::Matches);
    const std::filesystem::path folder = root / relativeFolder;
    fs::ensureDirectoriesBeneath(root, folder, ec);
    if (ec) {
        const std::error_code folderError = ec;
        logProjectEvent(root, "error", "asset.match_bundle.write.fail",
                        {{"reason", "create_matches_dir"},
                         {"dir", formatEventPathField(folder)},
                         {"error", folderError.message()}});
        return SavedMatchBundle{};
    }

    if (!input.readyShards.empty() && !input.stages.empty()) {
        ec = genericError(EINVAL);
        return SavedMatchBundle{};
    }

    std::vector<domain::MatchPackRef> packs;
    if (!input.readyShards.empty()) {
        const AssetReadContext context(root);
        std::vector<std::filesystem::path> resolved;
        resolved.reserve(input.readyShards.size());
        for (const domain::MatchPackRef& ref : input.readyShards) {
            const std::optional<std::filesystem::path> path =
                resolveContainedAssetPath(context, domain::AssetLocationKind::ProjectFiles, ref.path);
            std::error_code sizeError;
            if (!service::matchStageFromName(ref.stage) || !path || ref.sha256.size() != 64 ||
                std::filesystem::file_size(*path, sizeError) != ref.sizeBytes || sizeError) {
                ec = genericError(EINVAL);
                return SavedMatchBundle{};
            }
            resolved.push_back(*path);
        }

        domain::MatchBundle candidate;
        candidate.matchPacks = input.readyShards;
        for (const char* stage : kStageOrder) {
            const bool present = std::any_of(input.readyShards.begin(), input.readyShards.end(),
                                             [stage](const domain::MatchPackRef& ref) { return ref.stage == stage; });
            if (!present) {
                continue;
            }
            const StagePairDirectory directory = buildStagePairDirectory(
                candidate, stage, domain::AssetLocationKind::ProjectFiles, AssetReadContext(root));
            if (!directory.valid) {
                return fail(EINVAL, "invalid_ready_shard_index_counts_or_duplicate_pair",
                            {{"stage", stage},
                             {"pack_count", std::to_string(input.readyShards.size())},
                             {"validation", "header_and_index_only_no_payload_reread"}});
            }
        }

        // The caller's digest is what the bundle will vouch for; a pack whose
        // bytes changed since it was streamed must not be adopted under it.
        for (std::size_t index = 0; index < resolved.size(); ++index) {
            const domain::MatchPackRef& ref = input.readyShards[index];
            std::error_code hashError;
            if (fileHash(resolved[index], hashError) != ref.sha256) {
                return fail(EBADMSG, "ready_shard_sha256_mismatch",
                            {{"stage", ref.stage}, {"path", formatEventPathField(resolved[index])}});
            }
        }
        packs = input.readyShards;
    } else {
        for (const StageMatches& record : input.stages) {
            const std::optional<domain::MatchStage> stage = service::matchStageFromName(record.stage);
            if (!stage) {
                return fail(EINVAL, "invalid_stage", {{"stage", record.stage}});
            }
            const auto kind = static_cast<std::uint32_t>(StreamedPackKind::BasicMatches) +
                              static_cast<std::uint32_t>(*stage);
            std::uint64_t totalMatchCount = 0;
            const fs::DurableWriteResult written = writeStreamedPack(
                root, kind, record.pairs.size(), matchPackPayloadWriter(record, totalMatchCount), ec);
            if (written.path.empty()) {
                return fail(EIO, "write_match_pack",
                            {{"stage", record.stage}, {"path", formatEventPathField(written.path)}});
            }
            const std::string relativePath = (relativeFolder / written.path.filename()).generic_string();
            logProjectEvent(root, "info", "asset.match_pack.write.success",
                            {{"stage", record.stage},
                             {"path", formatEventPathField(written.path)},
                             {"relative_path", relativePath},
                             {"pair_count", std::to_string(record.pairs.size())},
                             {"total_match_count", std::to_string(totalMatchCount)},
                             {"size_bytes", std::to_string(written.sizeBytes)},
                             {"sha256", written.sha256}});
            domain::MatchPackRef ref;
            ref.stage = record.stage;
            ref.path = relativePath;
            ref.formatVersion = 1;
            ref.pairCount = record.pairs.size();
            ref.totalMatchCount = totalMatchCount;
            ref.sizeBytes = written.sizeBytes;
            ref.sha256 = written.sha256;
            packs.push_back(std::move(ref));
        }
    }

    std::string identity;
    for (const domain::MatchPackRef& pack : packs) {
        identity += pack.stage;
        identity += ':';
        identity += pack.sha256;
        identity += ';';
    }

    domain::MatchBundle bundle;
    bundle.id = "matchbundle_" + fs::Sha256::hash(identity.data(), identity.size()).substr(0, 12);
    bundle.formatVersion = 1;
    bundle.algorithm = input.algorithm;
    bundle.algorithmVersion = input.algorithmVersion;
    bundle.settingsHash = input.settingsHash;
    bundle.inputFingerprint = input.inputFingerprint;
    bundle.detectionElapsedMs = input.detectionElapsedMs;
    bundle.quantizationElapsedMs = input.quantizationElapsedMs;
    bundle.basicMatchingElapsedMs = input.basicMatchingElapsedMs;
    bundle.coarseMatchingElapsedMs = input.coarseMatchingElapsedMs;
    bundle.fineMatchingElapsedMs = input.fineMatchingElapsedMs;
    bundle.totalElapsedMs = input.totalElapsedMs;
    bundle.hasStatistics = input.hasStatistics;
    bundle.basicMedianKeypoints = input.basicMedianKeypoints;
    bundle.coarseMedianKeypoints = input.coarseMedianKeypoints;
    bundle.fineMedianKeypoints = input.fineMedianKeypoints;
    bundle.basicMedianWeakCameras = input.basicMedianWeakCameras;
    bundle.basicMedianStrongCameras = input.basicMedianStrongCameras;
    bundle.coarseMedianWeakCameras = input.coarseMedianWeakCameras;
    bundle.coarseMedianStrongCameras = input.coarseMedianStrongCameras;
    bundle.fineMedianWeakCameras = input.fineMedianWeakCameras;
    bundle.fineMedianStrongCameras = input.fineMedianStrongCameras;
    bundle.momentCount = input.momentCount;
    bundle.keyMoments = input.keyMoments;
    bundle.complete = input.complete;
    bundle.matchPacks = std::move(packs);

    const std::string text = format::writeMatchBundleXml(bundle);
    const std::string textSha256 = fs::Sha256::hash(text.data(), text.size());
    std::array<char, 128> name{};
    std::snprintf(name.data(), name.size(), "m_%s_v1.xml", textSha256.substr(0, 12).c_str());
    const std::filesystem::path documentPath = folder / name.data();

    const fs::DurableWriteResult document = fs::writeDurable(documentPath, text.data(), text.size(), {}, root);
    if (document.path.empty()) {
        return fail(EIO, "write_match_bundle_xml", {{"path", formatEventPathField(documentPath)}});
    }

    SavedMatchBundle saved;
    saved.asset.id = kMatchBundleAssetId;
    saved.asset.kind = kMatchBundleAssetKind;
    saved.asset.formatVersion = 1;
    saved.asset.location = domain::AssetLocationKind::ProjectFiles;
    saved.asset.path = (relativeFolder / name.data()).generic_string();
    saved.asset.sizeBytes = document.sizeBytes;
    saved.asset.sha256 = document.sha256;
    saved.bundle = std::move(bundle);

    logProjectEvent(root, "info", "asset.match_bundle.write.success",
                    {{"asset_ref", saved.asset.id + ":" + saved.asset.kind},
                     {"path", formatEventPathField(documentPath)},
                     {"relative_path", saved.asset.path.generic_string()},
                     {"stage_count", std::to_string(saved.bundle.matchPacks.size())},
                     {"size_bytes", std::to_string(saved.asset.sizeBytes)},
                     {"sha256", saved.asset.sha256}});
    ec.clear();
    return saved;
}

} // namespace kestrivan::store
