// One project through its whole life: created, given media and an
// alignment, saved, closed, reopened for writing and read-only, a writer
// killed in the middle of a commit, its state recovered and saved. Every
// product must read back equal at each step.

#include "project_service_edit_test_support.h"

#include "project/project_fs/durable_write_faults.h"

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

// What a project holds, as read through the service.
struct ProductView {
    domain::MediaCatalog media;
    std::optional<domain::CameraCatalog> cameras;
    std::optional<service::CurrentAlignmentData> alignment;
};

void expectSameProducts(const ProductView& actual, const ProductView& expected)
{
    EXPECT_EQ(actual.media, expected.media);
    EXPECT_EQ(actual.cameras, expected.cameras);
    ASSERT_EQ(actual.alignment.has_value(), expected.alignment.has_value());
    if (expected.alignment) {
        EXPECT_EQ(actual.alignment->alignment.id, expected.alignment->alignment.id);
        EXPECT_EQ(actual.alignment->alignment.cameraPoses, expected.alignment->alignment.cameraPoses);
        EXPECT_EQ(actual.alignment->points, expected.alignment->points);
        EXPECT_EQ(actual.alignment->tracks, expected.alignment->tracks);
    }
}

class ProjectServiceEndToEndTest : public ServiceFixture {
protected:
    ProductView view(ProjectService& service)
    {
        ProductView products;
        std::error_code ec;
        auto media = store::loadCurrentMediaCatalog(service.root(), service.assetReadContext(), ec);
        EXPECT_TRUE(media) << ec.message();
        if (media) {
            products.media = *media;
        }
        products.cameras = store::loadCurrentCameraCatalog(service.root(), service.assetReadContext(), ec);
        products.alignment = service.readAlignment(ec, true);
        return products;
    }

    domain::CameraCatalog camerasFor(const domain::MediaCatalog& media)
    {
        domain::CameraCatalog cameras;
        domain::CameraGroup group;
        group.id = "camgroup_0000000001";
        group.name = group.lineageBaseName = "Camera";
        group.lineageId = group.id;
        group.width = 4;
        group.height = 3;
        group.fx = group.fy = 4;
        group.cx = 2;
        group.cy = 1.5;
        cameras.cameraGroups.push_back(group);
        cameras.nextGroupOrdinal = 2;
        for (const auto& image : media.images) {
            cameras.imageAssignments.push_back({image.id, image.ordinal, group.id, true});
        }
        return cameras;
    }

    // Both photos posed, three points seen by each.
    service::CurrentAlignmentData alignmentFor(ProjectService& service)
    {
        service::CurrentAlignmentData data;
        data.alignment.id = "alignment-e2e";
        data.alignment.points3d = 3;
        data.alignment.alignedImages = 2;
        std::error_code ec;
        const auto media = store::loadCurrentMediaCatalog(service.root(), service.assetReadContext(), ec);
        EXPECT_TRUE(media) << ec.message();
        for (const auto& image : media ? media->images : std::vector<domain::ImageRecord>{}) {
            domain::CameraPose pose;
            pose.imageId = image.id;
            pose.imageOrdinal = image.ordinal;
            pose.aligned = true;
            pose.qw = 1.0F;
            pose.tx = static_cast<float>(image.ordinal);
            data.alignment.cameraPoses.push_back(pose);
            data.tracks.push_back({image.id, image.ordinal, {{0, 1}, {1, 2}, {2, 3}}});
        }
        for (int i = 0; i < 3; ++i) {
            domain::Point3D point;
            point.x = static_cast<float>(i) * 0.5F;
            point.g = 200;
            data.points.push_back(point);
        }
        return data;
    }

