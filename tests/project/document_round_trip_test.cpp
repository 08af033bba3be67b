// Every XML document the project writes, filled with hostile texts: what is
// written must read back equal, and a document whose attribute syntax is
// broken anywhere must be refused as a whole.

#include "project/project_domain/marker_shape_types.h"
#include "project/project_format/documents/alignment_xml.h"
#include "project/project_format/documents/camera_catalog_xml.h"
#include "project/project_format/documents/depth_maps_xml.h"
#include "project/project_format/documents/descriptor_index_xml.h"
#include "project/project_format/documents/external_pose_set_xml.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/documents/marker_shape_catalog_xml.h"
#include "project/project_format/documents/match_bundle_xml.h"
#include "project/project_format/documents/point_cloud_xml.h"
#include "project/project_format/documents/project_shortcut_xml.h"
#include "project/project_format/documents/session_xml.h"
#include "project/project_format/documents/splat_meta_xml.h"
#include "project/project_format/documents/thumbnail_index_xml.h"
#include "project/project_format/media_catalog_xml.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_store/working_session_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrivan::format {
namespace {

// Pieces that broke or could break a byte-searching reader: quotes, entities
// and would-be entities, markup, `name=` fragments of the documents' own
// attribute names, blanks and line breaks, and multi-byte UTF-8.
const std::vector<std::string> kPieces = {
    "a", "Fence", "Scan 3", "holiday", " ", "  ", "\t", "\n", "\r", "\r\n", "\"", "'", "''", "\"\"",
    "&", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#65;", "&#x41;", "&x", ";", "&;", "<", ">", "/>",
    "</Splat>", "<Image", "<!--", "-->", "<?", "?>", "<![CDATA[", "]]>", "=", "=\"", "='", " closed=",
    " metaAsset=", " originalPath=", " displayName=", " id=", " id=\"x\"", " name=\"n\" ", " path=\"",
    " sha256=", " fileType=\"x\"", " formatVersion=\"9\"", " kind=", " key=", " value=", " stage=",
    " imageId=", " active=\"true\"", "\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x93\xB7",
    "\xC2\x85", "\xE2\x80\xA8", "\x7F", "0", "-1", "1e999", "true", "nan", "/", "\\", "..",
};

constexpr std::uint64_t kSeeds = 200;

class Texts {
public:
    explicit Texts(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 1; }
    std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
    std::uint64_t u64() { return rng_(); }
    double real() { return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_); }

    // Zero to six pieces: often empty, often full of markup.
    std::string any() {
        std::string text;
        const std::size_t count = below(7);
        for (std::size_t i = 0; i < count; ++i) {
            text += kPieces[below(kPieces.size())];
        }
        return text;
    }

    std::string some() {
        std::string text = any();
        return text.empty() ? kPieces[below(kPieces.size())] : text;
    }

    // Non-empty and different from every other `unique` of another index.
    std::string unique(std::size_t index) { return some() + "#" + std::to_string(index); }

    // One path component: non-empty, no "/", neither "." nor "..".
    std::string component() {
        std::string text;
        for (const char c : some()) {
            if (c != '/') {
                text += c;
            }
        }
        return text.empty() || text == "." || text == ".." ? "c" + text : text;
    }

    std::string path() {
        std::string text = component();
        for (std::size_t i = below(3); i > 0; --i) {
            text += '/' + component();
        }
        return text;
    }

    std::string hex(std::size_t length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += "0123456789abcdef"[below(16)];
        }
        return text;
    }

private:
    std::mt19937_64 rng_;
};

// Writes `record`, reads it back and expects the same record, and the same
// text when the record read is written again. Returns the text.
template <typename Record, typename Write, typename Read>
std::string expectRoundTrip(const Record& record, Write write, Read read) {
    const std::string text = write(record);
    const auto back = read(text);
    EXPECT_TRUE(back.has_value()) << text;
    if (back) {
        if constexpr (std::equality_comparable<Record>) {
            EXPECT_TRUE(*back == record) << text;
        }
        EXPECT_EQ(write(*back), text);
    }
    return text;
}

