#include "project_service_test_support.h"

#include "project/project_fs/sha256.h"
#include "project/project_store/working_recovery.h"
#include "project/project_store/working_session_documents.h"

#include <functional>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;
using store::AssetIntegrityIssueKind;
using store::WorkingRecoveryOffer;

// A binary pack of `size` bytes that starts with the keypoint magic.
std::string keypointPackBytes(std::size_t size)
{
    std::string bytes(size, '\x5a');
    const std::string magic("QDKPTPK\0", 8);
    bytes.replace(0, std::min(size, magic.size()), magic.substr(0, std::min(size, magic.size())));
    return bytes;
}

void writeFile(const sfs::path& path, const std::string& bytes)
{
    sfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a crashed writer left: its project, the session folder and the asset
// file written into it.
struct LeftSession {
    sfs::path kvx;
    sfs::path filesDir;
    sfs::path sessionDir;
    std::string sessionId;
    std::string assetPath = "assets/features/f1.qdkp";
    std::string assetSha;
};

class WorkingSessionDiscoveryTest : public ServiceFixture {
protected:
    // Creates project `name`, commits a root that names one temporary asset
    // of `assetBytes`, and hands back the still-open service.
    std::unique_ptr<ProjectService> openWithTempAsset(const std::string& name, LeftSession& left,
                                                      const std::string& assetBytes = keypointPackBytes(200))
    {
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        EXPECT_TRUE(service->createProject(kvx(name), "Site " + name, ec)) << ec.message();
        EXPECT_TRUE(service->workingSession().has_value());
        if (!service->workingSession()) {
            return service;
        }
        left.kvx = kvx(name);
        left.filesDir = filesDir(name);
        left.sessionDir = service->workingSession()->sessionDir;
        left.sessionId = service->workingSession()->sessionId;
        writeFile(left.sessionDir / left.assetPath, assetBytes);
        left.assetSha = fs::Sha256::hash(assetBytes.data(), assetBytes.size());

        auto root = service->root();
        domain::AssetRef asset;
        asset.id = "features.f1";
        asset.kind = "keypoint-pack";
        asset.path = left.assetPath;
        asset.sizeBytes = assetBytes.size();
        asset.sha256 = left.assetSha;
        asset.location = domain::AssetLocationKind::TempWorkingSession;
        root.assets.push_back(asset);
        EXPECT_TRUE(service->commitMutation(root, "add_features", "feature-set", ec, nullptr)) << ec.message();
        return service;
    }

    // The same, then the service is dropped without closing, as a crash
    // would leave it.
    LeftSession crashedSession(const std::string& name, const std::string& assetBytes = keypointPackBytes(200))
    {
        LeftSession left;
        openWithTempAsset(name, left, assetBytes).reset();
        return left;
    }

    std::vector<WorkingRecoveryOffer> discover() const { return store::discoverRecoverableWorkingSessions({tempRoot()}); }
};

TEST_F(WorkingSessionDiscoveryTest, CrashedSessionIsOfferedOnceWhateverRootsReachIt)
{
    const auto left = crashedSession("site");
    sfs::create_symlink(tempRoot(), base() / "temp-link");

    const auto offers = store::discoverRecoverableWorkingSessions(
        {tempRoot(), base() / "missing-root", base() / "temp-link", tempRoot(), sfs::path()});

    ASSERT_EQ(offers.size(), 1u);
    const auto& offer = offers.front();
    EXPECT_EQ(offer.sessionId, left.sessionId);
    EXPECT_EQ(offer.tempSessionPath, left.sessionDir);
    EXPECT_EQ(sfs::weakly_canonical(offer.projectFilePath), sfs::weakly_canonical(left.kvx));
    EXPECT_EQ(sfs::weakly_canonical(offer.filesPath), sfs::weakly_canonical(left.filesDir));
    EXPECT_EQ(offer.workingGeneration, 2u) << "the creation's root, then the commit's";
    EXPECT_FALSE(offer.lastUpdatedUtc.empty());
    EXPECT_NE(std::find(offer.completedProductKinds.begin(), offer.completedProductKinds.end(), "keypoint-pack"),
              offer.completedProductKinds.end());
    EXPECT_NE(offer.projectUuid, (std::array<std::uint8_t, 16>{}));
    EXPECT_TRUE(offer.allAssetsAvailable);
    EXPECT_EQ(offer.missingCount, 0u);
    EXPECT_TRUE(offer.integrityIssues.empty());

    EXPECT_TRUE(store::discoverRecoverableWorkingSessions({}).empty());
    EXPECT_TRUE(store::discoverRecoverableWorkingSessions({base() / "missing-root"}).empty());
}

TEST_F(WorkingSessionDiscoveryTest, DamagedAssetsAreReportedWhileTheSessionIsStillOffered)
{
    const std::string bytes = keypointPackBytes(200);
    struct Case {
        const char* name;
        std::string assetBytes;
        std::function<void(const sfs::path&)> damage;
        AssetIntegrityIssueKind kind;
        std::function<std::string(const LeftSession&)> detail;
        std::uint64_t missing;
    };
    const std::vector<Case> cases{
        {"deleted", bytes, [](const sfs::path& file) { sfs::remove(file); }, AssetIntegrityIssueKind::Missing,
         [](const LeftSession&) { return std::string("file does not exist"); }, 1},
        {"resized", bytes, [](const sfs::path& file) { sfs::resize_file(file, 199); },
         AssetIntegrityIssueKind::SizeMismatch,
         [](const LeftSession&) { return std::string("expected 200 bytes, got 199"); }, 0},
        {"flipped", bytes,
         [&bytes](const sfs::path& file) {
             auto flipped = bytes;
             flipped[150] = static_cast<char>(~flipped[150]);
             writeFile(file, flipped);
         },
         AssetIntegrityIssueKind::HashMismatch,
         [&bytes](const LeftSession& left) {
             auto flipped = bytes;
             flipped[150] = static_cast<char>(~flipped[150]);
             return "SHA-256 mismatch: expected " + left.assetSha + ", got " +
                    fs::Sha256::hash(flipped.data(), flipped.size());
         },
         0},
        {"too small", keypointPackBytes(127), [](const sfs::path&) {}, AssetIntegrityIssueKind::Unreadable,
         [](const LeftSession&) {
             return std::string("file too small for binary header: 127 bytes, expected at least 128");
         },
         0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto left = crashedSession("damaged" + std::to_string(index++), c.assetBytes);
        c.damage(left.sessionDir / left.assetPath);

        std::vector<WorkingRecoveryOffer> found;
        for (auto& offer : discover()) {
            if (offer.sessionId == left.sessionId) {
                found.push_back(offer);
            }
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_FALSE(found[0].allAssetsAvailable);
        EXPECT_EQ(found[0].missingCount, c.missing);
        ASSERT_EQ(found[0].integrityIssues.size(), 1u);
        EXPECT_EQ(found[0].integrityIssues[0].kind, c.kind);
        EXPECT_EQ(found[0].integrityIssues[0].path, left.assetPath);
        EXPECT_EQ(found[0].integrityIssues[0].detail, c.detail(left));
    }
}

TEST_F(WorkingSessionDiscoveryTest, SessionsWithNothingToRecoverAreNotOffered)
{
    {
        LeftSession open;
        auto service = openWithTempAsset("open", open);
        EXPECT_TRUE(discover().empty()) << "a project another process holds open is not offered";
        service.reset();
        EXPECT_EQ(discover().size(), 1u) << "the same session once its writer is gone";
        sfs::remove_all(open.sessionDir);
    }
    {
        LeftSession closed;
        auto service = openWithTempAsset("closed", closed);
        service->closeProject(false);
        service.reset();
        EXPECT_TRUE(discover().empty()) << "closed";
    }
    {
        LeftSession saved;
        auto service = openWithTempAsset("saved", saved);
        std::error_code ec;
        EXPECT_TRUE(service->saveProject(ec)) << ec.message();
        service.reset();
        EXPECT_TRUE(discover().empty()) << "saved";
        sfs::remove_all(saved.sessionDir);
    }
    {
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service->createProject(kvx("fresh"), "Fresh", ec)) << ec.message();
        auto root = service->root();
        root.projectName = "renamed";
        ASSERT_TRUE(service->commitMutation(root, "rename", "project_name", ec, nullptr)) << ec.message();
        service.reset();
        EXPECT_TRUE(discover().empty()) << "a session without temporary assets";
    }
}

// Rewrites one document of a session folder through its record.
void editSession(const sfs::path& sessionDir, const std::function<void(store::WorkingSessionMetadata&)>& edit)
{
    auto metadata = store::readWorkingSessionXml(readText(sessionDir / "session.xml"));
    ASSERT_TRUE(metadata.has_value());
    edit(*metadata);
    writeFile(sessionDir / "session.xml", store::writeWorkingSessionXml(*metadata));
}

void editRecovery(const sfs::path& sessionDir, const std::function<void(store::WorkingRecoveryState&)>& edit)
{
    auto state = store::readWorkingRecoveryStateXml(readText(sessionDir / "recovery_state.xml"));
    ASSERT_TRUE(state.has_value());
    edit(*state);
    writeFile(sessionDir / "recovery_state.xml", store::writeWorkingRecoveryStateXml(*state));
}

TEST_F(WorkingSessionDiscoveryTest, UnusableOrResolvedSessionFoldersAreSkipped)
{
    struct Case {
        const char* name;
        std::function<void(const LeftSession&)> spoil;
    };
    const std::vector<Case> cases{
        {"session.xml not a document", [](const LeftSession& s) { writeFile(s.sessionDir / "session.xml", "<x/>"); }},
        {"session.xml missing", [](const LeftSession& s) { sfs::remove(s.sessionDir / "session.xml"); }},
        {"recovery_state.xml truncated",
         [](const LeftSession& s) {
             const auto text = readText(s.sessionDir / "recovery_state.xml");
             writeFile(s.sessionDir / "recovery_state.xml", text.substr(0, text.size() / 2));
         }},
        {"session closed", [](const LeftSession& s) { editSession(s.sessionDir, [](auto& m) { m.state = "closed"; }); }},
        {"session state unknown",
         [](const LeftSession& s) { editSession(s.sessionDir, [](auto& m) { m.state = "Active"; }); }},
        {"recovery discarded",
         [](const LeftSession& s) { editRecovery(s.sessionDir, [](auto& r) { r.state = "discarded"; }); }},
        {"recovery accepted",
         [](const LeftSession& s) { editRecovery(s.sessionDir, [](auto& r) { r.state = "accepted"; }); }},
        {"no working root left", [](const LeftSession& s) { sfs::remove_all(s.sessionDir / "roots"); }},
        {"working root corrupt",
         [](const LeftSession& s) { writeFile(s.sessionDir / "roots" / "working_root_000002.xml", "<Quendril"); }},
        {"session id escapes its folder",
         [](const LeftSession& s) { editSession(s.sessionDir, [](auto& m) { m.sessionId = "../victim"; }); }},
        {"session folder is a link leading out of the temporary root",
         [this](const LeftSession& s) {
             const auto outside = base() / "outside" / s.sessionDir.filename();
             sfs::create_directories(outside.parent_path());
             sfs::rename(s.sessionDir, outside);
             sfs::create_directory_symlink(outside, s.sessionDir);
         }},
        {"session id too long",
         [](const LeftSession& s) { editSession(s.sessionDir, [](auto& m) { m.sessionId = std::string(26, 'a'); }); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto left = crashedSession("spoiled" + std::to_string(index++));
        ASSERT_EQ(discover().size(), 1u);
        c.spoil(left);
        EXPECT_TRUE(discover().empty());
        sfs::remove_all(left.sessionDir);
    }
}

TEST_F(WorkingSessionDiscoveryTest, WorkingRootPointerOutsideTheRootsFolderIsNotFollowed)
{
    const auto left = crashedSession("site");
    // A valid root elsewhere, claiming a different asset set.
    const auto rootText = readText(left.sessionDir / "roots" / "working_root_000002.xml");
    writeFile(base() / "elsewhere" / "working_root_000042.xml", rootText);
    writeFile(left.sessionDir / "roots" / "working_root_000003.xml", rootText);

    for (const std::string& pointer : std::vector<std::string>{(base() / "elsewhere" / "working_root_000042.xml").string(),
                                      std::string("../../../elsewhere/working_root_000042.xml"),
                                      std::string("roots/../../../../elsewhere/working_root_000042.xml"),
                                      std::string("roots/working_root_000009.xml")}) {
        SCOPED_TRACE(pointer);
        editRecovery(left.sessionDir, [&](auto& r) { r.latestWorkingRoot = pointer; });
        const auto offers = discover();
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].workingGeneration, 3u) << "the newest root of the session's own folder";
    }

    editRecovery(left.sessionDir, [](auto& r) { r.latestWorkingRoot = "roots/working_root_000002.xml"; });
    const auto offers = discover();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].workingGeneration, 2u) << "a sound pointer wins over a newer file";
}

} // namespace
