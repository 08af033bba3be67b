#include "reads_test_support.h"

#include "base/rassert/rassert.h"
#include "project/project_format/documents/camera_catalog_xml.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_service/temporal_alignment_training_source.h"
#include "project/project_store/alignment_store.h"

#include <thread>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::TemporalAlignmentTrainingSource;

// Moments m0 and m1 seen by cameras c0 and c1: images img_m0_c0 (ordinal 0),
// img_m0_c1 (1), img_m1_c0 (2), img_m1_c1 (3). Points 0-2 belong to m0 and
// 3-5 to m1 (recorded as ranges in version 3, derived from the tracks in
// version 2). img_m1_c1 has no track block.
store::SaveAlignmentInput temporalAlignment(std::uint32_t formatVersion)
{
    store::SaveAlignmentInput input;
    auto& a = input.alignment;
    a.id = "alignment_temporal";
    a.formatVersion = formatVersion;
    a.algorithm = "incremental";
    a.totalImages = 4;
    a.alignedImages = 4;
    a.points3d = 6;
    a.inputPreparationElapsedMs = 1;
    a.totalElapsedMs = 1;
    domain::AlignmentCalibrationGroup group;
    group.id = "g1";
    group.projection = "frame";
    group.width = 4;
    group.height = 3;
    group.f = 5.0;
    group.principalX = 2.0;
    group.principalY = 1.5;
    a.calibrationGroups.push_back(group);
    std::uint32_t ordinal = 0;
    for (const char* moment : {"m0", "m1"}) {
        for (const char* camera : {"c0", "c1"}) {
            const std::string id = std::string("img_") + moment + "_" + camera;
            a.calibrationOwners.push_back({id, ordinal, "g1"});
            domain::CameraPose pose;
            pose.imageId = id;
            pose.imageOrdinal = ordinal++;
            pose.aligned = true;
            pose.cameraGroupId = "g1";
            pose.qw = 1.0F;
            a.cameraPoses.push_back(pose);
        }
    }
    a.colorSourceType = "rgb";
    if (formatVersion == 3) {
        a.temporalPointRanges = {{0, 3, "m0"}, {3, 3, "m1"}};
    }
    input.points.resize(6);
    for (std::size_t i = 0; i < 6; ++i) {
        input.points[i].x = static_cast<float>(i);
        input.points[i].r = static_cast<std::uint8_t>(10 + i);
    }
    input.tracks.push_back({"img_m0_c0", 0, {{0, 0}, {1, 1}}});
    input.tracks.push_back({"img_m0_c1", 1, {{1, 0}, {2, 1}}});
    input.tracks.push_back({"img_m1_c0", 2, {{3, 0}, {5, 1}, {4, 2}}});
    return input;
}

domain::CameraCatalog cameraCatalog()
{
    domain::CameraCatalog catalog;
    domain::CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Rig";
    group.lineageId = group.id;
    group.lineageBaseName = "Rig";
    group.width = 4;
    group.height = 3;
    group.fx = 5.0;
    group.fy = 5.0;
    catalog.cameraGroups.push_back(group);
    catalog.nextGroupOrdinal = 2;
    return catalog;
}

class TrainingSourceTest : public ReadsFixture {
protected:
    void putTemporalProject(std::uint32_t formatVersion = 3)
    {
        openProject();
        domain::MediaCatalog catalog = photoCatalog({});
        addGridImages(catalog, captureGrid("g1", {"m0", "m1"}, {"c0", "c1"}));
        std::error_code ec;
        alignmentRef_ = store::AlignmentStore(filesDir()).saveAlignmentAssets(temporalAlignment(formatVersion), ec);
        ASSERT_FALSE(alignmentRef_.id.empty()) << ec.message();
        commitRefs({putMediaCatalog(catalog),
                    putFile("camera.catalog.current", "camera-catalog", "assets/c/cameras.xml",
                            format::writeCameraCatalogXml(cameraCatalog()), 3),
                    alignmentRef_});
    }

