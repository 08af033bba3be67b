#include "algorithms/mvs/depth_maps/depth_map_types.h"

#include <cmath>

namespace kestrivan::algorithms::mvs::depth_maps {

bool isValidDepth(float depth) {
    return std::isfinite(depth) && depth > 0.0F;
}

bool isCanonicalDepth(float depth) {
    return depth == 0.0F || isValidDepth(depth);
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
