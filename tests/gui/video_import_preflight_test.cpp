// The video preflight on real files made by GStreamer at test time.

#include "gui/video_import_preflight.h"

#include "io/video_test_support.h"

#include "base/parallel/exception_dispatcher.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

namespace kestrivan::gui {
namespace {

class VideoImportPreflightTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new QTemporaryDir();
        io::testing::makeTestMedia(
            "videotestsrc num-buffers=15 ! video/x-raw,width=80,height=60,framerate=15/1 ! "
            "x264enc speed-preset=ultrafast ! mp4mux ! filesink name=out",
            path("single.mp4").toStdString());
        io::testing::makeTestMedia(
            "matroskamux name=m ! filesink name=out "
            "videotestsrc num-buffers=10 ! video/x-raw,width=96,height=64,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast ! m. "
            "videotestsrc pattern=ball num-buffers=10 ! video/x-raw,width=64,height=48,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast ! m.",
            path("two.mkv").toStdString());
        std::ofstream corrupt(path("corrupt.mp4").toStdString(), std::ios::binary);
        for (int i = 0; i < 4096; ++i) {
            corrupt.put(static_cast<char>((i * 131 + 7) & 0xFF));
        }
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static QString path(const char* name) { return folder_->filePath(QString::fromLatin1(name)); }

    static inline QTemporaryDir* folder_ = nullptr;
};

TEST_F(VideoImportPreflightTest, EveryVideoBecomesOneCompleteRecord)
{
    std::vector<std::pair<int, int>> progress;
    VideoImportPreflightCallbacks callbacks;
    callbacks.progress = [&progress](int completed, int total) { progress.emplace_back(completed, total); };
    const VideoImportPreflight result = prepareVideoImportRecords({path("single.mp4"), path("two.mkv")}, callbacks);
    ASSERT_TRUE(result.accepted) << result.message.toStdString();
    EXPECT_TRUE(result.title.isEmpty());
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}}));
    ASSERT_EQ(result.videos.size(), 2U);

    const domain::VideoRecord& single = result.videos[0];
    EXPECT_TRUE(single.id.empty());
    EXPECT_EQ(single.displayName, "single.mp4");
    EXPECT_EQ(single.originalPath, path("single.mp4").toStdString());
    EXPECT_EQ(single.width, 80U);
    EXPECT_EQ(single.height, 60U);
    EXPECT_DOUBLE_EQ(single.fps, 15.0);
    EXPECT_GT(single.durationSeconds, 0.5);
    EXPECT_GT(single.fileSizeBytes, 0U);
    ASSERT_EQ(single.streams.size(), 1U);
    EXPECT_EQ(single.streams[0].codecName, "h264");
    EXPECT_TRUE(single.streams[0].sourcePath.empty());
    EXPECT_TRUE(single.streams[0].cameraMake.empty());
    EXPECT_EQ(single.streams[0].focalLengthMillimeters, 0.0);

    // The record describes the first stream, whatever the second is.
    const domain::VideoRecord& two = result.videos[1];
    ASSERT_EQ(two.streams.size(), 2U);
    EXPECT_EQ(two.width, 96U);
    EXPECT_EQ(two.height, 64U);
    EXPECT_DOUBLE_EQ(two.fps, 30.0);
    EXPECT_NE(two.streams[0].role, two.streams[1].role);
    EXPECT_EQ(two.streams[1].width, 64U);

    // Validation, one identity line per stream, acceptance; file by file.
    const QString singlePath = path("single.mp4");
    ASSERT_EQ(result.logLines.size(), 3 + 4);
    EXPECT_EQ(result.logLines[0], QStringLiteral("Video system-codec validation passed. path=%1 backend=system_gstreamer "
                                                 "validated_streams=1 required_streams=1 color_conversion=system "
                                                 "capability=playback_and_extraction")
                                      .arg(singlePath));
    EXPECT_TRUE(result.logLines[1].startsWith(
        QStringLiteral("Video stream identity accepted. path=%1 role=%2 application_ordinal=0 backend_stream_id=")
            .arg(singlePath, QString::fromStdString(single.streams[0].role))));
    EXPECT_TRUE(result.logLines[1].endsWith(QStringLiteral(" codec=h264 camera_make= camera_model= focal_length_mm=0 "
                                                           "focal_length_35mm_equivalent=0 metadata_policy=typed_only")));
    EXPECT_EQ(result.logLines[2], QStringLiteral("Video source accepted. path=%1 streams=1 duration_seconds=%2")
                                      .arg(singlePath, QString::number(single.durationSeconds, 'f', 3)));
    EXPECT_TRUE(result.logLines[5].contains(QStringLiteral("application_ordinal=1")));
}

TEST_F(VideoImportPreflightTest, OneBadFileRejectsTheWholeBatch)
{
    const QString corrupt = path("corrupt.mp4");
    const VideoImportPreflight result =
        prepareVideoImportRecords({path("single.mp4"), corrupt, path("two.mkv")}, {});
    EXPECT_FALSE(result.accepted);
    EXPECT_TRUE(result.videos.empty());
    EXPECT_EQ(result.title, QStringLiteral("Video could not be inspected"));
    EXPECT_TRUE(result.message.startsWith(QStringLiteral("The operating-system video provider could not inspect %1. "
                                                         "The video was not added.\n\nSystem detail: ")
                                              .arg(corrupt)));
    // The first file's lines stay; the third file is never inspected.
    ASSERT_EQ(result.logLines.size(), 4);
    EXPECT_TRUE(result.logLines[2].startsWith(QStringLiteral("Video source accepted.")));
    EXPECT_TRUE(result.logLines[3].startsWith(
        QStringLiteral("Video probe failed. path=%1 backend=system_gstreamer error=").arg(corrupt)));
    EXPECT_TRUE(result.logLines[3].endsWith(QStringLiteral(" partial_video_accepted=0")));
}

TEST_F(VideoImportPreflightTest, EmptyBatchesStopsAndPathForms)
{
    std::vector<std::pair<int, int>> progress;
    VideoImportPreflightCallbacks callbacks;
    callbacks.progress = [&progress](int completed, int total) { progress.emplace_back(completed, total); };
    const VideoImportPreflight empty = prepareVideoImportRecords({}, callbacks);
    EXPECT_TRUE(empty.accepted);
    EXPECT_TRUE(empty.videos.empty());
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}}));

    progress.clear();
    std::stop_source stop;
    stop.request_stop();
    callbacks.stopToken = stop.get_token();
    EXPECT_THROW(prepareVideoImportRecords({path("single.mp4")}, callbacks), base::parallel::CooperativeCancellationError);
    EXPECT_TRUE(progress.empty());

    // A stop between files: the first is inspected, the second is not.
    std::stop_source later;
    VideoImportPreflightCallbacks stopAfterFirst;
    stopAfterFirst.stopToken = later.get_token();
    stopAfterFirst.progress = [&later](int completed, int) {
        if (completed == 1) {
            later.request_stop();
        }
    };
    EXPECT_THROW(prepareVideoImportRecords({path("single.mp4"), path("two.mkv")}, stopAfterFirst),
                 base::parallel::CooperativeCancellationError);

    const QString doubled = folder_->path() + QStringLiteral("//./single.mp4");
    const VideoImportPreflight odd = prepareVideoImportRecords({doubled}, {});
    ASSERT_TRUE(odd.accepted) << odd.message.toStdString();
    EXPECT_EQ(odd.videos[0].originalPath, (folder_->path() + QStringLiteral("/./single.mp4")).toStdString());
}

}  // namespace
}  // namespace kestrivan::gui
