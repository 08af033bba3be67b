#include "project_service_test_support.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/saved_roots.h"

#include <cerrno>
#include <functional>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

struct InjectorScope {
    explicit InjectorScope(fs::DurableWriteFaultInjector injector)
    {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~InjectorScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

void writeFile(const sfs::path& path, const std::string& content)
{
    sfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string sha(const std::string& content)
{
    return fs::Sha256::hash(content.data(), content.size());
}

domain::AssetRef assetRef(const std::string& id, const std::string& rel, const std::string& content,
                          domain::AssetLocationKind location)
{
    domain::AssetRef ref;
    ref.id = id;
    ref.kind = "camera-catalog";
    ref.path = rel;
    ref.sizeBytes = content.size();
    ref.sha256 = sha(content);
    ref.location = location;
    return ref;
}

std::uint64_t newestGeneration(const sfs::path& filesDir)
{
    std::error_code ec;
    return store::newestSavedGeneration(filesDir, ec);
}

class ProjectServiceSaveTest : public ServiceFixture {
public:
    std::unique_ptr<ProjectService> openWritable()
    {
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        EXPECT_TRUE(service->createProject(kvx(), "Site", ec)) << ec.message();
        return service;
    }

    // A file of the working session and its reference.
    domain::AssetRef tempAsset(const ProjectService& service, const std::string& id, const std::string& rel,
                               const std::string& content)
    {
        writeFile(service.workingSession()->sessionDir / rel, content);
        return assetRef(id, rel, content, domain::AssetLocationKind::TempWorkingSession);
    }

    domain::AssetRef projectAsset(const std::string& id, const std::string& rel, const std::string& content)
    {
        writeFile(filesDir() / rel, content);
        return assetRef(id, rel, content, domain::AssetLocationKind::ProjectFiles);
    }

    void commitAssets(ProjectService& service, std::vector<domain::AssetRef> refs)
    {
        auto next = service.root();
        for (auto& ref : refs) {
            service::upsertAssetRef(next, std::move(ref));
        }
        std::error_code ec;
        ASSERT_TRUE(service.commitMutation(next, "add_assets", "assets", ec, nullptr)) << ec.message();
    }
};

TEST_F(ProjectServiceSaveTest, SaveAfterCommitsPromotesTempAssetsAndReopensEqual)
{
    auto service = openWritable();
    const auto oldSession = service->workingSession()->sessionDir;
    commitAssets(*service, {tempAsset(*service, "camera.catalog.current", "assets/c/cam.xml", "camera one"),
                            projectAsset("thumbnails.index.current", "assets/t/thumbs.xml", "thumbs")});
    auto next = service->root();
    next.projectName = "Renamed";
    std::error_code ec;
    ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
    const auto before = newestGeneration(filesDir());

    ASSERT_TRUE(service->saveProject(ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_FALSE(service->isDirty());
    EXPECT_EQ(service->root().generation, before + 1);
    EXPECT_EQ(newestGeneration(filesDir()), before + 1);
    for (const auto& ref : service->root().assets) {
        EXPECT_EQ(ref.location, domain::AssetLocationKind::ProjectFiles) << ref.id;
    }
    EXPECT_EQ(readText(filesDir() / "assets/c/cam.xml"), "camera one");
    EXPECT_FALSE(sfs::exists(filesDir() / "staging" / ("s_" + service->sessionId() + "_" + std::to_string(before))));
    // The old working session is retired and a fresh one started.
    EXPECT_FALSE(sfs::exists(oldSession));
    ASSERT_TRUE(service->workingSession());
    EXPECT_NE(service->workingSession()->sessionDir, oldSession);
    EXPECT_EQ(service->workingSession()->workingRoot, service->root());

    const auto promoted = eventLines(filesDir(), "service.save_project.promoted");
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(fieldValue(promoted[0], "promoted_count"), "1");
    const auto success = eventLines(filesDir(), "service.save_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "generation"), std::to_string(before + 1));

    // The session's own recovery trail is behind the saved generation.
    std::error_code stateError;
    const auto state = store::loadRecoveryState(filesDir(), service->sessionId(), stateError);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, format::RecoveryResolution::Promoted);

    const auto saved = service->root();
    service->closeProject(false);
    ProjectService reopened(paths());
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    EXPECT_EQ(reopened.root(), saved);
}

TEST_F(ProjectServiceSaveTest, CrashAfterSaveDoesNotOfferTheSavedWorkAgain)
{
    {
        auto service = openWritable();
        commitAssets(*service, {tempAsset(*service, "camera.catalog.current", "assets/c/cam.xml", "camera")});
        std::error_code ec;
        ASSERT_TRUE(service->saveProject(ec)) << ec.message();
        // Destroyed without closing, as a crash would leave it.
    }
    ProjectService reopened(paths());
    std::error_code ec;
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    EXPECT_FALSE(reopened.recoveryOffer().found);
    ASSERT_TRUE(service::findAssetRefById(reopened.root(), "camera.catalog.current"));
}

TEST_F(ProjectServiceSaveTest, WithoutTempAssetsNoStagingHappens)
{
    auto service = openWritable();
    commitAssets(*service, {projectAsset("camera.catalog.current", "assets/c/cam.xml", "camera")});
    std::error_code ec;
    ASSERT_TRUE(service->saveProject(ec)) << ec.message();
    EXPECT_TRUE(eventLines(filesDir(), "service.save_project.staging_created").empty());
    EXPECT_TRUE(eventLines(filesDir(), "service.save_project.promoted").empty());
    EXPECT_EQ(eventLines(filesDir(), "service.save_project.temp_cleanup.success").size(), 1u);
}

TEST_F(ProjectServiceSaveTest, WithoutWorkingSessionTheRootIsStillSaved)
{
    ProjectService service(paths(false));
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
    ASSERT_FALSE(service.workingSession());
    commitAssets(service, {projectAsset("camera.catalog.current", "assets/c/cam.xml", "camera")});
    ASSERT_TRUE(service.saveProject(ec)) << ec.message();
    EXPECT_FALSE(service.workingSession());
    EXPECT_FALSE(service.isDirty());
    EXPECT_TRUE(eventLines(filesDir(), "service.save_project.temp_cleanup.success").empty());
    EXPECT_TRUE(eventLines(filesDir(), "service.save_project.temp_cleanup_skipped").empty());
}

TEST_F(ProjectServiceSaveTest, TempAssetWithoutExpectedSizeIsMeasured)
{
    auto service = openWritable();
    auto ref = tempAsset(*service, "camera.catalog.current", "assets/c/cam.xml", "camera bytes");
    ref.sizeBytes = 0;
    commitAssets(*service, {ref});
    std::error_code ec;
    ASSERT_TRUE(service->saveProject(ec)) << ec.message();
    EXPECT_EQ(readText(filesDir() / "assets/c/cam.xml"), "camera bytes");
}

TEST_F(ProjectServiceSaveTest, ReadOnlySessionFailsBeforeTheStartEvent)
{
    createClosedProject();
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec)) << ec.message();
    EXPECT_FALSE(service.saveProject(ec));
    EXPECT_EQ(ec, std::errc::read_only_file_system);
    const auto logs = service.eventLogFilesDir();
    EXPECT_TRUE(eventLines(logs, "service.save_project.start").empty());
    const auto fails = eventLines(logs, "service.save_project.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "reason"), "read_only_access");
    EXPECT_EQ(fieldValue(fails[0], "fallback"), "save_as");
}

// Each failure reports its reason and code, writes no saved root and leaves
// the service's state as it was; a save after the cause is gone completes.
TEST_F(ProjectServiceSaveTest, FailuresLeaveTheStateAndTheLastSavedGeneration)
{
    struct Case {
        const char* name;
        // Commits the faulty state; returns what undoes the fault.
        std::function<std::function<void()>(ProjectServiceSaveTest&, ProjectService&)> arrange;
        const char* reason;
        std::errc code;
    };
    std::vector<Case> cases{
        {"missing_sha",
         [](ProjectServiceSaveTest& t, ProjectService& s) {
             auto ref = t.tempAsset(s, "camera.catalog.current", "assets/c/cam.xml", "camera");
             ref.sha256.clear();
             t.commitAssets(s, {ref});
             return std::function<void()>([&t, &s] {
                 t.commitAssets(s, {t.tempAsset(s, "camera.catalog.current", "assets/c/cam.xml", "camera")});
             });
         },
         "missing_expected_sha256", std::errc::invalid_argument},
        {"copy_content_differs",
         [](ProjectServiceSaveTest& t, ProjectService& s) {
             auto ref = t.tempAsset(s, "camera.catalog.current", "assets/c/cam.xml", "camera");
             writeFile(s.workingSession()->sessionDir / "assets/c/cam.xml", "cameRa");
             t.commitAssets(s, {ref});
             return std::function<void()>([&s] {
                 writeFile(s.workingSession()->sessionDir / "assets/c/cam.xml", "camera");
             });
         },
         "staging_copy_fail", std::errc::io_error},
        {"temp_file_missing",
         [](ProjectServiceSaveTest& t, ProjectService& s) {
             auto ref = t.tempAsset(s, "camera.catalog.current", "assets/c/cam.xml", "camera");
             sfs::remove(s.workingSession()->sessionDir / "assets/c/cam.xml");
             t.commitAssets(s, {ref});
             return std::function<void()>([&s] {
                 writeFile(s.workingSession()->sessionDir / "assets/c/cam.xml", "camera");
             });
         },
         "staging_copy_fail", std::errc::io_error},
        {"existing_file_differs",
         [](ProjectServiceSaveTest& t, ProjectService& s) {
             t.commitAssets(s, {t.tempAsset(s, "camera.catalog.current", "assets/c/cam.xml", "camera")});
             writeFile(t.filesDir() / "assets/c/cam.xml", "other bytes");
             return std::function<void()>([&t] { sfs::remove(t.filesDir() / "assets/c/cam.xml"); });
         },
         "existing_project_asset_conflict", std::errc::file_exists},
        {"project_file_corrupt",
         [](ProjectServiceSaveTest& t, ProjectService& s) {
             t.commitAssets(s, {t.projectAsset("camera.catalog.current", "assets/c/cam.xml", "camera")});
             writeFile(t.filesDir() / "assets/c/cam.xml", "cameRa");
             return std::function<void()>([&t] { writeFile(t.filesDir() / "assets/c/cam.xml", "camera"); });
         },
         "validate_saved_asset_closure", std::errc::invalid_argument},
    };
    // An interruption at each step of writing the saved root.
    for (const char* step : {"open", "write", "fsync", "rename"}) {
        cases.push_back({step,
                         [step](ProjectServiceSaveTest& t, ProjectService& s) {
                             t.commitAssets(
                                 s, {t.tempAsset(s, "camera.catalog.current", "assets/c/cam.xml", "camera")});
                             fs::setThreadDurableWriteFaultInjector([step](std::string_view current,
                                                                           const sfs::path& path) {
                                 return current == step && path.filename().string().rfind("root_", 0) == 0 ? EIO : 0;
                             });
                             return std::function<void()>([] {});
                         },
                         "write_saved_root", std::errc::io_error});
    }

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        sfs::remove_all(filesDir());
        sfs::remove(kvx());
        auto service = openWritable();
        struct ClearInjectorAtEnd {
            ~ClearInjectorAtEnd() { fs::setThreadDurableWriteFaultInjector({}); }
        } clearInjector;
        const auto undo = testCase.arrange(*this, *service);
        const auto generation = newestGeneration(filesDir());
        const auto rootBefore = service->root();
        const auto workingBefore = service->workingSession()->workingRoot;
        const auto sessionBefore = service->workingSession()->sessionDir;

        {
            std::error_code ec;
            EXPECT_FALSE(service->saveProject(ec));
            EXPECT_EQ(ec, testCase.code) << ec.message();
        }
        fs::setThreadDurableWriteFaultInjector({});
        const auto fails = eventLines(filesDir(), "service.save_project.fail");
        ASSERT_FALSE(fails.empty());
        EXPECT_EQ(fieldValue(fails.back(), "reason"), testCase.reason);
        EXPECT_EQ(repeatedFieldKeys(fails.back()), std::vector<std::string>{}) << fails.back();
        EXPECT_EQ(newestGeneration(filesDir()), generation);
        EXPECT_EQ(service->root(), rootBefore);
        EXPECT_TRUE(service->isDirty());
        ASSERT_TRUE(service->workingSession());
        EXPECT_EQ(service->workingSession()->sessionDir, sessionBefore);
        EXPECT_EQ(service->workingSession()->workingRoot, workingBefore);
        EXPECT_FALSE(sfs::exists(filesDir() / "staging" / ("s_" + service->sessionId() + "_" +
                                                           std::to_string(rootBefore.generation))));

        undo();
        std::error_code ec;
        ASSERT_TRUE(service->saveProject(ec)) << ec.message();
        EXPECT_EQ(newestGeneration(filesDir()), generation + 1);
        service->closeProject(false);
        ProjectService reopened(paths());
        ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
        EXPECT_EQ(reopened.root().generation, generation + 1);
        reopened.closeProject(false);
    }
}

TEST_F(ProjectServiceSaveTest, SaveAfterAFailedMoveDoesNotCopyTheMovedFilesAgain)
{
    auto service = openWritable();
    commitAssets(*service, {tempAsset(*service, "camera.catalog.current", "assets/c/a.xml", "first"),
                            tempAsset(*service, "thumbnails.index.current", "assets/c/b.xml", "second")});
    std::error_code ec;
    {
        const InjectorScope injector([](std::string_view step, const sfs::path& path) {
            return step == "rename" && path.filename() == "b.xml" ? EIO : 0;
        });
        EXPECT_FALSE(service->saveProject(ec));
    }
    EXPECT_EQ(ec, std::errc::io_error);
    const auto fails = eventLines(filesDir(), "service.save_project.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "reason"), "staging_move_fail");
    EXPECT_EQ(repeatedFieldKeys(fails[0]), std::vector<std::string>{}) << fails[0];
    // Its error is the file failure's own text.
    EXPECT_NE(fieldValue(fails[0], "error"), ec.message());
    EXPECT_EQ(readText(filesDir() / "assets/c/a.xml"), "first");
    EXPECT_FALSE(sfs::exists(filesDir() / "assets/c/b.xml"));
    EXPECT_EQ(service->root().assets[0].location, domain::AssetLocationKind::TempWorkingSession);

    ASSERT_TRUE(service->saveProject(ec)) << ec.message();
    const auto promoted = eventLines(filesDir(), "service.save_project.promoted");
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(fieldValue(promoted[0], "promoted_count"), "1");
    EXPECT_EQ(readText(filesDir() / "assets/c/b.xml"), "second");
}

TEST_F(ProjectServiceSaveTest, SharedTempFileIsStagedOnceAndConflictingOnesAreRefused)
{
    auto service = openWritable();
    auto first = tempAsset(*service, "camera.catalog.current", "assets/c/same.xml", "shared");
    auto second = first;
    second.id = "thumbnails.index.current";
    commitAssets(*service, {first, second});
    std::error_code ec;
    ASSERT_TRUE(service->saveProject(ec)) << ec.message();
    const auto promoted = eventLines(filesDir(), "service.save_project.promoted");
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(fieldValue(promoted[0], "promoted_count"), "1");

    auto conflicting = tempAsset(*service, "camera.catalog.current", "assets/c/two.xml", "one");
    auto other = conflicting;
    other.id = "thumbnails.index.current";
    other.sha256 = sha("two");
    commitAssets(*service, {conflicting, other});
    EXPECT_FALSE(service->saveProject(ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    const auto fails = eventLines(filesDir(), "service.save_project.fail");
    ASSERT_FALSE(fails.empty());
    const auto reason = fieldValue(fails.back(), "reason");
    EXPECT_TRUE(reason == "collect_asset_closure_for_promotion" || reason == "duplicate_temp_target_conflict")
        << *reason;
}

TEST_F(ProjectServiceSaveTest, ClosedServiceHasNoRootStore)
{
    ProjectService service(paths());
    std::error_code ec;
    StderrFdCapture capture;
    EXPECT_FALSE(service.saveProject(ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

} // namespace
