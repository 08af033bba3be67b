#include "project/project_format/media_catalog_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrivan::format {
namespace {

using domain::ImageKind;
using domain::ImageRecord;
using domain::MediaCatalog;
using domain::TemporalCaptureGrid;
using domain::VideoRecord;
using domain::VideoStreamRecord;

const std::string kDigest(64, 'f');

ImageRecord maskedPhoto() {
    ImageRecord image;
    image.id = "img_0000000000";
    image.displayName = "Shot \"1\" & <2> 'x'";
    image.originalPath = "/in/a.jpg";
    image.width = 4;
    image.height = 3;
    image.fileSizeBytes = 1000;
    image.modifiedUtc = "2024-01-02T03:04:05Z";
    image.contentHash = "abc";
    image.includedInAlignment = false;
    image.ignoredMaskPath = "assets/im/m.png";
    image.ignoredMaskSizeBytes = 77;
    image.ignoredMaskSha256 = "def";
    image.ignoredMaskIgnoredPixels = 12;
    return image;
}

VideoRecord clip() {
    VideoRecord video;
    video.id = "video_1";
    video.displayName = "Clip";
    video.originalPath = "/v.mp4";
    video.durationSeconds = 12.5;
    video.width = 1920;
    video.height = 1080;
    video.fps = 29.97;
    video.fileSizeBytes = 5000;
    video.sourceFingerprintAlgorithm = "sampled-sha256-v1";
    video.sourceFingerprintSha256 = kDigest;
    video.sourceFingerprintSampledBytes = 4096;
    video.sourceFingerprintTotalSourceBytes = 4096;
    video.sourceFingerprintSourceCount = 1;
    VideoStreamRecord stream;
    stream.streamIndex = 0;
    stream.role = "main";
    stream.codecName = "h264";
    stream.width = 1920;
    stream.height = 1080;
    stream.timeBaseNumerator = 1;
    stream.timeBaseDenominator = 30000;
    stream.nominalFramesPerSecond = 0.1;
    stream.sourceFrameCount = 360;
    stream.cameraMake = "Acme";
    stream.cameraModel = "X1";
    stream.focalLengthMillimeters = 4.5;
    stream.focalLength35mmEquivalent = 26;
    video.streams.push_back(stream);
    return video;
}

TemporalCaptureGrid grid2x1() {
    TemporalCaptureGrid grid;
    grid.id = "temporal-grid-0";
    grid.sourceRoot = "/caps";
    grid.moments = {{"moment-0", "T0", 0}, {"moment-1", "T1", 1}};
    grid.cameras = {{"camera-0", "cam0/img.jpg", 0}};
    return grid;
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

TEST(MediaCatalogXmlWriter, EmptyCatalogueIsNineteenLines) {
    MediaCatalog catalog;
    catalog.assetId = "media_catalog_65f1a2b3";
    EXPECT_EQ(writeMediaCatalogXml(catalog),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<MediaCatalog\n"
              "    fileType=\"quendril.media.catalog\"\n"
              "    formatVersion=\"7\"\n"
              "    assetId=\"media_catalog_65f1a2b3\">\n"
              "\n"
              "    <Images>\n"
              "    </Images>\n"
              "\n"
              "    <Videos>\n"
              "    </Videos>\n"
              "\n"
              "    <TemporalCaptureGrids>\n"
              "    </TemporalCaptureGrids>\n"
              "\n"
              "    <VideoStreams>\n"
              "    </VideoStreams>\n"
              "\n"
              "</MediaCatalog>\n");
    catalog.formatVersion = 2;
    const std::string v2 = writeMediaCatalogXml(catalog);
    EXPECT_EQ(v2.find("TemporalCaptureGrids"), std::string::npos);
    EXPECT_EQ(v2.find("VideoStreams"), std::string::npos);
    EXPECT_EQ(readMediaCatalogXml(v2), std::optional<MediaCatalog>(catalog));
}

TEST(MediaCatalogXmlWriter, ExactLayoutOfEveryElement) {
    MediaCatalog catalog;
    catalog.assetId = "media_catalog_1";
    catalog.images.push_back(maskedPhoto());
    catalog.videos.push_back(clip());
    catalog.temporalCaptureGrids.push_back(grid2x1());
    EXPECT_EQ(writeMediaCatalogXml(catalog),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<MediaCatalog\n"
              "    fileType=\"quendril.media.catalog\"\n"
              "    formatVersion=\"7\"\n"
              "    assetId=\"media_catalog_1\">\n"
              "\n"
              "    <Images>\n"
              "        <Image\n"
              "            id=\"img_0000000000\"\n"
              "            ordinal=\"0\"\n"
              "            kind=\"photo\"\n"
              "            displayName=\"Shot &quot;1&quot; &amp; &lt;2&gt; 'x'\"\n"
              "            originalPath=\"/in/a.jpg\"\n"
              "            projectRelativePath=\"\"\n"
              "            sourceVideoId=\"\"\n"
              "            width=\"4\"\n"
              "            height=\"3\"\n"
              "            fileSizeBytes=\"1000\"\n"
              "            modifiedUtc=\"2024-01-02T03:04:05Z\"\n"
              "            contentHash=\"abc\"\n"
              "            includedInAlignment=\"false\"\n"
              "            ignoredMaskPath=\"assets/im/m.png\"\n"
              "            ignoredMaskSizeBytes=\"77\"\n"
              "            ignoredMaskSha256=\"def\"\n"
              "            ignoredMaskIgnoredPixels=\"12\"\n"
              "            sourceViewRole=\"\"\n"
              "            extractionId=\"\"\n"
              "            sourceVideoStreamIndex=\"-1\"\n"
              "            sourceCaptureOrdinal=\"0\"\n"
              "            sourceFrameNumber=\"0\"\n"
              "            sourcePts=\"0\"\n"
              "            sourceTimeBaseNumerator=\"0\"\n"
              "            sourceTimeBaseDenominator=\"0\"\n"
              "            temporalGridId=\"\"\n"
              "            timeMomentId=\"\"\n"
              "            temporalCameraId=\"\" />\n"
              "    </Images>\n"
              "\n"
              "    <Videos>\n"
              "        <Video\n"
              "            id=\"video_1\"\n"
              "            displayName=\"Clip\"\n"
              "            originalPath=\"/v.mp4\"\n"
              "            durationSeconds=\"12.5\"\n"
              "            width=\"1920\"\n"
              "            height=\"1080\"\n"
              "            fps=\"29.969999999999999\"\n"
              "            fileSizeBytes=\"5000\"\n"
              "            contentHash=\"\"\n"
              "            extractionId=\"\"\n"
              "            extractionAlgorithmVersion=\"6\"\n"
              "            decoderBackend=\"\"\n"
              "            preliminaryFramesPerSecond=\"8\"\n"
              "            preliminarySideDivisor=\"3\"\n"
              "            targetOverlapFrames=\"12\"\n"
              "            goodCoarseMatchThreshold=\"0\"\n"
              "            targetFineMatchThreshold=\"100\"\n"
              "            preliminaryThresholdSafetyFactor=\"2\"\n"
              "            jpegQuality=\"95\"\n"
              "            sourceFingerprintAlgorithm=\"sampled-sha256-v1\"\n"
              "            sourceFingerprintSha256=\"" + kDigest + "\"\n"
              "            sourceFingerprintSampledBytes=\"4096\"\n"
              "            sourceFingerprintTotalSourceBytes=\"4096\"\n"
              "            sourceFingerprintSourceCount=\"1\" />\n"
              "    </Videos>\n"
              "\n"
              "    <TemporalCaptureGrids>\n"
              "        <TemporalCaptureGrid id=\"temporal-grid-0\" sourceRoot=\"/caps\""
              " poseSharingPolicy=\"full-pose-shared\" />\n"
              "        <TimeMoment gridId=\"temporal-grid-0\" id=\"moment-0\" displayName=\"T0\" ordinal=\"0\" />\n"
              "        <TimeMoment gridId=\"temporal-grid-0\" id=\"moment-1\" displayName=\"T1\" ordinal=\"1\" />\n"
              "        <TemporalCamera gridId=\"temporal-grid-0\" id=\"camera-0\""
              " relativeImagePath=\"cam0/img.jpg\" ordinal=\"0\" />\n"
              "    </TemporalCaptureGrids>\n"
              "\n"
              "    <VideoStreams>\n"
              "        <VideoStream videoId=\"video_1\"\n"
              "            streamIndex=\"0\"\n"
              "            sourcePath=\"\"\n"
              "            role=\"main\"\n"
              "            codecName=\"h264\"\n"
              "            width=\"1920\" height=\"1080\"\n"
              "            timeBaseNumerator=\"1\"\n"
              "            timeBaseDenominator=\"30000\"\n"
              "            nominalFramesPerSecond=\"0.10000000000000001\"\n"
              "            sourceFrameCount=\"360\"\n"
              "            cameraMake=\"Acme\"\n"
              "            cameraModel=\"X1\"\n"
              "            focalLengthMillimeters=\"4.5\"\n"
              "            focalLength35mmEquivalent=\"26\" />\n"
              "    </VideoStreams>\n"
              "\n"
              "</MediaCatalog>\n");
}

TEST(MediaCatalogXmlWriter, VersionGatesAndValueForms) {
    MediaCatalog catalog;
    catalog.images.push_back(ImageRecord{});
    catalog.images[0].displayName = "line\nfeed";
    VideoRecord video = clip();
    video.streams.clear();
    catalog.videos.push_back(video);
    catalog.temporalCaptureGrids.push_back(grid2x1());
    catalog.temporalCaptureGrids[0].poseSharingPolicy = static_cast<domain::PoseSharingPolicy>(9);

    catalog.formatVersion = 5;
    std::string text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("            sourceTimeBaseDenominator=\"0\" />\n"), std::string::npos);
    EXPECT_EQ(text.find("sourceFrameNumber"), std::string::npos);
    EXPECT_NE(text.find("sourceVideoStreamIndex=\"-1\""), std::string::npos);
    EXPECT_NE(text.find("displayName=\"line\nfeed\""), std::string::npos);
    EXPECT_NE(text.find("    <VideoStreams>\n    </VideoStreams>\n"), std::string::npos);
    EXPECT_EQ(text.find("TemporalCaptureGrid"), std::string::npos);

    catalog.formatVersion = 6;
    text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("sourceCaptureOrdinal=\"0\"\n            sourceFrameNumber=\"0\"\n            sourcePts=\"0\""),
              std::string::npos);

