#version 450
#extension GL_GOOGLE_include_directive : require

// 2x bilinear upsampling of a float image: output pixel (x, y) of the
// (2 width) x (2 height) dense destination samples the source at (x / 2,
// y / 2), the right and lower neighbours clamped to the last column and row.
// Kept for an upsampled first octave; the detector does not launch it.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Source { float src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { float dst[]; };

layout(push_constant) uniform Params {
    int width;  // source width
    int height;  // source height
    int pitch_bytes;  // source row pitch
    int count;  // 4 width height
} p;

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count) || p.width <= 0 || p.height <= 0) {
        return;
    }
    const int out_width = 2 * p.width;
    const int ox = int(i % uint(out_width));
    const int oy = int(i / uint(out_width));
    const int stride = p.pitch_bytes / 4;
    const int x0 = ox / 2;
    const int y0 = oy / 2;
    const int x1 = min(x0 + 1, p.width - 1);
    const int y1 = min(y0 + 1, p.height - 1);
    // Odd outputs lie half-way between two source pixels.
    const float fx = (ox & 1) != 0 ? 0.5 : 0.0;
    const float fy = (oy & 1) != 0 ? 0.5 : 0.0;
    const float top = src[y0 * stride + x0] * (1.0 - fx) + src[y0 * stride + x1] * fx;
    const float bottom = src[y1 * stride + x0] * (1.0 - fx) + src[y1 * stride + x1] * fx;
    dst[i] = top * (1.0 - fy) + bottom * fy;
}
