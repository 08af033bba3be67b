#pragma once

// The one temporal capture shape the system supports: no grid at all, or a
// single complete grid of photos (one per moment and camera) and no videos.

#include <cstdint>
#include <string>
#include <vector>

#include "project/project_domain/media_catalog.h"

namespace kestrivan::domain {

struct TemporalImageGridValidation {
    bool valid = false;
    std::string error;  // empty, or one of the upper-snake codes
    std::uint64_t expectedCellCount = 0;
    std::uint64_t observedCount = 0;
};

TemporalImageGridValidation validateTemporalImageGrid(const std::vector<ImageRecord>& images,
                                                      const std::vector<VideoRecord>& videos,
                                                      const std::vector<TemporalCaptureGrid>& grids);

}  // namespace kestrivan::domain
