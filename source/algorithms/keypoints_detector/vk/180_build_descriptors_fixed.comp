#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

// 128-bin SIFT descriptor of one job per work group of 128 invocations in a
// fixed summation order: invocations 0..31 ("lanes") each take every 32nd
// window sample and add into their own column of a 128 x 32 shared array
// without atomics; then invocation t sums bin t over the lanes in lane order.
// Lanes are invocation indices, not subgroup lanes, so the result is the same
// for every subgroup size and schedule. The shared array is exactly 16 KiB,
// the least any Vulkan device offers, and the summed bins are normalised in
// its first 128 entries. The schedule push constant is not read.

layout(local_size_x = 128) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Magnitude { float magnitude[]; };
layout(std430, set = 0, binding = 1) readonly buffer Angle { float angle[]; };
layout(std430, set = 0, binding = 2) readonly buffer Jobs { float jobs[]; };  // 7 floats per job
layout(std430, set = 0, binding = 3) writeonly buffer Descriptors { float descriptors[]; };

layout(push_constant) uniform Params {
    int count;
    int width;
    int height;
    int rootsift;
    int schedule;
} p;

#include "sift_descriptor_common.glsl"

const uint kLanes = 32u;

shared float lanes[kDescriptorSize * kLanes];

void main() {
    const uint job = siftLinearGroup();
    // Uniform per group, so no invocation skips a barrier.
    if (p.count <= 0 || job >= uint(p.count)) {
        return;
    }
    const uint t = gl_LocalInvocationIndex;
    const DescriptorWindow win = descriptorWindow(job);
    if (!win.inside) {
        if (t == 0u) {
            storeZeroDescriptor(job);
        }
        return;
    }
    for (uint e = t; e < kDescriptorSize * kLanes; e += gl_WorkGroupSize.x) {
        lanes[e] = 0.0;
    }
    barrier();

    if (t < kLanes) {
        const int samples = descriptorSampleCount(win);
        uint bins[8];
        float values[8];
        for (int s = int(t); s < samples; s += int(kLanes)) {
            const int n = descriptorSample(win, s, bins, values);
            [[unroll]] for (int c = 0; c < 8; ++c) {
                if (c < n) {
                    lanes[bins[c] * kLanes + t] += values[c];
                }
            }
        }
    }
    barrier();
    float sum = 0.0;
    for (uint lane = 0u; lane < kLanes; ++lane) {
        sum += lanes[t * kLanes + lane];
    }
    barrier();
    lanes[t] = sum;
    barrier();
    if (t == 0u) {
        float h[128];
        for (uint b = 0u; b < kDescriptorSize; ++b) {
            h[b] = lanes[b];
        }
        storeNormalisedDescriptor(job, h);
    }
}
