#version 450
#extension GL_GOOGLE_include_directive : require

// The image gradient carried back through front-to-back blending, one group
// per 16 x 16 tile (pixels in Morton order, as the forward rasteriser). The
// tile's intersections run in batches of 256: thread k holds splat k of the
// batch and its ten gradient accumulators, and in step j of 255 + batch
// steps handles pixel j - k, so every pixel meets the batch's splats in
// depth order and no two threads share a pixel in one step. Per pixel the
// group keeps in workgroup memory the transmittance T, the colour still to
// come R (render minus T_final x background), the pixel gradient, the
// background term B = (g_alpha - background . g) T_final, the rendered alpha
// and the sample position. After a batch each thread adds its accumulators
// into v_combined (and its sensitivity) with float atomics.
//
// Per splat and pixel (d = mean - sample, sigma = a dx^2/2 + c dy^2/2 + b dx dy,
// alpha = min(0.999, o e^-sigma)): dL/dalpha = sum_ch (T c+ - R) g / (1 - alpha)
// + B / (1 - alpha); with s = -alpha dL/dalpha the conic gradient is
// s (dx^2/2, dx dy, dy^2/2) and the mean gradient s (a dx + b dy, b dx + c dy).

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_tile_pixels.glsl"
#include "splat_vk_train_common.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Values { uint compact_ids[]; };
layout(std430, set = 0, binding = 1) readonly buffer Ranges { uint ranges[]; };
layout(std430, set = 0, binding = 2) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 3) readonly buffer Rendered { float rendered[]; };
layout(std430, set = 0, binding = 4) readonly buffer PixelGradient { float dl_dpred[]; };
layout(std430, set = 0, binding = 5) buffer Combined { uint v_combined[]; };
layout(std430, set = 0, binding = 6) buffer Sensitivity { uint sensitivity[]; };

layout(push_constant) uniform Params {
    uint tiles_x;
    uint width;
    uint height;
    float background_r;
    float background_g;
    float background_b;
    uint gradient_channels;
    uint densification_off;
    uint parameter_gradients_off;
    uint tile_count;
    uint appearance_branch;
    float appearance_threshold_ratio;
    uint reference_width;
    uint reference_height;
    uint dilation;
    uint dilation_offset_x;
    uint dilation_offset_y;
    uint sensitivity_on;
} p;

const float kMaximumAlpha = 0.999;
const float kMinimumAlpha = 1.0 / 255.0;
const float kFinished = 1e-4;

shared float s_t[256];
shared float s_r[256];
shared float s_g[256];
shared float s_b[256];
shared float s_gr[256];
shared float s_gg[256];
shared float s_gb[256];
shared float s_background[256];
shared float s_alpha[256];
shared float s_sx[256];
shared float s_sy[256];
shared uint s_begin;
shared uint s_end;