// ---- one random record per document --------------------------------------

std::string shortcut(Texts& t) {
    ProjectShortcut record;
    record.fileType = "quendril.project.shortcut";
    record.projectUuid = domain::parseUuid("0123abcd-4567-89ab-cdef-0123456789ab");
    record.filesDir = t.coin() ? t.component() : std::string();
    return expectRoundTrip(record, writeProjectShortcutXml, readProjectShortcutXml);
}

domain::TemporalMembership membership(Texts& t, std::size_t index) {
    if (t.coin()) {
        return {};
    }
    return {t.unique(index), t.some(), t.some()};
}

std::string root(Texts& t) {
    domain::RootManifest record;
    record.generation = t.u64();
    record.projectUuid = domain::parseUuid("0123abcd-4567-89ab-cdef-0123456789ab");
    record.projectName = t.any();
    record.savedUtc = t.any();
    for (std::size_t i = t.below(4); i > 0; --i) {
        domain::AssetRef asset;
        asset.id = t.unique(i);
        asset.kind = t.some();
        asset.path = t.path();
        asset.formatVersion = t.u32();
        asset.sizeBytes = t.u64();
        asset.sha256 = t.any();
        asset.location = t.coin() ? domain::AssetLocationKind::ProjectFiles
                                  : domain::AssetLocationKind::TempWorkingSession;
        record.assets.push_back(asset);
    }
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.depthMaps.push_back({t.unique(i), t.unique(i)});
    }
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.pointClouds.push_back({t.unique(i), t.unique(i), membership(t, i)});
    }
    if (!record.pointClouds.empty() && t.coin()) {
        record.activePointCloudId = record.pointClouds.front().id;
    }
    record.activeSplatId = t.any();
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.splats.push_back({t.unique(i), t.some(), t.any(), membership(t, i)});
    }
    return expectRoundTrip(record, RootManifestFormat::toXml, RootManifestFormat::fromXml);
}

std::string sessionMarker(Texts& t) {
    SessionMarker record;
    record.sessionId = t.hex(1 + t.below(kMaxSessionIdLength));
    record.state = static_cast<SessionMarkerState>(t.below(3));
    record.processId = t.u64();
    record.startedUtc = t.any();
    record.lastHeartbeatUtc = t.any();
    record.closedUtc = t.any();
    record.baseSavedGeneration = t.u64();
    record.latestRecoveryGeneration = t.u64();
    return expectRoundTrip(record, writeSessionXml, readSessionXml);
}

std::string recoveryState(Texts& t) {
    RecoverySessionState record;
    record.sessionId = t.hex(1 + t.below(kMaxSessionIdLength));
    record.state = static_cast<RecoveryResolution>(t.below(4));
    record.latestRecoveryRoot = t.any();
    record.latestRecoveryUtc = t.any();
    record.baseSavedRoot = t.any();
    record.baseSavedGeneration = t.u64();
    return expectRoundTrip(record, writeRecoverySessionStateXml, readRecoverySessionStateXml);
}

std::string workingSession(Texts& t) {
    store::WorkingSessionMetadata record;
    record.projectUuid = t.any();
    record.sessionId = t.any();
    record.state = t.any();
    record.createdUtc = t.any();
    record.lastUpdatedUtc = t.any();
    record.kvxPath = t.any();
    record.filesPath = t.any();
    record.baseSavedGeneration = t.u64();
    record.latestWorkingGeneration = t.u64();
    return expectRoundTrip(record, store::writeWorkingSessionXml, store::readWorkingSessionXml);
}

std::string workingRecoveryState(Texts& t) {
    store::WorkingRecoveryState record;
    record.projectUuid = t.any();
    record.sessionId = t.any();
    record.state = t.any();
    record.baseSavedGeneration = t.u64();
    record.latestWorkingRoot = t.any();
    record.latestWorkingUtc = t.any();
    return expectRoundTrip(record, store::writeWorkingRecoveryStateXml, store::readWorkingRecoveryStateXml);
}

