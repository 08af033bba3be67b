#include "io/video_io.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/image/image.h"
#include "base/rassert/rassert.h"
#include "io/system_video_backend_gstreamer.h"
#include "video_test_support.h"

namespace kestrivan::io {
namespace {

namespace fs = std::filesystem;
using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;

using testing::makeTestMedia;

struct DecodedRecord {
    std::int64_t pts = 0;
    std::uint64_t source_frame_number = 0;
    Image image;
};

class VideoIoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("kestrivan_video_io_test_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // x264enc's defaults use B-frames, so the stream times are not exact
        // multiples of 1/30 s: exact-timestamp requests must come from a decode.
        makeTestMedia(
            "videotestsrc pattern=ball num-buffers=90 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast bframes=2 ! mp4mux ! filesink name=out",
            single());
        makeTestMedia(
            "mp4mux name=m ! filesink name=out "
            "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast ! m. "
            "videotestsrc pattern=ball num-buffers=60 ! video/x-raw,width=96,height=64,framerate=30/1 ! "
            "x264enc speed-preset=ultrafast ! m. "
            "audiotestsrc num-buffers=40 ! audioconvert ! avenc_aac ! m.",
            multi());
        makeTestMedia("audiotestsrc num-buffers=40 ! audioconvert ! avenc_aac ! mp4mux ! filesink name=out", audioOnly());
        std::ofstream corrupt(folder_ / "corrupt.mp4", std::ios::binary);
        for (int i = 0; i < 4096; ++i) {
            corrupt.put(static_cast<char>((i * 131 + 7) & 0xFF));
        }
    }

    static void TearDownTestSuite() { fs::remove_all(folder_); }

    static fs::path single() { return folder_ / "single.mp4"; }
    static fs::path multi() { return folder_ / "multi.mp4"; }
    static fs::path audioOnly() { return folder_ / "audio_only.m4a"; }
    static fs::path corrupt() { return folder_ / "corrupt.mp4"; }

    static std::vector<DecodedRecord> decodeAll(const fs::path& path, std::int32_t stream, double start = 0.0) {
        std::vector<DecodedRecord> frames;
        decodeVideoFramesForPlayback(path, stream, start, 1U, [&frames](DecodedVideoFrame&& frame) {
            frames.push_back({frame.pts, frame.source_frame_number, std::move(frame.image)});
        });
        return frames;
    }

