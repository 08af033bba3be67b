#include "project_service_test_support.h"

#include "project/project_domain/object_identifiers.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/working_session_documents.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrivan::service_test {
namespace {

using service::ProjectService;
using store::ProjectWorkingRecoveryOffer;

// A project whose writer crashed after committing a root with one temporary
// asset; the test then opens it again in `service`.
class ResumeTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        auto crashed = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(crashed->createProject(kvx(), "Site", ec)) << ec.message();
        crashedDir_ = crashed->workingSession()->sessionDir;
        savedGeneration_ = crashed->root().generation;
        commitTempAsset(*crashed, "changed before the crash");
        crashed.reset();  // no close: what a crash leaves

        service_ = std::make_unique<ProjectService>(paths());
        ASSERT_TRUE(service_->openProject(kvx(), ec)) << ec.message();
        offer_ = service_->workingRecoveryOffer();
        ASSERT_TRUE(offer_.found);
        ASSERT_EQ(offer_.sessionDir, crashedDir_);
    }

    static void commitTempAsset(ProjectService& service, const std::string& projectName)
    {
        const auto dir = service.workingSession()->sessionDir;
        std::string bytes(200, '\x5a');
        bytes.replace(0, 8, std::string("QDKPTPK\0", 8));
        sfs::create_directories(dir / "assets" / "features");
        std::ofstream(dir / "assets" / "features" / "f1.qdkp", std::ios::binary) << bytes;
        auto root = service.root();
        root.projectName = projectName;
        domain::AssetRef asset;
        asset.id = "features.f1";
        asset.kind = "keypoint-pack";
        asset.path = "assets/features/f1.qdkp";
        asset.sizeBytes = bytes.size();
        asset.sha256 = fs::Sha256::hash(bytes.data(), bytes.size());
        asset.location = domain::AssetLocationKind::TempWorkingSession;
        root.assets.push_back(asset);
        std::error_code ec;
        ASSERT_TRUE(service.commitMutation(root, "add_features", "feature-set", ec, nullptr)) << ec.message();
    }

    std::optional<std::string> lastField(const std::string& event, const std::string& key) const
    {
        const auto lines = eventLines(filesDir(), event);
        return lines.empty() ? std::nullopt : fieldValue(lines.back(), key);
    }

    std::string sessionState(const sfs::path& dir) const
    {
        const auto metadata = store::readWorkingSessionXml(readText(dir / "session.xml"));
        return metadata ? metadata->state : std::string();
    }

    std::unique_ptr<ProjectService> service_;
    sfs::path crashedDir_;
    std::uint64_t savedGeneration_ = 0;
    ProjectWorkingRecoveryOffer offer_;
};