    // Marks points 1 and 4 deleted.
    void putDeletionMask()
    {
        std::error_code ec;
        const auto alignment = store::loadCurrentAlignment(service_->root(), service_->assetReadContext(), ec);
        ASSERT_TRUE(alignment.has_value()) << ec.message();
        const std::vector<std::uint8_t> mask = {0, 1, 0, 0, 1, 0};
        const auto bytes = format::writeSplatDeletedMaskPack(mask);
        commitRefs({putFile("alignment.point-deletions." + alignment->pointsPack.sha256, "alignment-point-deletions",
                            "assets/a/deletions.bin", std::string(bytes.begin(), bytes.end()))});
    }

    std::shared_ptr<TemporalAlignmentTrainingSource> open(std::error_code& ec, unsigned long threads = 2,
                                                          std::stop_token stop = {},
                                                          const service::TrainingSourceProgress& progress = {})
    {
        return TemporalAlignmentTrainingSource::open(*service_->captureReadSnapshot(), stagingBase(), ec, stop,
                                                     progress, threads);
    }

    sfs::path stagingBase() const { return base() / "staging"; }

    std::size_t stagingFolders() const
    {
        if (!sfs::exists(stagingBase())) {
            return 0;
        }
        return static_cast<std::size_t>(
            std::distance(sfs::directory_iterator(stagingBase()), sfs::directory_iterator()));
    }

    domain::AssetRef alignmentRef_;
};

std::vector<std::uint32_t> pointIndices(const domain::ImageTracks& tracks)
{
    std::vector<std::uint32_t> indices;
    for (const auto& observation : tracks.observations) {
        indices.push_back(observation.point3dIndex);
    }
    return indices;
}

TEST_F(TrainingSourceTest, ServesEachMomentFromTheFrozenCopiesWithLocalPointIndices)
{
    putTemporalProject();
    putDeletionMask();
    std::vector<std::string> stages;
    std::error_code ec;
    auto source = open(ec, 2, {}, [&](std::string_view stage, unsigned long, unsigned long) {
        if (stages.empty() || stages.back() != stage) {
            stages.emplace_back(stage);
        }
    });
    ASSERT_NE(source, nullptr) << ec.message();
    EXPECT_EQ(stagingFolders(), 1U);
    EXPECT_EQ(events("service.training_input.io_worker").size(), 2U);
    EXPECT_EQ(fieldValue(events("service.training_input.freeze.start").back(), "points_expected_sha"), "present");
    EXPECT_EQ(source->mediaCatalog().images.size(), 4U);
    EXPECT_EQ(source->cameraCatalog().cameraGroups.size(), 1U);

    // The project's own files may change now: the source reads its copies.
    sfs::remove(filesDir() / alignmentRef_.path);

    const auto m1 = source->readMoment("m1", ec, {}, {});
    ASSERT_TRUE(m1.has_value()) << ec.message();
    ASSERT_EQ(m1->points.size(), 3U);
    EXPECT_EQ(m1->points[0].x, 3.0F);
    EXPECT_EQ(m1->points[1].deleted, 1);
    EXPECT_EQ(m1->points[0].deleted, 0);
    ASSERT_EQ(m1->tracks.size(), 1U) << "img_m1_c1 has no block";
    EXPECT_EQ(m1->tracks[0].imageId, "img_m1_c0");
    EXPECT_EQ(pointIndices(m1->tracks[0]), (std::vector<std::uint32_t>{0, 2, 1}));
    EXPECT_EQ(m1->alignment.cameraPoses.size(), 2U);
    EXPECT_EQ(m1->alignment.calibrationOwners.size(), 2U);
    EXPECT_EQ(m1->alignment.totalImages, 2U);
    EXPECT_EQ(m1->alignment.points3d, 3U);
    EXPECT_EQ(m1->alignment.temporalPointRanges,
              (std::vector<domain::TemporalPointRange>{{0, 3, "m1"}}));

    const auto m0 = source->readMoment("m0", ec, {}, {});
    ASSERT_TRUE(m0.has_value()) << ec.message();
    ASSERT_EQ(m0->tracks.size(), 2U);
    EXPECT_EQ(pointIndices(m0->tracks[1]), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(fieldValue(events("service.training_input.moment").back(), "moment_id"), "m0");

    for (const auto* stage : {"Checking and pinning Alignment metadata", "Checking and pinning Alignment packs",
                              "Validating track ownership"}) {
        EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
    }
    source.reset();
    EXPECT_EQ(stagingFolders(), 0U);
}

TEST_F(TrainingSourceTest, LegacyAlignmentsGetTheirOwnershipFromTheTracks)
{
    putTemporalProject(2);
    std::error_code ec;
    auto source = open(ec, 1);
    ASSERT_NE(source, nullptr) << ec.message();
    EXPECT_EQ(events("service.training_input.io_worker").size(), 1U);
    EXPECT_EQ(fieldValue(events("service.training_input.io_worker").back(), "files"), "2");
    const auto m0 = source->readMoment("m0", ec, {}, {});
    ASSERT_TRUE(m0.has_value()) << ec.message();
    EXPECT_EQ(m0->points.size(), 3U);
    EXPECT_TRUE(m0->alignment.temporalPointRanges.empty());
}

TEST_F(TrainingSourceTest, OpenFailuresLeaveNothingBehind)
{
    putTemporalProject();
    std::stop_source stopped;
    stopped.request_stop();
    std::error_code ec;
    EXPECT_EQ(open(ec, 0), nullptr);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(open(ec, 2, stopped.get_token()), nullptr);
    EXPECT_EQ(ec, std::errc::operation_canceled);

    // A pack that no longer matches the digest the alignment records.
    std::error_code loadError;
    const auto alignment = store::loadCurrentAlignment(service_->root(), service_->assetReadContext(), loadError);
    ASSERT_TRUE(alignment.has_value());
    std::ofstream(filesDir() / alignment->tracksPack.path, std::ios::app) << "tampered";
    EXPECT_EQ(open(ec), nullptr);
    EXPECT_EQ(ec, std::errc::bad_message);
    EXPECT_EQ(stagingFolders(), 0U);

    auto next = service_->root();
    service::removeAssetRefsById(next.assets, "camera.catalog.current");
    ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr));
    EXPECT_EQ(open(ec), nullptr);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(stagingFolders(), 0U);
}

