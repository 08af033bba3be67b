// One propagation half-iteration over the pixels of colour CUMVS_COLOR: the
// four split steps back to back on the invocation's own words.

#include "cumvs_variant_bindings.glsl"
#define CUMVS_LOCAL_SCRATCH 1
#include "cumvs_common.glsl"

void main() {
    int x;
    int y;
    if (!checkerboardEntryPixel(cumvsInvocation(), 0u, uint(pc.height), uint(CUMVS_COLOR), x, y)) {
        return;
    }
    photoPropagationPixel(x, y);
    geometryPropagationPixel(x, y);
    photoRefinementPixel(x, y);
    geometryRefinementPixel(x, y);
}
