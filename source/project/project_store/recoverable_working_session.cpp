#include "project/project_store/recoverable_working_session.h"

#include <string_view>
#include <system_error>

#include "project/project_format/asset_location.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_format/saved_root_checks.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_store/working_session_documents.h"
#include "project/project_store/working_session_states.h"

namespace kestrivan::store {
namespace {

namespace sfs = std::filesystem;

bool hasTempAsset(const domain::RootManifest& root)
{
    for (const auto& asset : root.assets) {
        if (asset.location == domain::AssetLocationKind::TempWorkingSession) {
            return true;
        }
    }
    return false;
}

// Only a live session (active or accepted) whose recovery state is still
// unresolved, and whose root holds something that exists nowhere else, has
// work to offer.
bool offerable(const WorkingSessionMetadata& session, const WorkingRecoveryState& recovery,
               const domain::RootManifest& root)
{
    const auto state = parseWorkingSessionState(session.state);
    if (state != WorkingSessionState::Active && state != WorkingSessionState::Accepted) {
        return false;
    }
    return recovery.state == "unresolved" && hasTempAsset(root);
}

bool isRegularFile(const sfs::path& path)
{
    std::error_code ec;
    return sfs::is_regular_file(sfs::status(path, ec)) && !ec;
}

struct ChosenRoot {
    domain::RootManifest root;
    sfs::path path;
    std::uint64_t generation = 0;
};

// The pointed-to working root when it is acceptable and loads, else the
// highest-numbered working root of S/roots when that one loads.
std::optional<ChosenRoot> chooseWorkingRoot(const sfs::path& sessionDir, const WorkingRecoveryState& recovery)
{
    if (const auto pointed = acceptedLatestWorkingRoot(sessionDir, recovery.latestWorkingRoot)) {
        if (auto root = loadValidatedRootFile(*pointed)) {
            return ChosenRoot{std::move(*root), *pointed, workingRootGenerationFromPath(*pointed)};
        }
    }
    const auto rootsDir = sessionDir / "roots";
    std::error_code ec;
    if (!sfs::exists(sfs::status(rootsDir, ec)) || ec) {
        return std::nullopt;
    }
    sfs::path best;
    std::uint64_t bestGeneration = 0;
    sfs::directory_iterator it(rootsDir, ec);
    for (; !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (!isRegularFile(path)) {
            continue;
        }
        const auto generation = workingRootGenerationFromPath(path);
        if (generation > bestGeneration) {
            best = path;
            bestGeneration = generation;
        }
    }
    if (bestGeneration == 0) {
        return std::nullopt;
    }
    auto root = loadValidatedRootFile(best);
    if (!root) {
        return std::nullopt;
    }
    return ChosenRoot{std::move(*root), best, bestGeneration};
}

std::optional<ProjectWorkingRecoveryOffer> offerOf(const sfs::path& sessionDir)
{
    const auto sessionText = readTextFile(sessionDir / "session.xml");
    if (sessionText.empty()) {
        return std::nullopt;
    }
    const auto session = readWorkingSessionXml(sessionText);
    if (!session) {
        return std::nullopt;
    }
    const auto recoveryText = readTextFile(sessionDir / "recovery_state.xml");
    if (recoveryText.empty()) {
        return std::nullopt;
    }
    const auto recovery = readWorkingRecoveryStateXml(recoveryText);
    if (!recovery || recovery->latestWorkingRoot.empty()) {
        return std::nullopt;
    }
    // The id ends up in file names and folder paths of later operations.
    auto sessionId = session->sessionId.empty() ? sessionDir.filename().generic_string() : session->sessionId;
    if (sessionId.empty() || sessionId.size() > 25 ||
        sessionId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    auto chosen = chooseWorkingRoot(sessionDir, *recovery);
    if (!chosen || !offerable(*session, *recovery, chosen->root)) {
        return std::nullopt;
    }
    ProjectWorkingRecoveryOffer offer;
    offer.allAssetsAvailable = verifyTempAssetFiles(sessionDir, chosen->root, offer.issues);
    checkTempAssetFormats(sessionDir, chosen->root, offer.issues);
    for (const auto& issue : offer.issues) {
        if (issue.kind == TempAssetIssueKind::Missing) {
            ++offer.missingCount;
        }
    }
    offer.issueCount = offer.issues.size();
    offer.found = true;
    offer.sessionId = std::move(sessionId);
    offer.sessionDir = sessionDir;
    offer.workingRootPath = chosen->path;
    offer.workingGeneration = chosen->generation;
    offer.baseSavedGeneration = recovery->baseSavedGeneration;
    offer.latestWorkingUtc = recovery->latestWorkingUtc;
    return offer;
}

} // namespace

ProjectWorkingRecoveryOffer findWorkingRecoveryOffer(const std::filesystem::path& tempRoot,
                                                     const domain::Uuid& projectUuid)
{
    ProjectWorkingRecoveryOffer best;
    if (tempRoot.empty()) {
        return best;
    }
    for (const auto& sessionDir : listWorkingSessionDirs(tempRoot, projectUuid)) {
        auto candidate = offerOf(sessionDir);
        if (candidate && (!best.found || candidate->workingGeneration > best.workingGeneration)) {
            best = std::move(*candidate);
        }
    }
    return best;
}

std::vector<std::filesystem::path> listWorkingSessionDirs(const std::filesystem::path& tempRoot,
                                                          const domain::Uuid& projectUuid)
{
    std::vector<sfs::path> dirs;
    std::error_code ec;
    sfs::directory_iterator it(tempRoot / domain::formatUuid(projectUuid), ec);
    for (; !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        std::error_code statusEc;
        if (sfs::is_directory(sfs::status(it->path(), statusEc)) && !statusEc) {
            dirs.push_back(it->path());
        }
    }
    return dirs;
}

std::string readTextFile(const std::filesystem::path& path)
{
    std::error_code ec;
    auto text = fs::readRegularFile(path, ec);
    return text ? std::move(*text) : std::string();
}

std::optional<domain::RootManifest> loadValidatedRootFile(const std::filesystem::path& path)
{
    const auto text = readTextFile(path);
    if (text.empty()) {
        return std::nullopt;
    }
    auto root = format::RootManifestFormat::fromXml(text);
    if (!root || !validateAssetLocationKinds(*root).empty() || !validateAssetRefsSafe(*root).empty()) {
        return std::nullopt;
    }
    return root;
}

std::uint64_t workingRootGenerationFromPath(const std::filesystem::path& path)
{
    constexpr std::string_view prefix = "working_root_";
    constexpr std::string_view suffix = ".xml";
    const auto name = path.filename().generic_string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return 0;
    }
    const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoull(digits);
}

std::optional<std::filesystem::path> acceptedLatestWorkingRoot(const std::filesystem::path& sessionDir,
                                                                const std::string& latestWorkingRoot)
{
    if (latestWorkingRoot.empty()) {
        return std::nullopt;
    }
    const sfs::path relative(latestWorkingRoot);
    if (relative.has_root_directory() || relative.has_root_name() || *relative.begin() != "roots") {
        return std::nullopt;
    }
    const auto joined = sessionDir / relative;
    std::error_code ec;
    if (!isPathWithinCanonical(joined, sessionDir / "roots", false, ec) || ec) {
        return std::nullopt;
    }
    if (!isRegularFile(joined)) {
        return std::nullopt;
    }
    return joined;
}

} // namespace kestrivan::store