void main() {
    const uint tile = linearGroup();
    if (tile >= p.tile_count) {
        return;
    }
    const uint l = gl_LocalInvocationIndex;
    const uint x = (tile % p.tiles_x) * 16u + mortonLocalX(l);
    const uint y = (tile / p.tiles_x) * 16u + mortonLocalY(l);
    const bool inside = x < p.width && y < p.height;
    if (l == 0u) {
        s_begin = ranges[2u * tile];
        s_end = ranges[2u * tile + 1u];
    }
    const vec3 background = vec3(p.background_r, p.background_g, p.background_b);
    if (inside) {
        const uint pixel = y * p.width + x;
        const vec4 out_rgba = vec4(rendered[4u * pixel], rendered[4u * pixel + 1u], rendered[4u * pixel + 2u],
                                   rendered[4u * pixel + 3u]);
        const float t_final = 1.0 - out_rgba.a;
        const vec3 remaining = out_rgba.rgb - t_final * background;
        const uint gc = p.gradient_channels;
        const vec3 g = vec3(dl_dpred[gc * pixel], dl_dpred[gc * pixel + 1u], dl_dpred[gc * pixel + 2u]);
        const float g_alpha = gc >= 4u ? dl_dpred[gc * pixel + 3u] : 0.0;
        s_t[l] = 1.0;
        s_r[l] = remaining.r;
        s_g[l] = remaining.g;
        s_b[l] = remaining.b;
        s_gr[l] = g.r;
        s_gg[l] = g.g;
        s_gb[l] = g.b;
        s_background[l] = (g_alpha - dot(background, g)) * t_final;
        s_alpha[l] = out_rgba.a;
        s_sx[l] = float(x * p.dilation + p.dilation_offset_x) + 0.5;
        s_sy[l] = float(y * p.dilation + p.dilation_offset_y) + 0.5;
    } else {
        s_t[l] = 0.0;
        s_r[l] = 0.0;
        s_g[l] = 0.0;
        s_b[l] = 0.0;
        s_gr[l] = 0.0;
        s_gg[l] = 0.0;
        s_gb[l] = 0.0;
        s_background[l] = 0.0;
        s_alpha[l] = 0.0;
        s_sx[l] = 0.0;
        s_sy[l] = 0.0;
    }
    barrier();
    const uint begin = s_begin;
    const uint end = s_end;
    const float ref_w = float(p.reference_width);
    const float ref_h = float(p.reference_height);
    for (uint start = begin; start < end; start += 256u) {
        const uint batch = min(end - start, 256u);
        const bool holds = l < batch;
        uint compact = 0u;
        vec2 mean = vec2(0.0);
        vec3 conic = vec3(0.0);
        float opacity = 0.0;
        vec3 colour = vec3(0.0);
        if (holds) {
            compact = compact_ids[start + l];
            const uint b = 9u * compact;
            mean = vec2(projected[b], projected[b + 1u]);
            conic = vec3(projected[b + 2u], projected[b + 3u], projected[b + 4u]);
            opacity = projected[b + 5u];
            colour = vec3(projected[b + 6u], projected[b + 7u], projected[b + 8u]);
        }
        const vec3 colour_plus = max(colour, vec3(0.0));
        vec2 d_mean = vec2(0.0);
        vec3 d_conic = vec3(0.0);
        vec3 d_colour = vec3(0.0);
        float d_opacity = 0.0;
        float statistic = 0.0;
        float sense = 0.0;
        for (uint step = 0u; step < 255u + batch; ++step) {
            if (holds && step >= l && step - l < 256u) {
                const uint q = step - l;
                const float t = s_t[q];
                if (t > kFinished) {
                    const vec2 d = mean - vec2(s_sx[q], s_sy[q]);
                    const float sigma = 0.5 * conic.x * d.x * d.x + 0.5 * conic.z * d.y * d.y + conic.y * d.x * d.y;
                    const float gauss = exp(-sigma);
                    const float alpha = min(kMaximumAlpha, opacity * gauss);
                    if (sigma >= 0.0 && alpha >= kMinimumAlpha) {
                        const float t_next = t - t * alpha;
                        if (t_next <= kFinished) {
                            s_t[q] = 0.0;
                        } else {
                            const vec3 g = vec3(s_gr[q], s_gg[q], s_gb[q]);
                            const vec3 r = vec3(s_r[q], s_g[q], s_b[q]);
                            const float w = alpha * t;
                            for (uint ch = 0u; ch < 3u; ++ch) {
                                if (colour[ch] >= 0.0) {
                                    d_colour[ch] += w * g[ch];
                                }
                            }
                            const float inv = 1.0 / (1.0 - alpha);
                            const float d_alpha = dot((t * colour_plus - r) * inv, g) + s_background[q] * inv;
                            if (p.sensitivity_on != 0u) {
                                sense += (opacity * d_alpha) * (opacity * d_alpha);
                            }
                            if (opacity * gauss <= kMaximumAlpha) {
                                const float s = -alpha * d_alpha;
                                d_conic += vec3(0.5 * s * d.x * d.x, s * d.x * d.y, 0.5 * s * d.y * d.y);
                                const vec2 m = vec2(s * (conic.x * d.x + conic.y * d.y),
                                                    s * (conic.y * d.x + conic.z * d.y));
                                d_mean += m;
                                d_opacity += d_alpha * gauss;
                                if (p.densification_off == 0u) {
                                    statistic += sqrt((m.x * ref_w) * (m.x * ref_w) + (m.y * ref_h) * (m.y * ref_h)) /
                                                 max(s_alpha[q], 0.00001);
                                }
                            }
                            const vec3 rest = r - w * colour_plus;
                            s_r[q] = rest.r;
                            s_g[q] = rest.g;
                            s_b[q] = rest.b;
                            s_t[q] = t_next;
                        }
                    }
                }
            }
            barrier();
        }
        if (holds) {
            if (p.parameter_gradients_off == 0u) {
                if (p.appearance_branch != 0u) {
                    statistic = max(statistic, length(d_colour) / p.appearance_threshold_ratio);
                }
                const float values[10] = float[10](d_mean.x, d_mean.y, d_conic.x, d_conic.y, d_conic.z, d_colour.r,
                                                   d_colour.g, d_colour.b, d_opacity, statistic);
                const uint b = 10u * compact;
                for (uint k = 0u; k < 10u; ++k) {
                    if (values[k] != 0.0) {
                        ATOMIC_ADD_FLOAT(v_combined, b + k, values[k]);
                    }
                }
            }
            if (p.sensitivity_on != 0u && sense != 0.0) {
                ATOMIC_ADD_FLOAT(sensitivity, compact, sense);
            }
        }
        barrier();
    }
}
