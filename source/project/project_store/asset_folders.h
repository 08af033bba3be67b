#pragma once

// The fixed asset folders of a store root (the project's files folder, or a
// working-session folder with the same layout) and the kinds of binary pack
// that are streamed into them.

#include <cstdint>
#include <filesystem>

#include "base/rassert/rassert.h"

namespace kestrivan::store {

// One folder per kind of generated asset, relative to the store root.
enum class GeneratedAssetKind : std::uint32_t {
    MediaCatalog = 0, // "assets/i"
    VideoFrames = 1,  // "assets/v"
    ImageMasks = 2,   // "assets/im"
    Cameras = 3,      // "assets/c"
    Thumbnails = 4,   // "assets/t"
    Features = 5,     // "assets/f"
    Matches = 6,      // "assets/m"
    Alignment = 7,    // "assets/a"
    DepthMaps = 8,    // "assets/d"
    PointClouds = 9,  // "assets/p"
    Splats = 10,      // "assets/s"
    Annotations = 11, // "assets/n"
};

// The packs written through writeStreamedPack; the value picks the file-name
// prefix, the extension and the folder.
enum class StreamedPackKind : std::uint32_t {
    Keypoints = 0,          // "k_"  ... "_v1.qdkptpack"   in "assets/f"
    BasicMatches = 1,       // "b_"  ... "_v1.qdmatchpack" in "assets/m"
    CoarseMatches = 2,      // "c_"  ... "_v1.qdmatchpack" in "assets/m"
    FineMatches = 3,        // "f_"  ... "_v1.qdmatchpack" in "assets/m"
    Points3D = 4,           // "p_"  ... "_v2.qd3dpoints"  in "assets/a"
    Tracks = 5,             // "t_"  ... "_v1.qdtrackpack" in "assets/a"
    CompactCoordinates = 6, // "kc_" ... "_v1.qdcoordpack" in "assets/f"
};

// A folder name starting with this is a streamed pack still being written,
// never an asset.
inline constexpr char kStreamedPackTemporaryFolderPrefix[] = ".p_";

// The folder of `kind`, relative ("assets/<x>"), to be joined onto a store
// root. A value outside the enumeration fails a runtime check.
inline std::filesystem::path directory(GeneratedAssetKind kind)
{
    switch (kind) {
    case GeneratedAssetKind::MediaCatalog:
        return "assets/i";
    case GeneratedAssetKind::VideoFrames:
        return "assets/v";
    case GeneratedAssetKind::ImageMasks:
        return "assets/im";
    case GeneratedAssetKind::Cameras:
        return "assets/c";
    case GeneratedAssetKind::Thumbnails:
        return "assets/t";
    case GeneratedAssetKind::Features:
        return "assets/f";
    case GeneratedAssetKind::Matches:
        return "assets/m";
    case GeneratedAssetKind::Alignment:
        return "assets/a";
    case GeneratedAssetKind::DepthMaps:
        return "assets/d";
    case GeneratedAssetKind::PointClouds:
        return "assets/p";
    case GeneratedAssetKind::Splats:
        return "assets/s";
    case GeneratedAssetKind::Annotations:
        return "assets/n";
    }
    RASSERT(false, static_cast<std::uint32_t>(kind));
    return {};
}

} // namespace kestrivan::store
