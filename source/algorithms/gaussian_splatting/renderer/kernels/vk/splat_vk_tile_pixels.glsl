// Pixel of invocation t of a 16 x 16 tile group: the even bits of t form the
// column, the odd bits the row (Morton order), so neighbouring invocations
// cover compact patches whatever the device's subgroup size.

uint mortonLocalX(uint t) {
    return (t & 1u) | ((t >> 1) & 2u) | ((t >> 2) & 4u) | ((t >> 3) & 8u);
}

uint mortonLocalY(uint t) {
    return ((t >> 1) & 1u) | ((t >> 2) & 2u) | ((t >> 3) & 4u) | ((t >> 4) & 8u);
}

const float kMaximumBlendAlpha = 0.999;
const float kMinimumBlendAlpha = 1.0 / 255.0;
const float kFinishedTransmittance = 1e-4;
const float kUnsetDepth = 1e30;
const float kUnsetDepthLimit = 1e29;
