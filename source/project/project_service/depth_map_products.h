#pragma once

// The picture of one depth-map set that the service hands out, and a set
// written into the asset folder but not yet published.

#include <filesystem>
#include <string>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/depth_maps.h"

namespace kestrivan::service {

struct DepthMapCameraPack {
    std::string cameraId;
    std::filesystem::path packPath;  // absolute
};

struct DepthMapsSnapshot {
    domain::DepthMaps descriptor;
    std::string descriptorFingerprint;  // SHA-256 of the descriptor file
    std::string mediaFingerprint;       // of the media catalogue filtered against; empty when not filtered
    std::vector<DepthMapCameraPack> cameras;
};

struct StagedDepthMaps {
    DepthMapsSnapshot snapshot;
    domain::AssetRef descriptorAsset;
    std::string rootFingerprint;  // of the root when the set was staged
};

} // namespace kestrivan::service
