#include "project/project_store/recoverable_working_session.h"

#include "project/project_format/root_manifest_format.h"
#include "project/project_store/working_session_documents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace sfs = std::filesystem;
using namespace kestrivan;

void writeFile(const sfs::path& path, const std::string& bytes)
{
    sfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class RecoverableWorkingSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (sfs::temp_directory_path() / "kestrivan-recoverable-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tempRoot_ = pattern;
        uuid_ = domain::parseUuid("0a1b2c3d-0000-4000-8000-00000000abcd");
    }
    void TearDown() override
    {
        std::error_code ec;
        sfs::remove_all(tempRoot_, ec);
    }

    sfs::path sessionDir(const std::string& name) const { return tempRoot_ / domain::formatUuid(uuid_) / name; }

    // A left-behind session whose working roots 1..`generation` each name one
    // temporary asset, with the recovery state pointing at the newest.
    sfs::path leaveSession(const std::string& folder, std::uint64_t generation, const std::string& sessionId)
    {
        const auto dir = sessionDir(folder);
        writeFile(dir / "assets" / "a.bin", "payload");
        for (std::uint64_t g = 1; g <= generation; ++g) {
            writeFile(dir / "roots" / rootName(g), format::RootManifestFormat::toXml(rootWithTempAsset(g)));
        }
        store::WorkingSessionMetadata session;
        session.projectUuid = domain::formatUuid(uuid_);
        session.sessionId = sessionId;
        session.state = "active";
        writeFile(dir / "session.xml", store::writeWorkingSessionXml(session));
        store::WorkingRecoveryState recovery;
        recovery.projectUuid = session.projectUuid;
        recovery.sessionId = sessionId;
        recovery.state = "unresolved";
        recovery.baseSavedGeneration = 4;
        recovery.latestWorkingRoot = "roots/" + rootName(generation);
        recovery.latestWorkingUtc = "2026-01-02T03:04:05Z";
        writeFile(dir / "recovery_state.xml", store::writeWorkingRecoveryStateXml(recovery));
        return dir;
    }

    void pointAt(const sfs::path& dir, const std::string& latestWorkingRoot)
    {
        auto state = store::readWorkingRecoveryStateXml(store::readTextFile(dir / "recovery_state.xml"));
        ASSERT_TRUE(state.has_value());
        state->latestWorkingRoot = latestWorkingRoot;
        writeFile(dir / "recovery_state.xml", store::writeWorkingRecoveryStateXml(*state));
    }

    static std::string rootName(std::uint64_t generation)
    {
        char name[64];
        std::snprintf(name, sizeof name, "working_root_%06llu.xml", static_cast<unsigned long long>(generation));
        return name;
    }

    domain::RootManifest rootWithTempAsset(std::uint64_t generation) const
    {
        domain::RootManifest root;
        root.generation = generation;
        root.projectUuid = uuid_;
        root.projectName = "Site";
        root.savedUtc = "2026-01-02T03:04:05Z";
        domain::AssetRef asset;
        asset.id = "a";
        asset.kind = "keypoint-pack";
        asset.path = "assets/a.bin";
        asset.sizeBytes = 7;
        asset.location = domain::AssetLocationKind::TempWorkingSession;
        root.assets.push_back(asset);
        return root;
    }

    sfs::path tempRoot_;
    domain::Uuid uuid_;
};

TEST_F(RecoverableWorkingSessionTest, NewestOfferableSessionOfTheProjectIsChosen)
{
    EXPECT_FALSE(store::findWorkingRecoveryOffer({}, uuid_).found);
    EXPECT_FALSE(store::findWorkingRecoveryOffer(tempRoot_, uuid_).found);

    leaveSession("0000aaaa", 3, "0000aaaa");
    const auto newer = leaveSession("0000bbbb", 7, "");
    leaveSession("0000cccc", 9, "../escape");

    const auto offer = store::findWorkingRecoveryOffer(tempRoot_, uuid_);
    ASSERT_TRUE(offer.found);
    EXPECT_EQ(offer.sessionId, "0000bbbb") << "an empty id in the document falls back to the folder name";
    EXPECT_EQ(offer.sessionDir, newer);
    EXPECT_EQ(offer.workingRootPath, newer / "roots" / "working_root_000007.xml");
    EXPECT_EQ(offer.workingGeneration, 7u);
    EXPECT_EQ(offer.baseSavedGeneration, 4u);
    EXPECT_EQ(offer.latestWorkingUtc, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(offer.allAssetsAvailable);
    EXPECT_EQ(offer.issueCount, 0u);

    sfs::remove(newer / "assets" / "a.bin");
    const auto damaged = store::findWorkingRecoveryOffer(tempRoot_, uuid_);
    ASSERT_TRUE(damaged.found);
    EXPECT_EQ(damaged.sessionDir, newer);
    EXPECT_FALSE(damaged.allAssetsAvailable);
    EXPECT_EQ(damaged.missingCount, 1u);
    EXPECT_EQ(damaged.issueCount, 1u);
}

TEST_F(RecoverableWorkingSessionTest, PointerLeavingTheRootsFolderFallsBackToItsNewestFile)
{
    const auto dir = leaveSession("0000aaaa", 5, "0000aaaa");
    writeFile(tempRoot_ / "outside" / "working_root_000042.xml",
              format::RootManifestFormat::toXml(rootWithTempAsset(42)));

    for (const std::string& pointer :
         std::vector<std::string>{(tempRoot_ / "outside" / "working_root_000042.xml").string(),
                                  "../../outside/working_root_000042.xml", "roots/missing.xml"}) {
        SCOPED_TRACE(pointer);
        pointAt(dir, pointer);
        const auto offer = store::findWorkingRecoveryOffer(tempRoot_, uuid_);
        ASSERT_TRUE(offer.found);
        EXPECT_EQ(offer.workingGeneration, 5u);
    }

    pointAt(dir, "roots/working_root_000002.xml");
    EXPECT_EQ(store::findWorkingRecoveryOffer(tempRoot_, uuid_).workingGeneration, 2u);

    pointAt(dir, "");
    EXPECT_FALSE(store::findWorkingRecoveryOffer(tempRoot_, uuid_).found) << "no pointer, no offer";

    pointAt(dir, "roots/missing.xml");
    writeFile(dir / "roots" / "working_root_000005.xml", "<broken");
    EXPECT_FALSE(store::findWorkingRecoveryOffer(tempRoot_, uuid_).found)
        << "the newest file decides; lower generations are not tried";
}

TEST_F(RecoverableWorkingSessionTest, GenerationComesFromTheWholeFileName)
{
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"roots/working_root_000012.xml", 12}, {"working_root_7.xml", 7},   {"working_root_12.xml.bak", 0},
        {"Working_root_12.xml", 0},            {"working_root_.xml", 0},    {"working_root_1a.xml", 0},
        {"roots/", 0},                         {"working_root_18446744073709551615.xml", 18446744073709551615ull},
    };
    for (const auto& [name, generation] : cases) {
        EXPECT_EQ(store::workingRootGenerationFromPath(name), generation) << name;
    }
    EXPECT_THROW(store::workingRootGenerationFromPath("working_root_18446744073709551616.xml"), std::out_of_range);
}

} // namespace
