#include "project/project_store/session_markers.h"

#include "project_service_test_support.h"

#include <regex>

namespace {

using namespace kestrivan;
using service_test::eventLines;
using service_test::fieldValue;
using service_test::readText;
using service_test::TempFolder;
namespace sfs = std::filesystem;

TEST(SessionMarkersTest, IdsAreFourLowercaseHexDigits)
{
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(std::regex_match(store::randomHexId(), std::regex("[0-9a-f]{4}")));
    }
}

TEST(SessionMarkersTest, WriteLoadCloseAndUpdate)
{
    TempFolder temp;
    const auto files = temp.path() / "p.files";
    const auto marker = store::makeActiveSessionMarker("ab12", "2024-01-01T00:00:00Z", 3);
    EXPECT_EQ(marker.startedUtc, marker.lastHeartbeatUtc);
    EXPECT_TRUE(marker.closedUtc.empty());
    std::error_code ec;
    ASSERT_TRUE(store::writeSessionMarker(files, marker, ec)); // creates "sessions"
    EXPECT_EQ(store::sessionMarkerPath(files, "ab12"), files / "sessions" / "session_ab12.xml");
    EXPECT_EQ(readText(store::sessionMarkerPath(files, "ab12")).find("closedUtc"), std::string::npos);
    auto loaded = store::loadSessionMarker(files, "ab12", ec);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, marker);

    const auto closed = store::closeSessionMarker(files, "ab12", "2024-01-02T00:00:00Z");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, store::SessionMarkerState::Closed);
    EXPECT_EQ(closed->closedUtc, "2024-01-02T00:00:00Z");
    EXPECT_EQ(closed->lastHeartbeatUtc, "2024-01-02T00:00:00Z");

    ASSERT_TRUE(store::updateSessionRecoveryGeneration(files, "ab12", 9, ec));
    loaded = store::loadSessionMarker(files, "ab12", ec);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->latestRecoveryGeneration, 9u);
    EXPECT_EQ(loaded->state, store::SessionMarkerState::Closed);
    const auto update = eventLines(files, "session.recovery_generation.update.success");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(fieldValue(update[0], "error"), "Success");
}

TEST(SessionMarkersTest, LoadAndCloseFailures)
{
    TempFolder temp;
    const auto files = temp.path() / "p.files";
    sfs::create_directories(files / "sessions");
    std::ofstream(files / "sessions" / "session_bad1.xml") << "<Session/>";
    struct Case {
        const char* id;
        std::errc code;
        const char* level;
        const char* reason;
    };
    const Case cases[] = {
        {"0000", std::errc::no_such_file_or_directory, "warn", "open_failed"},
        {"bad1", std::errc::invalid_argument, "error", "parse_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::error_code ec;
        EXPECT_FALSE(store::loadSessionMarker(files, c.id, ec));
        EXPECT_EQ(ec, c.code);
        EXPECT_FALSE(store::closeSessionMarker(files, c.id, "t"));
    }
    const auto loadFails = eventLines(files, "session.marker.load.fail");
    ASSERT_GE(loadFails.size(), 2u);
    EXPECT_EQ(fieldValue(loadFails[0], "reason"), "open_failed");
    EXPECT_NE(loadFails[0].find("level=\"warn\""), std::string::npos);
    const auto closeFails = eventLines(files, "session.close.fail");
    ASSERT_EQ(closeFails.size(), 2u);
    EXPECT_EQ(fieldValue(closeFails[0], "reason"), "load_marker");
}

TEST(SessionMarkersTest, ListingTakesOnlyMarkerFiles)
{
    TempFolder temp;
    const auto files = temp.path() / "p.files";
    std::error_code ec;
    EXPECT_TRUE(store::listSessionMarkers(files, ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_EQ(fieldValue(eventLines(files, "session.list.success").at(0), "session_count"), "0");

    const auto text = format::writeSessionXml(store::makeActiveSessionMarker("ab12", "t", 1));
    const auto dir = files / "sessions";
    sfs::create_directories(dir / "session_ab13.xml");
    for (const char* name : {"session_AB12.xml", "session_.xml", "session_12g4.xml", "session_ab12.xml.tmp",
                             "old_session_ab12.xml"}) {
        std::ofstream(dir / name) << text;
    }
    std::ofstream(dir / "session_cd34.xml") << "<Session formatVersion=\"2\"/>";
    const auto markers = store::listSessionMarkers(files, ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].sessionId, "ab12");
    EXPECT_EQ(eventLines(files, "session.list.skip").size(), 1u);

    sfs::create_symlink(dir / "missing", dir / "session_ef56.xml");
    store::listSessionMarkers(files, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(fieldValue(eventLines(files, "session.list.fail").at(0), "reason"), "iterate_error");
}

} // namespace