    catalog.formatVersion = 7;
    text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("            temporalCameraId=\"\" />\n"), std::string::npos);
    EXPECT_NE(text.find("poseSharingPolicy=\"invalid\""), std::string::npos);

    // Version 0 is written like 1 and above 7 like 7.
    catalog.formatVersion = 0;
    text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("            includedInAlignment=\"true\" />\n"), std::string::npos);
    EXPECT_NE(text.find("            contentHash=\"\" />\n"), std::string::npos);
    catalog.formatVersion = 9;
    text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("<TemporalCaptureGrids>"), std::string::npos);

    // Video extraction settings from 3, fingerprint from 4, camera metadata from 5.
    catalog.temporalCaptureGrids.clear();
    catalog.videos = {clip()};
    catalog.formatVersion = 3;
    text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("            jpegQuality=\"95\" />\n"), std::string::npos);
    EXPECT_NE(text.find("            sourceFrameCount=\"360\" />\n"), std::string::npos);
    catalog.formatVersion = 4;
    text = writeMediaCatalogXml(catalog);
    EXPECT_NE(text.find("            sourceFingerprintSourceCount=\"1\" />\n"), std::string::npos);
    EXPECT_EQ(text.find("cameraMake"), std::string::npos);
}

// A catalogue that meets the invariants of its version, with every field the
// version stores set away from its default.
MediaCatalog fullCatalog(std::uint32_t version) {
    MediaCatalog catalog;
    catalog.assetId = "media_catalog_abc";
    catalog.formatVersion = version;

    ImageRecord photo = maskedPhoto();
    if (version < 2) {
        photo.ignoredMaskPath.clear();
        photo.ignoredMaskSizeBytes = 0;
        photo.ignoredMaskSha256.clear();
        photo.ignoredMaskIgnoredPixels = 0;
    }
    catalog.images.push_back(photo);

    ImageRecord frame;
    frame.id = "frame_1";
    frame.ordinal = 4294967295u;
    frame.kind = ImageKind::VideoFrame;
    frame.displayName = "Frame";
    frame.projectRelativePath = "assets/vf/f.jpg";
    frame.sourceVideoId = "video_1";
    frame.width = 1920;
    frame.height = 1080;
    frame.fileSizeBytes = 18446744073709551615ULL;
    if (version >= 3) {
        frame.sourceViewRole = "main";
        frame.extractionId = "run-1";
        frame.sourceVideoStreamIndex = -2147483647 - 1;
        frame.sourceCaptureOrdinal = 9;
        frame.sourcePts = -9223372036854775807LL - 1;
        frame.sourceTimeBaseNumerator = 1;
        frame.sourceTimeBaseDenominator = 2147483647;
    }
    if (version >= 6) {
        frame.sourceFrameNumber = 123;
    }
    catalog.images.push_back(frame);

    VideoRecord video = clip();
    video.durationSeconds = 1.0 / 3.0;
    video.fps = 1e-300;
    if (version >= 3) {
        video.extractionId = "run-1";
        video.extractionAlgorithmVersion = 7;
        video.decoderBackend = "ffmpeg";
        video.preliminaryFramesPerSecond = 2.5;
        video.preliminarySideDivisor = 4;
        video.targetOverlapFrames = 20;
        video.goodCoarseMatchThreshold = 50;
        video.targetFineMatchThreshold = 150;
        video.preliminaryThresholdSafetyFactor = 1.75;
        video.jpegQuality = 90;
    }
    if (version < 4) {
        video.sourceFingerprintAlgorithm.clear();
        video.sourceFingerprintSha256.clear();
        video.sourceFingerprintSampledBytes = 0;
        video.sourceFingerprintTotalSourceBytes = 0;
        video.sourceFingerprintSourceCount = 0;
    }
    if (version < 5) {
        video.streams[0].cameraMake.clear();
        video.streams[0].cameraModel.clear();
        video.streams[0].focalLengthMillimeters = 0;
        video.streams[0].focalLength35mmEquivalent = 0;
    }
    if (version < 3) {
        video.streams.clear();
    } else {
        VideoStreamRecord second;
        second.streamIndex = 1;
        second.sourcePath = "/right.mp4";
        second.role = "right";
        second.codecName = "hevc";
        second.nominalFramesPerSecond = std::numeric_limits<double>::max();
        second.sourceFrameCount = -1;
        video.streams.push_back(second);
    }
    catalog.videos.push_back(video);
    VideoRecord bare;
    bare.id = "video_2";
    catalog.videos.push_back(bare);
    return catalog;
}

