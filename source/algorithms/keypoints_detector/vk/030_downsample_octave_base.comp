#version 450
#extension GL_GOOGLE_include_directive : require

// Next octave base: every second pixel of every second row, no filtering.
// The output is dense, (width / 2) x (height / 2).

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Source { float src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { float dst[]; };

layout(push_constant) uniform Params {
    int width;  // source width
    int height;  // source height
    int pitch_bytes;  // source row pitch
    int count;  // (width / 2) (height / 2)
} p;

void main() {
    const uint i = siftLinearInvocation();
    const uint out_width = uint(p.width / 2);
    if (p.count <= 0 || i >= uint(p.count) || out_width == 0u) {
        return;
    }
    const uint ox = i % out_width;
    const uint oy = i / out_width;
    dst[i] = src[2u * oy * uint(p.pitch_bytes / 4) + 2u * ox];
}
