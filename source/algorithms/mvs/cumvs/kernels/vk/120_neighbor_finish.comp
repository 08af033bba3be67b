#version 450
#extension GL_GOOGLE_include_directive : require

// Neighbour pass: reduce over the sources and decide (phase 0 the initial
// cost; phase 1 adoption and the refinement hypotheses; phase 2 the
// refinement, written to depth, normal and cost).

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
    const int sources = sourceCount();
    if (pc.phase == 0u) {
        float sum = 0.0;
        int count = 0;
        for (int j = 0; j < 20; ++j) {
            if (j >= sources) break;
            const float c = sget(j);
            if (c <= kMaximumPatchCost) {
                sum += c;
                ++count;
            }
        }
        cost[pixelIndex(x, y)] = meanJudgedCost(sum, count);
        return;
    }
    if (pc.phase == 1u) {
        normalizeViewWeights(sources);
        float costs[8];
        for (int k = 0; k < 8; ++k) {
            costs[k] = aggregateCost(20 * k, sources);
        }
        chooseHypothesis(costs, aggregateCost(kWordOwnCosts, sources));
        buildRefinements(x, y);
        return;
    }
    float costs[5];
    for (int h = 0; h < 5; ++h) {
        costs[h] = aggregateCost(20 * h, sources);
    }
    finishRefinement(costs, x, y);
}