// At version 7 a grid excludes videos, so the temporal round trip has its own catalogue.
MediaCatalog temporalCatalog() {
    MediaCatalog catalog;
    catalog.assetId = "media_catalog_t";
    catalog.temporalCaptureGrids.push_back(grid2x1());
    catalog.temporalCaptureGrids[0].cameras.push_back({"camera-1", "cam1/img.jpg", 1});
    std::uint32_t ordinal = 0;
    for (const char* moment : {"moment-0", "moment-1"}) {
        for (const char* camera : {"camera-0", "camera-1"}) {
            ImageRecord image;
            image.id = std::string(moment) + "_" + camera;
            image.ordinal = ordinal++;
            image.displayName = image.id;
            image.width = 40;
            image.height = 30;
            image.temporalGridId = "temporal-grid-0";
            image.timeMomentId = moment;
            image.temporalCameraId = camera;
            catalog.images.push_back(image);
        }
    }
    return catalog;
}

TEST(MediaCatalogXmlReader, RoundTripsEveryVersion) {
    for (std::uint32_t version = 1; version <= 7; ++version) {
        const MediaCatalog catalog = fullCatalog(version);
        const std::string text = writeMediaCatalogXml(catalog);
        EXPECT_EQ(readMediaCatalogXml(text), std::optional<MediaCatalog>(catalog)) << "version " << version;
    }
    const MediaCatalog temporal = temporalCatalog();
    EXPECT_EQ(readMediaCatalogXml(writeMediaCatalogXml(temporal)), std::optional<MediaCatalog>(temporal));
}

