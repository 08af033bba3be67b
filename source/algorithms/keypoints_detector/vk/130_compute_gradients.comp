#version 450
#extension GL_GOOGLE_include_directive : require

// Gradient magnitude and direction of a float image: central differences
// times 0.5 inside, one-sided differences on the first and last column and
// row; the angle is atan2(gy, gx) brought into [0, 2 pi).

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Image { float image[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Magnitude { float magnitude[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Angle { float angle[]; };

layout(push_constant) uniform Params {
    int width;
    int height;
    int unused0;
    int unused1;
} p;

const float kTwoPi = 6.28318530718;

float pixel(int x, int y) {
    return image[y * p.width + x];
}

void main() {
    if (p.width <= 0 || p.height <= 0) {
        return;
    }
    const int w = p.width;
    const int h = p.height;
    const uint count = uint(w) * uint(h);
    const uint step = siftInvocationCount();
    for (uint i = siftLinearInvocation(); i < count; i += step) {
        const int x = int(i % uint(w));
        const int y = int(i / uint(w));
        // A one-pixel-wide image has no difference along that axis.
        float gx = 0.0;
        if (w > 1) {
            if (x == 0) {
                gx = pixel(1, y) - pixel(0, y);
            } else if (x == w - 1) {
                gx = pixel(w - 1, y) - pixel(w - 2, y);
            } else {
                gx = 0.5 * (pixel(x + 1, y) - pixel(x - 1, y));
            }
        }
        float gy = 0.0;
        if (h > 1) {
            if (y == 0) {
                gy = pixel(x, 1) - pixel(x, 0);
            } else if (y == h - 1) {
                gy = pixel(x, h - 1) - pixel(x, h - 2);
            } else {
                gy = 0.5 * (pixel(x, y + 1) - pixel(x, y - 1));
            }
        }
        magnitude[i] = sqrt(gx * gx + gy * gy);
        // GLSL leaves atan(0, 0) undefined; atan2 gives 0 there.
        float a = (gx == 0.0 && gy == 0.0) ? 0.0 : atan(gy, gx);
        if (a < 0.0) {
            a += kTwoPi;
        }
        angle[i] = a;
    }
}
