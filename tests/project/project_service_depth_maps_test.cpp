#include "product_publication_test_support.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/recovery_state.h"

#include <gtest/gtest.h>

namespace kestrivan::service_test {
namespace {

using store::SaveDepthMapsInput;
using service::findAssetRefById;
using service::isPathWithin;
using service::rootDescriptorSha256;
using service::verifyFileSizeAndSha256;

// Fails the durable writes whose target path contains `fragment`.
struct FailWritesContaining {
    explicit FailWritesContaining(std::string fragment)
    {
        fs::setThreadDurableWriteFaultInjector([fragment](std::string_view step, const sfs::path& path) {
            return step == "open" && path.generic_string().find(fragment) != std::string::npos ? EIO : 0;
        });
    }
    ~FailWritesContaining() { fs::setThreadDurableWriteFaultInjector({}); }
};

class DepthMapPublicationTest : public ProductProjectFixture {};

TEST_F(DepthMapPublicationTest, ImportAppendsImmutableRunsInEitherAssetFolder)
{
    for (const bool withSession : {true, false}) {
        SCOPED_TRACE(withSession ? "working session" : "files folder");
        openWithAlignment(withSession, withSession ? "with-session" : "without-session");

        std::error_code ec;
        ASSERT_TRUE(service->importDepthMaps(depthSet("dm1", {"img-a", "img-b"}), ec)) << ec.message();
        EXPECT_FALSE(ec);
        ASSERT_TRUE(service->importDepthMaps(depthSet("dm2", {"img-b"}), ec)) << ec.message();

        const auto& root = service->root();
        ASSERT_EQ(root.depthMaps.size(), 2U);
        EXPECT_EQ(root.depthMaps[0].id, "dm1");
        EXPECT_EQ(root.depthMaps[0].descriptorAsset, "dm1.descriptor");
        EXPECT_EQ(root.formatVersion, 7U);
        const auto* ref = findAssetRefById(root, "dm1.descriptor");
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(ref->kind, "depth-maps");
        EXPECT_EQ(ref->location, withSession ? domain::AssetLocationKind::TempWorkingSession
                                             : domain::AssetLocationKind::ProjectFiles);
        EXPECT_TRUE(verifyFileSizeAndSha256(assetFolder() / ref->path, *ref));
        if (withSession) {
            EXPECT_EQ(service->workingSession()->workingRoot, root);
        }
        EXPECT_TRUE(service->isDirty());
        EXPECT_TRUE(service->hasRecoverySession());

        const auto successes = events("service.mutation.import_depth_maps.success");
        ASSERT_EQ(successes.size(), 2U);
        EXPECT_EQ(fieldValue(successes[0], "depth_maps_run_count"), "1");
        EXPECT_EQ(fieldValue(successes[1], "depth_maps_run_count"), "2");
        EXPECT_EQ(fieldValue(successes[1], "publication"), "append_immutable_run");
        ASSERT_EQ(events("service.mutation.import_depth_maps.recovery_state_written").size(), 2U);

        // The commit is offered after a crash: its recovery state is
        // unresolved and names the last recovery root.
        std::error_code stateError;
        const auto state = store::loadRecoveryState(service->filesDir(), service->sessionId(), stateError);
        ASSERT_TRUE(state.has_value()) << stateError.message();
        EXPECT_EQ(state->state, format::RecoveryResolution::Unresolved);
        EXPECT_EQ(fieldValue(successes[1], "recovery_seq").value_or(""),
                  std::to_string(std::stoull(state->latestRecoveryRoot.substr(
                      state->latestRecoveryRoot.rfind('_') + 1))));
        service.reset();
    }
}

TEST_F(DepthMapPublicationTest, ImportRefusalsLeaveTheRootAsItWas)
{
    openWithAlignment();
    std::error_code ec;
    // An asset id that collides with a descriptor id while no run has it.
    auto seeded = service->root();
    domain::AssetRef stray = *findAssetRefById(seeded, "alignment.current");
    stray.id = "dm-stray.descriptor";
    seeded.assets.push_back(stray);
    ASSERT_TRUE(service->commitMutation(seeded, "seed", "seed", ec, nullptr));
    ASSERT_TRUE(service->importDepthMaps(depthSet("dm-taken", {"img-a"}), ec)) << ec.message();

    struct Case {
        const char* name;
        std::function<void(SaveDepthMapsInput&)> change;
        std::errc error;
        const char* reason;
    };
    const Case cases[] = {
        {"run id taken", [](SaveDepthMapsInput& in) { in.id = "dm-taken"; }, std::errc::file_exists,
         "duplicate_depth_maps_id"},
        {"descriptor id taken", [](SaveDepthMapsInput& in) { in.id = "dm-stray"; }, std::errc::file_exists,
         "duplicate_descriptor_asset_id"},
        {"other fingerprint", [](SaveDepthMapsInput& in) { in.sourceAlignmentFingerprint = std::string(64, 'b'); },
         std::errc::invalid_argument, "source_alignment_snapshot_mismatch"},
        {"other alignment id", [](SaveDepthMapsInput& in) { in.sourceAlignmentId = "older"; },
         std::errc::invalid_argument, "source_alignment_snapshot_mismatch"},
        {"camera posed but not aligned", [](SaveDepthMapsInput& in) { in.cameras[1].id = "img-c"; },
         std::errc::invalid_argument, "camera_not_in_source_alignment"},
        {"pack of another camera",
         [this](SaveDepthMapsInput& in) { in.cameras[0].stagedPackPath = depthSet("x", {"img-b"}).cameras[0].stagedPackPath; },
         std::errc::invalid_argument, "save_depth_maps_assets"},
        {"no cameras", [](SaveDepthMapsInput& in) { in.cameras.clear(); }, std::errc::invalid_argument,
         "save_depth_maps_assets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = service->root();
        auto input = depthSet("dm-new", {"img-a", "img-b"});
        c.change(input);
        ec.clear();
        EXPECT_FALSE(service->importDepthMaps(input, ec));
        EXPECT_EQ(ec, std::make_error_code(c.error));
        EXPECT_EQ(service->root(), before);
        const auto fails = events("service.mutation.import_depth_maps.fail");
        ASSERT_FALSE(fails.empty());
        EXPECT_EQ(fieldValue(fails.back(), "reason"), c.reason);
    }
}

TEST_F(DepthMapPublicationTest, ImportWithoutOpenProjectFailsQuietly)
{
    service::ProjectService closed(paths());
    std::error_code ec;
    EXPECT_FALSE(closed.importDepthMaps(SaveDepthMapsInput{}, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_seek));
}

TEST_F(DepthMapPublicationTest, FailedRecoveryRootChangesNothingAndFailedStateStillCommits)
{
    openWithAlignment();
    const auto before = service->root();
    const auto workingBefore = service->workingSession()->workingRoot;
    std::error_code ec;
    {
        FailWritesContaining failing("recovery_session_");
        EXPECT_FALSE(service->importDepthMaps(depthSet("dm1", {"img-a"}), ec));
    }
    EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    EXPECT_EQ(service->root(), before);
    EXPECT_EQ(service->workingSession()->workingRoot, workingBefore);
    const auto fails = events("service.mutation.import_depth_maps.fail");
    ASSERT_EQ(fails.size(), 1U);
    EXPECT_EQ(fieldValue(fails[0], "reason"), "write_recovery_root");

    {
        FailWritesContaining failing("_state.xml");
        EXPECT_TRUE(service->importDepthMaps(depthSet("dm2", {"img-a"}), ec)) << ec.message();
    }
    EXPECT_FALSE(ec);
    EXPECT_EQ(service->root().depthMaps.size(), 1U);
    EXPECT_EQ(events("service.mutation.import_depth_maps.recovery_state_write_failed").size(), 1U);
}

TEST_F(DepthMapPublicationTest, StagingWritesFilesButLeavesTheRoot)
{
    openWithAlignment();
    const auto before = service->root();
    std::error_code ec;
    const auto staged = service->stageDepthMaps(depthSet("raw", {"img-a", "img-b"}), ec);
    ASSERT_TRUE(staged.has_value()) << ec.message();
    EXPECT_EQ(service->root(), before);
    EXPECT_EQ(staged->rootFingerprint, rootDescriptorSha256(before));
    const auto start = events("service.mutation.stage_depth_maps.start");
    ASSERT_EQ(start.size(), 1U);
    EXPECT_EQ(fieldValue(start[0], "root_fingerprint"), staged->rootFingerprint);
    EXPECT_EQ(staged->descriptorAsset.location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_EQ(staged->descriptorAsset.id, "raw.descriptor");
    EXPECT_EQ(staged->snapshot.descriptorFingerprint, staged->descriptorAsset.sha256);
    EXPECT_TRUE(staged->snapshot.mediaFingerprint.empty());
    ASSERT_EQ(staged->snapshot.cameras.size(), 2U);
    EXPECT_EQ(staged->snapshot.cameras[0].cameraId, "img-a");
    for (const auto& camera : staged->snapshot.cameras) {
        EXPECT_TRUE(sfs::is_regular_file(camera.packPath));
        EXPECT_TRUE(isPathWithin(camera.packPath, service->workingSession()->sessionDir));
    }
    EXPECT_TRUE(sfs::is_regular_file(assetFolder() / staged->descriptorAsset.path));

    service->discardStagedDepthMaps(*staged);
    for (const auto& camera : staged->snapshot.cameras) {
        EXPECT_FALSE(sfs::exists(camera.packPath));
    }
    EXPECT_FALSE(sfs::exists(assetFolder() / staged->descriptorAsset.path));
    service->discardStagedDepthMaps(*staged);
    const auto discards = events("service.staging.discard_depth_maps");
    ASSERT_EQ(discards.size(), 2U);
    EXPECT_EQ(fieldValue(discards[0], "removed_file_count"), "3");
    EXPECT_EQ(fieldValue(discards[1], "removed_file_count"), "0");
    EXPECT_EQ(fieldValue(discards[1], "root_mutated"), "0");
    EXPECT_EQ(service->root(), before);
}

TEST_F(DepthMapPublicationTest, StagingRefusals)
{
    openWithAlignment();
    std::error_code ec;
    ASSERT_TRUE(service->importDepthMaps(depthSet("published", {"img-a"}), ec));
    struct Case {
        const char* name;
        std::function<void(SaveDepthMapsInput&)> change;
        std::errc error;
        const char* reason;
        const char* orphans;
        const char* detail;
    };
    const Case cases[] = {
        {"empty id", [](SaveDepthMapsInput& in) { in.id.clear(); }, std::errc::invalid_argument,
         "invalid_input_contract", "false", ""},
        {"published id", [](SaveDepthMapsInput& in) { in.id = "published"; }, std::errc::file_exists,
         "duplicate_depth_maps_id", "false", ""},
        {"other alignment", [](SaveDepthMapsInput& in) { in.sourceAlignmentFingerprint.clear(); },
         std::errc::invalid_argument, "source_alignment_snapshot_mismatch", "false", ""},
        {"unaligned camera", [](SaveDepthMapsInput& in) { in.cameras[0].id = "img-c"; }, std::errc::invalid_argument,
         "camera_not_in_source_alignment", "false", "img-c"},
        {"missing staged pack", [](SaveDepthMapsInput& in) { in.cameras[0].stagedPackPath = "/nonexistent/p"; },
         std::errc::invalid_argument, "save_depth_maps_assets", "true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = depthSet("raw", {"img-a"});
        c.change(input);
        EXPECT_FALSE(service->stageDepthMaps(input, ec).has_value());
        EXPECT_EQ(ec, std::make_error_code(c.error));
        const auto fails = events("service.mutation.stage_depth_maps.fail");
        ASSERT_FALSE(fails.empty());
        EXPECT_EQ(fieldValue(fails.back(), "reason"), c.reason);
        EXPECT_EQ(fieldValue(fails.back(), "orphan_assets_possible"), c.orphans);
        EXPECT_EQ(fieldValue(fails.back(), "detail"), c.detail);
    }

    service::ProjectService closed(paths());
    EXPECT_FALSE(closed.stageDepthMaps(depthSet("raw", {"img-a"}), ec).has_value());
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
}

} // namespace
} // namespace kestrivan::service_test
