#version 450
#extension GL_GOOGLE_include_directive : require

// Gradient of the image loss map with respect to the prediction, one group
// per (channel, 16 x 16 tile). With SSIM, every pixel q within 5 of a tile
// pixel depends on it: the group evaluates dSSIM/d(mu_p, E[p^2], E[pt]) at the
// 26 x 26 pixels q around the tile (from a 36 x 36 patch), weights them by
// the upstream gradient of q and convolves them back with the same window:
// dSSIM/dp = G0 + 2 p G1 + t G2. The loss-centre rectangle limits which q
// feed the gradient, the prediction rectangle which pixels receive one.

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) readonly buffer Prediction { float prediction[]; };
layout(std430, set = 0, binding = 1) readonly buffer Target { uint target[]; };
layout(std430, set = 0, binding = 2) readonly buffer LossGradient { float dl_dmap[]; };
layout(std430, set = 0, binding = 3) writeonly buffer PredictionGradient { float dl_dpred[]; };

#include "splat_vk_image_loss.glsl"

const uint kPatch = 36u;  // 16 + 2 x 10
const uint kInner = 26u;  // 16 + 2 x 5
// The patch; later the three weighted partials at the inner pixels.
shared float s_a[2u * kPatch * kPatch];
// Horizontal sums: five over 36 x 26, later three over 26 x 16.
shared float s_h[5u * kPatch * kInner];

// Upstream weight of loss-map entry (q, c).
float upstream(int x, int y, uint c) {
    if (!inImage(x, y)) {
        return 0.0;
    }
    const uint q = uint(y) * p.width + uint(x);
    float g = dl_dmap[q * p.loss_channels + c];
    if (p.weight_by_target_alpha != 0u) {
        g *= targetAlpha(target[q]);
    }
    return g;
}

