#version 450
#extension GL_GOOGLE_include_directive : require

// Sub-pixel refinement of one candidate per invocation: a quadratic fit of
// the difference-of-Gaussians around the candidate, moved by whole pixels
// while an offset exceeds 0.6 (at most five moves), then rejected on low
// contrast, edge response, large offsets or a position outside the level.
// Accepted: {x s, y s, sigma0 2^(scale / 3) s, layer, contrast, 1};
// rejected: {0, 0, -1, 0, 0, 0}.

layout(local_size_x = 128) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Gauss0 { float g0[]; };
layout(std430, set = 0, binding = 1) readonly buffer Gauss1 { float g1[]; };
layout(std430, set = 0, binding = 2) readonly buffer Gauss2 { float g2[]; };
layout(std430, set = 0, binding = 3) readonly buffer Gauss3 { float g3[]; };
layout(std430, set = 0, binding = 4) readonly buffer Gauss4 { float g4[]; };
layout(std430, set = 0, binding = 5) readonly buffer Candidates { int candidates[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Refined { float refined[]; };

layout(push_constant) uniform Params {
    int width;
    int height;
    int count;
    int layer;  // flag level 0, 1 or 2
    float coordinate_scale;  // 2^octave
    float base_sigma;
    float edge_ratio;
    float contrast_threshold;
} p;

const int kMaxMoves = 5;
const float kStepThreshold = 0.6;
const float kMaxOffset = 1.5;
const float kMinDeterminant = 1e-10;

// Difference of Gaussians k at pixel index n: G[k+1] - G[k] for k = 0..2 and
// G4 - G3 above, so the upper neighbour of level 2 is read as D3 itself.
float dog(int k, int n) {
    if (k <= 0) {
        return g1[n] - g0[n];
    }
    if (k == 1) {
        return g2[n] - g1[n];
    }
    if (k == 2) {
        return g3[n] - g2[n];
    }
    return g4[n] - g3[n];
}

void writeRecord(uint i, float x, float y, float sigma, float layer, float response, float valid) {
    refined[6u * i + 0u] = x;
    refined[6u * i + 1u] = y;
    refined[6u * i + 2u] = sigma;
    refined[6u * i + 3u] = layer;
    refined[6u * i + 4u] = response;
    refined[6u * i + 5u] = valid;
}

void reject(uint i) {
    writeRecord(i, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0);
}

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count)) {
        return;
    }
    const int w = p.width;
    const int h = p.height;
    int x = candidates[3u * i + 0u];
    int y = candidates[3u * i + 1u];
    if (x < 1 || y < 1 || x + 1 >= w || y + 1 >= h) {
        reject(i);
        return;
    }
    const int kc = p.layer + 1;
    const int kd = p.layer;
    const int ku = p.layer + 2;

    float v = 0.0;
    float dx = 0.0, dy = 0.0, ds = 0.0;
    float dxx = 0.0, dyy = 0.0, dss = 0.0, dxy = 0.0, dxs = 0.0, dys = 0.0;
    float ox = 0.0, oy = 0.0, os = 0.0;
    int moves = 0;
    while (true) {
        if (x < 1 || x > w - 2 || y < 1 || y > h - 2) {
            reject(i);
            return;
        }
        const int n = y * w + x;
        v = dog(kc, n);
        dx = 0.5 * (dog(kc, n + 1) - dog(kc, n - 1));
        dy = 0.5 * (dog(kc, n + w) - dog(kc, n - w));
        ds = 0.5 * (dog(ku, n) - dog(kd, n));
        dxx = dog(kc, n + 1) + dog(kc, n - 1) - 2.0 * v;
        dyy = dog(kc, n + w) + dog(kc, n - w) - 2.0 * v;
        dss = dog(ku, n) + dog(kd, n) - 2.0 * v;
        dxy = 0.25 * (dog(kc, n + w + 1) + dog(kc, n - w - 1) - dog(kc, n + w - 1) - dog(kc, n - w + 1));
        dxs = 0.25 * (dog(ku, n + 1) + dog(kd, n - 1) - dog(ku, n - 1) - dog(kd, n + 1));
        dys = 0.25 * (dog(ku, n + w) + dog(kd, n - w) - dog(ku, n - w) - dog(kd, n + w));

        // Inverse of the symmetric Hessian through its cofactors.
        const float c00 = dyy * dss - dys * dys;
        const float c01 = dxs * dys - dxy * dss;
        const float c02 = dxy * dys - dxs * dyy;
        const float c11 = dxx * dss - dxs * dxs;
        const float c12 = dxy * dxs - dxx * dys;
        const float c22 = dxx * dyy - dxy * dxy;
        const float det = dxx * c00 + dxy * c01 + dxs * c02;
        if (abs(det) < kMinDeterminant) {
            reject(i);
            return;
        }
        const float inv_det = 1.0 / det;
        ox = -(c00 * dx + c01 * dy + c02 * ds) * inv_det;
        oy = -(c01 * dx + c11 * dy + c12 * ds) * inv_det;
        os = -(c02 * dx + c12 * dy + c22 * ds) * inv_det;

        int step_x = 0;
        if (ox > kStepThreshold && x < w - 2) {
            step_x = 1;
        } else if (ox < -kStepThreshold && x > 1) {
            step_x = -1;
        }
        int step_y = 0;
        if (oy > kStepThreshold && y < h - 2) {
            step_y = 1;
        } else if (oy < -kStepThreshold && y > 1) {
            step_y = -1;
        }
        if (step_x == 0 && step_y == 0) {
            break;
        }
        x += step_x;
        y += step_y;
        ++moves;
        if (moves >= kMaxMoves) {
            // Finished with the fit of the previous position and the centre
            // value of the new one.
            v = dog(kc, y * w + x);
            break;
        }
    }

    const float contrast = v + 0.5 * (dx * ox + dy * oy + ds * os);
    const float det2 = dxx * dyy - dxy * dxy;
    const float edge = det2 == 0.0 ? -1.0 : (dxx + dyy) * (dxx + dyy) / det2;
    const float edge_limit = (p.edge_ratio + 1.0) * (p.edge_ratio + 1.0) / p.edge_ratio;
    // Written as the acceptance test, so a NaN anywhere rejects.
    const bool keep = abs(contrast) > p.contrast_threshold && edge >= 0.0 && edge < edge_limit &&
                      abs(ox) < kMaxOffset && abs(oy) < kMaxOffset && abs(os) < kMaxOffset;
    const float xf = float(x) + ox;
    const float yf = float(y) + oy;
    const float sf = float(p.layer) + os;
    const bool inside = xf >= 0.0 && xf <= float(w - 1) && yf >= 0.0 && yf <= float(h - 1) && sf >= -1.0 && sf <= 4.0;
    if (!keep || !inside) {
        reject(i);
        return;
    }
    const float s = p.coordinate_scale;
    writeRecord(i, xf * s, yf * s, p.base_sigma * exp2(sf / 3.0) * s, float(p.layer), contrast, 1.0);
}
