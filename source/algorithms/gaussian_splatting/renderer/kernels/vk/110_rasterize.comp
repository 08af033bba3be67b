#version 450
#extension GL_GOOGLE_include_directive : require

// Front-to-back blending, one group of 256 invocations per 16 x 16 tile, the
// tile's records staged in shared memory in batches of 256. A pixel stops
// before the splat that would bring its transmittance to 1e-4 or below; its
// depth is that of the first splat lifting the accumulated opacity to the
// threshold. Uniform words: 12 sample step | offset x << 8 | offset y << 16,
// 24, 25 output size, 26 tiles across, 27 depth threshold (float), 28-30
// background, 31 output mode (0 packed RGBA8, else float RGBA).

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"
#include "splat_vk_tile_pixels.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Values { uint compact_ids[]; };
layout(std430, set = 0, binding = 1) readonly buffer Ranges { uint ranges[]; };
layout(std430, set = 0, binding = 2) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Packed { uint out_packed[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Rgba { float out_rgba[]; };
layout(std430, set = 0, binding = 5) readonly buffer VisibleDepths { float visible_depths[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Depth { float out_depth[]; };

shared float batch[256 * 9];
shared float batch_depth[256];
shared uint range_begin;
shared uint range_end;
shared uint finished_count;

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint tile = linearGroup();
    const uint width = un.w[24];
    const uint height = un.w[25];
    const uint tiles_x = un.w[26];
    const uint tiles_y = (height + 15u) / 16u;
    // Uniform per group, so no invocation skips a barrier.
    if (tile >= tiles_x * tiles_y) {
        return;
    }
    const uint px = (tile % tiles_x) * 16u + mortonLocalX(t);
    const uint py = (tile / tiles_x) * 16u + mortonLocalY(t);
    const bool inside = px < width && py < height;
    const uint grid = un.w[12];
    const uint step = (grid & 0xFFu) == 0u ? 1u : (grid & 0xFFu);
    const float sx = float(step) * float(px) + float((grid >> 8) & 0xFFu) + 0.5;
    const float sy = float(step) * float(py) + float((grid >> 16) & 0xFFu) + 0.5;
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
    vec3 colour = vec3(0.0);
    float depth = kUnsetDepth;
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
            batch_depth[t] = visible_depths[compact];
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
                if (1.0 - next >= threshold && depth > kUnsetDepthLimit) {
                    depth = batch_depth[r];
                }
                if (next <= kFinishedTransmittance) {
                    done = true;
                    break;
                }
                const float weight = transmittance * a;
                colour += weight * max(vec3(batch[at + 6u], batch[at + 7u], batch[at + 8u]), vec3(0.0));
                transmittance = next;
            }
            if (done) {
                atomicAdd(finished_count, 1u);
            }
        }
    }
    if (!inside) {
        return;
    }
    const vec3 background = vec3(uf(28u), uf(29u), uf(30u));
    const vec4 rgba = vec4(colour + transmittance * background, 1.0 - transmittance);
    const uint pixel = py * width + px;
    if (un.w[31] != 0u) {
        out_rgba[4u * pixel] = rgba.r;
        out_rgba[4u * pixel + 1u] = rgba.g;
        out_rgba[4u * pixel + 2u] = rgba.b;
        out_rgba[4u * pixel + 3u] = rgba.a;
    } else {
        const uvec4 bytes = uvec4(clamp(rgba * 255.0 + 0.5, 0.0, 255.0));
        out_packed[pixel] = bytes.r | (bytes.g << 8) | (bytes.b << 16) | (bytes.a << 24);
    }
    out_depth[pixel] = depth < kUnsetDepthLimit ? depth : kUnsetDepth;
}
