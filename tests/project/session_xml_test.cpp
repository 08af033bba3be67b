#include "project/project_format/documents/session_xml.h"
#include "project/project_format/xml_text.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrivan::format {
namespace {

using test::replaced;

SessionMarker closedMarker()
{
    SessionMarker marker;
    marker.sessionId = "00af";
    marker.state = SessionMarkerState::Closed;
    marker.processId = 4242;
    marker.startedUtc = "2024-05-01T10:00:00Z";
    marker.lastHeartbeatUtc = "2024-05-01T11:00:00Z";
    marker.closedUtc = "2024-05-01T11:00:00Z";
    marker.baseSavedGeneration = 3;
    marker.latestRecoveryGeneration = 18446744073709551615ULL;
    return marker;
}

const char* const kClosedMarkerText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<Session\n"
                                      "    fileType=\"quendril.project.session\"\n"
                                      "    formatVersion=\"1\"\n"
                                      "    sessionId=\"00af\"\n"
                                      "    processId=\"4242\"\n"
                                      "    state=\"closed\"\n"
                                      "    startedUtc=\"2024-05-01T10:00:00Z\"\n"
                                      "    lastHeartbeatUtc=\"2024-05-01T11:00:00Z\"\n"
                                      "    baseSavedGeneration=\"3\"\n"
                                      "    latestRecoveryGeneration=\"18446744073709551615\"\n"
                                      "    closedUtc=\"2024-05-01T11:00:00Z\" />\n";

RecoverySessionState unresolvedState()
{
    RecoverySessionState state;
    state.sessionId = "Ab12";
    state.latestRecoveryRoot = "roots/recovery/recovery_session_Ab12_0000000000000002.xml";
    state.latestRecoveryUtc = "2024-05-01T10:30:00Z";
    state.baseSavedRoot = "roots/saved/root_0000000000000003.xml";
    state.baseSavedGeneration = 3;
    return state;
}

const char* const kUnresolvedStateText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<RecoverySessionState\n"
    "    fileType=\"quendril.recovery.session.state\"\n"
    "    formatVersion=\"1\"\n"
    "    sessionId=\"Ab12\"\n"
    "    state=\"unresolved\"\n"
    "    latestRecoveryRoot=\"roots/recovery/recovery_session_Ab12_0000000000000002.xml\"\n"
    "    latestRecoveryUtc=\"2024-05-01T10:30:00Z\"\n"
    "    baseSavedRoot=\"roots/saved/root_0000000000000003.xml\"\n"
    "    baseSavedGeneration=\"3\" />\n";

TEST(SessionXmlTest, ClosedMarkerIsWrittenExactlyAndReadsBack)
{
    EXPECT_EQ(writeSessionXml(closedMarker()), kClosedMarkerText);
    EXPECT_EQ(readSessionXml(kClosedMarkerText), closedMarker());
}

TEST(SessionXmlTest, OpenMarkerWithEmptyTimesEndsOnLatestRecoveryGeneration)
{
    SessionMarker marker;
    marker.sessionId = "1f";
    const std::string text = writeSessionXml(marker);
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<Session\n"
                    "    fileType=\"quendril.project.session\"\n"
                    "    formatVersion=\"1\"\n"
                    "    sessionId=\"1f\"\n"
                    "    processId=\"0\"\n"
                    "    state=\"active\"\n"
                    "    startedUtc=\"\"\n"
                    "    lastHeartbeatUtc=\"\"\n"
                    "    baseSavedGeneration=\"0\"\n"
                    "    latestRecoveryGeneration=\"0\" />\n");
    EXPECT_EQ(readSessionXml(text), marker);
}

TEST(SessionXmlTest, MarkerStatesAreWrittenByNameAndReadBack)
{
    struct Case {
        int value;
        std::string_view written;
        SessionMarkerState readBack;
    };
    const Case cases[] = {
        {0, "active", SessionMarkerState::Active},
        {1, "closed", SessionMarkerState::Closed},
        {2, "heartbeat-stale", SessionMarkerState::HeartbeatStale},
        {7, "unknown", SessionMarkerState::Active},
    };
    for (const Case& c : cases) {
        SessionMarker marker;
        marker.sessionId = "abcd";
        marker.state = static_cast<SessionMarkerState>(c.value);
        const std::string text = writeSessionXml(marker);
        EXPECT_NE(text.find("    state=\"" + std::string(c.written) + "\"\n"), std::string::npos) << c.value;
        const auto read = readSessionXml(text);
        ASSERT_TRUE(read) << c.value;
        EXPECT_EQ(read->state, c.readBack) << c.value;
    }
}

TEST(SessionXmlTest, RecoveryStateIsWrittenExactlyAndEveryStateReadsBack)
{
    EXPECT_EQ(writeRecoverySessionStateXml(unresolvedState()), kUnresolvedStateText);
    struct Case {
        int value;
        std::string_view written;
        RecoveryResolution readBack;
    };
    const Case cases[] = {
        {0, "unresolved", RecoveryResolution::Unresolved}, {1, "accepted", RecoveryResolution::Accepted},
        {2, "promoted", RecoveryResolution::Promoted},     {3, "discarded", RecoveryResolution::Discarded},
        {9, "unknown", RecoveryResolution::Unresolved},
    };
    for (const Case& c : cases) {
        RecoverySessionState state = unresolvedState();
        state.state = static_cast<RecoveryResolution>(c.value);
        const std::string text = writeRecoverySessionStateXml(state);
        EXPECT_NE(text.find("    state=\"" + std::string(c.written) + "\"\n"), std::string::npos) << c.value;
        const auto read = readRecoverySessionStateXml(text);
        ASSERT_TRUE(read) << c.value;
        EXPECT_EQ(read->state, c.readBack) << c.value;
        state.state = c.readBack;
        EXPECT_EQ(*read, state) << c.value;
    }
}