    static inline fs::path folder_;
};

TEST_F(VideoIoTest, BackendIsAvailableAndNamed) {
    EXPECT_TRUE(systemVideoBackendAvailable());
    EXPECT_EQ(systemVideoBackendName(), "system_gstreamer");
}

TEST_F(VideoIoTest, ProbeDescribesSingleStreamFile) {
    const VideoInfo info = probeVideo(single());
    EXPECT_EQ(info.backend, "system_gstreamer");
    EXPECT_EQ(info.file_size_bytes, fs::file_size(single()));
    EXPECT_NEAR(info.duration_seconds, 3.0, 0.05);
    ASSERT_EQ(info.video_streams.size(), 1U);
    const VideoStreamInfo& stream = info.video_streams[0];
    EXPECT_EQ(stream.stream_index, 0);
    EXPECT_FALSE(stream.backend_stream_id.empty());
    EXPECT_EQ(stream.codec, "h264");
    EXPECT_EQ(stream.width, 160U);
    EXPECT_EQ(stream.height, 120U);
    EXPECT_EQ(stream.time_base_numerator, 1);
    EXPECT_EQ(stream.time_base_denominator, 1000000000);
    EXPECT_DOUBLE_EQ(stream.frame_rate, 30.0);
    EXPECT_EQ(stream.frame_count, 90);
    EXPECT_FALSE(stream.focal_length_mm.has_value());
}

TEST_F(VideoIoTest, ProbeListsEveryVideoStreamAndDecodeSelectsOnlyTheRequestedOne) {
    const VideoInfo info = probeVideo(multi());
    ASSERT_EQ(info.video_streams.size(), 2U);
    EXPECT_EQ(info.video_streams[0].width, 160U);
    EXPECT_EQ(info.video_streams[1].width, 96U);
    EXPECT_EQ(info.video_streams[1].height, 64U);
    EXPECT_NE(info.video_streams[0].backend_stream_id, info.video_streams[1].backend_stream_id);

    for (std::int32_t index = 0; index < 2; ++index) {
        const VideoStreamInfo& stream = info.video_streams[static_cast<std::size_t>(index)];
        std::uint64_t frames = 0;
        const VideoDecodeStats stats =
            decodeVideoFramesAtRate(multi(), index, 1000.0, 1U, PixelFormat::Gray8, [&](DecodedVideoFrame&& frame) {
                EXPECT_EQ(frame.stream_index, index);
                EXPECT_EQ(frame.image.width(), stream.width);
                EXPECT_EQ(frame.image.height(), stream.height);
                EXPECT_EQ(frame.image.format(), PixelFormat::Gray8);
                ++frames;
            });
        EXPECT_EQ(stats.backend_stream_id, stream.backend_stream_id);
        EXPECT_EQ(stats.backend, "system_gstreamer");
        EXPECT_EQ(frames, 60U);
        EXPECT_EQ(stats.decoded_frames, 60U);
        EXPECT_EQ(stats.emitted_frames, 60U);
    }
}

TEST_F(VideoIoTest, PlaybackNumbersFramesFromStartAndNotAfterSeek) {
    const std::vector<DecodedRecord> all = decodeAll(single(), 0);
    ASSERT_EQ(all.size(), 90U);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].source_frame_number, i + 1U);
        EXPECT_EQ(all[i].image.format(), PixelFormat::Rgb8);
        if (i > 0) {
            EXPECT_LT(all[i - 1].pts, all[i].pts);
        }
    }

    const std::vector<DecodedRecord> later = decodeAll(single(), 0, 1.5);
    ASSERT_FALSE(later.empty());
    std::size_t firstAtStart = 0;
    while (static_cast<double>(all[firstAtStart].pts) / 1e9 + 1e-9 < 1.5) {
        ++firstAtStart;
    }
    ASSERT_EQ(later.size(), all.size() - firstAtStart);
    for (std::size_t i = 0; i < later.size(); ++i) {
        EXPECT_EQ(later[i].source_frame_number, 0U);
        EXPECT_EQ(later[i].pts, all[firstAtStart + i].pts);
    }
}

TEST_F(VideoIoTest, ExactTimestampsDeliverTheFramesOfAnEarlierDecode) {
    const std::vector<DecodedRecord> all = decodeAll(single(), 0);
    ASSERT_EQ(all.size(), 90U);
    const std::vector<std::size_t> wanted = {0, 7, 45, 89};
    std::vector<std::int64_t> pts;
    for (const std::size_t i : wanted) {
        pts.push_back(all[i].pts);
    }

    std::vector<DecodedRecord> got;
    const VideoDecodeStats stats =
        decodeVideoFramesAtPts(single(), 0, pts, PixelFormat::Rgb8, [&got](DecodedVideoFrame&& frame) {
            got.push_back({frame.pts, frame.source_frame_number, std::move(frame.image)});
        });
    ASSERT_EQ(got.size(), wanted.size());
    EXPECT_EQ(stats.emitted_frames, wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const DecodedRecord& reference = all[wanted[k]];
        EXPECT_EQ(got[k].pts, reference.pts);
        EXPECT_EQ(got[k].source_frame_number, wanted[k] + 1U);
        ASSERT_EQ(got[k].image.width(), 160U);
        ASSERT_EQ(got[k].image.byteSize(), reference.image.byteSize());
        EXPECT_TRUE(std::equal(got[k].image.data(), got[k].image.data() + got[k].image.byteSize(),
                               reference.image.data()))
            << "frame " << wanted[k];
    }
}

