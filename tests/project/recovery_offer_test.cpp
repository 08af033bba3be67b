#include "project/project_store/recovery_offer.h"

#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/session_markers.h"

#include "project_service_test_support.h"

namespace {

using namespace kestrivan;
using service_test::eventLines;
using service_test::fieldValue;
using service_test::TempFolder;
namespace sfs = std::filesystem;

// One earlier writer session of a project as the offer search finds it.
struct SessionSetup {
    std::string id;
    bool closed = false;
    bool withState = true;
    format::RecoveryResolution resolution = format::RecoveryResolution::Unresolved;
    bool rootPresent = true;
    std::string name;  // project name of its recovery root
};

void writeSession(const sfs::path& files, const SessionSetup& s)
{
    std::error_code ec;
    auto marker = store::makeActiveSessionMarker(s.id, "2024-01-01T00:00:00Z", 1);
    if (s.closed) {
        marker.state = store::SessionMarkerState::Closed;
        marker.closedUtc = "2024-01-01T01:00:00Z";
    }
    ASSERT_TRUE(store::writeSessionMarker(files, marker, ec));
    if (!s.withState) {
        return;
    }
    domain::RootManifest root;
    root.projectName = s.name;
    root.projectUuid = domain::Uuid{1, 2};
    const auto seq = store::writeRecoveryRoot(files, root, s.id, ec);
    ASSERT_EQ(seq, 1u);
    store::RecoverySessionState state;
    state.sessionId = s.id;
    state.state = s.resolution;
    state.latestRecoveryRoot = store::recoveryRootPath(files, s.id, seq).lexically_relative(files).generic_string();
    state.latestRecoveryUtc = "2024-01-01T00:30:00Z";
    state.baseSavedRoot = "roots/saved/root_0000000000000001.xml";
    state.baseSavedGeneration = 1;
    ASSERT_TRUE(store::writeRecoveryState(files, state, ec));
    if (!s.rootPresent) {
        sfs::remove(store::recoveryRootPath(files, s.id, seq));
    }
}

TEST(RecoveryOfferTest, OffersOnlyAnActiveUnresolvedSessionWhoseRootLoads)
{
    struct Case {
        const char* name;
        SessionSetup session;
        bool found;
        const char* skipReason;  // or null
    };
    const Case cases[] = {
        {"unresolved", {"aa01", false, true, format::RecoveryResolution::Unresolved, true, "work"}, true, nullptr},
        {"closed marker", {"aa02", true, true, format::RecoveryResolution::Unresolved, true, "work"}, false,
         "not_active"},
        {"no state", {"aa03", false, false, format::RecoveryResolution::Unresolved, true, "work"}, false,
         "no_recovery_state"},
        {"accepted", {"aa04", false, true, format::RecoveryResolution::Accepted, true, "work"}, false,
         "state_not_unresolved"},
        {"root gone", {"aa05", false, true, format::RecoveryResolution::Unresolved, false, "work"}, false,
         "recovery_root_missing_or_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const auto files = temp.path() / "p.files";
        writeSession(files, c.session);
        domain::RootManifest current;
        current.generation = 4;
        std::error_code ec;
        const auto offer = store::findRecoveryOffer(files, current, ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(offer.found, c.found);
        EXPECT_EQ(offer.latestSavedGeneration, 4u);
        if (c.found) {
            EXPECT_EQ(offer.sessionId, c.session.id);
            EXPECT_EQ(offer.baseSavedGeneration, 1u);
            EXPECT_EQ(offer.latestRecoveryUtc, "2024-01-01T00:30:00Z");
            const auto found = eventLines(files, "recovery.offer.check.found");
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(fieldValue(found[0], "latest_saved_generation"), "4");
        } else {
            EXPECT_TRUE(offer.sessionId.empty());
            const auto skips = eventLines(files, "recovery.offer.session.skip");
            ASSERT_EQ(skips.size(), 1u);
            EXPECT_EQ(fieldValue(skips[0], "reason"), c.skipReason);
            const auto none = eventLines(files, "recovery.offer.check.none");
            ASSERT_EQ(none.size(), 1u);
            EXPECT_EQ(fieldValue(none[0], "reason"), "no_valid_unresolved_recovery");
        }
    }
}

TEST(RecoveryOfferTest, NoSessionsAndListingErrors)
{
    TempFolder temp;
    const auto files = temp.path() / "p.files";
    domain::RootManifest current;
    std::error_code ec;
    EXPECT_FALSE(store::findRecoveryOffer(files, current, ec).found);
    EXPECT_FALSE(ec);
    auto none = eventLines(files, "recovery.offer.check.none");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(fieldValue(none[0], "reason"), "no_sessions");
    EXPECT_EQ(fieldValue(none[0], "error"), "");

    sfs::create_directories(files / "sessions");
    sfs::create_symlink(files / "nowhere", files / "sessions" / "session_ab12.xml");
    EXPECT_FALSE(store::findRecoveryOffer(files, current, ec).found);
    EXPECT_TRUE(ec);
    none = eventLines(files, "recovery.offer.check.none");
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(fieldValue(none[1], "reason"), "list_sessions_error");
}

} // namespace
