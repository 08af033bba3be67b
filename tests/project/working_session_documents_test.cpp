#include "project/project_store/working_session_documents.h"
#include "project/project_store/working_session_folders.h"
#include "project/project_store/working_session_states.h"

#include "project_service_test_support.h"

#include <regex>

namespace {

using namespace kestrivan;
namespace sfs = std::filesystem;

TEST(WorkingSessionDocumentsTest, RoundTripAndExactForm)
{
    store::WorkingSessionMetadata metadata;
    metadata.projectUuid = "01234567-89ab-cdef-0123-456789abcdef";
    metadata.sessionId = "0a1b2c3d";
    metadata.state = "active";
    metadata.createdUtc = "2024-01-01T00:00:00Z";
    metadata.lastUpdatedUtc = metadata.createdUtc;
    metadata.kvxPath = "/p/a&b <\"x\">'\n\xc3\xa9.kvx";
    metadata.filesPath = "/p/a.files";
    metadata.baseSavedGeneration = 18446744073709551615ull;
    metadata.latestWorkingGeneration = 2;
    const auto text = store::writeWorkingSessionXml(metadata);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<WorkingSession\n    fileType=\"quendril.working.session\"\n"
                         "    formatVersion=\"1\"\n",
                         0),
              0u);
    EXPECT_NE(text.find("\n    latestWorkingGeneration=\"2\" />\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(store::readWorkingSessionXml(text), metadata);

    store::WorkingRecoveryState state;
    state.projectUuid = metadata.projectUuid;
    state.sessionId = metadata.sessionId;
    state.state = "unresolved";
    state.baseSavedGeneration = 4;
    state.latestWorkingRoot = "roots/working_root_000001.xml";
    state.latestWorkingUtc = "2024-01-01T00:00:00Z";
    const auto stateText = store::writeWorkingRecoveryStateXml(state);
    EXPECT_NE(stateText.find("<RecoveryState\n    fileType=\"quendril.recovery.state\"\n"), std::string::npos);
    EXPECT_EQ(store::readWorkingRecoveryStateXml(stateText), state);

    // Each reader refuses the other's document.
    EXPECT_FALSE(store::readWorkingSessionXml(stateText));
    EXPECT_FALSE(store::readWorkingRecoveryStateXml(text));
}

TEST(WorkingSessionDocumentsTest, ReaderChecks)
{
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"minimal", R"(<WorkingSession fileType="quendril.working.session" formatVersion="1" projectUuid="" sessionId="" state="" />)", true},
        {"version 2", R"(<WorkingSession fileType="quendril.working.session" formatVersion="2" projectUuid="" sessionId="" state="" />)", false},
        {"no version", R"(<WorkingSession fileType="quendril.working.session" projectUuid="" sessionId="" state="" />)", false},
        {"no state", R"(<WorkingSession fileType="quendril.working.session" formatVersion="1" projectUuid="" sessionId="" />)", false},
        {"not closed", R"(<WorkingSession fileType="quendril.working.session" formatVersion="1" projectUuid="" sessionId="" state="">)", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store::readWorkingSessionXml(c.text).has_value(), c.accepted);
    }
    const auto overflow = store::readWorkingSessionXml(
        R"(<WorkingSession state="x" sessionId="s" projectUuid="u" formatVersion="1" fileType="quendril.working.session" baseSavedGeneration="18446744073709551616" kvxPath="a&apos;b" />)");
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->baseSavedGeneration, 0u);
    EXPECT_EQ(overflow->kvxPath, "a'b");
    EXPECT_FALSE(store::readWorkingRecoveryStateXml(
        R"(<RecoveryState fileType="quendril.recovery.state" formatVersion="1" projectUuid="" sessionId="" state="" />)"));
}

TEST(WorkingSessionStatesTest, NamesAndParsing)
{
    EXPECT_EQ(store::workingSessionStateName(0), "active");
    EXPECT_EQ(store::workingSessionStateName(4), "closed");
    EXPECT_EQ(store::workingSessionStateName(5), "");
    EXPECT_EQ(store::workingSessionStateName(-1), "");
    EXPECT_EQ(store::toString(store::WorkingSessionState::Invalid), "");
    EXPECT_EQ(store::parseWorkingSessionState("promoted"), store::WorkingSessionState::Promoted);
    for (const char* text : {"Active", " active", ""}) {
        EXPECT_EQ(store::parseWorkingSessionState(text), store::WorkingSessionState::Invalid) << text;
    }
}

TEST(WorkingSessionFoldersTest, CreatesTheSessionFolderWithAFreshId)
{
    service_test::TempFolder temp;
    domain::Uuid uuid{0x0123456789abcdefull, 0x1ull};
    domain::RootManifest base;
    base.projectUuid = uuid;
    base.generation = 5;
    const auto first = store::createWorkingSessionDirs(temp.path(), uuid, base, "/p/x.kvx", "/p/x.files");
    EXPECT_TRUE(std::regex_match(first.sessionId, std::regex("[0-9a-f]{8}")));
    EXPECT_EQ(first.sessionDir, temp.path() / "01234567-89ab-cdef-0000-000000000001" / first.sessionId);
    for (const char* name : {"roots", "assets", "staging"}) {
        EXPECT_TRUE(sfs::is_directory(first.sessionDir / name)) << name;
    }
    EXPECT_EQ(first.workingRoot, base);
    EXPECT_EQ(first.nextWorkingGeneration, 1u);
    EXPECT_FALSE(first.dirty);
    EXPECT_FALSE(first.hasTempAssets());

    // A second session of the project never takes over the first one's folder.
    const auto second = store::createWorkingSessionDirs(temp.path(), uuid, base, "/p/x.kvx", "/p/x.files");
    EXPECT_NE(second.sessionDir, first.sessionDir);

    auto withTemp = first;
    domain::AssetRef asset;
    asset.location = domain::AssetLocationKind::TempWorkingSession;
    withTemp.workingRoot.assets.push_back(asset);
    EXPECT_TRUE(withTemp.hasTempAssets());

    const auto blocked = temp.path() / "file";
    std::ofstream(blocked) << "x";
    try {
        store::createWorkingSessionDirs(blocked, uuid, base, "/p/x.kvx", "/p/x.files");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Failed to create working session roots/ directory: ", 0), 0u)
            << error.what();
    }
}

} // namespace
