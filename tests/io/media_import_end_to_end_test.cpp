// Photographs and a two-stream video enter a project the way the import and
// the frame extraction bring them in: JPEGs with EXIF camera data are
// registered with a camera catalogue built from that EXIF, the video is
// registered, its chosen frames are decoded at the timestamps an earlier
// decode reported and written as JPEGs carrying the stream's camera data,
// then published. After saving and reopening, the media catalogue, the
// camera groups and the rig must be what the import and extraction made.

#include "io/image_io.h"
#include "io/system_video_backend_gstreamer.h"
#include "io/video_io.h"

#include "project/project_service_edit_test_support.h"

#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_service/length_prefixed_sha256.h"

#include <gst/gst.h>
#include <gst/tag/tag.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using base::image::Image;
using base::image::PixelFormat;

// Runs a GStreamer launch description whose muxer is "name=m" and whose last
// element is "filesink name=out" to end of stream, writing to `target`.
void makeVideo(const std::string& description, const sfs::path& target, const std::string& make,
               const std::string& model)
{
    io::detail::ensureGstreamerInitialised();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr) {
        g_error_free(error);
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    ASSERT_NE(out, nullptr);
    g_object_set(out, "location", target.c_str(), nullptr);
    gst_object_unref(out);
    // The capturing device goes into the container's tags, where a camera
    // would record it for all of its streams.
    GstElement* muxer = gst_bin_get_by_name(GST_BIN(pipeline), "m");
    ASSERT_NE(muxer, nullptr);
    ASSERT_TRUE(GST_IS_TAG_SETTER(muxer));
    gst_tag_setter_add_tags(GST_TAG_SETTER(muxer), GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MANUFACTURER, make.c_str(),
                            GST_TAG_DEVICE_MODEL, model.c_str(), nullptr);
    gst_object_unref(muxer);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ASSERT_TRUE(eos) << description;
}

// A colour gradient that differs per `seed`, so that every photo has its own
// bytes.
Image gradient(std::size_t width, std::size_t height, std::uint8_t seed)
{
    Image image(width, height, PixelFormat::Rgb8);
    std::uint8_t* pixel = image.data();
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            *pixel++ = static_cast<std::uint8_t>(x * 4 + seed);
            *pixel++ = static_cast<std::uint8_t>(y * 5);
            *pixel++ = static_cast<std::uint8_t>(seed * 3 + x + y);
        }
    }
    return image;
}

std::string sha256Of(const sfs::path& path)
{
    std::error_code ec;
    const auto digest = fs::sha256OfFile(path, ec);
    EXPECT_TRUE(digest.has_value()) << path << ": " << ec.message();
    return digest.value_or("");
}

struct PhotoPlan {
    const char* name;
    const char* make;
    const char* model;
    double focalMm;
    double focal35mm;
};

struct DecodedFrame {
    std::int64_t pts = 0;
    std::uint64_t frameNumber = 0;
};

class MediaImportEndToEndTest : public EditServiceFixture {
protected:
    // Plays the import's camera catalogue build: photos whose EXIF names the
    // same camera and focal length share a group, focal length in pixels from
    // the 35 mm equivalent.
    static domain::CameraCatalog camerasFromExif(const domain::MediaCatalog& media,
                                                 const std::map<std::string, io::ImageMetadata>& exifByPath)
    {
        domain::CameraCatalog cameras;
        std::map<std::string, std::string> groupByKey;
        for (const auto& image : media.images) {
            const io::ImageMetadata& exif = exifByPath.at(image.originalPath);
            const std::string key = exif.make.value_or("") + "|" + exif.model.value_or("") + "|" +
                                    std::to_string(exif.focal_length_mm.value_or(0.0));
            auto [at, added] = groupByKey.emplace(key, "");
            if (added) {
                domain::CameraGroup group;
                char id[32];
                std::snprintf(id, sizeof id, "camgroup_%010llu",
                              static_cast<unsigned long long>(cameras.nextGroupOrdinal++));
                group.id = group.lineageId = id;
                group.name = group.lineageBaseName = exif.make.value_or("") + " " + exif.model.value_or("");
                group.width = image.width;
                group.height = image.height;
                group.fx = group.fy =
                    static_cast<double>(std::max(image.width, image.height)) * exif.focal_length_35mm.value_or(0.0) /
                    36.0;
                group.cx = image.width * 0.5;
                group.cy = image.height * 0.5;
                cameras.cameraGroups.push_back(group);
                at->second = group.id;
            }
            cameras.imageAssignments.push_back({image.id, image.ordinal, at->second, true});
        }
        return cameras;
    }

