#pragma once

// The depth maps document ("quendril.depth-maps.v1"): the descriptor of one
// set of depth maps, with the raster, pose, levels of detail and pack of
// every camera. Doubles are written with 17 significant digits.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/depth_maps.h"

namespace kestrivan::format {

// The document text. Throws base::rassert::RuntimeAssertError when the
// record's formatVersion is not domain::kDepthMapsFormatVersion or a camera's
// raster breaks domain::validDepthMapRasterContract.
std::string toXml(const domain::DepthMaps& depthMaps);

// The record, or nothing when the text is not a readable depth maps document
// (versions 1 to 4). Never throws for bad input.
std::optional<domain::DepthMaps> readDepthMapsXml(std::string_view text);

}  // namespace kestrivan::format
