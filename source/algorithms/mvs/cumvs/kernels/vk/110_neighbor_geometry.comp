#version 450
#extension GL_GOOGLE_include_directive : require

// Neighbour pass: the geometric term of one source mixed into the phase's
// cost words.

#define BIND_SRC 1
#define BIND_MASKS 2
#define BIND_RAYS 3
#define BIND_COST 4
#define CUMVS_PUSH_NEIGHBOR 1
#include "cumvs_common.glsl"

void main() {
    int x;
    int y;
    g_entry = cumvsInvocation();
    if (!checkerboardEntryPixel(g_entry, pc.first_row, pc.rows, pc.color, x, y)) {
        return;
    }
    const int j = int(pc.source);
    if (pc.phase == 0u) {
        sset(j, mixGrid(sget(j), geometricGrid(x, y, loadHypothesis(kWordSlots).plane, j)));
        return;
    }
    if (pc.phase == 1u) {
        const bool admitted = pixelAdmitted(x, y);
        const int bits = candidateBits();
        for (int k = 0; k < 8; ++k) {
            if ((bits & (1 << k)) == 0) {
                continue;
            }
            const Hypothesis h = loadHypothesis(kWordSlots + 7 * k);
            sset(20 * k + j, admitted ? mixSingle(sget(20 * k + j), geometricSingle(x, y, h.depth, h.plane, j))
                                      : kInvalidCost);
        }
        sset(kWordOwnCosts + j, mixGrid(sget(kWordOwnCosts + j), geometricGrid(x, y, loadHypothesis(kWordOwn).plane, j)));
        return;
    }
    for (int h = 0; h < 5; ++h) {
        sset(20 * h + j, mixGrid(sget(20 * h + j), geometricGrid(x, y, loadHypothesis(kWordSlots + 7 * h).plane, j)));
    }
}
