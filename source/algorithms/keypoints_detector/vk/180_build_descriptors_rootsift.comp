#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_EXT_control_flow_attributes : require

// 128-bin SIFT descriptor of one job per work group of 128 invocations.
// Schedule 1: invocation 0 adds every window sample in order (repeatable).
// Any other schedule: every invocation takes every 128th sample and adds with
// a compare-exchange loop on the float's bits, so the order of additions, and
// the last bits of the result, follow the scheduling.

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

shared uint hist_bits[128];
shared float hist[128];

void atomicAddFloat(uint bin, float value) {
    uint observed = hist_bits[bin];
    while (true) {
        const uint expected = observed;
        observed = atomicCompSwap(hist_bits[bin], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
        if (observed == expected) {
            break;
        }
    }
}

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
    hist_bits[t] = floatBitsToUint(0.0);
    barrier();

    const int samples = descriptorSampleCount(win);
    uint bins[8];
    float values[8];
    if (p.schedule == 1) {
        if (t == 0u) {
            for (int s = 0; s < samples; ++s) {
                const int n = descriptorSample(win, s, bins, values);
                [[unroll]] for (int c = 0; c < 8; ++c) {
                    if (c < n) {
                        hist_bits[bins[c]] = floatBitsToUint(uintBitsToFloat(hist_bits[bins[c]]) + values[c]);
                    }
                }
            }
        }
    } else {
        for (int s = int(t); s < samples; s += int(gl_WorkGroupSize.x)) {
            const int n = descriptorSample(win, s, bins, values);
            [[unroll]] for (int c = 0; c < 8; ++c) {
                if (c < n) {
                    atomicAddFloat(bins[c], values[c]);
                }
            }
        }
    }
    barrier();
    hist[t] = uintBitsToFloat(hist_bits[t]);
    barrier();
    if (t == 0u) {
        float h[128];
        for (uint b = 0u; b < kDescriptorSize; ++b) {
            h[b] = hist[b];
        }
        storeNormalisedDescriptor(job, h);
    }
}
