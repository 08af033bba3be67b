#pragma once

// Match bundles: one match pack per matching stage plus the bundle document
// that lists them with the run's provenance, timing, statistics and temporal
// sampling. Saving writes (or adopts) the packs and the document; loading
// finds the bundle a root names "matches.current"; a stage pair directory
// indexes the packs of one stage from their headers and pair indexes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/match_bundle.h"
#include "project/project_domain/match_pair.h"
#include "project/project_domain/match_pair_summary.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"
#include "project/project_store/streamed_packs.h"

namespace kestrivan::store {

// The bundle named "matches.current" by `root`, parsed but not verified
// against the reference's size and SHA-256. Errors (generic category):
// ENOENT without such a reference or when the file cannot be opened, EINVAL
// when its path does not resolve inside its location or the document does
// not parse, EOVERFLOW for a document beyond any sane size. `ec` is left
// untouched on success.
std::optional<domain::MatchBundle> loadCurrentMatchBundle(const domain::RootManifest& root,
                                                          const AssetReadContext& context, std::error_code& ec);
// The same over `storeFolder` alone (no working session folder).
std::optional<domain::MatchBundle> loadCurrentMatchBundle(const domain::RootManifest& root,
                                                          const std::filesystem::path& storeFolder,
                                                          std::error_code& ec);

using StagePairSummary = domain::MatchPairSummary;

// The pairs of one stage of one bundle, from the packs' headers and pair
// indexes only. Packs are reopened for every read.
struct StagePairDirectory {
    bool valid = false; // at least one pack indexed and none failed
    std::uint64_t totalMatchCount = 0;
    std::vector<StagePairSummary> pairs;               // ascending by (A, B)
    std::vector<std::filesystem::path> packPaths;      // resolved, in bundle order
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> packByPair; // (A, B) as stored -> pack

    // Every pair of every pack, pack by pack in index order; false when the
    // directory is not valid, a pack does not open, or the visitor is empty
    // or returns false.
    bool visitPairs(const std::function<bool(domain::MatchPair&&)>& visitor) const;

    // The matches of (a, b), oriented as asked; nothing when the directory is
    // not valid, the pair is in no pack, or its pack cannot be read.
    std::optional<domain::MatchPair> readPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB) const;
};

// Indexes the packs of `bundle` whose stage text is `stage`, resolved at
// `location`. Not valid when there is none, a path does not resolve inside
// its location, a pack does not open or disagrees with its reference's pair
// count or total, or one pair is in two packs.
StagePairDirectory buildStagePairDirectory(const domain::MatchBundle& bundle, std::string_view stage,
                                           domain::AssetLocationKind location, const AssetReadContext& context);

// One pair of a stage: EIO when the stage's directory is not valid, ENOENT
// when the pair is in none of its packs or cannot be read again.
std::optional<domain::MatchPair> readStageMatchPair(const domain::MatchBundle& bundle, std::string_view stage,
                                                    std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                                                    domain::AssetLocationKind location,
                                                    const AssetReadContext& context, std::error_code& ec);
// The same from the project files location of `storeFolder`.
std::optional<domain::MatchPair> readStageMatchPair(const domain::MatchBundle& bundle, std::string_view stage,
                                                    std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                                                    const std::filesystem::path& storeFolder, std::error_code& ec);

struct SaveMatchBundleInput {
    // Either the matches of each stage (written here as packs) ...
    std::vector<StageMatches> stages;
    // ... or packs already streamed into "assets/m"; never both.
    std::vector<domain::MatchPackRef> readyShards;

    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string inputFingerprint;

    std::uint64_t detectionElapsedMs = 0;
    std::uint64_t quantizationElapsedMs = 0;
    std::uint64_t basicMatchingElapsedMs = 0;
    std::uint64_t coarseMatchingElapsedMs = 0;
    std::uint64_t fineMatchingElapsedMs = 0;
    std::uint64_t totalElapsedMs = 0;

    bool hasStatistics = false;
    std::uint64_t basicMedianKeypoints = 0;
    std::uint64_t coarseMedianKeypoints = 0;
    std::uint64_t fineMedianKeypoints = 0;
    std::uint64_t basicMedianWeakCameras = 0;
    std::uint64_t basicMedianStrongCameras = 0;
    std::uint64_t coarseMedianWeakCameras = 0;
    std::uint64_t coarseMedianStrongCameras = 0;
    std::uint64_t fineMedianWeakCameras = 0;
    std::uint64_t fineMedianStrongCameras = 0;

    std::uint32_t momentCount = 0;
    std::vector<std::uint32_t> keyMoments;
    bool complete = false;
};

struct SavedMatchBundle {
    domain::AssetRef asset; // "matches.current" of kind "match-bundle"; empty id on failure
    domain::MatchBundle bundle;
};

// Saves match bundles under one store folder (the files folder or a working
// session folder), whose event log receives the events.
class MatchStore {
public:
    explicit MatchStore(std::filesystem::path storeFolder);

    // Writes one pack per stage record (or verifies the ready shards) and the
    // document "assets/m/m_<12 hex>_v1.xml". On failure the result is empty
    // and `ec` holds EINVAL, EIO, EBADMSG (a ready shard whose bytes are not
    // those of its SHA-256) or the folder's creation error; packs already
    // written stay.
    SavedMatchBundle saveMatchBundleAssets(const SaveMatchBundleInput& input, std::error_code& ec) const;

    const std::filesystem::path& storeFolder() const noexcept { return storeFolder_; }

private:
    std::filesystem::path storeFolder_;
};

} // namespace kestrivan::store