TEST(MediaCatalogXmlReader, DefaultsForWhatAVersionDoesNotStore) {
    // Versions 1 and 2 keep the record's own extraction defaults.
    MediaCatalog v2;
    v2.formatVersion = 2;
    v2.videos.push_back(VideoRecord{});
    v2.videos[0].id = "v";
    auto read = readMediaCatalogXml(writeMediaCatalogXml(v2));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->videos[0].goodCoarseMatchThreshold, 0u);
    EXPECT_EQ(read->videos[0].extractionAlgorithmVersion, 6u);

    // From version 3 absent settings read with the reader's own defaults.
    MediaCatalog v3 = v2;
    v3.formatVersion = 3;
    std::string text = writeMediaCatalogXml(v3);
    for (const char* attribute :
         {"extractionAlgorithmVersion=\"6\"", "goodCoarseMatchThreshold=\"0\"", "jpegQuality=\"95\""}) {
        text = replaceOnce(text, attribute, "");
    }
    text = replaceOnce(text, "targetOverlapFrames=\"12\"", "targetOverlapFrames=\"x\"");
    read = readMediaCatalogXml(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->videos[0].goodCoarseMatchThreshold, 100u);
    EXPECT_EQ(read->videos[0].extractionAlgorithmVersion, 1u);
    EXPECT_EQ(read->videos[0].jpegQuality, 95u);
    EXPECT_EQ(read->videos[0].targetOverlapFrames, 12u);
}

