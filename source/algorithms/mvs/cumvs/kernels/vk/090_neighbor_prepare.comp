#version 450
#extension GL_GOOGLE_include_directive : require

// Neighbour pass: the hypotheses to judge into the scratch (phase 0 the own
// one in slot 0; phase 1 the candidates and the own one).

#define BIND_RAYS 1
#define BIND_COST 2
#define BIND_DEPTH 3
#define BIND_NORMALS 4
#define CUMVS_PUSH_NEIGHBOR 1
#include "cumvs_common.glsl"

void main() {
    int x;
    int y;
    g_entry = cumvsInvocation();
    if (!checkerboardEntryPixel(g_entry, pc.first_row, pc.rows, pc.color, x, y)) {
        return;
    }
    const Hypothesis own = pixelHypothesis(x, y);
    if (pc.phase == 0u) {
        storeHypothesis(kWordSlots, own);
        return;
    }
    gatherCandidates(x, y);
    storeHypothesis(kWordOwn, own);
}
