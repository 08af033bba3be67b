#include "product_publication_test_support.h"

#include "project/project_format/packs/depth_map_pack_reader.h"
#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrivan::service_test {
namespace {

class ProductAssetsTest : public ServiceFixture {
public:
    store::SaveDepthMapsInput oneCameraSet()
    {
        store::SaveDepthMapsInput input;
        input.id = "set";
        input.name = "Set";
        input.sourceAlignmentId = "al";
        input.sourceAlignmentFingerprint = std::string(64, 'c');
        input.algorithmName = "pm";
        input.algorithmVersion = "1";
        input.settingsHash = std::string(64, 'a');
        input.parameters = {{"levels", "3"}};
        store::SaveDepthMapCameraInput camera;
        camera.id = "cam-1";
        camera.name = "cam-1";
        camera.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        camera.stagedPackPath = base() / "cam-1.qddepth";
        if (!sfs::exists(camera.stagedPackPath)) {
            writeDepthPack(camera.stagedPackPath, "cam-1");
        }
        input.cameras.push_back(camera);
        return input;
    }
    sfs::path receiving() const { return base() / "receiving"; }
};

void flipByteAt(const sfs::path& path, std::uint64_t offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    char byte = 0;
    file.get(byte);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte ^ 0x5A));
}

TEST_F(ProductAssetsTest, DepthPackReaderAcceptsWhatTheWriterWroteAndNoticesDamage)
{
    const auto pack = base() / "a.qddepth";
    writeDepthPack(pack, "cam-1", 300, 5);
    const format::DepthMapPackReader reader(pack);
    ASSERT_TRUE(reader.isValid());
    EXPECT_EQ(reader.cameraId(), "cam-1");
    EXPECT_EQ(reader.formatVersion(), 3U);
    ASSERT_EQ(reader.levels().size(), 10U);
    for (std::uint32_t level = 0; level < reader.levels().size(); ++level) {
        EXPECT_TRUE(reader.verifyLevel(level)) << level;
    }
    const auto raster = reader.readLevel(0, {});
    ASSERT_TRUE(raster.has_value());
    EXPECT_EQ(raster->depth[299 + 4 * 300], 2.5F);

    // A damaged tile fails its level only; an appended byte fails the pack.
    const auto damaged = base() / "damaged.qddepth";
    sfs::copy_file(pack, damaged);
    flipByteAt(damaged, reader.tiles()[0].offset + reader.tiles()[0].storedSize - 1);
    const format::DepthMapPackReader damagedReader(damaged);
    ASSERT_TRUE(damagedReader.isValid());
    EXPECT_FALSE(damagedReader.verifyLevel(0));
    EXPECT_TRUE(damagedReader.verifyLevel(1));
    std::ofstream(damaged, std::ios::app | std::ios::binary).put('x');
    EXPECT_FALSE(format::DepthMapPackReader(damaged).isValid());
}