domain::ImageRecord image(Texts& t, std::size_t index) {
    domain::ImageRecord record;
    record.id = t.unique(index);
    record.ordinal = static_cast<std::uint32_t>(index);
    record.kind = t.coin() ? domain::ImageKind::Photo : domain::ImageKind::VideoFrame;
    record.displayName = t.any();
    record.originalPath = t.any();
    record.projectRelativePath = t.any();
    record.sourceVideoId = t.any();
    record.width = 1 + t.below(5000);
    record.height = 1 + t.below(5000);
    record.fileSizeBytes = t.u64();
    record.modifiedUtc = t.any();
    record.contentHash = t.any();
    record.includedInAlignment = t.coin();
    if (t.coin()) {
        record.ignoredMaskPath = t.some();
        record.ignoredMaskSizeBytes = 1 + t.below(1000);
        record.ignoredMaskSha256 = t.some();
        record.ignoredMaskIgnoredPixels = t.below(record.width);
    }
    record.sourceViewRole = t.any();
    record.extractionId = t.any();
    record.sourceVideoStreamIndex = static_cast<std::int32_t>(t.u32());
    record.sourceCaptureOrdinal = t.u32();
    record.sourceFrameNumber = t.u64();
    record.sourcePts = static_cast<std::int64_t>(t.u64());
    record.sourceTimeBaseNumerator = static_cast<std::int32_t>(t.u32());
    record.sourceTimeBaseDenominator = static_cast<std::int32_t>(t.u32());
    return record;
}

domain::VideoRecord video(Texts& t, std::size_t index) {
    domain::VideoRecord record;
    record.id = t.unique(index);
    record.displayName = t.any();
    record.originalPath = t.any();
    record.durationSeconds = t.real();
    record.width = t.u32();
    record.height = t.u32();
    record.fps = t.real();
    record.fileSizeBytes = t.u64();
    record.contentHash = t.any();
    record.extractionId = t.any();
    record.decoderBackend = t.any();
    record.preliminaryFramesPerSecond = t.real();
    record.jpegQuality = t.u32();
    for (std::size_t s = t.below(3); s > 0; --s) {
        domain::VideoStreamRecord stream;
        stream.streamIndex = static_cast<std::int32_t>(s);
        stream.sourcePath = t.any();
        stream.role = t.unique(s);
        stream.codecName = t.any();
        stream.width = t.u32();
        stream.height = t.u32();
        stream.timeBaseNumerator = 1;
        stream.timeBaseDenominator = 90000;
        stream.nominalFramesPerSecond = t.real();
        stream.sourceFrameCount = static_cast<std::int64_t>(t.u64());
        stream.cameraMake = t.any();
        stream.cameraModel = t.any();
        stream.focalLengthMillimeters = static_cast<double>(t.below(100)) / 4.0;
        stream.focalLength35mmEquivalent = static_cast<double>(t.below(100));
        record.streams.push_back(stream);
    }
    return record;
}

std::string mediaCatalog(Texts& t) {
    domain::MediaCatalog record;
    record.assetId = t.any();
    if (t.coin()) {
        for (std::size_t i = 0, count = t.below(4); i < count; ++i) {
            record.images.push_back(image(t, i));
        }
        for (std::size_t i = 0, count = t.below(3); i < count; ++i) {
            record.videos.push_back(video(t, i));
        }
    } else {
        domain::TemporalCaptureGrid grid;
        grid.id = t.some();
        grid.sourceRoot = t.any();
        for (std::uint32_t m = 0, count = 2 + static_cast<std::uint32_t>(t.below(2)); m < count; ++m) {
            grid.moments.push_back({t.unique(m), t.some(), m});
        }
        for (std::uint32_t c = 0, count = 1 + static_cast<std::uint32_t>(t.below(2)); c < count; ++c) {
            grid.cameras.push_back({t.unique(c), t.some(), c});
        }
        for (const domain::TimeMoment& moment : grid.moments) {
            for (const domain::TemporalCamera& camera : grid.cameras) {
                domain::ImageRecord cell = image(t, record.images.size());
                cell.kind = domain::ImageKind::Photo;
                cell.width = 100 + camera.ordinal;
                cell.height = 50;
                cell.ignoredMaskIgnoredPixels = std::min<std::uint64_t>(cell.ignoredMaskIgnoredPixels, 100);
                cell.temporalGridId = grid.id;
                cell.timeMomentId = moment.id;
                cell.temporalCameraId = camera.id;
                record.images.push_back(cell);
            }
        }
        record.temporalCaptureGrids.push_back(grid);
    }
    return expectRoundTrip(record, writeMediaCatalogXml, readMediaCatalogXml);
}

