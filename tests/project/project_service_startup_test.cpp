#include "project/project_service/project_service.h"
#include "project/project_store/working_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using kestrivan::ApplicationPaths;
using kestrivan::service::ProjectService;
using kestrivan::service::ServiceError;
using kestrivan::store::WorkingRecoveryOffer;

// Captures what the service writes to standard error for the lifetime of the
// object (its start-up events go there while no project is open).
class StderrCapture {
public:
    StderrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    ~StderrCapture() { std::cerr.rdbuf(previous_); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// A recoverable-looking session on disk: files folder, ".kvx" file and a
// temporary session folder with its documents and one asset.
class StartupRecoveryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (sfs::temp_directory_path() / "kestrivan-service-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        sfs::create_directories(root_ / "project_files");
        sfs::create_directories(root_ / "temp" / "uuid" / "0001" / "roots");
        writeFile(root_ / "project.kvx", "<kvx/>");
        writeFile(root_ / "temp" / "uuid" / "0001" / "session.xml", "<session/>");
        writeFile(root_ / "temp" / "uuid" / "0001" / "recovery_state.xml", "<state/>");
        writeFile(root_ / "temp" / "uuid" / "0001" / "roots" / "working_root_000003.xml", "<root/>");

        offer_.projectUuid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
        offer_.projectFilePath = root_ / "project.kvx";
        offer_.filesPath = root_ / "project_files";
        offer_.tempSessionPath = root_ / "temp" / "uuid" / "0001";
        offer_.sessionId = "0001";
        offer_.lastUpdatedUtc = "2024-05-01T10:00:00Z";
        offer_.workingGeneration = 3;
        offer_.allAssetsAvailable = true;
        snapshot_ = listTree();
    }

    void TearDown() override
    {
        std::error_code ec;
        sfs::remove_all(root_, ec);
    }

    static void writeFile(const sfs::path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::vector<std::string> listTree() const
    {
        std::vector<std::string> entries;
        for (const auto& entry : sfs::recursive_directory_iterator(root_)) {
            std::string item = entry.path().lexically_relative(root_).generic_string();
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                item += "=" + std::string(std::istreambuf_iterator<char>(in), {});
            }
            entries.push_back(item);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    ProjectService makeService() const
    {
        return ProjectService(ApplicationPaths{root_ / "temp", root_ / "recovery", root_ / "cache"});
    }

    sfs::path root_;
    WorkingRecoveryOffer offer_;
    std::vector<std::string> snapshot_;
};

TEST(ServiceErrorTest, MessagesAreReasonsAndMatchGenericConditions)
{
    struct Case {
        ServiceError error;
        const char* message;
        std::errc condition;
    };
    const Case cases[] = {
        {ServiceError::InvalidOffer, "invalid_offer", std::errc::invalid_argument},
        {ServiceError::AlreadyOpen, "already_open", std::errc::device_or_resource_busy},
        {ServiceError::TempSessionNotFound, "temp_session_not_found", std::errc::no_such_file_or_directory},
        {ServiceError::MissingTempAssets, "missing_temp_assets", std::errc::io_error},
        {ServiceError::OpenProjectFailed, "open_project_failed", std::errc::io_error},
        {ServiceError::WorkingRootNotFound, "working_root_not_found", std::errc::io_error},
        {ServiceError::IntegrityIssuesFound, "integrity_issues_found", std::errc::io_error},
        {ServiceError::ProjectWriterLockUnavailable, "project_writer_lock_unavailable",
         std::errc::device_or_resource_busy},
        {ServiceError::DurableAuditWriteFailed, "durable_audit_write_failed", std::errc::io_error},
    };
    for (const auto& c : cases) {
        const std::error_code ec = c.error;
        EXPECT_EQ(ec.message(), c.message);
        EXPECT_TRUE(ec == c.condition) << c.message;
        EXPECT_EQ(ec.category().name(), std::string("kestrivan.service"));
    }
}

TEST(ProjectServiceTest, StartsWithoutHandlerAndRetryLimitThree)
{
    ProjectService service(ApplicationPaths{"/t", "/r/recovery", "/c/project-cache"});
    EXPECT_EQ(service.processingTempRoot(), sfs::path("/t"));
    EXPECT_EQ(service.recoveryRegistryRoot(), sfs::path("/r/recovery"));
    EXPECT_EQ(service.cacheRoot(), sfs::path("/c/project-cache"));
    EXPECT_FALSE(service.fileOperationFailureHandler());
    EXPECT_EQ(service.fileOperationRetryLimit(), 3);

    int calls = 0;
    service.setFileOperationFailureHandler([&](const kestrivan::fs::FileIoFailure&) { return ++calls > 0; }, 5);
    ASSERT_TRUE(service.fileOperationFailureHandler());
    EXPECT_TRUE(service.fileOperationFailureHandler()(kestrivan::fs::FileIoFailure{}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(service.fileOperationRetryLimit(), 5);
}

TEST_F(StartupRecoveryFixture, DiscardRefusesInvalidOffers)
{
    struct Case {
        const char* name;
        void (*spoil)(WorkingRecoveryOffer&);
    };
    const Case cases[] = {
        {"no session id", [](WorkingRecoveryOffer& o) { o.sessionId.clear(); }},
        {"no temp session", [](WorkingRecoveryOffer& o) { o.tempSessionPath.clear(); }},
        {"no files folder", [](WorkingRecoveryOffer& o) { o.filesPath.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = offer_;
        c.spoil(offer);
        auto service = makeService();
        std::error_code ec;
        StderrCapture capture;
        EXPECT_FALSE(service.startupDiscard(offer, true, ec));
        EXPECT_EQ(ec, ServiceError::InvalidOffer);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("service.startup_discard.start ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("service.startup_discard.fail ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("reason=\"invalid_offer\""), std::string::npos) << lines[1];
        EXPECT_EQ(listTree(), snapshot_);
    }
}

TEST_F(StartupRecoveryFixture, DiscardOfValidOfferFailsWithoutWriterLockAndKeepsFiles)
{
    auto service = makeService();
    std::error_code ec;
    StderrCapture capture;
    EXPECT_FALSE(service.startupDiscard(offer_, true, ec));
    EXPECT_EQ(ec, ServiceError::ProjectWriterLockUnavailable);
    EXPECT_TRUE(ec == std::errc::device_or_resource_busy);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "service.startup_discard.start session_id=\"0001\" "
                        "project_uuid=\"01234567-89ab-cdef-fedc-ba9876543210\" temp_session_path=\"" +
                            offer_.tempSessionPath.generic_string() + "\" delete_temp_dir=\"true\"");
    EXPECT_NE(lines[1].find("reason=\"project_writer_lock_unavailable\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("elapsed_seconds=\""), std::string::npos);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("authorized"), std::string::npos);
        EXPECT_EQ(line.find("success"), std::string::npos);
        EXPECT_EQ(line.find("deleted"), std::string::npos);
    }
    EXPECT_EQ(listTree(), snapshot_);
}

TEST_F(StartupRecoveryFixture, RecoverFailsWithTheFirstFailingCheckAndKeepsFiles)
{
    struct Case {
        const char* name;
        void (*spoil)(WorkingRecoveryOffer&);
        ServiceError expected;
        const char* extraField;  // the reason's extra event field, or null
    };
    const Case cases[] = {
        {"no project file", [](WorkingRecoveryOffer& o) { o.projectFilePath.clear(); }, ServiceError::InvalidOffer,
         nullptr},
        {"no temp session", [](WorkingRecoveryOffer& o) { o.tempSessionPath.clear(); }, ServiceError::InvalidOffer,
         nullptr},
        {"no session id", [](WorkingRecoveryOffer& o) { o.sessionId.clear(); }, ServiceError::InvalidOffer, nullptr},
        {"temp session gone",
         [](WorkingRecoveryOffer& o) {
             o.tempSessionPath /= "missing";
             o.allAssetsAvailable = false;  // the missing folder is reported first
         },
         ServiceError::TempSessionNotFound, "temp_session_path="},
        {"missing assets",
         [](WorkingRecoveryOffer& o) {
             o.allAssetsAvailable = false;
             o.missingCount = 2;
         },
         ServiceError::MissingTempAssets, "missing_count=\"2\""},
        {"valid offer", [](WorkingRecoveryOffer&) {}, ServiceError::OpenProjectFailed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = offer_;
        c.spoil(offer);
        auto service = makeService();
        std::error_code ec;
        StderrCapture capture;
        EXPECT_FALSE(service.startupRecover(offer, ec));
        EXPECT_EQ(ec, c.expected);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("service.startup_recover.start session_id=", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("service.startup_recover.fail ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("reason=\"" + std::error_code(c.expected).message() + "\""), std::string::npos)
            << lines[1];
        if (c.extraField != nullptr) {
            EXPECT_NE(lines[1].find(c.extraField), std::string::npos) << lines[1];
        }
        EXPECT_EQ(listTree(), snapshot_);
    }
}

TEST_F(StartupRecoveryFixture, EventValuesFromDiskCannotBreakTheLine)
{
    offer_.sessionId = "x\"\nservice.startup_recover.success forged=\"1";
    offer_.projectFilePath.clear();
    auto service = makeService();
    std::error_code ec;
    StderrCapture capture;
    EXPECT_FALSE(service.startupRecover(offer_, ec));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("session_id=\"x\\\"\\x0Aservice.startup_recover.success forged=\\\"1\""),
              std::string::npos)
        << lines[0];
}

TEST(WorkingRecoveryDiscoveryTest, EmptyRootListGivesNoOffers)
{
    EXPECT_TRUE(kestrivan::store::discoverRecoverableWorkingSessions({}).empty());
}

} // namespace