TEST_F(VideoIoTest, ExactTimestampFailures) {
    const std::vector<DecodedRecord> all = decodeAll(single(), 0);
    ASSERT_EQ(all.size(), 90U);
    const auto ignore = [](DecodedVideoFrame&&) {};

    // Not strictly increasing, or empty: refused before decoding.
    for (const std::vector<std::int64_t>& bad :
         {std::vector<std::int64_t>{0, 0, 40000000}, std::vector<std::int64_t>{40000000, 0}, std::vector<std::int64_t>{}}) {
        EXPECT_THROW(decodeVideoFramesAtPts(single(), 0, bad, PixelFormat::Gray8, ignore), RuntimeAssertError);
    }
    EXPECT_THROW(decodeVideoFramesAtPts(single(), 0, {all[0].pts}, PixelFormat::Rgba8, ignore), RuntimeAssertError);

    // A timestamp between two decoded frames was never produced.
    try {
        decodeVideoFramesAtPts(single(), 0, {all[3].pts, all[10].pts + 1}, PixelFormat::Gray8, ignore);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "frame.pts == ordered_pts.at(requestedIndex)");
    }

    // A timestamp beyond the end of the stream: incomplete unless cancelled.
    const std::vector<std::int64_t> beyond = {all[89].pts, all[89].pts + 1000000000};
    try {
        decodeVideoFramesAtPts(single(), 0, beyond, PixelFormat::Gray8, ignore);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "requestedIndex == ordered_pts.size()");
    }
    bool gotLast = false;
    const VideoDecodeStats cancelled = decodeVideoFramesAtPts(
        single(), 0, beyond, PixelFormat::Gray8, [&gotLast](DecodedVideoFrame&&) { gotLast = true; },
        [&gotLast] { return gotLast; });
    EXPECT_EQ(cancelled.emitted_frames, 1U);
}

TEST_F(VideoIoTest, RateDecodeTakesOneFramePerSlot) {
    const std::vector<DecodedRecord> all = decodeAll(single(), 0);
    ASSERT_EQ(all.size(), 90U);

    std::vector<std::int64_t> atTwo;
    decodeVideoFramesAtRate(single(), 0, 2.0, 1U, PixelFormat::Gray8,
                            [&atTwo](DecodedVideoFrame&& frame) { atTwo.push_back(frame.pts); });
    std::vector<std::int64_t> expected;
    for (const std::size_t i : {0, 8, 23, 38, 53, 68, 83}) {
        expected.push_back(all[i].pts);
    }
    EXPECT_EQ(atTwo, expected);

    // Above the source rate every frame comes exactly once.
    std::vector<std::int64_t> atSixty;
    const VideoDecodeStats stats = decodeVideoFramesAtRate(
        single(), 0, 60.0, 1U, PixelFormat::Gray8, [&atSixty](DecodedVideoFrame&& frame) { atSixty.push_back(frame.pts); });
    ASSERT_EQ(atSixty.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(atSixty[i], all[i].pts);
    }
    EXPECT_EQ(stats.emitted_frames, 90U);
    EXPECT_EQ(stats.decoded_frames, 90U);
    EXPECT_GE(stats.elapsed_seconds, stats.callback_seconds);

    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(decodeVideoFramesAtRate(single(), 0, bad, 1U, PixelFormat::Gray8, [](DecodedVideoFrame&&) {}),
                     RuntimeAssertError);
    }
    EXPECT_THROW(decodeVideoFramesAtRate(single(), 0, 2.0, 0U, PixelFormat::Gray8, [](DecodedVideoFrame&&) {}),
                 RuntimeAssertError);
}

TEST_F(VideoIoTest, SideDivisorRoundsSizesUp) {
    struct Case {
        std::uint64_t divisor;
        std::size_t width;
        std::size_t height;
    };
    for (const Case& c : {Case{1, 160, 120}, Case{2, 80, 60}, Case{7, 23, 18}, Case{1000, 1, 1}}) {
        std::size_t width = 0;
        std::size_t height = 0;
        decodeVideoFramesAtRate(single(), 0, 1.0, c.divisor, PixelFormat::Rgb8, [&](DecodedVideoFrame&& frame) {
            width = frame.image.width();
            height = frame.image.height();
            EXPECT_EQ(frame.image.byteSize(), width * height * 3U);
        });
        EXPECT_EQ(width, c.width) << "divisor " << c.divisor;
        EXPECT_EQ(height, c.height) << "divisor " << c.divisor;
    }
}

