#pragma once

// Streaming writer of a camera's depth map pack ("QDDEPTH", version 3).
// Calling order: beginCamera once, addTile once per tile in tile order
// (level by level, rows outer, columns inner), finish once. Every broken
// precondition and every stream failure throws RuntimeAssertError. The file
// is removed by the destructor unless finish completed, so an unfinished
// pack never outlives its writer.

#include "project/project_domain/depth_map_level.h"
#include "project/project_format/packs/depth_map_pack_layout.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace kestrivan::format {

class DepthMapPackWriter {
public:
    // Remembers the path; opens nothing.
    explicit DepthMapPackWriter(std::filesystem::path path);
    ~DepthMapPackWriter();

    DepthMapPackWriter(DepthMapPackWriter&& other) noexcept;
    DepthMapPackWriter& operator=(DepthMapPackWriter&& other) noexcept;
    DepthMapPackWriter(const DepthMapPackWriter&) = delete;
    DepthMapPackWriter& operator=(const DepthMapPackWriter&) = delete;

    // Checks the level pyramid (down to 1 x 1), creates the file and writes
    // everything up to the first tile.
    void beginCamera(std::string cameraId, std::span<const domain::DepthMapLevel> levels);
    // Checks, encodes, compresses and appends the next tile.
    void addTile(const DepthMapPackTile& tile);
    // Writes the index and the final header, closes the file and syncs it to
    // the disk.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::format
