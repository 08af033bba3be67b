#version 450
#extension GL_GOOGLE_include_directive : require

// The starting cost of every pixel's hypothesis: the mean of the view costs
// that the patch could judge (at most 2), or 2. Built once per variant
// (CUMVS_NATIVE, CUMVS_GEOMETRIC).

#include "cumvs_variant_bindings.glsl"
#include "cumvs_common.glsl"

void main() {
    const uint i = cumvsInvocation();
    if (i >= uint(pc.width) * uint(pc.height)) {
        return;
    }
    const int x = int(i % uint(pc.width));
    const int y = int(i / uint(pc.width));
    const bool admitted = pixelAdmitted(x, y);
    const Hypothesis own = pixelHypothesis(x, y);
    float sum = 0.0;
    int count = 0;
    for (int j = 0; j < 20; ++j) {
        if (j >= sourceCount()) break;
        float c = admitted ? photometricCost(x, y, own.plane, j) : kInvalidCost;
#if CUMVS_GEOMETRIC
        c = mixGrid(c, geometricGrid(x, y, own.plane, j));
#endif
        if (c <= kMaximumPatchCost) {
            sum += c;
            ++count;
        }
    }
    cost[i] = meanJudgedCost(sum, count);
}