std::string thumbnailIndex(Texts& t) {
    ThumbnailIndex record;
    record.thumbnailMaxSide = t.u32();
    record.jpegQuality = t.u32();
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.archives.push_back({t.any(), t.any(), t.u32(), t.u32(), t.u64(), t.any()});
    }
    for (std::size_t i = t.below(4); i > 0; --i) {
        record.thumbnails.push_back({t.any(), t.u32(), t.any(), t.any(), t.u32(), t.u32(), t.any(), t.u64(),
                                     t.u64(), t.u64(), t.u64(), t.u32()});
    }
    return expectRoundTrip(record, writeThumbnailIndexXml, readThumbnailIndexXml);
}

std::string cameraCatalog(Texts& t) {
    domain::CameraCatalog record;
    for (std::size_t i = 0, count = t.below(3); i < count; ++i) {
        domain::CameraGroup group;
        group.id = t.any();
        group.name = t.any();
        group.lineageId = t.any();
        group.lineageBaseName = t.any();
        group.sourceVideoId = t.any();
        group.splitIndex = t.u32();
        group.cameraModel = t.coin() ? "frame" : "equisolid";
        group.width = t.u32();
        group.height = t.u32();
        group.source = t.any();
        group.automaticGroupingPolicyVersion = 2;
        group.automaticGroupingKey = t.any();
        group.automaticGroupingEvidence = t.any();
        group.locked = t.coin();
        group.fx = t.real();
        group.k4 = t.real();
        group.b2 = t.real();
        group.detectedFisheyeRadiusPixels = t.u32();
        record.cameraGroups.push_back(group);
    }
    record.nextGroupOrdinal = record.cameraGroups.size() + 1 + t.below(9);
    record.nextRigOrdinal = t.u64();
    for (std::size_t i = t.below(4); i > 0; --i) {
        record.imageAssignments.push_back({t.any(), t.u32(), t.any(), t.coin()});
    }
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.cameraRigs.push_back({t.some(), t.any(), {t.some(), t.some()}});
    }
    return expectRoundTrip(record, writeCameraCatalogXml, readCameraCatalogXml);
}

std::string externalPoseSet(Texts& t) {
    domain::ExternalPoseSet record;
    record.role = t.any();
    for (std::size_t i = t.below(4); i > 0; --i) {
        domain::ExternalPose pose;
        pose.imageId = t.any();
        pose.imageOrdinal = t.u32();
        pose.valid = t.coin();
        pose.convention = t.any();
        pose.quaternionOrder = t.any();
        // Six significant digits are written: quarters read back exactly.
        pose.qw = static_cast<double>(t.below(400)) / 4.0;
        pose.tz = -static_cast<double>(t.below(400)) / 4.0;
        record.poses.push_back(pose);
    }
    return expectRoundTrip(record, writeExternalPoseSetXml, readExternalPoseSetXml);
}

