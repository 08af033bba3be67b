#pragma once

// One dense point cloud product: the dense cloud pack that holds its points,
// its statistics and world bounds, the depth maps and alignment it was built
// from, and how it was built.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrivan::domain {

inline constexpr std::uint32_t kPointCloudFormatVersion = 2;

struct PointCloudParameter {
    std::string key;  // non-empty, unique within a record
    std::string value;

    bool operator==(const PointCloudParameter&) const = default;
};

struct PointCloud {
    std::string id;
    std::string name;
    std::uint32_t formatVersion = kPointCloudFormatVersion;
    std::string sourceDepthMapsId;
    std::string sourceDepthMapsFingerprint;  // 64 characters
    std::string sourceAlignmentId;
    std::string sourceAlignmentFingerprint;  // 64 characters
    std::filesystem::path packPath;
    std::uint32_t packFormatVersion = 0;
    std::string packSha256;  // 64 characters
    std::uint64_t packSizeBytes = 0;
    std::uint64_t finestPointCount = 0;
    std::uint64_t storedPointCount = 0;
    std::uint64_t nodeCount = 0;
    std::array<double, 3> boundsMinimum{};
    std::array<double, 3> boundsMaximum{};
    std::uint64_t deterministicSeed = 2391;
    std::string gpuBackend;
    std::string gpuDevice;
    std::vector<PointCloudParameter> parameters;
    // All empty outside any temporal series; the root records them.
    std::string temporalSeries;
    std::string temporalGrid;
    std::string timeMoment;

    bool operator==(const PointCloud&) const = default;
};

}  // namespace kestrivan::domain
