#version 450
#extension GL_GOOGLE_include_directive : require

// 17 integer partial sums per group of 4096 pixels of the render against an
// 8-bit target (3 or 4 channels; a zero alpha byte skips the pixel): pixels
// used, sum of squared differences, then per channel sum r, sum t, sum r^2,
// sum t^2, sum r t, with r the render as 8-bit values (packed, or floats
// rounded as trunc(clamp(255 v + 0.5, 0, 255))). 4096 pixels keep each sum
// within 32 bits.

layout(local_size_x = 128) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Packed { uint rendered_packed[]; };
layout(std430, set = 0, binding = 1) readonly buffer Rgba { float rendered_rgba[]; };
layout(std430, set = 0, binding = 2) readonly buffer Target { uint target_words[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Partials { uint partials[]; };

layout(push_constant) uniform Params {
    uint pixels;
    uint channels;
    uint mode;
} p;

shared uint sums[128 * 17];

uint targetByte(uint k) {
    return (target_words[k >> 2] >> (8u * (k & 3u))) & 0xFFu;
}

uint renderedChannel(uint pixel, uint c) {
    if (p.mode == 0u) {
        return (rendered_packed[pixel] >> (8u * c)) & 0xFFu;
    }
    return uint(clamp(rendered_rgba[4u * pixel + c] * 255.0 + 0.5, 0.0, 255.0));
}

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint g = linearGroup();
    const uint groups = (p.pixels + 4095u) / 4096u;
    if (g >= groups) {
        return;
    }
    uint acc[17];
    for (uint k = 0u; k < 17u; ++k) {
        acc[k] = 0u;
    }
    const uint first = g * 4096u;
    const uint last = min(p.pixels, first + 4096u);
    for (uint pixel = first + t; pixel < last; pixel += 128u) {
        if (p.channels == 4u && targetByte(pixel * 4u + 3u) == 0u) {
            continue;
        }
        acc[0] += 1u;
        for (uint c = 0u; c < 3u; ++c) {
            const uint r = renderedChannel(pixel, c);
            const uint tv = targetByte(pixel * p.channels + c);
            const int diff = int(r) - int(tv);
            acc[1] += uint(diff * diff);
            acc[2u + c] += r;
            acc[5u + c] += tv;
            acc[8u + c] += r * r;
            acc[11u + c] += tv * tv;
            acc[14u + c] += r * tv;
        }
    }
    for (uint k = 0u; k < 17u; ++k) {
        sums[t * 17u + k] = acc[k];
    }
    barrier();
    for (uint half_size = 64u; half_size > 0u; half_size >>= 1) {
        if (t < half_size) {
            for (uint k = 0u; k < 17u; ++k) {
                sums[t * 17u + k] += sums[(t + half_size) * 17u + k];
            }
        }
        barrier();
    }
    if (t < 17u) {
        partials[g * 17u + t] = sums[t];
    }
}