std::string featureSet(Texts& t) {
    domain::FeatureSet record;
    record.id = t.any();
    record.algorithm = t.any();
    record.algorithmVersion = t.any();
    record.settingsHash = t.any();
    record.inputFingerprint = t.any();
    record.sfmRequiredKeypointFlags = static_cast<std::uint32_t>(t.below(4));
    if (t.coin()) {
        record.formatVersion = 1;
        record.keypointsPath = t.any();
        record.keypointsFormatVersion = t.u32();
        record.keypointsSha256 = t.any();
        if (t.coin()) {
            record.descriptorIndexPath = t.some();
            record.descriptorScalarType = t.any();
            record.descriptorDim = t.u32();
            record.descriptorsSha256 = t.any();
        }
        for (std::size_t i = t.below(4); i > 0; --i) {
            record.images.push_back({t.any(), t.u32(), t.u32(), 0, ""});
        }
    } else {
        record.id = t.some();
        record.formatVersion = 2;
        record.mediaCatalogSha256 = t.hex(64);
        record.sourceKeypointSha256 = t.hex(64);
        std::uint32_t ordinal = 0;
        for (std::uint32_t m = 0, count = 1 + static_cast<std::uint32_t>(t.below(3)); m < count; ++m) {
            domain::CoordinatePackRef pack{m, t.unique(m), t.unique(m), 2, 1 + t.below(1000), t.hex(64),
                                           0, 0};
            for (std::size_t i = 1 + t.below(2); i > 0; --i) {
                record.images.push_back({t.unique(ordinal), ordinal, 5, m, pack.timeMomentId});
                ++ordinal;
                ++pack.imageCount;
                pack.retainedRowCount += 5;
            }
            record.coordinatePacks.push_back(pack);
        }
    }
    return expectRoundTrip(record, writeFeatureSetXml, readFeatureSetXml);
}

std::string descriptorIndex(Texts& t) {
    domain::DescriptorIndex record;
    record.featureSetId = t.any();
    record.descriptorDim = t.u32();
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.archives.push_back({t.any(), t.any(), t.u32(), t.u64(), t.u64(), t.any()});
    }
    for (std::size_t i = t.below(4); i > 0; --i) {
        record.entries.push_back({t.any(), t.u32(), t.any(), t.any(), t.u32(), t.u32(), t.u64(), t.u64(),
                                  t.u64(), t.u64(), t.u32()});
    }
    return expectRoundTrip(record, writeDescriptorIndexXml, readDescriptorIndexXml);
}

std::string matchBundle(Texts& t) {
    domain::MatchBundle record;
    record.id = t.any();
    record.algorithm = t.any();
    record.algorithmVersion = t.any();
    record.settingsHash = t.any();
    record.inputFingerprint = t.any();
    record.detectionElapsedMs = t.below(100);
    record.totalElapsedMs = 100 + t.below(100);
    if (t.coin()) {
        record.momentCount = 4;
        record.keyMoments = {0, 3};
        record.complete = t.coin();
    }
    static const char* const kStages[] = {"basic", "coarse", "fine"};
    for (std::size_t i = t.below(4); i > 0; --i) {
        record.matchPacks.push_back({kStages[t.below(3)], t.any(), t.u32(), t.u64(), t.u64(), t.u64(), t.any()});
    }
    return expectRoundTrip(record, writeMatchBundleXml, readMatchBundleXml);
}

