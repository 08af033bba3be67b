#include "algorithms/sfm/camera_insertion_modes.h"

namespace kestrivan::algorithms::sfm {

const char* toString(CameraInsertionMode mode) noexcept {
    switch (mode) {
        case CameraInsertionMode::LegacyPnp:
            return "legacy_pnp";
        case CameraInsertionMode::UnifiedBundle:
            return "unified_bundle";
    }
    return "unknown";
}

const char* toString(CameraInsertionInitializerKind kind) noexcept {
    static constexpr const char* kNames[] = {"metric_pnp", "multi_edge_bearing", "anchor_retriangulated_pnp"};
    // Read as unsigned so that negative values fall outside the table too.
    const auto index = static_cast<std::uint32_t>(kind);
    return index < 3U ? kNames[index] : "unknown";
}

}  // namespace kestrivan::algorithms::sfm