TEST_F(ProductAssetsTest, DepthMapSetIsAdoptedUnderContentNamesAndReusedWhenIdentical)
{
    std::error_code ec;
    const auto first = store::writeDepthMapsAsset(receiving(), oneCameraSet(), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(first.ref.id, "set.descriptor");
    EXPECT_EQ(first.ref.kind, "depth-maps");
    EXPECT_EQ(first.ref.formatVersion, 4U);
    EXPECT_TRUE(service::verifyFileSizeAndSha256(receiving() / first.ref.path, first.ref));
    ASSERT_EQ(first.depthMaps.cameras.size(), 1U);
    const auto& camera = first.depthMaps.cameras[0];
    EXPECT_EQ(camera.packPath.parent_path(), "assets/d");
    EXPECT_EQ(camera.packPath.extension(), ".qddepth");
    EXPECT_EQ(camera.levels.size(), 3U);
    EXPECT_TRUE(sfs::exists(oneCameraSet().cameras[0].stagedPackPath)) << "the staged pack is only read";
    EXPECT_TRUE(format::DepthMapPackReader(receiving() / camera.packPath).matchesCamera(camera));

    const auto second = store::writeDepthMapsAsset(receiving(), oneCameraSet(), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(second.ref, first.ref);
    EXPECT_EQ(eventLines(receiving(), "asset.depth_maps.write.success").size(), 2U);
}

TEST_F(ProductAssetsTest, RefusedDepthMapSets)
{
    writeDepthPack(base() / "other.qddepth", "cam-2");
    struct Case {
        const char* name;
        std::function<void(store::SaveDepthMapsInput&)> change;
    };
    const Case cases[] = {
        {"no cameras", [](auto& in) { in.cameras.clear(); }},
        {"no alignment fingerprint", [](auto& in) { in.sourceAlignmentFingerprint.clear(); }},
        {"repeated parameter key", [](auto& in) { in.parameters.push_back({"levels", "4"}); }},
        {"repeated camera", [](auto& in) { in.cameras.push_back(in.cameras[0]); }},
        {"pack of another camera", [this](auto& in) { in.cameras[0].stagedPackPath = base() / "other.qddepth"; }},
        {"raster the contract refuses", [](auto& in) { in.cameras[0].raster.k1 = 0.1; }},
        {"missing staged pack", [this](auto& in) { in.cameras[0].stagedPackPath = base() / "none.qddepth"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = oneCameraSet();
        c.change(input);
        std::error_code ec;
        const auto written = store::writeDepthMapsAsset(receiving(), input, ec);
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
        EXPECT_TRUE(written.ref.id.empty());
    }
    EXPECT_TRUE(eventLines(receiving(), "asset.depth_maps.write.success").empty());
}

TEST_F(ProductAssetsTest, PointCloudPackIsCheckedAgainstItsRecord)
{
    const auto pack = base() / "cloud.qdcloud";
    writeDenseCloudPack(pack, 6);
    domain::PointCloud cloud;
    cloud.id = "cloud";
    cloud.name = "Cloud";
    cloud.sourceDepthMapsId = "dm";
    cloud.sourceDepthMapsFingerprint = std::string(64, 'a');
    cloud.sourceAlignmentId = "al";
    cloud.sourceAlignmentFingerprint = std::string(64, 'b');
    cloud.finestPointCount = 6;
    cloud.storedPointCount = 6;
    cloud.nodeCount = 1;
    cloud.gpuBackend = "cpu";
    cloud.gpuDevice = "test";

    struct Case {
        const char* name;
        std::function<void(domain::PointCloud&)> change;
        std::uint64_t damagedByte;  // 0: none
        bool stored;
    };
    const std::uint64_t lastPayloadByte = sfs::file_size(pack) - 1;
    const Case cases[] = {
        {"as written", [](auto&) {}, 0, true},
        {"one point more in the record", [](auto& c) { c.storedPointCount = 7; }, 0, false},
        {"other node count", [](auto& c) { c.nodeCount = 2; }, 0, false},
        {"damaged block", [](auto&) {}, lastPayloadByte, false},
        {"damaged metadata", [](auto&) {}, format::kDenseCloudMetadataOffset + 28, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto staged = base() / (std::string(c.name) + ".qdcloud");
        sfs::copy_file(pack, staged, sfs::copy_options::overwrite_existing);
        if (c.damagedByte != 0) {
            flipByteAt(staged, c.damagedByte);
        }
        auto record = cloud;
        c.change(record);
        std::error_code ec;
        const auto written = store::writePointCloudAsset(receiving(), {record, staged}, ec);
        if (c.stored) {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(written.ref.id, "cloud.descriptor");
            EXPECT_EQ(written.ref.kind, "point-cloud");
            EXPECT_EQ(written.pointCloud.packFormatVersion, 1U);
            EXPECT_TRUE(service::verifyFileSizeAndSha256(receiving() / written.ref.path, written.ref));
            EXPECT_EQ(fs::Sha256::hash(readText(receiving() / written.pointCloud.packPath).data(),
                                       written.pointCloud.packSizeBytes),
                      written.pointCloud.packSha256);
        } else {
            EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
            EXPECT_TRUE(written.ref.id.empty());
        }
    }
}

} // namespace
} // namespace kestrivan::service_test