std::string alignment(Texts& t) {
    domain::Alignment record;
    record.id = t.any();
    record.formatVersion = 2;
    record.algorithm = t.any();
    record.algorithmVersion = t.any();
    record.settingsHash = t.any();
    record.inputFingerprint = t.any();
    record.points3d = t.u64();
    record.averageReprojectionError = 0.25F;
    record.totalElapsedMs = 7;
    record.incrementalReconstructionElapsedMs = 7;
    const std::size_t groups = 1 + t.below(2);
    for (std::size_t g = 0; g < groups; ++g) {
        domain::AlignmentCalibrationGroup group;
        group.id = t.unique(g);
        group.projection = "equidistant";
        group.width = 1 + t.u32() / 2;
        group.height = 1 + t.u32() / 2;
        group.f = 1.0 + static_cast<double>(t.below(1000));
        group.k1 = t.real();
        record.calibrationGroups.push_back(group);
    }
    record.totalImages = static_cast<std::uint32_t>(1 + t.below(3));
    for (std::uint32_t i = 0; i < record.totalImages; ++i) {
        const std::string& groupId = record.calibrationGroups[t.below(groups)].id;
        record.calibrationOwners.push_back({t.unique(i), i, groupId});
        domain::CameraPose pose;
        pose.imageId = t.any();
        pose.imageOrdinal = i;
        pose.aligned = t.coin();
        pose.cameraGroupId = pose.aligned ? groupId : t.any();
        pose.qw = 1.0F;
        pose.tx = static_cast<float>(t.real());
        pose.reprojectionError = 0.5F;
        record.cameraPoses.push_back(pose);
    }
    for (std::size_t i = t.below(3); i > 0; --i) {
        domain::FiducialGeometry geometry;
        geometry.markerId = t.unique(i);
        geometry.timeMomentId = t.any();
        geometry.cornerMask = static_cast<std::uint8_t>(t.below(16));
        geometry.cx = t.real();
        geometry.corners[2].y = t.real();
        geometry.semantics = {{3, t.real(), 0.0, 1.0}, {7, 0.0, t.real(), 2.0}};
        record.fiducialGeometries.push_back(geometry);
    }
    record.colorSourceType = t.any();
    record.thumbnailIndexAsset = t.any();
    record.pointsPack = {t.any(), t.u32(), t.any()};
    record.tracksPack = {t.any(), t.u32(), t.any()};
    return expectRoundTrip(record, writeAlignmentXml, readAlignmentXml);
}

std::string splatMeta(Texts& t) {
    domain::SplatMeta record;
    record.id = t.any();
    record.name = t.any();
    record.sourceAlignmentId = t.any();
    record.sourceAlignmentFingerprint = t.any();
    if (t.coin()) {
        record.sourceDepthMapsId = t.some();
        record.sourceDepthMapsFingerprint = t.some();
    }
    record.initializationSource = t.any();
    record.algorithm = t.any();
    record.algorithmVersion = t.any();
    record.settingsHash = t.any();
    record.gaussianCount = t.u32();
    record.active = t.coin();
    for (std::size_t i = t.below(3); i > 0; --i) {
        domain::SplatImpact impact{t.any(), t.any(), t.u32(), {}};
        for (std::size_t p = t.below(3); p > 0; --p) {
            impact.parameters.push_back({t.unique(p), t.any()});
        }
        record.history.push_back(impact);
    }
    record.gaussians = {t.any(), t.u32(), t.any()};
    if (t.coin()) {
        record.deletedMask = {t.some(), t.u32(), t.any()};
    }
    if (t.coin()) {
        record.editLog = {t.some(), t.u32(), t.any()};
    }
    return expectRoundTrip(record, writeSplatMetaXml, readSplatMetaXml);
}

std::string depthMaps(Texts& t) {
    domain::DepthMaps record;
    record.id = t.some();
    record.name = t.any();
    record.maximumDepthMapSide = t.u32();
    record.sourceAlignmentId = t.some();
    record.sourceAlignmentFingerprint = t.some();
    record.algorithm = t.any();
    record.algorithmVersion = t.any();
    record.settingsHash = t.any();
    record.seed = t.u64();
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.parameters.push_back({t.unique(i), t.any()});
    }
    for (std::size_t i = 1 + t.below(2); i > 0; --i) {
        domain::DepthMapCamera camera;
        camera.id = t.unique(i);
        camera.name = t.any();
        camera.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        camera.center = {t.real(), t.real(), t.real()};
        camera.packPath = t.some();
        camera.packSha256 = t.some();
        camera.packSizeBytes = 1 + t.below(1000);
        camera.levels = {{0, 4, 2, 4.0, 4.0, 2.0, 1.0, 8}, {1, 2, 1, 2.0, 2.0, 1.0, 0.5, 2},
                         {2, 1, 1, 1.0, 1.0, 0.5, 0.25, 1}};
        record.cameras.push_back(camera);
    }
    // The record has no equality: writing what was read must give the text.
    return expectRoundTrip(record, [](const domain::DepthMaps& maps) { return toXml(maps); }, readDepthMapsXml);
}

