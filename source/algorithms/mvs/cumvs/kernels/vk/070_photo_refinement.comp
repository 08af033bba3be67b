#version 450
#extension GL_GOOGLE_include_directive : require

// Split pass 3 of 4: the five refinement hypotheses and their photometric
// costs.

#define BIND_GRAY 1
#define BIND_MASKS 2
#define BIND_RAYS 3
#define BIND_COST 4
#define CUMVS_PUSH_SPLIT 1
#include "cumvs_common.glsl"

void main() {
    int x;
    int y;
    g_entry = cumvsInvocation();
    if (!checkerboardEntryPixel(g_entry, pc.first_row, pc.rows, pc.color, x, y)) {
        return;
    }
    photoRefinementPixel(x, y);
}