TEST(SessionXmlTest, RecoveryStateWithEmptyTextsKeepsEveryAttribute)
{
    RecoverySessionState state;
    state.sessionId = "0";
    const std::string text = writeRecoverySessionStateXml(state);
    EXPECT_NE(text.find("    latestRecoveryRoot=\"\"\n    latestRecoveryUtc=\"\"\n    baseSavedRoot=\"\"\n"),
              std::string::npos);
    EXPECT_EQ(readRecoverySessionStateXml(text), state);
}

TEST(SessionXmlTest, SpecialCharactersSurviveAWriteAndARead)
{
    const std::string tricky = "a\"b&c<d>e'f";
    SessionMarker marker;
    marker.sessionId = "beef";
    marker.startedUtc = tricky;
    marker.closedUtc = tricky;
    const std::string markerText = writeSessionXml(marker);
    EXPECT_NE(markerText.find("startedUtc=\"a&quot;b&amp;c&lt;d&gt;e'f\""), std::string::npos);
    EXPECT_EQ(readSessionXml(markerText), marker);

    RecoverySessionState state = unresolvedState();
    state.latestRecoveryRoot = tricky;
    state.baseSavedRoot = tricky;
    EXPECT_EQ(readRecoverySessionStateXml(writeRecoverySessionStateXml(state)), state);
}

TEST(SessionXmlTest, MarkerDocumentsTheReaderRefuses)
{
    const std::string good = kClosedMarkerText;
    const std::string startEndTags = replaced(good, " />\n", ">\n") + "</Session>\n";
    const std::string cases[] = {
        replaced(good, "formatVersion=\"1\"", "formatVersion=\"2\""),
        replaced(good, "formatVersion=\"1\"", "formatVersion=\"x\""),
        replaced(good, "    formatVersion=\"1\"\n", ""),
        replaced(good, "quendril.project.session", "quendril.recovery.session.state"),
        replaced(good, "    fileType=\"quendril.project.session\"\n", ""),
        replaced(good, "    sessionId=\"00af\"\n", ""),
        startEndTags,
        "",
        "Session fileType=\"quendril.project.session\" formatVersion=\"1\" sessionId=\"1\" />",
        std::string(kUnresolvedStateText),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(readSessionXml(text)) << text;
    }
}

TEST(SessionXmlTest, RecoveryStateDocumentsTheReaderRefuses)
{
    const std::string good = kUnresolvedStateText;
    const std::string cases[] = {
        replaced(good, "formatVersion=\"1\"", "formatVersion=\"2\""),
        replaced(good, "quendril.recovery.session.state", "quendril.project.session"),
        replaced(good, "    sessionId=\"Ab12\"\n", ""),
        replaced(good, " />\n", ">\n</RecoverySessionState>\n"),
        std::string(kClosedMarkerText),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(readRecoverySessionStateXml(text)) << text;
    }
}

// The id becomes part of file names and name patterns of the store: only
// plain hexadecimal ids that fit a recovery root name are taken.
TEST(SessionXmlTest, SessionIdsMustBePlainHexadecimal)
{
    struct Case {
        std::string_view id;
        bool accepted;
    };
    const Case cases[] = {
        {"0", true},
        {"00af", true},
        {"ABCDEF0123456789abcdef012", true},
        {"", false},
        {"ABCDEF0123456789abcdef0123", false},
        {"../x", false},
        {"12g4", false},
        {"ab.*", false},
        {"ab 12", false},
        {"ab/12", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidSessionId(c.id), c.accepted) << c.id;
        const std::string escaped = escapeXmlAttribute(c.id);
        const std::string marker = replaced(kClosedMarkerText, "sessionId=\"00af\"", "sessionId=\"" + escaped + "\"");
        EXPECT_EQ(readSessionXml(marker).has_value(), c.accepted) << c.id;
        const std::string state =
            replaced(kUnresolvedStateText, "sessionId=\"Ab12\"", "sessionId=\"" + escaped + "\"");
        EXPECT_EQ(readRecoverySessionStateXml(state).has_value(), c.accepted) << c.id;
    }
}

TEST(SessionXmlTest, OptionalAttributesTakeTheirDefaults)
{
    const auto marker = readSessionXml("<Session fileType=\"quendril.project.session\" formatVersion=\"1\" "
                                       "sessionId=\"ab\" processId=\"-4\" state=\"Closed\" />");
    ASSERT_TRUE(marker);
    SessionMarker expected;
    expected.sessionId = "ab";
    EXPECT_EQ(*marker, expected);

    const auto state = readRecoverySessionStateXml("<RecoverySessionState fileType=\"quendril.recovery.session.state\" "
                                                   "formatVersion=\"1\" sessionId=\"ab\" state=\"Accepted\" />");
    ASSERT_TRUE(state);
    RecoverySessionState expectedState;
    expectedState.sessionId = "ab";
    EXPECT_EQ(*state, expectedState);
}

} // namespace
} // namespace kestrivan::format