void main() {
    uint c;
    int x0;
    int y0;
    if (!lossTile(c, x0, y0)) {
        return;
    }
    const uint l = gl_LocalInvocationIndex;
    const int x = x0 + int(l % 16u);
    const int y = y0 + int(l / 16u);
    const bool in_image = inImage(x, y);
    const uint pixel = in_image ? uint(y) * p.width + uint(x) : 0u;
    const bool receives = in_image && inRect(x, y, p.rect_b);

    if (c == 3u) {
        if (!in_image || p.pred_channels < 4u) {
            return;
        }
        float grad = 0.0;
        if (receives && p.alpha_loss != 0u) {
            const float a = targetAlpha(target[pixel]);
            grad = signOf(prediction[pixel * p.pred_channels + 3u] - a) * upstream(x, y, 3u);
        }
        dl_dpred[pixel * p.pred_channels + 3u] = grad;
        return;
    }

    // Common terms of the tile pixel.
    float raw = 0.0;
    float pc = 0.0;
    float tc = 0.0;
    float f = 1.0;
    float s = 0.0;
    float g = 0.0;
    if (in_image) {
        raw = prediction[pixel * p.pred_channels + c];
        pc = correctedPrediction(raw);
        tc = targetColour(target[pixel], c);
        if (affineActive()) {
            const float z = p.affine_multiplier * raw + p.affine_offset;
            f = (z > 0.0 && z < 1.0) ? p.affine_multiplier : 0.0;
        }
        s = signOf(pc - tc);
        g = upstream(x, y, c);
    }

    if (p.ssim_weight == 0.0) {
        if (in_image) {
            dl_dpred[pixel * p.pred_channels + c] = receives ? f * p.l1_weight * s * g : 0.0;
        }
        return;
    }

    for (uint k = l; k < kPatch * kPatch; k += 256u) {
        const int px = x0 - 10 + int(k % kPatch);
        const int py = y0 - 10 + int(k / kPatch);
        float pv = 0.0;
        uint word = 0u;
        if (inImage(px, py)) {
            const uint q = uint(py) * p.width + uint(px);
            pv = correctedPrediction(prediction[q * p.pred_channels + c]);
            word = target[q];
        }
        s_a[k] = pv;
        s_a[kPatch * kPatch + k] = targetColour(word, c);
    }
    barrier();
    const uint plane = kPatch * kInner;
    for (uint k = l; k < plane; k += 256u) {
        const uint row = k / kInner;
        const uint col = k % kInner;
        float sp = 0.0, spp = 0.0, st = 0.0, stt = 0.0, spt = 0.0;
        for (uint t = 0u; t < 11u; ++t) {
            const uint idx = row * kPatch + col + t;
            const float w = kWindow[t];
            const float pv = s_a[idx];
            const float tv = s_a[kPatch * kPatch + idx];
            sp += w * pv;
            spp += w * pv * pv;
            st += w * tv;
            stt += w * tv * tv;
            spt += w * pv * tv;
        }
        s_h[k] = sp;
        s_h[plane + k] = spp;
        s_h[2u * plane + k] = st;
        s_h[3u * plane + k] = stt;
        s_h[4u * plane + k] = spt;
    }
    barrier();
    // Weighted partials at the inner pixels q, into the patch area.
    const uint inner = kInner * kInner;
    for (uint k = l; k < inner; k += 256u) {
        const uint qx = k % kInner;
        const uint qy = k / kInner;
        float mp = 0.0, epp = 0.0, mt = 0.0, ett = 0.0, ept = 0.0;
        for (uint t = 0u; t < 11u; ++t) {
            const uint idx = (qy + t) * kInner + qx;
            const float w = kWindow[t];
            mp += w * s_h[idx];
            epp += w * s_h[plane + idx];
            mt += w * s_h[2u * plane + idx];
            ett += w * s_h[3u * plane + idx];
            ept += w * s_h[4u * plane + idx];
        }
        const float sigma_p = max(0.0, epp - mp * mp);
        const float sigma_t = max(0.0, ett - mt * mt);
        const float sigma_pt = ept - mp * mt;
        const float a1 = 2.0 * mp * mt + kSsimC1;
        const float a2 = 2.0 * sigma_pt + kSsimC2;
        const float b1 = mp * mp + mt * mt + kSsimC1;
        const float b2 = sigma_p + sigma_t + kSsimC2;
        const float d = 1.0 / (b1 * b2);
        const float ssim = a1 * a2 * d;
        float d_mu = 0.0, d_pp = 0.0, d_pt = 0.0;
        const int ix = x0 - 5 + int(qx);
        const int iy = y0 - 5 + int(qy);
        if (ssim >= -1.0 && ssim <= 1.0 && inRect(ix, iy, p.rect_a)) {
            const float weight = upstream(ix, iy, c);
            d_mu = weight * (2.0 * mt * d * (a2 - a1) - 2.0 * mp * ssim * (1.0 / b1 - 1.0 / b2));
            d_pp = weight * (-ssim / b2);
            d_pt = weight * (2.0 * a1 * d);
        }
        s_a[k] = d_mu;
        s_a[inner + k] = d_pp;
        s_a[2u * inner + k] = d_pt;
    }
    barrier();
    // Window of the three products back to the tile: 26 rows x 16 columns.
    const uint band = kInner * 16u;
    for (uint k = l; k < band; k += 256u) {
        const uint row = k / 16u;
        const uint col = k % 16u;
        float h0 = 0.0, h1 = 0.0, h2 = 0.0;
        for (uint t = 0u; t < 11u; ++t) {
            const uint idx = row * kInner + col + t;
            const float w = kWindow[t];
            h0 += w * s_a[idx];
            h1 += w * s_a[inner + idx];
            h2 += w * s_a[2u * inner + idx];
        }
        s_h[k] = h0;
        s_h[band + k] = h1;
        s_h[2u * band + k] = h2;
    }
    barrier();
    if (!in_image) {
        return;
    }
    const uint tx = l % 16u;
    const uint ty = l / 16u;
    float g0 = 0.0, g1 = 0.0, g2 = 0.0;
    for (uint t = 0u; t < 11u; ++t) {
        const uint idx = (ty + t) * 16u + tx;
        const float w = kWindow[t];
        g0 += w * s_h[idx];
        g1 += w * s_h[band + idx];
        g2 += w * s_h[2u * band + idx];
    }
    const float dssim = g0 + 2.0 * pc * g1 + tc * g2;
    dl_dpred[pixel * p.pred_channels + c] = receives ? f * (p.ssim_weight * dssim + p.l1_weight * s * g) : 0.0;
}
