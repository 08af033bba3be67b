#version 450
#extension GL_GOOGLE_include_directive : require

// Gradient-magnitude similarity deviation (GMSD) of a rendered view and its
// gradient, in four passes of this program:
//   0: per pixel, Prewitt gradients of the prediction's and the target's
//      luminance (neighbours clamped to the image), the similarity
//      gms = (2 mp mt + c) / (mp^2 + mt^2 + c) and features
//      (gx_p, gy_p, gx_t, gy_t, w gms) with w the target alpha or 1;
//   1: per group of 256 pixels, sums of w gms, w and w gms^2;
//   2: one group: mean = S(w gms) / S(w), deviation = sqrt(var + 1e-12), S(w);
//   3: per pixel, adds weight x d(deviation)/d(prediction) through every
//      neighbour whose gradient it feeds (neighbours outside are skipped).

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Prediction { float prediction[]; };
layout(std430, set = 0, binding = 1) readonly buffer Target { uint target[]; };
layout(std430, set = 0, binding = 2) buffer Features { float features[]; };
layout(std430, set = 0, binding = 3) buffer Partial { float partial_sums[]; };
layout(std430, set = 0, binding = 4) buffer Stats { float stats[]; };
layout(std430, set = 0, binding = 5) buffer Gradient { float dl_dpred[]; };

layout(push_constant) uniform Params {
    uint width;
    uint height;
    uint channels;
    uint alpha_weight;
    uint pass_index;
    uint groups;
    float weight;
} p;

const float kGmsC = 0.0026;
const vec3 kLuma = vec3(0.299, 0.587, 0.114);

shared float s_q[256];
shared float s_w[256];
shared float s_qq[256];

float predictionLuma(uint i) {
    const uint b = i * p.channels;
    return dot(kLuma, vec3(prediction[b], prediction[b + 1u], prediction[b + 2u]));
}

float targetLuma(uint i) {
    const uint t = target[i];
    const vec3 rgb = vec3(float(t & 0xFFu), float((t >> 8) & 0xFFu), float((t >> 16) & 0xFFu));
    return dot(kLuma, rgb) * (1.0 / 255.0);
}

float pixelWeight(uint i) {
    return p.alpha_weight != 0u ? float(target[i] >> 24) * (1.0 / 255.0) : 1.0;
}

void reduceTriples() {
    for (uint stride = 128u; stride > 0u; stride >>= 1) {
        barrier();
        const uint l = gl_LocalInvocationIndex;
        if (l < stride) {
            s_q[l] += s_q[l + stride];
            s_w[l] += s_w[l + stride];
            s_qq[l] += s_qq[l + stride];
        }
    }
    barrier();
}

void main() {
    const uint count = p.width * p.height;
    if (p.pass_index == 0u) {
        const uint i = linearInvocation();
        if (i >= count) {
            return;
        }
        const int x = int(i % p.width);
        const int y = int(i / p.width);
        vec2 gp = vec2(0.0);
        vec2 gt = vec2(0.0);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const uint xx = uint(clamp(x + dx, 0, int(p.width) - 1));
                const uint yy = uint(clamp(y + dy, 0, int(p.height) - 1));
                const uint j = yy * p.width + xx;
                const float lp = predictionLuma(j);
                const float lt = targetLuma(j);
                gp += vec2(float(dx), float(dy)) * lp / 3.0;
                gt += vec2(float(dx), float(dy)) * lt / 3.0;
            }
        }
        const float mp = length(gp);
        const float mt = length(gt);
        const float gms = (2.0 * mp * mt + kGmsC) / (mp * mp + mt * mt + kGmsC);
        const uint b = 5u * i;
        features[b] = gp.x;
        features[b + 1u] = gp.y;
        features[b + 2u] = gt.x;
        features[b + 3u] = gt.y;
        features[b + 4u] = pixelWeight(i) * gms;
    } else if (p.pass_index == 1u) {
        const uint g = linearGroup();
        if (g >= p.groups) {
            return;
        }
        const uint i = g * 256u + gl_LocalInvocationIndex;
        float q = 0.0;
        float w = 0.0;
        float qq = 0.0;
        if (i < count) {
            q = features[5u * i + 4u];
            w = pixelWeight(i);
            qq = w > 0.0 ? q * q / w : 0.0;
        }
        s_q[gl_LocalInvocationIndex] = q;
        s_w[gl_LocalInvocationIndex] = w;
        s_qq[gl_LocalInvocationIndex] = qq;
        reduceTriples();
        if (gl_LocalInvocationIndex == 0u) {
            partial_sums[3u * g] = s_q[0];
            partial_sums[3u * g + 1u] = s_w[0];
            partial_sums[3u * g + 2u] = s_qq[0];
        }
    } else if (p.pass_index == 2u) {
        float q = 0.0;
        float w = 0.0;
        float qq = 0.0;
        for (uint k = gl_LocalInvocationIndex; k < p.groups; k += 256u) {
            q += partial_sums[3u * k];
            w += partial_sums[3u * k + 1u];
            qq += partial_sums[3u * k + 2u];
        }
        s_q[gl_LocalInvocationIndex] = q;
        s_w[gl_LocalInvocationIndex] = w;
        s_qq[gl_LocalInvocationIndex] = qq;
        reduceTriples();
        if (gl_LocalInvocationIndex == 0u) {
            const float sw = s_w[0];
            const float r = sw > 0.0 ? 1.0 / sw : 0.0;
            const float mean = s_q[0] * r;
            stats[0] = mean;
            stats[1] = sqrt(max(0.0, s_qq[0] * r - mean * mean) + 1e-12);
            stats[2] = sw;
        }
    } else {
        const uint i = linearInvocation();
        if (i >= count || stats[2] <= 0.0 || stats[1] <= 0.0) {
            return;
        }
        const float mean = stats[0];
        const float deviation = stats[1];
        const float sw = stats[2];
        const int x = int(i % p.width);
        const int y = int(i / p.width);
        float s = 0.0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int xj = x - dx;
                const int yj = y - dy;
                if (xj < 0 || yj < 0 || xj >= int(p.width) || yj >= int(p.height)) {
                    continue;
                }
                const uint j = uint(yj) * p.width + uint(xj);
                const float wj = pixelWeight(j);
                const uint b = 5u * j;
                const vec2 gp = vec2(features[b], features[b + 1u]);
                const vec2 gt = vec2(features[b + 2u], features[b + 3u]);
                const float mp = length(gp);
                if (!(wj > 0.0) || !(mp > 1e-12)) {
                    continue;
                }
                const float mt = length(gt);
                const float d = mp * mp + mt * mt + kGmsC;
                const float dgms = (2.0 * mt * d - 2.0 * mp * (2.0 * mp * mt + kGmsC)) / (d * d);
                const float coefficient = p.weight * wj * (features[b + 4u] / wj - mean) / (sw * deviation);
                s += coefficient * dgms * (1.0 / 3.0) * (gp.x / mp * float(dx) + gp.y / mp * float(dy));
            }
        }
        const uint o = i * p.channels;
        dl_dpred[o] += s * kLuma.x;
        dl_dpred[o + 1u] += s * kLuma.y;
        dl_dpred[o + 2u] += s * kLuma.z;
    }
}