    // The first batch: two photos (one masked), a video and their cameras.
    void addFirstBatch(ProjectService& service)
    {
        const auto source = base() / "media" / "walk.mp4";
        writeBytes(source, 4096, 'v');
        std::vector<domain::ImageRecord> images = {photo("/p/a.jpg", 4, 3), photo("/p/b.jpg", 4, 3)};
        domain::MediaCatalog expected;
        for (std::uint32_t i = 0; i < 2; ++i) {
            domain::ImageRecord record;
            char id[32];
            std::snprintf(id, sizeof id, "img_%010u", i);
            record.id = id;
            record.ordinal = i;
            expected.images.push_back(record);
        }
        service::ImageIgnoredMaskPngUpdate mask;
        mask.imageId = "img_0000000001";
        mask.pngBytes = grayPng(4, 3);
        mask.width = 4;
        mask.height = 3;
        mask.ignoredPixels = 6;
        std::vector<domain::VideoRecord> videos = {videoRecord(source)};
        std::error_code ec;
        ASSERT_TRUE(service.addMediaBatch(std::move(images), videos, ec, {}, camerasFor(expected),
                                          std::span<const service::ImageIgnoredMaskPngUpdate>(&mask, 1)))
            << ec.message();
    }
};

TEST_F(ProjectServiceEndToEndTest, ProductsSurviveSaveReopenCrashAndRecovery)
{
    ProductView saved;
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
        addFirstBatch(service);
        ASSERT_TRUE(service.importAlignment(alignmentFor(service), ec)) << ec.message();
        saved = view(service);
        ASSERT_TRUE(saved.alignment.has_value());
        ASSERT_EQ(saved.media.images.size(), 2u);
        ASSERT_FALSE(saved.media.images[1].ignoredMaskPath.empty());
        ASSERT_TRUE(service.saveProject(ec)) << ec.message();
        EXPECT_FALSE(service.isDirty());
        expectSameProducts(view(service), saved);
        service.closeProject(false);
    }
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        expectSameProducts(view(service), saved);
        service.closeProject(false);
    }
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec)) << ec.message();
        EXPECT_EQ(service.accessMode(), service::kAccessReadOnly);
        expectSameProducts(view(service), saved);
        service.closeProject(false);
    }
    {
        // A copy under a new name holds the same products and leaves the
        // source project as it was.
        const auto copyKvx = base() / "copy" / "Copy.kvx";
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        ASSERT_TRUE(service.saveProjectAs(copyKvx, "Copy", ec, false)) << ec.message();
        EXPECT_EQ(service.kvxPath(), kvx());
        service.closeProject(false);

        ProjectService copy(paths());
        ASSERT_TRUE(copy.openProjectReadOnly(copyKvx, ec)) << ec.message();
        expectSameProducts(view(copy), saved);
        copy.closeProject(false);
    }

    // A writer commits one more batch, then dies while committing another.
    // It works without a processing folder, so its assets go to the files
    // folder and its recovery root is offered at the next open.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ProjectService service(paths(false));
        std::error_code ec;
        if (!service.openProject(kvx(), ec)) {
            _exit(2);
        }
        std::vector<domain::VideoRecord> none;
        if (!service.addMediaBatch({photo("/p/c.jpg", 4, 3)}, none, ec)) {
            _exit(3);
        }
        fs::setThreadDurableWriteFaultInjector([](std::string_view step, const sfs::path& path) {
            if (step == "write" && path.filename().string().rfind("recovery_session_", 0) == 0) {
                raise(SIGKILL);
            }
            return 0;
        });
        service.addMediaBatch({photo("/p/d.jpg", 4, 3)}, none, ec);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

    ProductView recovered;
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        expectSameProducts(view(service), saved); // the saved state is untouched
        const auto offer = service.recoveryOffer(ec);
        ASSERT_TRUE(offer.found) << ec.message();
        ASSERT_TRUE(service.openRecoveredState(offer.sessionId, ec)) << ec.message();
        recovered = view(service);
        ASSERT_EQ(recovered.media.images.size(), 3u); // the batch that committed, not the one that died
        EXPECT_EQ(recovered.media.images[2].originalPath, "/p/c.jpg");
        EXPECT_EQ(recovered.cameras, saved.cameras);
        ASSERT_TRUE(recovered.alignment.has_value());
        EXPECT_EQ(recovered.alignment->points, saved.alignment->points);
        ASSERT_TRUE(service.saveProject(ec)) << ec.message();
        expectSameProducts(view(service), recovered);
        service.closeProject(false);
    }
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        EXPECT_FALSE(service.recoveryOffer(ec).found);
        expectSameProducts(view(service), recovered);
    }
}

} // namespace
