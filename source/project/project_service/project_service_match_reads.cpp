// Reads of the current match bundle for the interface and the runners: the
// bundle document, and the per-pair match counts of one stage that the
// match matrix shows. Nothing is cached: every call reloads the bundle and
// reopens the packs, and the packs are checked against the pair and match
// counts the bundle records (their digests are not recomputed here).

#include "project/project_service/project_service.h"

#include "project/project_store/match_store.h"

namespace kestrivan::service {
namespace {

constexpr char kMatchBundleAssetId[] = "matches.current";

} // namespace

std::optional<domain::MatchBundle> ProjectService::readMatchBundle(std::error_code& ec)
{
    ec.assign(0, std::system_category());
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.read_match_bundle.start", {{"session_id", session_id_}});
    const auto fail = [&](const char* reason) {
        logEvent("error", "service.read_match_bundle.fail",
                 {{"reason", reason}, {"error", ec.message()}, {"elapsed_seconds", formatElapsedSeconds(start)}});
        return std::nullopt;
    };
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("project_not_open");
    }
    auto bundle = store::loadCurrentMatchBundle(root_, assetReadContext(), ec);
    if (!bundle) {
        return fail("load_match_bundle");
    }
    logEvent("info", "service.read_match_bundle.success",
             {{"bundle_id", bundle->id},
              {"total_elapsed_ms", std::to_string(bundle->totalElapsedMs)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return bundle;
}

std::vector<domain::MatchPairSummary> ProjectService::readMatchSummaries(const std::string& stage,
                                                                         std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.read_match_summaries.start", {{"session_id", session_id_}, {"stage", stage}});
    const auto fail = [&](const char* reason) {
        logEvent("error", "service.read_match_summaries.fail",
                 {{"stage", stage},
                  {"reason", reason},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return std::vector<domain::MatchPairSummary>{};
    };
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("project_not_open");
    }
    const auto location = currentAssetLocation(*this, kMatchBundleAssetId, domain::AssetLocationKind::ProjectFiles);
    const auto context = assetReadContext();
    std::error_code loadError;
    const auto bundle = store::loadCurrentMatchBundle(root_, context, loadError);
    if (!bundle) {
        ec = loadError;
        return fail("load_match_bundle");
    }
    // A stage without any pack is as unusable as a broken one: the matrix
    // must not show it as a stage without matches.
    auto directory = store::buildStagePairDirectory(*bundle, stage, location, context);
    if (!directory.valid) {
        ec = std::make_error_code(std::errc::io_error);
        return fail("invalid_pack");
    }
    ec.clear();
    logEvent("info", "service.read_match_summaries.success",
             {{"stage", stage},
              {"pair_count", std::to_string(directory.pairs.size())},
              {"total_match_count", std::to_string(directory.totalMatchCount)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return std::move(directory.pairs);
}

} // namespace kestrivan::service
