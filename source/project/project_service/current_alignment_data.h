#pragma once

// The complete current alignment in memory: its document, every point of
// its point pack and, when asked for, the track observations per image.

#include "project/project_domain/alignment.h"
#include "project/project_domain/point3d.h"
#include "project/project_domain/track_observation.h"

#include <vector>

namespace kestrivan::service {

struct CurrentAlignmentData {
    domain::Alignment alignment;
    // Pack order; deleted points stay in the list with their flag set.
    std::vector<domain::Point3D> points;
    // One entry per camera pose with a track block, in pose order; empty
    // unless tracks were read.
    std::vector<domain::ImageTracks> tracks;
};

} // namespace kestrivan::service
