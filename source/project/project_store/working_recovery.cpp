#include "project/project_store/working_recovery.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "project/project_format/asset_location.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/working_session_documents.h"
#include "project/project_store/working_session_states.h"

namespace kestrivan::store {
namespace {

namespace sfs = std::filesystem;

bool isDirectory(const sfs::directory_entry& entry)
{
    std::error_code ec;
    return entry.is_directory(ec) && !ec;
}

bool isRegularFile(const sfs::path& path)
{
    std::error_code ec;
    return sfs::is_regular_file(sfs::status(path, ec)) && !ec;
}

bool isPlainSessionId(const std::string& id)
{
    return !id.empty() && id.size() <= 25 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A crafted name with more digits than 64 bits hold must not abort the
// application's start-up: such a file is simply not a working root.
std::uint64_t generationOrZero(const sfs::path& path)
{
    try {
        return workingRootGenerationFromPath(path);
    } catch (const std::out_of_range&) {
        return 0;
    }
}

struct ChosenRoot {
    domain::RootManifest root;
    std::uint64_t generation = 0;
};

// The working root the recovery state points at when that is acceptable and
// loads; otherwise the highest-numbered working root of S/roots that loads.
std::optional<ChosenRoot> chooseWorkingRoot(const sfs::path& sessionDir, const WorkingRecoveryState& recovery)
{
    if (const auto pointed = acceptedLatestWorkingRoot(sessionDir, recovery.latestWorkingRoot)) {
        if (auto root = loadValidatedRootFile(*pointed)) {
            return ChosenRoot{std::move(*root), generationOrZero(*pointed)};
        }
    }
    std::optional<ChosenRoot> best;
    std::error_code ec;
    sfs::directory_iterator it(sessionDir / "roots", ec);
    for (; !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (!isRegularFile(path)) {
            continue;
        }
        const auto generation = generationOrZero(path);
        if (generation <= (best ? best->generation : 0)) {
            continue;
        }
        if (auto root = loadValidatedRootFile(path)) {
            best = ChosenRoot{std::move(*root), generation};
        }
    }
    return best;
}

bool hasTempAsset(const domain::RootManifest& root)
{
    for (const auto& asset : root.assets) {
        if (asset.location == domain::AssetLocationKind::TempWorkingSession) {
            return true;
        }
    }
    return false;
}

std::optional<RecoverableWorkingSession> recoverableSession(const sfs::path& tempRoot, const sfs::path& sessionDir)
{
    std::error_code ec;
    if (!isPathWithinCanonical(sessionDir, tempRoot, false, ec) || ec) {
        return std::nullopt;
    }
    const auto sessionText = readTextFile(sessionDir / "session.xml");
    const auto session = sessionText.empty() ? std::nullopt : readWorkingSessionXml(sessionText);
    if (!session) {
        return std::nullopt;
    }
    const auto state = parseWorkingSessionState(session->state);
    if (state != WorkingSessionState::Active && state != WorkingSessionState::Accepted) {
        return std::nullopt;
    }
    const auto recoveryText = readTextFile(sessionDir / "recovery_state.xml");
    const auto recovery = recoveryText.empty() ? std::nullopt : readWorkingRecoveryStateXml(recoveryText);
    // Any other resolution means the session was already dealt with (or its
    // state cannot be read): nothing is offered.
    if (!recovery || recovery->state != "unresolved") {
        return std::nullopt;
    }
    const auto sessionId = session->sessionId.empty() ? sessionDir.filename().generic_string() : session->sessionId;
    if (!isPlainSessionId(sessionId)) {
        return std::nullopt;
    }
    // A project that another process holds open is that process's to save.
    if (!session->filesPath.empty() && probeProjectLock(sfs::path(session->filesPath)) == ProjectLockState::Held) {
        return std::nullopt;
    }
    auto chosen = chooseWorkingRoot(sessionDir, *recovery);
    if (!chosen) {
        return std::nullopt;
    }
    // A root that refers to no temporary asset is a fresh session: nothing
    // of it exists only here.
    if (!hasTempAsset(chosen->root)) {
        return std::nullopt;
    }
    RecoverableWorkingSession found;
    verifyTempAssetFiles(sessionDir, chosen->root, found.issues);
    checkTempAssetFormats(sessionDir, chosen->root, found.issues);
    found.projectUuid = domain::parseUuid(session->projectUuid);
    found.shortcutPath = session->kvxPath;
    found.filesPath = session->filesPath;
    found.sessionDir = sessionDir;
    found.sessionId = sessionId;
    found.latestWorkingUtc = recovery->latestWorkingUtc;
    found.workingGeneration = chosen->generation;
    for (const auto& asset : chosen->root.assets) {
        found.assetKinds.push_back(asset.kind);
    }
    found.splatCount = chosen->root.splats.size();
    for (const auto& issue : found.issues) {
        if (issue.kind == TempAssetIssueKind::Missing) {
            ++found.missingCount;
        }
    }
    found.allAssetsAvailable = found.issues.empty();
    return found;
}

// The first root that holds `sessionDir`, in its canonical form where that
// can be had; empty when none does.
sfs::path containingRoot(const std::vector<sfs::path>& roots, const sfs::path& sessionDir)
{
    for (const auto& root : roots) {
        std::error_code ec;
        if (root.empty() || !isPathWithinCanonical(sessionDir, root, false, ec) || ec) {
            continue;
        }
        auto canonical = sfs::weakly_canonical(root, ec);
        return ec ? root : canonical;
    }
    return {};
}

} // namespace

std::vector<RecoverableWorkingSession> scanRecoverableWorkingSessions(const std::filesystem::path& tempRoot)
{
    std::vector<RecoverableWorkingSession> found;
    std::error_code ec;
    if (tempRoot.empty() || !sfs::exists(sfs::status(tempRoot, ec)) || ec) {
        return found;
    }
    // One failed listing ends the scan of this root; what was found stays.
    sfs::directory_iterator projects(tempRoot, ec);
    for (; !ec && projects != sfs::directory_iterator(); projects.increment(ec)) {
        if (!isDirectory(*projects)) {
            continue;
        }
        sfs::directory_iterator sessions(projects->path(), ec);
        for (; !ec && sessions != sfs::directory_iterator(); sessions.increment(ec)) {
            if (!isDirectory(*sessions)) {
                continue;
            }
            if (auto session = recoverableSession(tempRoot, sessions->path())) {
                found.push_back(std::move(*session));
            }
        }
        if (ec) {
            break;
        }
    }
    return found;
}

std::vector<WorkingRecoveryOffer> discoverRecoverableWorkingSessions(const std::vector<std::filesystem::path>& roots)
{
    using Key = std::tuple<sfs::path, std::string, std::string>;
    std::vector<Key> seen;
    std::vector<WorkingRecoveryOffer> offers;
    for (const auto& root : roots) {
        for (const auto& session : scanRecoverableWorkingSessions(root)) {
            Key key{containingRoot(roots, session.sessionDir), domain::formatUuid(session.projectUuid),
                    session.sessionId};
            bool known = false;
            for (const auto& other : seen) {
                known = known || other == key;
            }
            if (known) {
                continue;
            }
            seen.push_back(std::move(key));
            offers.push_back(toWorkingRecoveryOffer(session));
        }
    }
    return offers;
}

WorkingRecoveryOffer toWorkingRecoveryOffer(const RecoverableWorkingSession& session)
{
    WorkingRecoveryOffer offer;
    for (int i = 0; i < 8; ++i) {
        offer.projectUuid[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(session.projectUuid.high >> (56 - 8 * i));
        offer.projectUuid[static_cast<std::size_t>(8 + i)] =
            static_cast<std::uint8_t>(session.projectUuid.low >> (56 - 8 * i));
    }
    offer.projectFilePath = session.shortcutPath;
    offer.filesPath = session.filesPath;
    offer.tempSessionPath = session.sessionDir;
    offer.sessionId = session.sessionId;
    offer.lastUpdatedUtc = session.latestWorkingUtc;
    offer.workingGeneration = session.workingGeneration;
    offer.completedProductKinds = session.assetKinds;
    offer.splatCount = session.splatCount;
    offer.allAssetsAvailable = session.allAssetsAvailable;
    offer.missingCount = session.missingCount;
    for (const auto& issue : session.issues) {
        offer.integrityIssues.push_back(
            {static_cast<AssetIntegrityIssueKind>(issue.kind), issue.path, issue.message});
    }
    return offer;
}

} // namespace kestrivan::store
