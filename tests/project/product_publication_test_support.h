#pragma once

// A project with a current alignment of three camera poses ("img-a" and
// "img-b" aligned, "img-c" posed but not aligned) and depth map packs
// written for any camera, for the tests of the product publications.

#include "project_service_test_support.h"

#include "project/project_domain/alignment.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/dense_cloud_pack_reader.h"
#include "project/project_format/packs/depth_map_pack_writer.h"
#include "project/project_format/packs/little_endian.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/alignment_save_inputs.h"
#include "project/project_store/alignment_store.h"
#include "project/project_store/product_assets.h"

#include <bit>
#include <fstream>
#include <memory>

namespace kestrivan::service_test {

inline domain::Alignment threePoseAlignment()
{
    domain::Alignment a;
    a.id = "alignment_products";
    a.formatVersion = 2;
    a.algorithm = "incremental";
    a.totalImages = 3;
    a.alignedImages = 2;
    a.inputPreparationElapsedMs = 1;
    a.calibrationElapsedMs = 2;
    a.seedInitializationElapsedMs = 3;
    a.incrementalReconstructionElapsedMs = 4;
    a.resultPreparationElapsedMs = 5;
    a.totalElapsedMs = 15;
    domain::AlignmentCalibrationGroup group;
    group.id = "g1";
    group.projection = "frame";
    group.width = 640;
    group.height = 480;
    group.f = 500.0;
    group.principalX = 320.0;
    group.principalY = 240.0;
    a.calibrationGroups.push_back(group);
    const std::pair<const char*, std::uint32_t> images[] = {{"img-a", 3}, {"img-b", 8}, {"img-c", 9}};
    for (const auto& [id, ordinal] : images) {
        a.calibrationOwners.push_back({id, ordinal, "g1"});
        domain::CameraPose pose;
        pose.imageId = id;
        pose.imageOrdinal = ordinal;
        pose.aligned = std::string(id) != "img-c";
        pose.cameraGroupId = "g1";
        pose.qw = 1.0F;
        a.cameraPoses.push_back(pose);
    }
    a.colorSourceType = "rgb";
    return a;
}

// A version 3 depth map pack of `width` x `height` pixels, every pixel
// holding a depth, with its level pyramid down to 1 x 1.
inline void writeDepthPack(const sfs::path& path, const std::string& cameraId, std::uint32_t width = 4,
                           std::uint32_t height = 3)
{
    std::vector<domain::DepthMapLevel> levels;
    double f = 100.0;
    double c = 2.0;
    for (std::uint32_t level = 0, w = width, h = height;; ++level) {
        levels.push_back({level, w, h, f, f, c, c, static_cast<std::uint64_t>(w) * h});
        if (w == 1 && h == 1) {
            break;
        }
        w = format::depthMapHalfSide(w);
        h = format::depthMapHalfSide(h);
        f *= 0.5;
        c *= 0.5;
    }
    format::DepthMapPackWriter writer(path);
    writer.beginCamera(cameraId, levels);
    for (const auto& level : levels) {
        for (std::uint32_t ty = 0; ty < format::depthMapTilesAlong(level.height); ++ty) {
            for (std::uint32_t tx = 0; tx < format::depthMapTilesAlong(level.width); ++tx) {
                const auto w = std::min(level.width - format::kDepthMapTileSide * tx, format::kDepthMapTileSide);
                const auto h = std::min(level.height - format::kDepthMapTileSide * ty, format::kDepthMapTileSide);
                const std::vector<float> depth(static_cast<std::size_t>(w) * h, 2.5F);
                const std::vector<std::uint8_t> confidence(depth.size(), 200);
                writer.addTile({level.level, tx, ty, w, h, depth, confidence});
            }
        }
    }
    writer.finish();
}

// A dense cloud pack of one root node holding `points` points, its six
// blocks stored raw.
inline void writeDenseCloudPack(const sfs::path& path, std::uint64_t points)
{
    namespace le = format::le;
    const std::uint64_t sizes[6] = {3 * points, 3 * points, 4 * points, points, 4 * points, 4 * points};
    std::vector<std::uint8_t> chunk(format::kDenseCloudChunkHeaderSize, 0);
    le::storeU64(chunk.data() + 24, points);
    chunk[32] = 1;
    chunk[33] = 6;
    std::vector<std::uint8_t> blocks;
    for (int block = 0; block < 6; ++block) {
        std::vector<std::uint8_t> bytes(sizes[block]);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + block);
        }
        std::uint8_t* record = chunk.data() + 36 + 20 * block;
        le::storeU32(record, static_cast<std::uint32_t>(bytes.size()));
        le::storeU32(record + 4, static_cast<std::uint32_t>(bytes.size()));
        le::storeU64(record + 8, format::depthMapPackChecksum(bytes));
        record[16] = 0;
        record[17] = static_cast<std::uint8_t>(block + 1);
        blocks.insert(blocks.end(), bytes.begin(), bytes.end());
    }
    chunk.insert(chunk.end(), blocks.begin(), blocks.end());

    std::vector<std::uint8_t> file(format::kDenseCloudIndexOffset + format::kDenseCloudIndexRecordSize, 0);
    std::uint8_t* meta = file.data() + format::kDenseCloudMetadataOffset;
    le::storeU64(meta, points);
    le::storeU64(meta + 8, 1);
    le::storeU64(meta + 16, 1);
    le::storeU32(meta + 28, 2391);
    le::storeU32(meta + 32, format::kDenseCloudAttributeFlags);
    for (int axis = 0; axis < 3; ++axis) {
        le::storeU64(meta + 40 + 8 * axis, std::bit_cast<std::uint64_t>(0.01));
        le::storeU64(meta + 112 + 8 * axis, 1000);
    }
    le::storeU64(meta + 136, points);
    std::uint8_t* record = file.data() + format::kDenseCloudIndexOffset;
    const std::uint64_t payloadOffset = file.size();
    le::storeU64(record + 16, points);
    record[25] = 1;
    le::storeU64(record + 28, payloadOffset);
    le::storeU64(record + 36, chunk.size());
    file.insert(file.end(), chunk.begin(), chunk.end());

    auto header = format::makeBinaryPackHeader(format::kDenseCloudPackMagic, 1, format::kDenseCloudAttributeFlags);
    header.totalFileSize = file.size();
    header.indexOffset = format::kDenseCloudIndexOffset;
    header.indexSize = format::kDenseCloudIndexRecordSize;
    header.payloadOffset = payloadOffset;
    header.payloadSize = file.size() - payloadOffset;
    format::encodeBinaryPackHeader(header, file.data());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
}

