#version 450
#extension GL_GOOGLE_include_directive : require

// Split pass 1 of 4: candidates, their photometric costs, the view weights
// and the own hypothesis's photometric costs into the pixel's scratch words.

#define BIND_GRAY 1
#define BIND_MASKS 2
#define BIND_RAYS 3
#define BIND_COST 4
#define BIND_DEPTH 5
#define BIND_NORMALS 6
#define CUMVS_PUSH_SPLIT 1
#include "cumvs_common.glsl"

void main() {
    int x;
    int y;
    g_entry = cumvsInvocation();
    if (!checkerboardEntryPixel(g_entry, pc.first_row, pc.rows, pc.color, x, y)) {
        return;
    }
    photoPropagationPixel(x, y);
}