TEST_F(ResumeTest, ResumedSessionBecomesTheUnsavedStateOfTheProject)
{
    const auto freshDir = service_->workingSession()->sessionDir;
    std::error_code ec;
    ASSERT_TRUE(service_->openRecoveredWorkingSession(offer_, ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(service_->root().projectName, "changed before the crash");
    EXPECT_TRUE(service_->isDirty());
    const auto& session = *service_->workingSession();
    EXPECT_EQ(session.sessionDir, crashedDir_);
    EXPECT_EQ(session.sessionId, offer_.sessionId);
    EXPECT_EQ(session.nextWorkingGeneration, offer_.workingGeneration + 1);
    EXPECT_EQ(session.baseRoot.generation, savedGeneration_);
    EXPECT_EQ(session.workingRoot, service_->root());
    EXPECT_TRUE(session.dirty);
    EXPECT_EQ(sessionState(crashedDir_), "accepted");
    EXPECT_FALSE(sfs::exists(freshDir)) << "the unused session made at open is removed";
    EXPECT_EQ(lastField("service.open_recovered_working_session.success", "working_generation"),
              std::to_string(offer_.workingGeneration));

    // New working roots continue after the resumed generation, and the
    // state can be saved.
    commitTempAsset(*service_, "changed after resuming");
    EXPECT_TRUE(sfs::exists(crashedDir_ / "roots" /
                            ("working_root_" + std::string(5, '0') + std::to_string(offer_.workingGeneration + 1) +
                             ".xml")));
    ASSERT_TRUE(service_->saveProject(ec)) << ec.message();
}

TEST_F(ResumeTest, RefusedResumeChangesNothing)
{
    // A working root of another project, beside the real one.
    auto foreign = store::loadValidatedRootFile(offer_.workingRootPath);
    ASSERT_TRUE(foreign.has_value());
    foreign->projectUuid.high ^= 0xFF;
    const auto foreignPath = crashedDir_ / "roots" / "working_root_000099.xml";
    std::ofstream(foreignPath) << format::RootManifestFormat::toXml(*foreign);
    const auto garbagePath = crashedDir_ / "roots" / "working_root_000098.xml";
    std::ofstream(garbagePath) << "not a root";

    struct Case {
        const char* name;
        std::function<void(ProjectWorkingRecoveryOffer&)> spoil;
        std::errc error;
        const char* reason;
    };
    const Case cases[] = {
        {"no offer", [](auto& o) { o.found = false; }, std::errc::invalid_argument, "no_recovery_offer"},
        {"folder gone", [](auto& o) { o.sessionDir /= "gone"; }, std::errc::no_such_file_or_directory,
         "temp_session_not_found"},
        {"working root gone", [](auto& o) { o.workingRootPath = o.sessionDir / "roots" / "working_root_7.xml"; },
         std::errc::no_such_file_or_directory, "working_root_not_found"},
        {"assets missing", [](auto& o) { o.allAssetsAvailable = false; o.missingCount = 3; }, std::errc::io_error,
         "missing_temp_assets"},
        {"unreadable root", [&](auto& o) { o.workingRootPath = garbagePath; }, std::errc::io_error,
         "load_working_root_failed"},
        {"root of another project", [&](auto& o) { o.workingRootPath = foreignPath; }, std::errc::invalid_argument,
         "project_identity_mismatch"},
    };
    const auto before = service_->root();
    const auto sessionBefore = service_->workingSession()->sessionDir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = offer_;
        c.spoil(offer);
        std::error_code ec;
        EXPECT_FALSE(service_->openRecoveredWorkingSession(offer, ec));
        EXPECT_EQ(ec, std::make_error_code(c.error));
        EXPECT_EQ(lastField("service.open_recovered_working_session.fail", "reason"), c.reason);
        EXPECT_EQ(service_->root(), before);
        EXPECT_EQ(service_->workingSession()->sessionDir, sessionBefore);
        EXPECT_FALSE(service_->isDirty());
    }
    EXPECT_EQ(lastField("service.open_recovered_working_session.fail", "project_uuid"),
              domain::formatUuid(foreign->projectUuid));

    // A temporary asset changed since the offer was made.
    std::ofstream(crashedDir_ / "assets" / "features" / "f1.qdkp", std::ios::app) << "x";
    std::error_code ec;
    EXPECT_FALSE(service_->openRecoveredWorkingSession(offer_, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    EXPECT_EQ(lastField("service.open_recovered_working_session.fail", "reason"), "integrity_check_failed");
    EXPECT_EQ(lastField("service.open_recovered_working_session.fail", "issue_count"), "1");
    EXPECT_EQ(service_->root(), before);
    EXPECT_EQ(sessionState(crashedDir_), "active");
}

TEST_F(ResumeTest, DiscardReturnsToTheSavedRootWithAFreshSession)
{
    std::error_code ec;
    ASSERT_TRUE(service_->openRecoveredWorkingSession(offer_, ec)) << ec.message();
    ASSERT_TRUE(service_->discardWorkingState(ec)) << ec.message();
    EXPECT_EQ(service_->root().projectName, "Site");
    EXPECT_EQ(service_->root().generation, savedGeneration_);
    EXPECT_FALSE(service_->isDirty());
    ASSERT_TRUE(service_->workingSession().has_value());
    EXPECT_NE(service_->workingSession()->sessionDir, crashedDir_);
    EXPECT_FALSE(service_->workingSession()->dirty);
    EXPECT_FALSE(sfs::exists(crashedDir_));
    EXPECT_EQ(lastField("service.discard_working_state.temp_cleanup.success", "result"), "deleted");

    // A folder already gone is no failure.
    sfs::remove_all(service_->workingSession()->sessionDir);
    service_->cleanupWorkingSessionFolder();
    EXPECT_EQ(lastField("service.discard_working_state.temp_cleanup.success", "result"), "not_found");
}

TEST_F(ResumeTest, DiscardStopsWhenTheSessionCannotRecordIt)
{
    std::error_code ec;
    ASSERT_TRUE(service_->openRecoveredWorkingSession(offer_, ec)) << ec.message();
    const auto before = service_->root();
    fs::setThreadDurableWriteFaultInjector([](std::string_view step, const sfs::path& path) {
        return step == "open" && path.filename() == "session.xml" ? EIO : 0;
    });
    EXPECT_FALSE(service_->discardWorkingState(ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(service_->discardWorkingStateAndClose(ec));
    fs::setThreadDurableWriteFaultInjector({});
    EXPECT_EQ(lastField("service.discard_working_state.fail", "reason"), "update_session_state");
    EXPECT_EQ(lastField("service.discard_working_state_and_close.fail", "reason"), "update_session_state");
    EXPECT_EQ(service_->accessMode(), service::kAccessReadWrite);
    EXPECT_EQ(service_->root(), before);
    EXPECT_TRUE(service_->isDirty());
    EXPECT_TRUE(sfs::exists(crashedDir_ / "assets" / "features" / "f1.qdkp"));
}

TEST_F(ResumeTest, DiscardAndCloseThrowsTheChangesAway)
{
    std::error_code ec;
    ASSERT_TRUE(service_->openRecoveredWorkingSession(offer_, ec)) << ec.message();
    ASSERT_TRUE(service_->discardWorkingStateAndClose(ec)) << ec.message();
    EXPECT_EQ(service_->accessMode(), service::kAccessClosed);
    EXPECT_FALSE(sfs::exists(crashedDir_));
    EXPECT_EQ(eventLines(filesDir(), "service.discard_working_state_and_close.success").size(), 1U);
    EXPECT_EQ(lastField("service.discard_working_state_and_close.start", "dirty"), "true");

    ProjectService reopened(paths());
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    EXPECT_EQ(reopened.root().projectName, "Site");
    EXPECT_FALSE(reopened.workingRecoveryOffer().found);

    // Nothing open: nothing to do.
    EXPECT_TRUE(service_->discardWorkingStateAndClose(ec));
    EXPECT_FALSE(ec);
}

TEST_F(ServiceFixture, DiscardWithoutWorkingSessionChangesNothing)
{
    ProjectService service(paths(false));
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
    const auto before = service.root();
    EXPECT_TRUE(service.discardWorkingState(ec));
    EXPECT_EQ(service.root(), before);
    const auto lines = eventLines(filesDir(), "service.discard_working_state.success");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(fieldValue(lines[0], "reason"), "no_session");
}

} // namespace
} // namespace kestrivan::service_test
