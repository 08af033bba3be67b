#include "io/video_stream_validation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "image_test_support.h"
#include "video_test_support.h"

namespace kestrivan::io {
namespace {

TEST(VideoDecodeFailureClassification, PhrasesDecideInOrder) {
    const struct {
        const char* text;
        VideoDecodeFailureKind kind;
    } cases[] = {
        {"No system video backend was built.", VideoDecodeFailureKind::BackendUnavailable},
        {"no decoder available for codec hevc; GStreamer installation is missing a plug-in",
         VideoDecodeFailureKind::DecoderMissing},
        {"Missing A Plug-In", VideoDecodeFailureKind::DecoderMissing},
        {"Class Not Registered", VideoDecodeFailureKind::DecoderMissing},
        {"decoder unavailable", VideoDecodeFailureKind::DecoderMissing},
        {"no decoder here, and no system video backend either", VideoDecodeFailureKind::BackendUnavailable},
        {"system GStreamer pipeline failed to preroll", VideoDecodeFailureKind::DecoderRejected},
        {"system decoder reached end of stream without an RGB frame", VideoDecodeFailureKind::DecoderRejected},
        {"", VideoDecodeFailureKind::DecoderRejected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyVideoDecodeFailure(c.text), c.kind) << c.text;
    }
}

TEST(VideoDecodeGuidance, TextsPerKind) {
    const std::string install = "On Ubuntu, close Kestrivan and run:\n\nsudo apt update\nsudo apt install "
                                "gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad "
                                "gstreamer1.0-plugins-ugly\n\nThen start Kestrivan and try the video again.";
    EXPECT_EQ(videoDecodeGuidance("", VideoDecodeFailureKind::BackendUnavailable),
              "This Kestrivan build has no usable system GStreamer video provider. Install the standard Linux build "
              "with system video support. If that build is already installed, " +
                  install);
    EXPECT_EQ(videoDecodeGuidance("hevc", VideoDecodeFailureKind::DecoderMissing),
              "The system GStreamer decoder for hevc is not installed. " + install);
    const std::string rejected = videoDecodeGuidance("", VideoDecodeFailureKind::DecoderRejected);
    EXPECT_EQ(rejected.rfind("The installed GStreamer provider found unknown but rejected this stream.", 0), 0U);
    EXPECT_EQ(videoDecodeGuidance("", VideoDecodeFailureKind::None), rejected);
}

class VideoStreamValidationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempFolder();
        testing::makeTestMedia(
            "mp4mux name=m ! filesink name=out "
            "videotestsrc num-buffers=10 ! video/x-raw,width=96,height=64,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast ! m. "
            "videotestsrc pattern=ball num-buffers=10 ! video/x-raw,width=64,height=48,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast ! m.",
            twoStreams());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::filesystem::path twoStreams() { return *folder_ / "two.mp4"; }

    static inline testing::TempFolder* folder_ = nullptr;
};

TEST_F(VideoStreamValidationTest, EveryStreamDecodes) {
    const VideoInfo info = probeVideo(twoStreams());
    ASSERT_EQ(info.video_streams.size(), 2U);
    const VideoStreamValidation validation = validateVideoStreams(twoStreams(), info);
    EXPECT_TRUE(validation.valid);
    EXPECT_EQ(validation.validated_streams, 2U);
    EXPECT_EQ(validation.backend, "system_gstreamer");
    EXPECT_EQ(validation.failure.kind, VideoDecodeFailureKind::None);
    EXPECT_EQ(validation.failure.stream_index, -1);

    // Without streams there is nothing to prove.
    EXPECT_TRUE(validateVideoStreams(twoStreams(), VideoInfo{}).valid);
}

TEST_F(VideoStreamValidationTest, FirstFailingStreamEndsTheValidation) {
    // A second stream the file does not hold: its decode fails a runtime
    // check, which the validation reports instead of throwing.
    VideoInfo info = probeVideo(twoStreams());
    info.video_streams[1].stream_index = 7;
    info.video_streams[1].codec = "h264";
    info.video_streams.push_back(info.video_streams[0]);
    const VideoStreamValidation validation = validateVideoStreams(twoStreams(), info);
    EXPECT_FALSE(validation.valid);
    EXPECT_EQ(validation.validated_streams, 1U);
    EXPECT_EQ(validation.failure.stream_index, 7);
    EXPECT_EQ(validation.failure.codec, "h264");
    EXPECT_EQ(validation.failure.kind, VideoDecodeFailureKind::DecoderRejected);
    EXPECT_NE(validation.failure.detail.find("rassert failed"), std::string::npos) << validation.failure.detail;
    EXPECT_EQ(validation.failure.guidance, videoDecodeGuidance("h264", VideoDecodeFailureKind::DecoderRejected));
}

}  // namespace
}  // namespace kestrivan::io
