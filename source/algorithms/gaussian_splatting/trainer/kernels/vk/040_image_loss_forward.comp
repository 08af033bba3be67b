#version 450
#extension GL_GOOGLE_include_directive : require

// Per-pixel, per-channel image loss of one view over 16 x 16 tiles, one group
// per (channel, tile): l1 |p' - t| plus, when ssim_weight is not 0, ssim_weight
// x SSIM (11 x 11 Gaussian window, computed separably over a 26 x 26 patch in
// workgroup memory), times the target alpha when asked. Channel 3 is the
// alpha loss |p_a - a|. Pixels outside the objective rectangle get 0;
// pixels outside the image are not written.

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) readonly buffer Prediction { float prediction[]; };
layout(std430, set = 0, binding = 1) readonly buffer Target { uint target[]; };
layout(std430, set = 0, binding = 2) writeonly buffer LossMap { float loss_map[]; };

#include "splat_vk_image_loss.glsl"

const uint kPatch = 26u;  // 16 + 2 x 5
shared float s_pred[kPatch * kPatch];
shared float s_target[kPatch * kPatch];
shared float s_alpha[kPatch * kPatch];
shared float s_h[5u * kPatch * 16u];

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

    if (c == 3u) {
        if (!in_image) {
            return;
        }
        float value = 0.0;
        if (p.alpha_loss != 0u && inRect(x, y, p.rect_a)) {
            const float a = targetAlpha(target[pixel]);
            value = abs(prediction[pixel * p.pred_channels + 3u] - a);
            if (p.weight_by_target_alpha != 0u) {
                value *= a;
            }
        }
        loss_map[pixel * p.loss_channels + 3u] = value;
        return;
    }

    if (p.ssim_weight == 0.0) {
        if (!in_image) {
            return;
        }
        float value = 0.0;
        if (inRect(x, y, p.rect_a)) {
            const uint word = target[pixel];
            value = p.l1_weight * abs(correctedPrediction(prediction[pixel * p.pred_channels + c]) -
                                      targetColour(word, c));
            if (p.weight_by_target_alpha != 0u) {
                value *= targetAlpha(word);
            }
        }
        loss_map[pixel * p.loss_channels + c] = value;
        return;
    }

    // Patch: prediction, composited target and alpha; outside the image the
    // prediction and alpha read 0 and the target 0 (the background when
    // compositing).
    for (uint k = l; k < kPatch * kPatch; k += 256u) {
        const int px = x0 - 5 + int(k % kPatch);
        const int py = y0 - 5 + int(k / kPatch);
        float pv = 0.0;
        uint word = 0u;
        if (inImage(px, py)) {
            const uint q = uint(py) * p.width + uint(px);
            pv = correctedPrediction(prediction[q * p.pred_channels + c]);
            word = target[q];
        }
        s_pred[k] = pv;
        s_target[k] = targetColour(word, c);
        s_alpha[k] = targetAlpha(word);
    }
    barrier();
    // Horizontal window sums of p, p^2, t, t^2, p t for 26 rows x 16 columns.
    for (uint k = l; k < kPatch * 16u; k += 256u) {
        const uint row = k / 16u;
        const uint col = k % 16u;
        float sp = 0.0, spp = 0.0, st = 0.0, stt = 0.0, spt = 0.0;
        for (uint t = 0u; t < 11u; ++t) {
            const uint idx = row * kPatch + col + t;
            const float w = kWindow[t];
            const float pv = s_pred[idx];
            const float tv = s_target[idx];
            sp += w * pv;
            spp += w * pv * pv;
            st += w * tv;
            stt += w * tv * tv;
            spt += w * pv * tv;
        }
        s_h[k] = sp;
        s_h[kPatch * 16u + k] = spp;
        s_h[2u * kPatch * 16u + k] = st;
        s_h[3u * kPatch * 16u + k] = stt;
        s_h[4u * kPatch * 16u + k] = spt;
    }
    barrier();
    if (!in_image) {
        return;
    }
    const uint tx = l % 16u;
    const uint ty = l / 16u;
    float mp = 0.0, epp = 0.0, mt = 0.0, ett = 0.0, ept = 0.0;
    for (uint t = 0u; t < 11u; ++t) {
        const uint k = (ty + t) * 16u + tx;
        const float w = kWindow[t];
        mp += w * s_h[k];
        epp += w * s_h[kPatch * 16u + k];
        mt += w * s_h[2u * kPatch * 16u + k];
        ett += w * s_h[3u * kPatch * 16u + k];
        ept += w * s_h[4u * kPatch * 16u + k];
    }
    const float sigma_p = max(0.0, epp - mp * mp);
    const float sigma_t = max(0.0, ett - mt * mt);
    const float sigma_pt = ept - mp * mt;
    const float ssim = clamp(((2.0 * mp * mt + kSsimC1) * (2.0 * sigma_pt + kSsimC2)) /
                                 ((mp * mp + mt * mt + kSsimC1) * (sigma_p + sigma_t + kSsimC2)),
                             -1.0, 1.0);
    float value = 0.0;
    if (inRect(x, y, p.rect_a)) {
        const uint centre = (ty + 5u) * kPatch + tx + 5u;
        value = p.l1_weight * abs(s_pred[centre] - s_target[centre]) + p.ssim_weight * ssim;
        if (p.weight_by_target_alpha != 0u) {
            value *= s_alpha[centre];
        }
    }
    loss_map[pixel * p.loss_channels + c] = value;
}
