#pragma once

// The Vulkan programs of the depth solve, as registered at start-up: the 21
// depth programs in pass order and, per variant family, the map from variant
// name ("frame_photo", "frame_geometry", "native_photo", "native_geometry")
// to program.

#include <map>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/program_registry.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

enum class DepthVariantFamily { InitialCost = 0, PropagateBlack = 1, PropagateRed = 2 };

// Variant name to program of a family.
const std::map<std::string, const avk2::ProgramBinaries*>& depthVariantPrograms(DepthVariantFamily family);

// "010_initialize_comp", the four variants each of 020, 030 and 040, then
// 050 to 120.
const std::vector<const avk2::ProgramBinaries*>& depthPrograms();

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
