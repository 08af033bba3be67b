#pragma once

// How the incremental engine adds cameras, and which method produced a
// candidate camera's first pose. The names are what log lines and
// configuration dumps show.

#include <cstdint>

namespace kestrivan::algorithms::sfm {

enum class CameraInsertionMode : std::int32_t {
    LegacyPnp = 0,      // per-camera PnP registration
    UnifiedBundle = 1,  // candidate selection with common bundle refinement
};

enum class CameraInsertionInitializerKind : std::int32_t {
    MetricPnp = 0,
    MultiEdgeBearing = 1,
    AnchorRetriangulatedPnp = 2,
};

// Constant texts; "unknown" for any value outside the tables.
const char* toString(CameraInsertionMode mode) noexcept;
const char* toString(CameraInsertionInitializerKind kind) noexcept;

}  // namespace kestrivan::algorithms::sfm
