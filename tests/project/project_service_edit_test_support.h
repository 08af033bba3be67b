#pragma once

// Shared pieces of the edit operation tests: an open project, grey mask
// PNGs, photo and video records and files standing in for videos.

#include "project_service_test_support.h"

#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/marker_shape_catalog.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/marker_shape_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrivan::service_test {

inline void appendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline void appendChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data)
{
    appendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    appendBigEndian32(out, 0); // the chunk structure is checked, not the CRC
}

// An 8-bit greyscale PNG's chunk structure; `salt` varies the IDAT bytes so
// that masks of one size can differ.
inline std::shared_ptr<const std::vector<std::uint8_t>> grayPng(std::uint32_t width, std::uint32_t height,
                                                                std::uint8_t salt = 0)
{
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    appendBigEndian32(header, width);
    appendBigEndian32(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", {0x78, 0x9C, salt, 0x01});
    appendChunk(png, "IEND", {});
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
}

inline domain::ImageRecord photo(const std::string& path, std::uint32_t width = 40, std::uint32_t height = 30)
{
    domain::ImageRecord image;
    image.kind = domain::ImageKind::Photo;
    image.originalPath = path;
    image.width = width;
    image.height = height;
    return image;
}

inline void writeBytes(const sfs::path& path, std::size_t size, char fill)
{
    sfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, fill);
}

inline domain::VideoRecord videoRecord(const sfs::path& source, std::size_t streams = 1)
{
    domain::VideoRecord video;
    video.displayName = "Walk";
    video.originalPath = source.string();
    video.extractionId = "extraction-1";
    for (std::size_t i = 0; i < streams; ++i) {
        domain::VideoStreamRecord stream;
        stream.streamIndex = static_cast<std::int32_t>(i);
        stream.role = streams == 1 ? "main" : "lens" + std::to_string(i);
        stream.width = 64;
        stream.height = 48;
        stream.timeBaseNumerator = 1;
        stream.timeBaseDenominator = 30;
        video.streams.push_back(stream);
    }
    return video;
}

inline domain::AssetRef productRef(const std::string& id, const std::string& kind)
{
    domain::AssetRef ref;
    ref.id = id;
    ref.kind = kind;
    ref.path = "assets/x/" + id + ".bin";
    ref.sha256 = std::string(64, 'a');
    ref.sizeBytes = 1;
    return ref;
}

// A fiducial marker seen in `images` photos, with the ordinal of each photo
// its index.
inline domain::Marker fiducialMarker(std::uint32_t tag, std::uint32_t images)
{
    domain::Marker marker;
    marker.id = "fiducial:tag36h11:" + std::to_string(tag);
    marker.displayName = std::to_string(tag);
    marker.kind = domain::MarkerKind::Fiducial;
    marker.fiducial = domain::MarkerFiducial{"tag36h11", tag, "", ""};
    for (std::uint32_t i = 0; i < images; ++i) {
        marker.observations.push_back({"img_" + std::to_string(i), i, {1.0, 2.0}, {}, {}});
    }
    return marker;
}

inline domain::Marker coordinateMarker(std::uint64_t ordinal, bool vertex)
{
    domain::Marker marker;
    marker.id = "marker:" + std::to_string(ordinal);
    marker.displayName = vertex ? "" : "Marker " + std::to_string(ordinal);
    marker.kind = vertex ? domain::MarkerKind::ShapeVertex3d : domain::MarkerKind::Standalone3d;
    marker.coordinatePosition = domain::MarkerCoordinatePosition{1.0, 2.0, 3.0, "alignment-1", "fingerprint"};
    return marker;
}

class EditServiceFixture : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<service::ProjectService>(paths(withWorkingSession_));
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();
    }

    service::ProjectService& service() { return *service_; }

    domain::MediaCatalog currentMedia()
    {
        std::error_code ec;
        auto media = store::loadCurrentMediaCatalog(service_->root(), service_->assetReadContext(), ec);
        EXPECT_TRUE(media.has_value()) << ec.message();
        return media ? *media : domain::MediaCatalog{};
    }

    std::optional<domain::CameraCatalog> currentCameras()
    {
        std::error_code ec;
        return store::loadCurrentCameraCatalog(service_->root(), service_->assetReadContext(), ec);
    }

    std::vector<std::string> events(const std::string& event) { return eventLines(filesDir(), event); }

    std::optional<domain::MarkerShapeCatalog> currentMarkers()
    {
        std::error_code ec;
        return store::loadCurrentMarkerShapeCatalog(service_->root(), service_->assetReadContext(), ec);
    }

    // Commits `root` changed by `edit` as the project's state.
    void commitRoot(const std::function<void(domain::RootManifest&)>& edit)
    {
        auto root = service_->root();
        edit(root);
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(root, "test_setup", "test", ec, nullptr)) << ec.message();
    }

    void commitMarkers(const domain::MarkerShapeCatalog& catalog)
    {
        std::error_code ec;
        const auto ref = store::writeMarkerShapeCatalogAsset(filesDir(), catalog, ec);
        ASSERT_FALSE(ref.id.empty()) << ec.message();
        commitRoot([&](domain::RootManifest& root) { service::upsertAssetRef(root, ref); });
    }

    // Features, matches, an alignment with point deletions, two depth-map
    // sets, a point cloud and two splats, the cloud and a splat active.
    void commitProducts()
    {
        commitRoot([](domain::RootManifest& root) {
            for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
                     {"feature.set.current", "feature-set"},
                     {"matches.current", "match-bundle"},
                     {"alignment.current", "alignment"},
                     {"alignment.point-deletions.x", "alignment-point-deletions"},
                     {"depth.1", "depth-maps"},
                     {"cloud.1", "point-cloud"},
                     {"splat.meta.1", "splat-meta"},
                     {"splat.meta.2", "splat-meta"}}) {
                root.assets.push_back(productRef(id, kind));
            }
            root.depthMaps = {{"depth-a", "depth.1"}};
            root.pointClouds = {{"cloud-a", "cloud.1", {}}};
            root.activePointCloudId = "cloud-a";
            root.splats = {{"splat-a", "splat.meta.1", "A", {}}, {"splat-b", "splat.meta.2", "B", {}}};
            root.activeSplatId = "splat-b";
        });
    }

    std::unique_ptr<service::ProjectService> service_;
    // With a processing temporary root the project opens a working session.
    bool withWorkingSession_ = true;
};

} // namespace kestrivan::service_test