    // Every frame of `stream` as a first decode numbers it.
    std::vector<DecodedFrame> preliminaryDecode(const sfs::path& video, std::int32_t stream)
    {
        std::vector<DecodedFrame> frames;
        io::decodeVideoFramesAtRate(video, stream, 1000.0, 2U, PixelFormat::Gray8,
                                    [&frames](io::DecodedVideoFrame&& frame) {
                                        frames.push_back({frame.pts, frame.source_frame_number});
                                    });
        return frames;
    }
};

TEST_F(MediaImportEndToEndTest, PhotosAndTwoStreamVideoSurviveSaveAndReopenAsImported)
{
    // --- Photographs with EXIF written by our own writer.
    const std::vector<PhotoPlan> photoPlans = {
        {"a.jpg", "Acme", "A1", 4.5, 27.0},
        {"b.jpg", "Acme", "A1", 4.5, 27.0},
        {"c.jpeg", "Bravo Optics", "B-200", 6.25, 40.0},
    };
    const sfs::path photoFolder = base() / "camera";
    sfs::create_directories(photoFolder);
    std::vector<domain::ImageRecord> photos;
    std::map<std::string, io::ImageMetadata> exifByPath;
    for (std::size_t i = 0; i < photoPlans.size(); ++i) {
        const PhotoPlan& plan = photoPlans[i];
        const sfs::path path = photoFolder / plan.name;
        io::ImageWriteOptions options;
        options.jpeg_quality = 92;
        options.exif_metadata = io::ImageMetadata{plan.make, plan.model, plan.focalMm, plan.focal35mm, {}, {}, {}};
        io::writeImage(path, gradient(64, 48, static_cast<std::uint8_t>(17 * i)), options);

        // The import reads the camera data back from the file it found.
        const io::ImageMetadata exif = io::readImageMetadata(path);
        ASSERT_EQ(exif.make, std::optional<std::string>(plan.make)) << plan.name;
        ASSERT_EQ(exif.model, std::optional<std::string>(plan.model)) << plan.name;
        ASSERT_TRUE(exif.focal_length_mm.has_value()) << plan.name;
        EXPECT_DOUBLE_EQ(*exif.focal_length_mm, plan.focalMm) << plan.name;
        ASSERT_EQ(exif.focal_length_35mm, std::optional<double>(plan.focal35mm)) << plan.name;
        exifByPath[path.string()] = exif;

        const Image decoded = io::readImage(path, io::ImageReadOptions{});
        auto record = photo(path.string(), static_cast<std::uint32_t>(decoded.width()),
                            static_cast<std::uint32_t>(decoded.height()));
        record.displayName = plan.name;
        record.fileSizeBytes = sfs::file_size(path);
        record.contentHash = sha256Of(path);
        photos.push_back(record);
    }

    // --- A video with two synchronised camera streams of different sizes.
    const sfs::path videoPath = base() / "capture" / "walk.mp4";
    sfs::create_directories(videoPath.parent_path());
    ASSERT_NO_FATAL_FAILURE(
        makeVideo("mp4mux name=m ! filesink name=out "
                  "videotestsrc num-buffers=45 ! video/x-raw,width=160,height=120,framerate=15/1 ! "
                  "x264enc speed-preset=ultrafast ! taginject tags=\"title=front\" ! m. "
                  "videotestsrc pattern=ball num-buffers=45 ! video/x-raw,width=96,height=64,framerate=15/1 ! "
                  "x264enc speed-preset=ultrafast ! taginject tags=\"title=rear\" ! m.",
                  videoPath, "Acme", "RigCam"));
    const io::VideoInfo info = io::probeVideo(videoPath);
    ASSERT_EQ(info.video_streams.size(), 2u);
    std::vector<std::string> titles;
    for (const auto& stream : info.video_streams) {
        titles.push_back(stream.title);
        EXPECT_EQ(stream.camera_make, std::optional<std::string>("Acme"));
        EXPECT_EQ(stream.camera_model, std::optional<std::string>("RigCam"));
    }
    const std::vector<std::string> roles = io::videoStreamDisplayNames(titles);

    domain::VideoRecord video;
    video.displayName = "walk";
    video.originalPath = videoPath.string();
    video.durationSeconds = info.duration_seconds;
    video.fileSizeBytes = info.file_size_bytes;
    video.decoderBackend = info.backend;
    for (const auto& probed : info.video_streams) {
        domain::VideoStreamRecord stream;
        stream.streamIndex = probed.stream_index;
        stream.role = roles[static_cast<std::size_t>(probed.stream_index)];
        stream.codecName = probed.codec;
        stream.width = probed.width;
        stream.height = probed.height;
        stream.timeBaseNumerator = probed.time_base_numerator;
        stream.timeBaseDenominator = probed.time_base_denominator;
        stream.nominalFramesPerSecond = probed.frame_rate;
        stream.sourceFrameCount = probed.frame_count;
        stream.cameraMake = probed.camera_make.value_or("");
        stream.cameraModel = probed.camera_model.value_or("");
        stream.focalLengthMillimeters = probed.focal_length_mm.value_or(0.0);
        stream.focalLength35mmEquivalent = probed.focal_length_35mm_equivalent.value_or(0.0);
        video.streams.push_back(stream);
    }

    // --- One batch: the photos with their cameras, the video registered.
    domain::MediaCatalog planned;
    for (std::uint32_t i = 0; i < photos.size(); ++i) {
        domain::ImageRecord image = photos[i];
        char id[32];
        std::snprintf(id, sizeof id, "img_%010u", i);
        image.id = id;
        image.ordinal = i;
        planned.images.push_back(image);
    }
    const domain::CameraCatalog photoCameras = camerasFromExif(planned, exifByPath);
    ASSERT_EQ(photoCameras.cameraGroups.size(), 2u);
    std::vector<domain::VideoRecord> videos = {video};
    std::error_code ec;
    ASSERT_TRUE(service().addMediaBatch(photos, videos, ec, {}, photoCameras)) << ec.message();
    ASSERT_EQ(videos.size(), 1u);
    video = videos[0];
    ASSERT_EQ(video.id.size(), 28u);
    EXPECT_EQ(video.id, "vid_" + video.sourceFingerprintSha256.substr(0, 24));
    EXPECT_TRUE(video.contentHash.empty()); // known only once frames are extracted

    // --- Frame extraction: captures common to both streams, chosen from a
    // first decode, then decoded again at exactly those timestamps.
    std::vector<std::vector<DecodedFrame>> preliminary;
    for (const auto& stream : video.streams) {
        preliminary.push_back(preliminaryDecode(videoPath, stream.streamIndex));
        ASSERT_EQ(preliminary.back().size(), 45u) << stream.role;
    }
    std::vector<DecodedFrame> chosen;
    for (const std::size_t at : {std::size_t{3}, std::size_t{20}, std::size_t{41}}) {
        const DecodedFrame& candidate = preliminary[0][at];
        const bool inBoth = std::any_of(preliminary[1].begin(), preliminary[1].end(), [&](const DecodedFrame& other) {
            return other.pts == candidate.pts && other.frameNumber == candidate.frameNumber;
        });
        ASSERT_TRUE(inBoth) << "the generated streams must share their timestamps";
        chosen.push_back(candidate);
    }
    std::vector<std::int64_t> chosenPts;
    for (const auto& frame : chosen) {
        chosenPts.push_back(frame.pts);
    }

    video.extractionId = "extraction-e2e";
    char stagingPattern[4096];
    std::snprintf(stagingPattern, sizeof stagingPattern, "%s",
                  (filesDir() / "assets" / ".v-XXXXXX").string().c_str());
    sfs::create_directories(filesDir() / "assets");
    ASSERT_NE(::mkdtemp(stagingPattern), nullptr);
    const sfs::path staging = stagingPattern;

    std::vector<service::VideoExtractionFrameInput> frames;
    std::map<std::string, std::string> stagedDigestByName;
    for (const auto& stream : video.streams) {
        std::vector<service::VideoExtractionFrameInput> ofStream;
        io::decodeVideoFramesAtPts(videoPath, stream.streamIndex, chosenPts, PixelFormat::Rgb8,
                                   [&](io::DecodedVideoFrame&& decoded) {
                                       service::VideoExtractionFrameInput frame;
                                       auto& image = frame.image;
                                       image.kind = domain::ImageKind::VideoFrame;
                                       image.sourceVideoId = video.id;
                                       image.extractionId = video.extractionId;
                                       image.sourceViewRole = stream.role;
                                       image.sourceVideoStreamIndex = decoded.stream_index;
                                       image.width = static_cast<std::uint32_t>(decoded.image.width());
                                       image.height = static_cast<std::uint32_t>(decoded.image.height());
                                       image.sourceCaptureOrdinal = static_cast<std::uint32_t>(ofStream.size());
                                       image.sourceFrameNumber = decoded.source_frame_number;
                                       image.sourcePts = decoded.pts;
                                       image.sourceTimeBaseNumerator = decoded.time_base_numerator;
                                       image.sourceTimeBaseDenominator = decoded.time_base_denominator;

                                       io::ImageWriteOptions options;
                                       options.jpeg_quality = 95;
                                       io::ImageMetadata exif;
                                       if (!stream.cameraMake.empty()) {
                                           exif.make = stream.cameraMake;
                                       }
                                       if (!stream.cameraModel.empty()) {
                                           exif.model = stream.cameraModel;
                                       }
                                       if (stream.focalLengthMillimeters > 0.0) {
                                           exif.focal_length_mm = stream.focalLengthMillimeters;
                                       }
                                       if (stream.focalLength35mmEquivalent > 0.0) {
                                           exif.focal_length_35mm = stream.focalLength35mmEquivalent;
                                       }
                                       options.exif_metadata = exif;
                                       frame.stagedFile = staging / (stream.role + "_" +
                                                                     std::to_string(decoded.source_frame_number) +
                                                                     ".jpg");
                                       io::writeImage(frame.stagedFile, decoded.image, options);
                                       frame.readyForAdoption = true;
                                       image.fileSizeBytes = sfs::file_size(frame.stagedFile);
                                       image.contentHash = sha256Of(frame.stagedFile);
                                       ofStream.push_back(frame);
                                   });
        ASSERT_EQ(ofStream.size(), chosen.size()) << stream.role;
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            EXPECT_EQ(ofStream[k].image.sourcePts, chosen[k].pts);
            EXPECT_EQ(ofStream[k].image.sourceFrameNumber, chosen[k].frameNumber);
        }
        frames.insert(frames.end(), ofStream.begin(), ofStream.end());
    }

    const auto result = service().publishVideoExtraction(video, frames, ec);
    ASSERT_TRUE(result.published) << result.reason << " " << ec.message();
    EXPECT_EQ(result.captureCount, 3u);
    EXPECT_EQ(result.imageCount, 6u);
    EXPECT_EQ(result.adoptedReadyFrames, 6u);
    EXPECT_EQ(result.copiedFrameBytes, 0u);
    EXPECT_EQ(result.calibrationGroupCount, 2u);
    EXPECT_TRUE(result.explicitRig);

    // --- Save, close and reopen: everything must come back from disk.
    ASSERT_TRUE(service().saveProject(ec)) << ec.message();
    const auto mediaBeforeClose = service().loadMediaCatalog(ec).catalog;
    const auto camerasBeforeClose = service().loadCameraCatalog(ec);
    service_->closeProject(false);
    service_ = std::make_unique<service::ProjectService>(paths());
    ASSERT_TRUE(service().openProject(kvx(), ec)) << ec.message();

    const auto loaded = service().loadMediaCatalog(ec);
    ASSERT_FALSE(ec) << ec.message();
    const domain::MediaCatalog& media = loaded.catalog;
    EXPECT_EQ(media, mediaBeforeClose);
    const auto cameras = service().loadCameraCatalog(ec);
    ASSERT_TRUE(cameras.has_value()) << ec.message();
    EXPECT_EQ(cameras, camerasBeforeClose);

    // The video: registered once, now with the exact digest of its file.
    ASSERT_EQ(media.videos.size(), 1u);
    const domain::VideoRecord& storedVideo = media.videos[0];
    EXPECT_EQ(storedVideo.id, video.id);
    EXPECT_EQ(storedVideo.contentHash, sha256Of(videoPath));
    EXPECT_EQ(storedVideo.extractionId, "extraction-e2e");
    ASSERT_EQ(storedVideo.streams.size(), 2u);
    EXPECT_EQ(storedVideo.streams[0].role, "front");
    EXPECT_EQ(storedVideo.streams[1].role, "rear");
    EXPECT_EQ(storedVideo.streams[1].cameraMake, "Acme");
    EXPECT_EQ(storedVideo.streams[1].cameraModel, "RigCam");

    // Images: the photos as imported, then one image per stream and capture.
    ASSERT_EQ(media.images.size(), 9u);
    for (std::uint32_t i = 0; i < media.images.size(); ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "img_%010u", i);
        EXPECT_EQ(media.images[i].id, id);
        EXPECT_EQ(media.images[i].ordinal, i);
    }
    for (std::size_t i = 0; i < photos.size(); ++i) {
        EXPECT_EQ(media.images[i].kind, domain::ImageKind::Photo);
        EXPECT_EQ(media.images[i].originalPath, photos[i].originalPath);
        EXPECT_EQ(media.images[i].contentHash, photos[i].contentHash);
    }
    const std::string extractionFolder =
        "assets/v/" + gui::sha256OfLengthPrefixedParts({video.id, video.extractionId});
    const std::uint64_t largestFrame = chosen.back().frameNumber;
    const std::size_t digits = std::to_string(largestFrame).size();
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const domain::ImageRecord& image = media.images[photos.size() + k];
        const domain::ImageRecord& input = frames[k].image;
        const std::size_t streamOrdinal = k / chosen.size();
        const domain::VideoStreamRecord& stream = video.streams[streamOrdinal];
        SCOPED_TRACE(image.id);
        EXPECT_EQ(image.kind, domain::ImageKind::VideoFrame);
        EXPECT_EQ(image.sourceVideoId, video.id);
        EXPECT_EQ(image.sourceViewRole, stream.role);
        EXPECT_EQ(image.sourceVideoStreamIndex, stream.streamIndex);
        EXPECT_EQ(image.sourceCaptureOrdinal, k % chosen.size());
        EXPECT_EQ(image.sourcePts, input.sourcePts);
        EXPECT_EQ(image.sourceFrameNumber, input.sourceFrameNumber);
        EXPECT_EQ(image.width, stream.width);
        EXPECT_EQ(image.height, stream.height);
        std::string padded = std::to_string(image.sourceFrameNumber);
        padded.insert(0, digits - padded.size(), '0');
        EXPECT_EQ(image.displayName, "stream" + std::to_string(streamOrdinal) + "_frame" + padded + ".jpg");
        EXPECT_EQ(image.projectRelativePath, extractionFolder + "/" + std::to_string(streamOrdinal) + "_" +
                                                 std::to_string(image.sourceFrameNumber) + ".jpg");

        // The published file is the frame as the extraction wrote it: moved,
        // not rewritten, still a decodable JPEG with the stream's camera data.
        const sfs::path published = filesDir() / image.projectRelativePath;
        ASSERT_TRUE(sfs::is_regular_file(published));
        EXPECT_FALSE(sfs::exists(frames[k].stagedFile));
        EXPECT_EQ(image.contentHash, input.contentHash);
        EXPECT_EQ(sha256Of(published), image.contentHash);
        EXPECT_EQ(sfs::file_size(published), image.fileSizeBytes);
        const Image pixels = io::readImage(published, io::ImageReadOptions{});
        EXPECT_EQ(pixels.width(), stream.width);
        EXPECT_EQ(pixels.height(), stream.height);
        const io::ImageMetadata exif = io::readImageMetadata(published);
        EXPECT_EQ(exif.make.value_or(""), stream.cameraMake);
        EXPECT_EQ(exif.model.value_or(""), stream.cameraModel);
    }

    // Cameras: the photo groups from EXIF stay, each video stream has its own
    // fisheye group, and the two stream groups form the video's rig.
    ASSERT_EQ(cameras->cameraGroups.size(), 4u);
    for (std::size_t g = 0; g < 2; ++g) {
        EXPECT_EQ(cameras->cameraGroups[g], photoCameras.cameraGroups[g]);
    }
    EXPECT_DOUBLE_EQ(cameras->cameraGroups[0].fx, 64.0 * 27.0 / 36.0);
    EXPECT_DOUBLE_EQ(cameras->cameraGroups[1].fx, 64.0 * 40.0 / 36.0);
    std::map<std::string, std::string> groupOfRole;
    std::set<std::string> groupIds;
    for (std::size_t s = 0; s < 2; ++s) {
        const domain::CameraGroup& group = cameras->cameraGroups[2 + s];
        const domain::VideoStreamRecord& stream = video.streams[s];
        SCOPED_TRACE(stream.role);
        EXPECT_EQ(group.sourceVideoId, video.id);
        EXPECT_EQ(group.name, "walk / " + stream.role);
        EXPECT_EQ(group.lineageId, group.id);
        EXPECT_EQ(group.cameraModel, "equidistant");
        EXPECT_EQ(group.source, "video");
        EXPECT_EQ(group.width, stream.width);
        EXPECT_EQ(group.height, stream.height);
        const double side = static_cast<double>(std::max(stream.width, stream.height));
        EXPECT_DOUBLE_EQ(group.fx, side / std::numbers::pi);
        EXPECT_DOUBLE_EQ(group.fy, side / std::numbers::pi);
        EXPECT_EQ(group.detectedFisheyeRadiusPixels, std::min(stream.width, stream.height) / 2);
        EXPECT_DOUBLE_EQ(group.cx, stream.width * 0.5);
        EXPECT_DOUBLE_EQ(group.cy, stream.height * 0.5);
        groupOfRole[stream.role] = group.id;
        groupIds.insert(group.id);
    }
    for (const auto& group : photoCameras.cameraGroups) {
        groupIds.insert(group.id);
    }
    EXPECT_EQ(groupIds.size(), 4u) << "every group has its own identifier";
    ASSERT_EQ(cameras->cameraRigs.size(), 1u);
    EXPECT_EQ(cameras->cameraRigs[0].name, "walk");
    EXPECT_EQ(cameras->cameraRigs[0].groupIds,
              (std::vector<std::string>{cameras->cameraGroups[2].id, cameras->cameraGroups[3].id}));

    ASSERT_EQ(cameras->imageAssignments.size(), media.images.size());
    for (std::size_t i = 0; i < media.images.size(); ++i) {
        const domain::ImageCamera& assignment = cameras->imageAssignments[i];
        const domain::ImageRecord& image = media.images[i];
        EXPECT_EQ(assignment.imageId, image.id);
        EXPECT_EQ(assignment.imageOrdinal, image.ordinal);
        EXPECT_TRUE(assignment.enabled);
        const std::string expectedGroup = image.kind == domain::ImageKind::Photo
                                              ? photoCameras.imageAssignments[i].cameraGroupId
                                              : groupOfRole.at(image.sourceViewRole);
        EXPECT_EQ(assignment.cameraGroupId, expectedGroup) << image.id;
    }
    EXPECT_EQ(photoCameras.imageAssignments[0].cameraGroupId, photoCameras.imageAssignments[1].cameraGroupId);
    EXPECT_NE(photoCameras.imageAssignments[0].cameraGroupId, photoCameras.imageAssignments[2].cameraGroupId);
}

} // namespace
