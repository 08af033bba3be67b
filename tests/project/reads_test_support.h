#pragma once

// A writable project whose root the read tests fill with hand-made assets:
// files are written under the files folder and their references committed
// through the service, as a producer's publication would leave them.

#include "project_service_test_support.h"

#include "project/project_domain/media_catalog.h"
#include "project/project_format/media_catalog_xml.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/root_asset_refs.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrivan::service_test {

inline domain::ImageRecord photoRecord(const std::string& id, std::uint32_t ordinal)
{
    domain::ImageRecord image;
    image.id = id;
    image.ordinal = ordinal;
    image.displayName = id + ".jpg";
    image.originalPath = "/photos/" + id + ".jpg";
    image.width = 4;
    image.height = 3;
    return image;
}

inline domain::MediaCatalog photoCatalog(const std::vector<std::string>& ids, std::uint32_t formatVersion = 7)
{
    domain::MediaCatalog catalog;
    catalog.assetId = "media_catalog_test";
    catalog.formatVersion = formatVersion;
    for (std::uint32_t i = 0; i < ids.size(); ++i) {
        catalog.images.push_back(photoRecord(ids[i], i));
    }
    return catalog;
}

// One complete capture grid: an image "img_<moment>_<camera>" per cell, in
// moment-major order, ordinals counting from 0.
inline domain::TemporalCaptureGrid captureGrid(const std::string& id, const std::vector<std::string>& moments,
                                               const std::vector<std::string>& cameras)
{
    domain::TemporalCaptureGrid grid;
    grid.id = id;
    grid.sourceRoot = "/captures/" + id;
    for (std::uint32_t m = 0; m < moments.size(); ++m) {
        grid.moments.push_back({moments[m], "Moment " + moments[m], m});
    }
    for (std::uint32_t c = 0; c < cameras.size(); ++c) {
        grid.cameras.push_back({cameras[c], cameras[c] + ".jpg", c});
    }
    return grid;
}

inline void addGridImages(domain::MediaCatalog& catalog, const domain::TemporalCaptureGrid& grid)
{
    for (const auto& moment : grid.moments) {
        for (const auto& camera : grid.cameras) {
            auto image = photoRecord("img_" + moment.id + "_" + camera.id,
                                     static_cast<std::uint32_t>(catalog.images.size()));
            image.temporalGridId = grid.id;
            image.timeMomentId = moment.id;
            image.temporalCameraId = camera.id;
            catalog.images.push_back(image);
        }
    }
    catalog.temporalCaptureGrids.push_back(grid);
}

class ReadsFixture : public ServiceFixture {
protected:
    void openProject(bool withWorkingSession = false)
    {
        service_ = std::make_unique<service::ProjectService>(paths(withWorkingSession));
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();
    }

    // Writes `bytes` at `relativePath` under the files folder and returns a
    // reference that matches it.
    domain::AssetRef putFile(const std::string& id, const std::string& kind, const std::string& relativePath,
                             const std::string& bytes, std::uint32_t formatVersion = 1)
    {
        const auto path = filesDir() / relativePath;
        sfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        domain::AssetRef ref;
        ref.id = id;
        ref.kind = kind;
        ref.path = relativePath;
        ref.formatVersion = formatVersion;
        ref.sizeBytes = bytes.size();
        ref.sha256 = fs::Sha256::hash(bytes.data(), bytes.size());
        return ref;
    }

    void commitRefs(const std::vector<domain::AssetRef>& refs)
    {
        auto next = service_->root();
        for (const auto& ref : refs) {
            service::upsertAssetRef(next, ref);
        }
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr)) << ec.message();
    }

    domain::AssetRef putMediaCatalog(const domain::MediaCatalog& catalog, const std::string& name = "catalog.xml")
    {
        return putFile("media.catalog.current", "media-catalog", "assets/i/" + name,
                       format::writeMediaCatalogXml(catalog));
    }

    std::vector<std::string> events(const std::string& event) const { return eventLines(filesDir(), event); }

    std::unique_ptr<service::ProjectService> service_;
};

} // namespace kestrivan::service_test