std::string pointCloud(Texts& t) {
    domain::PointCloud record;
    record.id = t.some();
    record.name = t.some();
    record.sourceDepthMapsId = t.some();
    record.sourceDepthMapsFingerprint = t.hex(64);
    record.sourceAlignmentId = t.some();
    record.sourceAlignmentFingerprint = t.hex(64);
    record.packPath = t.path();
    record.packFormatVersion = 1 + t.u32() / 2;
    record.packSha256 = t.hex(64);
    record.packSizeBytes = 1 + t.below(1000);
    record.finestPointCount = 10;
    record.storedPointCount = 12;
    record.nodeCount = 3;
    record.boundsMinimum = {-1.0, t.real(), 0.0};
    record.boundsMaximum = {1.0, 1e6, 0.0};
    record.gpuBackend = t.some();
    record.gpuDevice = t.some();
    for (std::size_t i = t.below(3); i > 0; --i) {
        record.parameters.push_back({t.unique(i), t.any()});
    }
    return expectRoundTrip(record, [](const domain::PointCloud& cloud) { return toXml(cloud); }, readPointCloudXml);
}

std::string markerShapeCatalog(Texts& t) {
    domain::MarkerShapeCatalog record;
    record.nextMarkerOrdinal = 1 + t.below(100);
    record.nextShapeOrdinal = 1 + t.below(100);
    for (std::uint32_t i = 0, count = 1 + static_cast<std::uint32_t>(t.below(2)); i < count; ++i) {
        domain::Marker tag;
        tag.id = t.unique(i);
        tag.displayName = t.some();
        tag.fiducial = domain::MarkerFiducial{"tag36h11", i, "", ""};
        tag.excludedFromSfmDueToDuplicate = t.coin();
        domain::MarkerObservation observation;
        observation.imageId = "image " + t.unique(i);
        observation.imageOrdinal = i;
        observation.center = {t.real(), t.real()};
        observation.codeCorners = {{1, {t.real(), 0.5}, 0.25, t.real()}};
        tag.observations.push_back(observation);
        record.markers.push_back(tag);
    }
    std::vector<std::string> vertices;
    for (std::size_t i = 0; i < 3; ++i) {
        domain::Marker point;
        point.id = t.unique(10 + i);
        point.kind = t.coin() ? domain::MarkerKind::Standalone3d : domain::MarkerKind::ShapeVertex3d;
        point.displayName = point.kind == domain::MarkerKind::Standalone3d ? t.some() : t.any();
        point.coordinatePosition = domain::MarkerCoordinatePosition{t.real(), t.real(), t.real(), t.some(), t.some()};
        vertices.push_back(point.id);
        record.markers.push_back(point);
    }
    record.shapes.push_back({t.unique(0), t.some(), true, vertices});
    record.shapes.push_back({t.unique(1), t.some(), false, {vertices[0], vertices[2]}});
    if (t.coin()) {
        record.scale = domain::ScaleConstraint{record.shapes[1].id, 2.5};
    }
    domain::validateMarkerShapeCatalog(record);
    return expectRoundTrip(record, writeMarkerShapeCatalogXml, readMarkerShapeCatalogXml);
}

struct DocumentKind {
    const char* name;
    std::function<std::string(Texts&)> roundTrip;
    std::function<bool(std::string_view)> reads;
};

template <typename Read>
std::function<bool(std::string_view)> reads(Read read) {
    return [read](std::string_view text) { return read(text).has_value(); };
}