TEST_F(VideoIoTest, StoppingAndCancelling) {
    // A consumer that stops at once.
    const VideoDecodeStats stopped = detail::decodeSystemVideoFrames(
        single(), 0, 1U, PixelFormat::Gray8, [](DecodedVideoFrame&&) { return false; }, 0.0, {});
    EXPECT_EQ(stopped.decoded_frames, 1U);

    // Cancelled before the first pull.
    std::uint64_t delivered = 0;
    const VideoDecodeStats cancelledAtOnce = decodeVideoFramesForPlayback(
        single(), 0, 0.0, 1U, [&delivered](DecodedVideoFrame&&) { ++delivered; }, [] { return true; });
    EXPECT_EQ(cancelledAtOnce.decoded_frames, 0U);
    EXPECT_EQ(delivered, 0U);

    // Cancelled after five frames: no more frames follow.
    std::uint64_t seen = 0;
    const VideoDecodeStats cancelledLater = decodeVideoFramesAtRate(
        single(), 0, 1000.0, 4U, PixelFormat::Gray8, [&seen](DecodedVideoFrame&&) { ++seen; },
        [&seen] { return seen >= 5U; });
    EXPECT_EQ(seen, 5U);
    EXPECT_EQ(cancelledLater.emitted_frames, 5U);
}

TEST_F(VideoIoTest, CallbackExceptionPropagatesUnchanged) {
    struct Marker : std::exception {};
    EXPECT_THROW(decodeVideoFramesForPlayback(single(), 0, 0.0, 2U, [](DecodedVideoFrame&&) { throw Marker(); }),
                 Marker);
    // The process is still able to decode afterwards.
    EXPECT_EQ(decodeAll(single(), 0).size(), 90U);
}

TEST_F(VideoIoTest, FileErrors) {
    EXPECT_THROW(probeVideo(fs::path()), RuntimeAssertError);
    const auto ignore = [](DecodedVideoFrame&&) {};
    for (const fs::path& path : {folder_ / "missing.mp4", corrupt()}) {
        try {
            probeVideo(path);
            ADD_FAILURE() << "probe " << path;
        } catch (const RuntimeAssertError& error) {
            ADD_FAILURE() << "runtime check instead of a GStreamer error: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()), "");
        }
        EXPECT_THROW(decodeVideoFramesForPlayback(path, 0, 0.0, 1U, ignore), std::runtime_error);
    }
    try {
        probeVideo(audioOnly());
        ADD_FAILURE() << "audio-only file probed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "!result.video_streams.empty()");
    }
    EXPECT_THROW(decodeVideoFramesForPlayback(single(), 1, 0.0, 1U, ignore), RuntimeAssertError);
    EXPECT_THROW(decodeVideoFramesForPlayback(single(), -1, 0.0, 1U, ignore), RuntimeAssertError);
    EXPECT_THROW(decodeVideoFramesForPlayback(single(), 0, -0.5, 1U, ignore), RuntimeAssertError);
}

TEST_F(VideoIoTest, MissingDecoderIsNamedBeforeAnyPipeline) {
    detail::ensureGstreamerInitialised();
    // Demote every H.264 video decoder below the rank the check accepts, then
    // restore them.
    std::vector<std::pair<GstPluginFeature*, guint>> demoted;
    GList* decoders = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_NONE);
    GstCaps* caps = gst_caps_new_empty_simple("video/x-h264");
    GList* h264 = gst_element_factory_list_filter(decoders, caps, GST_PAD_SINK, FALSE);
    for (GList* item = h264; item != nullptr; item = item->next) {
        auto* feature = GST_PLUGIN_FEATURE(item->data);
        demoted.emplace_back(GST_PLUGIN_FEATURE(gst_object_ref(feature)), gst_plugin_feature_get_rank(feature));
        gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(h264);
    gst_plugin_feature_list_free(decoders);
    gst_caps_unref(caps);
    ASSERT_FALSE(demoted.empty());

    const bool availableWhileDemoted = detail::decoderFactoryAvailable("h264");
    std::string probedCodec;
    std::string probeCheck;
    std::string decodeMessage;
    try {
        probedCodec = probeVideo(single()).video_streams.at(0).codec;
        decodeVideoFramesForPlayback(single(), 0, 0.0, 1U, [](DecodedVideoFrame&&) {});
    } catch (const RuntimeAssertError& error) {
        probeCheck = error.condition();
    } catch (const std::exception& error) {
        decodeMessage = error.what();
    }
    for (auto& [feature, rank] : demoted) {
        gst_plugin_feature_set_rank(feature, rank);
        gst_object_unref(feature);
    }
    EXPECT_FALSE(availableWhileDemoted);
    EXPECT_TRUE(detail::decoderFactoryAvailable("h264"));
    if (probedCodec.empty()) {
        // GStreamer 1.22's discoverer lists no stream at all when the decoder
        // is missing, so the probe itself refuses the file.
        EXPECT_EQ(probeCheck, "!result.video_streams.empty()");
    } else {
        EXPECT_EQ(probedCodec, "h264");
        EXPECT_EQ(decodeMessage, "no decoder available for codec h264; GStreamer installation is missing a plug-in");
    }
}

