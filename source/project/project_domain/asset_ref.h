#pragma once

// The reference from a project root to one asset file it depends on.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrivan::domain {

// Which project folder an asset path is relative to. A stored byte of any
// other value names no folder: resolution never resolves it.
enum class AssetLocationKind : std::uint8_t {
    ProjectFiles = 0,        // the project's files folder ("project")
    TempWorkingSession = 1,  // the temporary working session folder ("temp-session")
};

struct AssetRef {
    std::string id;              // unique within one root (e.g. "media.catalog.current")
    std::string kind;            // what the file holds (e.g. "media-catalog")
    std::filesystem::path path;  // relative to `location`, "/" separated, no ".."
    std::uint32_t formatVersion = 1;
    std::uint64_t sizeBytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits of the bytes written
    AssetLocationKind location = AssetLocationKind::ProjectFiles;

    bool operator==(const AssetRef&) const = default;
};

}  // namespace kestrivan::domain
