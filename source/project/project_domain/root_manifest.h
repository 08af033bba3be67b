#pragma once

// The project root: the table of contents of one state of a project.

#include <cstdint>
#include <string>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/object_identifiers.h"

namespace kestrivan::domain {

// All three empty: the product belongs to no temporal series. Otherwise all
// three are set: the series, the capture grid it was built from and the time
// moment of that grid the product shows.
struct TemporalMembership {
    std::string temporalSeries;
    std::string temporalGrid;
    std::string timeMoment;

    bool operator==(const TemporalMembership&) const = default;
};

struct DepthMapsEntry {
    std::string id;
    std::string descriptorAsset;  // id of the "depth-maps" asset reference

    bool operator==(const DepthMapsEntry&) const = default;
};

struct PointCloudEntry {
    std::string id;
    std::string descriptorAsset;  // id of the "point-cloud" asset reference
    TemporalMembership temporal;

    bool operator==(const PointCloudEntry&) const = default;
};

struct SplatEntry {
    std::string id;
    std::string metaAsset;  // id of the "splat-meta" asset reference
    std::string displayName;
    TemporalMembership temporal;

    bool operator==(const SplatEntry&) const = default;
};

struct RootManifest {
    std::uint32_t formatVersion = 7;  // 1 to 7; a new project's first root is 7
    std::uint64_t generation = 1;
    Uuid projectUuid;
    std::string projectName;
    std::string savedUtc;  // "%Y-%m-%dT%H:%M:%SZ", kept verbatim
    std::vector<AssetRef> assets;
    std::vector<DepthMapsEntry> depthMaps;
    std::string activePointCloudId;
    std::vector<PointCloudEntry> pointClouds;
    std::string activeSplatId;
    std::vector<SplatEntry> splats;

    bool operator==(const RootManifest&) const = default;
};

}  // namespace kestrivan::domain