const std::vector<DocumentKind>& documentKinds() {
    static const std::vector<DocumentKind> kinds = {
        {"project shortcut", shortcut, reads(readProjectShortcutXml)},
        {"project root", root, reads(RootManifestFormat::fromXml)},
        {"session marker", sessionMarker, reads(readSessionXml)},
        {"recovery session state", recoveryState, reads(readRecoverySessionStateXml)},
        {"working session", workingSession, reads(store::readWorkingSessionXml)},
        {"working recovery state", workingRecoveryState, reads(store::readWorkingRecoveryStateXml)},
        {"media catalogue", mediaCatalog, reads(readMediaCatalogXml)},
        {"thumbnail index", thumbnailIndex, reads(readThumbnailIndexXml)},
        {"camera catalogue", cameraCatalog, reads(readCameraCatalogXml)},
        {"external pose set", externalPoseSet, reads(readExternalPoseSetXml)},
        {"feature set", featureSet, reads(readFeatureSetXml)},
        {"descriptor index", descriptorIndex, reads(readDescriptorIndexXml)},
        {"match bundle", matchBundle, reads(readMatchBundleXml)},
        {"alignment", alignment, reads(readAlignmentXml)},
        {"splat meta", splatMeta, reads(readSplatMetaXml)},
        {"depth maps", depthMaps, reads(readDepthMapsXml)},
        {"point cloud", pointCloud, reads(readPointCloudXml)},
        {"marker-shape catalogue", markerShapeCatalog, reads(readMarkerShapeCatalogXml)},
    };
    return kinds;
}

TEST(DocumentRoundTrip, EveryDocumentReadsBackWhatWasWrittenWhateverItsTexts) {
    for (const DocumentKind& kind : documentKinds()) {
        for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed));
            Texts texts(seed);
            kind.roundTrip(texts);
            if (testing::Test::HasFailure()) {
                return;  // one reported failure per run is enough to act on
            }
        }
    }
}

// Start of the last start tag of the document: its "<" and the end of its
// element name. Most documents end with a repeated row or an optional element,
// which a reader would otherwise skip or take defaults for.
std::pair<std::size_t, std::size_t> lastStartTagName(const std::string& text) {
    std::size_t lt = text.rfind('<');
    while (lt != std::string::npos && lt + 1 < text.size() &&
           (text[lt + 1] == '/' || text[lt + 1] == '?' || text[lt + 1] == '!')) {
        lt = lt == 0 ? std::string::npos : text.rfind('<', lt - 1);
    }
    if (lt == std::string::npos) {
        return {std::string::npos, std::string::npos};
    }
    std::size_t end = lt + 1;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '/' && text[end] != '>') {
        ++end;
    }
    return {lt, end};
}

TEST(DocumentRoundTrip, EveryReaderRefusesBrokenAttributeSyntax) {
    struct Case {
        const char* name;
        const char* inserted;  // put right after the element name of the document's last start tag
    };
    const Case cases[] = {
        {"attribute without =", " broken"},
        {"attribute without value", " broken="},
        {"unquoted value", " broken=1"},
        {"apostrophe-quoted value", " broken='1'"},
        {"unterminated value", " broken=\"1"},
        {"two attributes run together", " broken=\"1\"next=\"2\""},
        {"same attribute twice", " twice=\"1\" twice=\"2\""},
        {"raw < in a value", " broken=\"a<b\""},
        {"raw > in a value", " broken=\"a>b\""},
        {"= without a name", " =\"1\""},
    };
    for (const DocumentKind& kind : documentKinds()) {
        Texts texts(7);
        const std::string text = kind.roundTrip(texts);
        ASSERT_TRUE(kind.reads(text)) << kind.name;
        const auto [lt, nameEnd] = lastStartTagName(text);
        ASSERT_NE(lt, std::string::npos) << kind.name;
        for (const Case& c : cases) {
            std::string broken = text;
            broken.insert(nameEnd, c.inserted);
            EXPECT_FALSE(kind.reads(broken)) << kind.name << ": " << c.name << "\n" << broken;
        }
        // Markup left open at the end of the document.
        EXPECT_FALSE(kind.reads(text + "<")) << kind.name;
        EXPECT_FALSE(kind.reads(text + "<!-- open")) << kind.name;
    }
}

}  // namespace
}  // namespace kestrivan::format