TEST_F(VideoIoTest, RepeatedDecodesNeverStallAtPreroll) {
    // uridecodebin3 stalls at preroll now and then (more often on a busy
    // machine); many short decodes on several threads at once must all
    // succeed, a stalled one through its retries.
    const std::uint64_t stallsBefore = detail::prerollStallCount();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 75;
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    std::mutex firstFailureMutex;
    std::string firstFailure;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const fs::path& path = (t % 2 == 0) ? single() : multi();
            for (int i = 0; i < kPerThread; ++i) {
                try {
                    const VideoDecodeStats stats = detail::decodeSystemVideoFrames(
                        path, t % 2 == 0 ? 0 : 1, 1U, PixelFormat::Gray8, [](DecodedVideoFrame&&) { return false; },
                        0.0, {});
                    if (stats.decoded_frames == 1U) {
                        ++completed;
                    } else {
                        ++failed;
                    }
                } catch (const std::exception& error) {
                    if (failed.fetch_add(1) == 0) {
                        const std::lock_guard<std::mutex> lock(firstFailureMutex);
                        firstFailure = error.what();
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0) << firstFailure;
    EXPECT_EQ(completed.load(), kThreads * kPerThread);
    RecordProperty("preroll_stall_retries", std::to_string(detail::prerollStallCount() - stallsBefore));
}

// A sample whose RGB rows are padded to 12 bytes comes out packed.
TEST_F(VideoIoTest, ConvertedFrameIsCopiedPacked) {
    detail::ensureGstreamerInitialised();
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, 3,
                                        "height", G_TYPE_INT, 2, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 24, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
    for (std::size_t i = 0; i < 24; ++i) {
        map.data[i] = static_cast<guint8>(i);
    }
    gst_buffer_unmap(buffer, &map);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);

    const Image image = detail::copyConvertedFrame(sample, PixelFormat::Rgb8);
    EXPECT_THROW(detail::copyConvertedFrame(sample, PixelFormat::Gray8), RuntimeAssertError);
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);

    ASSERT_EQ(image.width(), 3U);
    ASSERT_EQ(image.height(), 2U);
    ASSERT_EQ(image.byteSize(), 18U);
    const std::vector<std::uint8_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(std::vector<std::uint8_t>(image.data(), image.data() + 18), expected);
}

TEST_F(VideoIoTest, BusErrorText) {
    detail::ensureGstreamerInitialised();
    struct Case {
        const char* debug;
        std::string expected;
    };
    for (const Case& c : {Case{"where it broke", "decoder fell over debug=where it broke"}, Case{nullptr, "decoder fell over"},
                          Case{"", "decoder fell over"}}) {
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "decoder fell over");
        GstMessage* message = gst_message_new_error(nullptr, error, c.debug);
        EXPECT_EQ(detail::gstreamerErrorText(message), c.expected);
        gst_message_unref(message);
        g_error_free(error);
    }
}

TEST(VideoStreamDisplayNamesTest, CleansAndMakesUnique) {
    struct Case {
        std::vector<std::string> titles;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"  Front\tcam ", "front CAM", "", "..", "Rear"}, {"Front cam", "front CAM (2)", "stream2", "stream3", "Rear"}},
        {{"A", "A", "A (2)"}, {"A", "A (2)", "A (2) (2)"}},
        {{"a\x01" "b\x7f" "c", "x\r\ny", ".", "K\xc3\xa4mera", "k\xc3\xa4mera"},
         {"abc", "x y", "stream2", "K\xc3\xa4mera", "k\xc3\xa4mera (2)"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(videoStreamDisplayNames(c.titles), c.expected);
    }
}

}  // namespace
}  // namespace kestrivan::io
