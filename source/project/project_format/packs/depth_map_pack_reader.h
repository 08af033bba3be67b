#pragma once

// Reads a depth map pack ("QDDEPTH"): the constructor checks the whole
// structure once (header, camera record, level pyramid, tile index and the
// exact tiling of the file); tiles and levels are then decoded on demand.
// A bad file never throws: the reader is simply not valid and reads come
// back empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_domain/depth_map_level.h"
#include "project/project_domain/depth_maps.h"
#include "project/project_format/packs/depth_map_pack_layout.h"

namespace kestrivan::format {

struct DecodedDepthMapTile {
    std::uint32_t level = 0;
    std::uint32_t tileX = 0;
    std::uint32_t tileY = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;
};

struct DepthMapLevelRaster {
    std::uint32_t level = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;
};

class DepthMapPackReader {
public:
    explicit DepthMapPackReader(std::filesystem::path path);

    bool isValid() const noexcept { return valid_; }
    std::uint32_t formatVersion() const noexcept { return majorVersion_; }
    std::string_view cameraId() const noexcept { return cameraId_; }
    std::span<const domain::DepthMapLevel> levels() const noexcept { return levels_; }
    std::span<const DepthMapPackIndexEntry> tiles() const noexcept { return tiles_; }

    bool matchesCamera(const domain::DepthMapCamera& camera) const;
    std::optional<DecodedDepthMapTile> readTile(std::uint32_t level, std::uint32_t tileX, std::uint32_t tileY) const;
    bool verifyLevel(std::uint32_t level) const;
    std::optional<DepthMapLevelRaster> readLevel(
        std::uint32_t level, const std::function<void(std::uint64_t, std::uint64_t)>& progress) const;

private:
    void load();

    std::filesystem::path path_;
    std::string cameraId_;
    std::vector<domain::DepthMapLevel> levels_;
    std::vector<DepthMapPackIndexEntry> tiles_;
    std::uint64_t fileSize_ = 0;
    std::uint32_t majorVersion_ = 0;
    std::uint32_t formatWord_ = 0;
    bool valid_ = false;
};

}  // namespace kestrivan::format
