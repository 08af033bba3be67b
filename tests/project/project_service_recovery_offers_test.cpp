#include "project_service_test_support.h"

#include "project/project_store/recovery_offer.h"
#include "project/project_store/recovery_state.h"

#include <memory>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

class RecoveryOffersTest : public ServiceFixture {
protected:
    // Creates the project, commits `name` (and, when asked, a reference to a
    // temporary asset) and drops the service as a crash would. Returns the
    // crashed session's id.
    std::string crashAfterCommit(const std::string& name, bool withTempAsset = false)
    {
        ProjectService service(paths());
        std::error_code ec;
        if (!sfs::exists(kvx())) {
            EXPECT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
        } else {
            EXPECT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        }
        auto root = service.root();
        root.projectName = name;
        if (withTempAsset) {
            for (const char* id : {"a", "b"}) {
                domain::AssetRef asset;
                asset.id = id;
                asset.kind = "keypoint-pack";
                asset.path = std::string("assets/") + id + ".qdkp";
                asset.location = domain::AssetLocationKind::TempWorkingSession;
                root.assets.push_back(asset);
            }
        }
        EXPECT_TRUE(service.commitMutation(root, "rename", "project_name", ec, nullptr)) << ec.message();
        return service.sessionId();
    }

    std::unique_ptr<ProjectService> open()
    {
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        EXPECT_TRUE(service->openProject(kvx(), ec)) << ec.message();
        return service;
    }

    format::RecoveryResolution stateOf(const std::string& sessionId) const
    {
        std::error_code ec;
        const auto state = store::loadRecoveryState(filesDir(), sessionId, ec);
        EXPECT_TRUE(state) << ec.message();
        return state ? state->state : format::RecoveryResolution::Unresolved;
    }
};

TEST_F(RecoveryOffersTest, WithoutAnOpenProjectNothingIsOfferedOrResolved)
{
    ProjectService service(paths());
    std::error_code ec;
    EXPECT_FALSE(service.recoveryOffer(ec).found);
    EXPECT_EQ(ec, std::errc::invalid_seek);
    ec.clear();
    EXPECT_FALSE(service.openRecoveredState("abc", ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
    ec.clear();
    EXPECT_FALSE(service.openSavedState(ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
    ec.clear();
    EXPECT_FALSE(service.discardRecoveryState("abc", ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

TEST_F(RecoveryOffersTest, AcceptingMakesTheCrashedStateCurrentAndUnsaved)
{
    const auto crashed = crashAfterCommit("renamed before the crash");
    auto service = open();
    std::error_code ec;
    const auto offer = service->recoveryOffer(ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(offer.found);
    EXPECT_EQ(offer.sessionId, crashed);

    ASSERT_TRUE(service->openRecoveredState(crashed, ec)) << ec.message();
    EXPECT_EQ(service->root().projectName, "renamed before the crash");
    EXPECT_TRUE(service->isDirty());
    EXPECT_TRUE(service->hasRecoverySession());
    EXPECT_FALSE(service->recoveryOffer().found);
    EXPECT_EQ(stateOf(crashed), format::RecoveryResolution::Accepted);
    EXPECT_EQ(fieldValue(eventLines(filesDir(), "service.open_recovered_state.success").at(0), "dirty"), "true");

    // Accepting twice is refused by the store; the current root stays.
    auto before = service->root();
    EXPECT_FALSE(service->openRecoveredState(crashed, ec));
    EXPECT_EQ(fieldValue(eventLines(filesDir(), "service.open_recovered_state.fail").at(0), "reason"),
              "accept_recovery");
    EXPECT_EQ(service->root().projectName, before.projectName);
}

TEST_F(RecoveryOffersTest, KeepingTheSavedStateDiscardsTheOfferedTrail)
{
    const auto crashed = crashAfterCommit("renamed before the crash");
    auto service = open();
    std::error_code ec;
    ASSERT_TRUE(service->recoveryOffer(ec).found);
    ASSERT_TRUE(service->openSavedState(ec));
    EXPECT_EQ(service->root().projectName, "Site");
    EXPECT_FALSE(service->isDirty());
    EXPECT_FALSE(service->recoveryOffer().found);
    EXPECT_EQ(stateOf(crashed), format::RecoveryResolution::Discarded);
    EXPECT_EQ(fieldValue(eventLines(filesDir(), "service.open_saved_state.success").at(0),
                         "discarded_offer_session_id"),
              crashed);
    EXPECT_FALSE(service->recoveryOffer(ec).found);
}

TEST_F(RecoveryOffersTest, TrailWithTemporaryAssetsNeedsTheWorkingSession)
{
    const auto crashed = crashAfterCommit("with features", true);
    auto service = open();
    std::error_code ec;
    ASSERT_TRUE(service->recoveryOffer(ec).found);
    EXPECT_FALSE(service->openRecoveredState(crashed, ec));
    EXPECT_EQ(ec, std::errc::state_not_recoverable);
    const auto fail = eventLines(filesDir(), "service.open_recovered_state.fail");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fieldValue(fail[0], "temporary_asset_count"), "2");
    EXPECT_EQ(service->root().projectName, "Site");
    EXPECT_TRUE(service->recoveryOffer().found) << "the offer stays held";
    EXPECT_EQ(stateOf(crashed), format::RecoveryResolution::Unresolved);
}

TEST_F(RecoveryOffersTest, DiscardingMarksOneTrailAndToleratesAMissingOne)
{
    const auto crashed = crashAfterCommit("renamed before the crash");
    auto service = open();
    std::error_code ec;
    ASSERT_TRUE(service->discardRecoveryState(crashed, ec)) << ec.message();
    EXPECT_EQ(stateOf(crashed), format::RecoveryResolution::Discarded);
    EXPECT_FALSE(service->recoveryOffer(ec).found);
    EXPECT_TRUE(service->discardRecoveryState("abcdef", ec)) << ec.message();
}

} // namespace