TEST_F(TrainingSourceTest, AnIncompleteMomentReadSpoilsTheSource)
{
    putTemporalProject();
    std::stop_source stopped;
    stopped.request_stop();
    struct Case {
        const char* name;
        std::string moment;
        std::stop_token stop;
        std::errc code;
    };
    const std::vector<Case> cases = {
        {"cancelled", "m0", stopped.get_token(), std::errc::operation_canceled},
        {"unknown moment", "m7", {}, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        auto source = open(ec);
        ASSERT_NE(source, nullptr) << ec.message();
        EXPECT_FALSE(source->readMoment(c.moment, ec, c.stop, {}).has_value());
        EXPECT_EQ(ec, c.code);
        EXPECT_FALSE(source->readMoment("m1", ec, {}, {}).has_value());
        EXPECT_EQ(ec, std::errc::state_not_recoverable);
    }
}

TEST_F(TrainingSourceTest, OnlyTheOpeningThreadMayReadMoments)
{
    putTemporalProject();
    std::error_code ec;
    auto source = open(ec);
    ASSERT_NE(source, nullptr) << ec.message();
    bool refused = false;
    std::thread([&] {
        std::error_code threadError;
        try {
            source->readMoment("m0", threadError, {}, {});
        } catch (const base::rassert::RuntimeAssertError&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(source->readMoment("m0", ec, {}, {}).has_value()) << ec.message();
}

TEST_F(TrainingSourceTest, IsCurrentOnlyWhileTheRootNamesTheSamePinnedInputs)
{
    putTemporalProject();
    std::error_code ec;
    auto source = open(ec);
    ASSERT_NE(source, nullptr) << ec.message();
    EXPECT_TRUE(source->isCurrentFor(service_->root()));

    auto otherProject = service_->root();
    otherProject.projectUuid.low ^= 1;
    auto changedDigest = service_->root();
    service::findAssetRefById(changedDigest, "media.catalog.current")->sha256 = std::string(64, 'f');
    auto unrelatedChange = service_->root();
    unrelatedChange.projectName = "Renamed";
    EXPECT_FALSE(source->isCurrentFor(otherProject));
    EXPECT_FALSE(source->isCurrentFor(changedDigest));
    EXPECT_TRUE(source->isCurrentFor(unrelatedChange));

    putDeletionMask();
    EXPECT_FALSE(source->isCurrentFor(service_->root()));
}

} // namespace
