#version 450
#extension GL_GOOGLE_include_directive : require

// Per-splat blending statistics of the last render, one group per tile with
// the rasteriser's pixels and batches, sampling at pixel centres: for each
// splat a running pixel composites, weight w = alpha T is added to the
// splat's weight sum, raised into its maximum, added times the mean of its
// clamped colour channels to the colour-weighted sum, and the pixel counts
// as significant when w reaches word 27. The buffers are accumulated into,
// never cleared here.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"
#include "splat_vk_tile_pixels.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Values { uint compact_ids[]; };
layout(std430, set = 0, binding = 1) readonly buffer Ranges { uint ranges[]; };
layout(std430, set = 0, binding = 2) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 3) readonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 4) buffer WeightSum { uint weight_sum[]; };
layout(std430, set = 0, binding = 5) buffer MaxWeight { uint max_weight[]; };
layout(std430, set = 0, binding = 6) buffer ColourSum { uint colour_sum[]; };
layout(std430, set = 0, binding = 7) buffer Significant { uint significant[]; };

shared float batch[256 * 9];
shared uint batch_ids[256];
shared uint range_begin;
shared uint range_end;
shared uint finished_count;

// Float addition by compare-and-swap on the word's bits; the retry bound
// keeps the loop finite on drivers that cap loop iterations.
void atomicAddFloat(uint which, uint n, float value) {
    for (uint attempt = 0u; attempt < 4096u; ++attempt) {
        uint old_bits;
        uint swapped;
        if (which == 0u) {
            old_bits = weight_sum[n];
            swapped = atomicCompSwap(weight_sum[n], old_bits, floatBitsToUint(uintBitsToFloat(old_bits) + value));
        } else {
            old_bits = colour_sum[n];
            swapped = atomicCompSwap(colour_sum[n], old_bits, floatBitsToUint(uintBitsToFloat(old_bits) + value));
        }
        if (swapped == old_bits) {
            return;
        }
    }
}

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint tile = linearGroup();
    const uint width = un.w[24];
    const uint height = un.w[25];
    const uint tiles_x = un.w[26];
    const uint tiles_y = (height + 15u) / 16u;
    if (tile >= tiles_x * tiles_y) {
        return;
    }
    const uint px = (tile % tiles_x) * 16u + mortonLocalX(t);
    const uint py = (tile / tiles_x) * 16u + mortonLocalY(t);
    const bool inside = px < width && py < height;
    const float sx = float(px) + 0.5;
    const float sy = float(py) + 0.5;
    const float threshold = uf(27u);
    if (t == 0u) {
        range_begin = ranges[2u * tile];
        range_end = ranges[2u * tile + 1u];
        finished_count = 0u;
    }
    barrier();
    if (!inside) {
        atomicAdd(finished_count, 1u);
    }
    float transmittance = 1.0;
    bool done = !inside;
    const uint end = range_end;
    for (uint start = range_begin; start < end; start += 256u) {
        barrier();
        if (finished_count >= 256u) {
            break;
        }
        const uint m = min(end - start, 256u);
        if (t < m) {
            const uint compact = compact_ids[start + t];
            for (uint lane = 0u; lane < 9u; ++lane) {
                batch[t * 9u + lane] = projected[compact * 9u + lane];
            }
            batch_ids[t] = ids[compact];
        }
        barrier();
        if (!done) {
            for (uint r = 0u; r < m; ++r) {
                const uint at = r * 9u;
                const float ex = sx - batch[at];
                const float ey = sy - batch[at + 1u];
                const float sigma = 0.5 * batch[at + 2u] * ex * ex + 0.5 * batch[at + 4u] * ey * ey +
                                    batch[at + 3u] * ex * ey;
                const float a = min(kMaximumBlendAlpha, batch[at + 5u] * exp(-sigma));
                if (sigma < 0.0 || !(a >= kMinimumBlendAlpha)) {
                    continue;
                }
                const float next = transmittance * (1.0 - a);
                if (next <= kFinishedTransmittance) {
                    done = true;
                    break;
                }
                const float w = a * transmittance;
                const uint n = batch_ids[r];
                atomicAddFloat(0u, n, w);
                atomicMax(max_weight[n], floatBitsToUint(w));
                const float mean_colour =
                    (max(batch[at + 6u], 0.0) + max(batch[at + 7u], 0.0) + max(batch[at + 8u], 0.0)) / 3.0;
                atomicAddFloat(1u, n, w * mean_colour);
                if (w >= threshold) {
                    atomicAdd(significant[n], 1u);
                }
                transmittance = next;
            }
            if (done) {
                atomicAdd(finished_count, 1u);
            }
        }
    }
}