TEST(MediaCatalogXmlReader, ForgivingReads) {
    MediaCatalog catalog = fullCatalog(7);
    const std::string base = writeMediaCatalogXml(catalog);
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const MediaCatalog&)> check;
    };
    const Case cases[] = {
        {"image without displayName skipped", replaceOnce(base, "displayName=\"Frame\"", ""),
         [](const MediaCatalog& c) {
             ASSERT_EQ(c.images.size(), 1u);
             EXPECT_EQ(c.images[0].id, "img_0000000000");
         }},
        {"image with unreadable ordinal skipped", replaceOnce(base, "ordinal=\"0\"", "ordinal=\"-0\""),
         [](const MediaCatalog& c) { ASSERT_EQ(c.images.size(), 1u); }},
        {"capital TRUE reads false", replaceOnce(base, "includedInAlignment=\"true\"", "includedInAlignment=\"TRUE\""),
         [](const MediaCatalog& c) { EXPECT_FALSE(c.images[1].includedInAlignment); }},
        {"absent includedInAlignment reads true", replaceOnce(base, "includedInAlignment=\"false\"", ""),
         [](const MediaCatalog& c) { EXPECT_TRUE(c.images[0].includedInAlignment); }},
        {"capitalised kind reads photo", replaceOnce(base, "kind=\"video-frame\"", "kind=\"Video-Frame\""),
         [](const MediaCatalog& c) { EXPECT_EQ(c.images[1].kind, ImageKind::Photo); }},
        {"empty kind reads photo", replaceOnce(base, "kind=\"video-frame\"", "kind=\"\""),
         [](const MediaCatalog& c) { EXPECT_EQ(c.images[1].kind, ImageKind::Photo); }},
        {"blank then 7", replaceOnce(base, "sourceVideoStreamIndex=\"-2147483648\"", "sourceVideoStreamIndex=\" 7\""),
         [](const MediaCatalog& c) { EXPECT_EQ(c.images[1].sourceVideoStreamIndex, 7); }},
        {"plus sign and trailing bytes", replaceOnce(base, "sourcePts=\"0\"", "sourcePts=\"\t+42ms\""),
         [](const MediaCatalog& c) { EXPECT_EQ(c.images[0].sourcePts, 42); }},
        {"absent stream index", replaceOnce(base, "sourceVideoStreamIndex=\"-2147483648\"", ""),
         [](const MediaCatalog& c) { EXPECT_EQ(c.images[1].sourceVideoStreamIndex, -1); }},
        {"unreadable width counts as absent", replaceOnce(base, "width=\"4\"", "width=\"four\""),
         [](const MediaCatalog& c) { EXPECT_EQ(c.images[0].width, 0u); }},
        {"sections in another order",
         replaceOnce(replaceOnce(base, "    <Images>", "    <Later>"), "</MediaCatalog>",
                     "</Later></MediaCatalog>"),
         [](const MediaCatalog& c) { EXPECT_TRUE(c.images.empty()); }},
        {"folder named Videos in a path", replaceOnce(base, "/in/a.jpg", "/data/Videos/&lt;Videos&gt;/a.jpg"),
         [](const MediaCatalog& c) {
             EXPECT_EQ(c.images[0].originalPath, "/data/Videos/<Videos>/a.jpg");
             EXPECT_EQ(c.videos.size(), 2u);
         }},
        {"no Images section", replaceOnce(base, "<Images>", "<Imagery>"),
         [](const MediaCatalog& c) { EXPECT_TRUE(c.images.empty()); }},
    };
    for (const Case& c : cases) {
        const auto read = readMediaCatalogXml(c.text);
        ASSERT_TRUE(read.has_value()) << c.name;
        c.check(*read);
    }

    // A version-2 document carrying a streams section and version-3 image
    // attributes: the section is ignored, the attributes are read.
    MediaCatalog v2 = fullCatalog(2);
    std::string text = writeMediaCatalogXml(v2);
    text = replaceOnce(text, "</MediaCatalog>",
                       "    <VideoStreams>\n        <VideoStream videoId=\"nobody\" />\n    </VideoStreams>\n"
                       "    <TemporalCaptureGrids><TemporalCaptureGrid /></TemporalCaptureGrids>\n</MediaCatalog>");
    text = replaceOnce(text, "sourceVideoId=\"video_1\"", "sourceVideoId=\"video_1\" sourceViewRole=\"left\"");
    const auto read = readMediaCatalogXml(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->images[1].sourceViewRole, "left");
    EXPECT_TRUE(read->videos[0].streams.empty());
}