class ProductProjectFixture : public ServiceFixture {
public:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        sfs::create_directories(staging());
    }

    sfs::path staging() const { return base() / "staging"; }

    // Opens a new project (with or without a processing temporary root, so
    // with or without a working session) and commits the alignment.
    void openWithAlignment(bool withWorkingSession = true, const std::string& name = "site")
    {
        service = std::make_unique<service::ProjectService>(paths(withWorkingSession));
        std::error_code ec;
        ASSERT_TRUE(service->createProject(kvx(name), "Products", ec)) << ec.message();
        ASSERT_EQ(service->workingSession().has_value(), withWorkingSession);
        store::SaveAlignmentInput input;
        input.alignment = threePoseAlignment();
        input.points.resize(4);
        for (auto& point : input.points) {
            point.valid = true;
            point.z = 1.0F;
        }
        input.tracks.push_back({"img-a", 3, {{0, 0}, {1, 1}}});
        input.tracks.push_back({"img-b", 8, {{1, 0}, {2, 1}}});
        auto ref = store::AlignmentStore(assetFolder()).saveAlignmentAssets(input, ec);
        ASSERT_FALSE(ec) << ec.message();
        if (withWorkingSession) {
            ref.location = domain::AssetLocationKind::TempWorkingSession;
        }
        alignmentFingerprint = ref.sha256;
        auto next = service->root();
        service::upsertAssetRef(next, ref);
        ASSERT_TRUE(service->commitMutation(next, "test_alignment", "import_alignment", ec, nullptr)) << ec.message();
    }

    sfs::path assetFolder() const
    {
        return service->workingSession() ? service->workingSession()->sessionDir : service->filesDir();
    }

    // A depth-map set of the current alignment with a staged pack per
    // camera.
    store::SaveDepthMapsInput depthSet(const std::string& id, std::vector<std::string> cameras) const
    {
        store::SaveDepthMapsInput input;
        input.id = id;
        input.name = "Depth " + id;
        input.sourceAlignmentId = "alignment_products";
        input.sourceAlignmentFingerprint = alignmentFingerprint;
        input.algorithmName = "patch-match";
        input.algorithmVersion = "1";
        input.settingsHash = std::string(64, 'a');
        input.maximumDepthMapSide = 4;
        for (const auto& camera : cameras) {
            const auto pack = staging() / (id + "_" + camera + ".qddepth");
            if (!sfs::exists(pack)) {
                writeDepthPack(pack, camera);
            }
            store::SaveDepthMapCameraInput entry;
            entry.id = camera;
            entry.name = camera;
            entry.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            entry.stagedPackPath = pack;
            input.cameras.push_back(entry);
        }
        return input;
    }

    // A point cloud built from the depth-map set `depthMapsId` of the
    // current alignment, with a staged pack of `points` points.
    domain::PointCloud pointCloud(const std::string& id, const std::string& depthMapsId, std::uint64_t points = 5) const
    {
        domain::PointCloud cloud;
        cloud.id = id;
        cloud.name = "Cloud " + id;
        cloud.sourceDepthMapsId = depthMapsId;
        cloud.sourceDepthMapsFingerprint = std::string(64, 'a');
        cloud.sourceAlignmentId = "alignment_products";
        cloud.sourceAlignmentFingerprint = alignmentFingerprint;
        cloud.finestPointCount = points;
        cloud.storedPointCount = points;
        cloud.nodeCount = 1;
        cloud.boundsMaximum = {1.0, 1.0, 1.0};
        cloud.gpuBackend = "cpu";
        cloud.gpuDevice = "test";
        cloud.packPath = staging() / (id + ".qdcloud");
        if (!sfs::exists(cloud.packPath)) {
            writeDenseCloudPack(cloud.packPath, points);
        }
        return cloud;
    }

    std::vector<std::string> events(const std::string& event) const
    {
        return eventLines(service->filesDir(), event);
    }

    std::unique_ptr<service::ProjectService> service;
    std::string alignmentFingerprint;
};

} // namespace kestrivan::service_test
