#pragma once

// Depth-map sets and dense point clouds as project assets: the producer's
// staged packs are checked, adopted under content names into "assets/d" or
// "assets/p" of the receiving folder (the project's files folder or the
// temporary working session's folder), and described by one immutable XML
// descriptor each. The store decides nothing about which product is current.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/depth_maps.h"
#include "project/project_domain/point_cloud.h"

namespace kestrivan::store {

struct SaveDepthMapCameraInput {
    std::string id;
    std::string name;
    domain::DepthMapRaster raster;
    std::array<double, 9> rotation{};
    std::array<double, 3> center{};
    std::filesystem::path stagedPackPath;  // the pack the producer wrote for this camera
};

struct SaveDepthMapsInput {
    std::string id;
    std::string name;
    std::string sourceAlignmentId;
    std::string sourceAlignmentFingerprint;
    std::string algorithmName;
    std::string algorithmVersion;
    std::string settingsHash;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::uint32_t maximumDepthMapSide = 0;
    std::uint64_t seed = 2391;
    std::vector<SaveDepthMapCameraInput> cameras;
};

struct DepthMapsAsset {
    domain::AssetRef ref;
    domain::DepthMaps depthMaps;
};

struct SavePointCloudInput {
    domain::PointCloud pointCloud;
    std::filesystem::path stagedPackPath;
};

struct PointCloudAsset {
    domain::AssetRef ref;
    domain::PointCloud pointCloud;
};

struct PublishedPackAsset {
    std::filesystem::path path;  // relative to the receiving folder; empty on failure
    std::uint64_t sizeBytes = 0;
    std::string sha256;
};

// Copies a staged pack durably into "assets/d" (or "assets/p") of
// `receivingDir` under a name derived from its owners and its content. An
// identical file already there is reused; a different one gives EEXIST. The
// staged file is only read. The result is empty with `ec` set on failure.
PublishedPackAsset writeDepthMapPackAsset(const std::filesystem::path& receivingDir,
                                          const std::filesystem::path& stagedPack, const SaveDepthMapsInput& set,
                                          const SaveDepthMapCameraInput& camera, std::error_code& ec);
PublishedPackAsset writePointCloudPackAsset(const std::filesystem::path& receivingDir,
                                            const std::filesystem::path& stagedPack, const SavePointCloudInput& input,
                                            std::error_code& ec);

// Checks every camera's staged pack (version 3, its own camera, every level
// decodable with its recorded valid pixel count), adopts the packs and
// writes the descriptor "assets/d/d_<sha>_v4.xml". The reference has id
// set id + ".descriptor", kind "depth-maps" and the files-folder location.
// EINVAL for a refused set or camera; on any failure the result is empty
// (packs adopted before the failure stay).
DepthMapsAsset writeDepthMapsAsset(const std::filesystem::path& receivingDir, const SaveDepthMapsInput& input,
                                   std::error_code& ec);

// Checks the staged dense cloud pack against the record's statistics,
// adopts it and writes the descriptor "assets/p/p_<sha>_v2.xml". The
// reference has id point cloud id + ".descriptor" and kind "point-cloud".
// EINVAL for a refused pack; on any failure the result is empty.
PointCloudAsset writePointCloudAsset(const std::filesystem::path& receivingDir, const SavePointCloudInput& input,
                                     std::error_code& ec);

} // namespace kestrivan::store