TEST(MediaCatalogXmlReader, Refusals) {
    const std::string v7 = writeMediaCatalogXml(fullCatalog(7));
    const std::string v2 = writeMediaCatalogXml(fullCatalog(2));
    const std::string v1 = writeMediaCatalogXml(fullCatalog(1));
    const std::string t7 = writeMediaCatalogXml(temporalCatalog());
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"no catalogue element", "<?xml version=\"1.0\"?><Other />"},
        {"no start tag end", "<MediaCatalog fileType=\"quendril.media.catalog\""},
        {"no end tag", replaceOnce(v7, "</MediaCatalog>", "")},
        {"wrong fileType", replaceOnce(v7, "quendril.media.catalog", "quendril.media.catalogue")},
        {"version 0", replaceOnce(v7, "formatVersion=\"7\"", "formatVersion=\"0\"")},
        {"version 8", replaceOnce(v7, "formatVersion=\"7\"", "formatVersion=\"8\"")},
        {"version missing", replaceOnce(v7, "formatVersion=\"7\"", "")},
        {"assetId missing", replaceOnce(v7, "assetId=\"media_catalog_abc\"", "")},
        // Images
        {"temporal id at version 2", replaceOnce(v2, "sourceVideoId=\"\"", "temporalGridId=\"g\" timeMomentId=\"m\""
                                                                         " temporalCameraId=\"c\"")},
        {"only grid id", replaceOnce(v7, "temporalGridId=\"\"", "temporalGridId=\"temporal-grid-0\"")},
        {"mask at version 1", replaceOnce(v1, "sourceVideoId=\"\"",
                                          "ignoredMaskPath=\"m.png\" ignoredMaskSizeBytes=\"5\" ignoredMaskSha256=\"d\"")},
        {"more ignored pixels than 4x3", replaceOnce(v7, "ignoredMaskIgnoredPixels=\"12\"",
                                                     "ignoredMaskIgnoredPixels=\"13\"")},
        {"mask path without size", replaceOnce(v7, "ignoredMaskSizeBytes=\"77\"", "ignoredMaskSizeBytes=\"0\"")},
        {"mask path without digest", replaceOnce(v7, "ignoredMaskSha256=\"def\"", "")},
        {"digest without mask path", replaceOnce(v7, "ignoredMaskPath=\"assets/im/m.png\"", "")},
        {"ignored pixels without mask", replaceOnce(v7, "ignoredMaskPath=\"\"\n            ignoredMaskSizeBytes=\"0\"\n"
                                                        "            ignoredMaskSha256=\"\"\n"
                                                        "            ignoredMaskIgnoredPixels=\"0\"",
                                                    "ignoredMaskIgnoredPixels=\"1\"")},
        {"signed without digits", replaceOnce(v7, "sourcePts=\"0\"", "sourcePts=\"x\"")},
        {"signed beyond 64 bits", replaceOnce(v7, "sourcePts=\"0\"", "sourcePts=\"9223372036854775808\"")},
        {"signed 32-bit field overflow",
         replaceOnce(v7, "sourceTimeBaseDenominator=\"2147483647\"", "sourceTimeBaseDenominator=\"2147483648\"")},
        {"ordinal beyond 32 bits", replaceOnce(v7, "ordinal=\"0\"", "ordinal=\"4294967301\"")},
        {"width beyond 32 bits", replaceOnce(v7, "width=\"4\"", "width=\"4294967300\"")},
        // Videos
        {"video without displayName", replaceOnce(v7, "displayName=\"Clip\"", "")},
        {"fingerprint sampled above total",
         replaceOnce(v7, "sourceFingerprintSampledBytes=\"4096\"", "sourceFingerprintSampledBytes=\"4097\"")},
        {"fingerprint wrong algorithm", replaceOnce(v7, "sampled-sha256-v1", "sampled-sha256-v2")},
        {"fingerprint short digest", replaceOnce(v7, kDigest, kDigest.substr(1))},
        {"fingerprint no sources",
         replaceOnce(v7, "sourceFingerprintSourceCount=\"1\"", "sourceFingerprintSourceCount=\"0\"")},
        {"fingerprint sources above 32 bits",
         replaceOnce(v7, "sourceFingerprintSourceCount=\"1\"", "sourceFingerprintSourceCount=\"4294967296\"")},
        {"counts without fingerprint", replaceOnce(v7, "sourceFingerprintSourceCount=\"0\"",
                                                   "sourceFingerprintSourceCount=\"2\"")},
        {"setting beyond 32 bits", replaceOnce(v7, "jpegQuality=\"90\"", "jpegQuality=\"4294967391\"")},
        // Streams
        {"version 3 without streams section",
         replaceOnce(writeMediaCatalogXml(fullCatalog(3)), "<VideoStreams>", "<VideoStreamz>")},
        {"stream of no video", replaceOnce(v7, "videoId=\"video_1\"", "videoId=\"video_9\"")},
        {"negative focal length", replaceOnce(v7, "focalLengthMillimeters=\"4.5\"", "focalLengthMillimeters=\"-4.5\"")},
        {"infinite focal length", replaceOnce(v7, "focalLengthMillimeters=\"4.5\"", "focalLengthMillimeters=\"inf\"")},
        {"nan focal length",
         replaceOnce(v7, "focalLength35mmEquivalent=\"26\"", "focalLength35mmEquivalent=\"nan\"")},
        {"stream without role", replaceOnce(v7, "role=\"main\"", "")},
        {"stream without frame count", replaceOnce(v7, "sourceFrameCount=\"360\"", "")},
        {"stream with unreadable width", replaceOnce(v7, "width=\"1920\" height", "width=\"\" height")},
        {"stream without nominal rate", replaceOnce(v7, "nominalFramesPerSecond=\"0.10000000000000001\"", "")},
        {"stream index without digits", replaceOnce(v7, "streamIndex=\"0\"", "streamIndex=\"-\"")},
        // Grids
        {"version 7 without grids section", replaceOnce(v7, "<TemporalCaptureGrids>", "<TemporalCaptureGridz>")},
        {"grid with one moment",
         replaceOnce(t7, "        <TimeMoment gridId=\"temporal-grid-0\" id=\"moment-1\" displayName=\"T1\" ordinal=\"1\" />\n",
                     "")},
        {"grid without cameras",
         replaceOnce(replaceOnce(t7, "<TemporalCamera gridId=\"temporal-grid-0\" id=\"camera-0\"", "<X"),
                     "<TemporalCamera gridId=\"temporal-grid-0\" id=\"camera-1\"", "<X")},
        {"moment ordinals 1 and 2",
         replaceOnce(replaceOnce(t7, "id=\"moment-1\" displayName=\"T1\" ordinal=\"1\"",
                                 "id=\"moment-1\" displayName=\"T1\" ordinal=\"2\""),
                     "id=\"moment-0\" displayName=\"T0\" ordinal=\"0\"", "id=\"moment-0\" displayName=\"T0\" ordinal=\"1\"")},
        {"moment ordinal beyond 32 bits",
         replaceOnce(t7, "displayName=\"T1\" ordinal=\"1\"", "displayName=\"T1\" ordinal=\"4294967297\"")},
        {"moment of unknown grid", replaceOnce(t7, "<TimeMoment gridId=\"temporal-grid-0\"", "<TimeMoment gridId=\"g9\"")},
        {"moment with empty id", replaceOnce(t7, "id=\"moment-1\" displayName=\"T1\"", "id=\"\" displayName=\"T1\"")},
        {"camera without image path", replaceOnce(t7, "relativeImagePath=\"cam1/img.jpg\"", "relativeImagePath=\"\"")},
        {"unknown policy", replaceOnce(t7, "full-pose-shared", "Full-Pose-Shared")},
        {"grid without sourceRoot", replaceOnce(t7, "sourceRoot=\"/caps\"", "")},
        {"image names unknown moment", replaceOnce(t7, "timeMomentId=\"moment-1\"", "timeMomentId=\"moment-7\"")},
        {"image names unknown grid", replaceOnce(t7, "temporalGridId=\"temporal-grid-0\"", "temporalGridId=\"g\"")},
        // Temporal grid validation after assembly.
        {"policy shared-center", replaceOnce(t7, "full-pose-shared", "shared-center")},
        {"moment without display name", replaceOnce(t7, "displayName=\"T1\"", "displayName=\"\"")},
        {"two images in one cell", replaceOnce(t7, "timeMomentId=\"moment-1\"\n            temporalCameraId=\"camera-0\"",
                                               "timeMomentId=\"moment-0\"\n            temporalCameraId=\"camera-0\"")},
        {"grid plus video",
         replaceOnce(t7, "    <Videos>\n", "    <Videos>\n        <Video id=\"v\" displayName=\"V\" />\n")},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(readMediaCatalogXml(c.text).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::format
