#version 450
#extension GL_GOOGLE_include_directive : require

// Descriptor values to IEEE binary16, one per 32-bit word (low 16 bits),
// rounded to nearest even. NaN gives 0, infinities and values beyond +-65504
// give +-65504. The rounding is done on the bits because packHalf2x16 may
// round either way. Kept for packing on the device; the detector packs on
// the host.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Values { float values[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Packed { uint packed_values[]; };

layout(push_constant) uniform Params {
    int count;
    int unused0;
    int unused1;
    int unused2;
} p;

const float kHalfMax = 65504.0;

uint halfBits(float value) {
    float v = value;
    if (isnan(v)) {
        v = 0.0;
    }
    v = clamp(v, -kHalfMax, kHalfMax);  // also maps the infinities
    const uint bits = floatBitsToUint(v);
    const uint sign = (bits >> 16) & 0x8000u;
    const int exponent = int((bits >> 23) & 0xFFu) - 127 + 15;
    uint mantissa = bits & 0x7FFFFFu;
    if (exponent <= 0) {
        // Half subnormal or zero: the implicit bit joins the mantissa.
        if (exponent < -10) {
            return sign;
        }
        mantissa |= 0x800000u;
        const uint shift = uint(14 - exponent);
        uint result = mantissa >> shift;
        const uint rest = mantissa & ((1u << shift) - 1u);
        const uint half_way = 1u << (shift - 1u);
        if (rest > half_way || (rest == half_way && (result & 1u) != 0u)) {
            ++result;  // may carry into the smallest normal, which is right
        }
        return sign | result;
    }
    uint result = (uint(exponent) << 10) | (mantissa >> 13);
    const uint rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (result & 1u) != 0u)) {
        ++result;  // a carry moves into the exponent; 65504 is the clamp, so no overflow
    }
    return sign | result;
}

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count)) {
        return;
    }
    packed_values[i] = halfBits(values[i]);
}
