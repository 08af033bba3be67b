#version 450
#extension GL_GOOGLE_include_directive : require

// Neighbour pass: the photometric costs of the phase's hypotheses in one
// source (and, in phase 1, that source's unnormalised weight).

#define BIND_GRAY 1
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
    const bool admitted = pixelAdmitted(x, y);
    if (pc.phase == 0u) {
        sset(j, admitted ? photometricCost(x, y, loadHypothesis(kWordSlots).plane, j) : kInvalidCost);
        return;
    }
    if (pc.phase == 1u) {
        const int bits = candidateBits();
        for (int k = 0; k < 8; ++k) {
            float c = kInvalidCost;
            if ((bits & (1 << k)) != 0 && admitted) {
                c = photometricCost(x, y, loadHypothesis(kWordSlots + 7 * k).plane, j);
            }
            sset(20 * k + j, c);
        }
        sset(kWordOwnCosts + j, admitted ? photometricCost(x, y, loadHypothesis(kWordOwn).plane, j) : kInvalidCost);
        sset(kWordWeights + j, rawViewWeight(j));
        return;
    }
    for (int h = 0; h < 5; ++h) {
        sset(20 * h + j, admitted ? photometricCost(x, y, loadHypothesis(kWordSlots + 7 * h).plane, j) : kInvalidCost);
    }
}
