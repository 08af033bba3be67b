#version 450
#extension GL_GOOGLE_include_directive : require

// Dominant orientations of one keypoint per single-invocation work group:
// a 36-bin histogram of Gaussian-weighted gradient magnitudes in the
// invocation's private memory, smoothed six times; up to four peaks above
// 0.8 of the maximum, in bin order, each refined by a parabola. One
// invocation walks the samples in a fixed order, so the result does not
// depend on scheduling. Keypoint x, y and sigma are in level pixels.

layout(local_size_x = 1) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Keypoints { float keypoints[]; };  // x, y, sigma, response
layout(std430, set = 0, binding = 1) readonly buffer Magnitude { float magnitude[]; };
layout(std430, set = 0, binding = 2) readonly buffer Angle { float angle[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Counts { uint counts[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Orientations { float orientations[]; };  // 4 per keypoint

layout(push_constant) uniform Params {
    int width;
    int height;
    int count;
    int unused;
} p;

const int kBins = 36;
const int kMaxOrientations = 4;
const float kTwoPi = 6.28318530718;

// Circular bin index for b in [-36, 71]. Signed % is avoided: GLSL leaves it
// undefined for negative operands, and lavapipe miscompiled it on bin
// indices even for positive ones.
int wrapBin(int b) {
    if (b < 0) {
        return b + kBins;
    }
    if (b >= kBins) {
        return b - kBins;
    }
    return b;
}

void main() {
    const uint k = siftLinearGroup();
    if (p.count <= 0 || k >= uint(p.count)) {
        return;
    }
    const float kp_x = keypoints[4u * k + 0u];
    const float kp_y = keypoints[4u * k + 1u];
    const float kp_sigma = keypoints[4u * k + 2u];
    const int kp_xi = int(kp_x + 0.5);
    const int kp_yi = int(kp_y + 0.5);
    const float sigmaw = 1.5 * kp_sigma;
    const int radius = max(int(floor(3.0 * sigmaw)), 1);

    int x_min = 0;
    int y_min = 0;
    int sample_width = 0;
    int sample_count = 0;
    if (kp_xi >= 0 && kp_xi < p.width && kp_yi >= 0 && kp_yi < p.height) {
        y_min = max(-radius, -kp_yi);
        const int y_max = min(radius, p.height - 1 - kp_yi);
        x_min = max(-radius, -kp_xi);
        const int x_max = min(radius, p.width - 1 - kp_xi);
        sample_width = x_max - x_min + 1;
        sample_count = max(sample_width * (y_max - y_min + 1), 0);
    }

    float hist[kBins];
    for (int b = 0; b < kBins; ++b) {
        hist[b] = 0.0;
    }
    const float radius_limit = float(radius * radius) + 0.6;
    const float two_sigmaw_sq = 2.0 * sigmaw * sigmaw;
    // One loop iteration per sample and no inner loops: lavapipe caps an
    // invocation's loop iterations at 65,535, which this keeps to windows of
    // sigma below about 26 level pixels.
    for (int s = 0; s < sample_count; ++s) {
        const int px = kp_xi + x_min + int(uint(s) % uint(sample_width));
        const int py = kp_yi + y_min + int(uint(s) / uint(sample_width));
        const float ddx = float(px) - kp_x;
        const float ddy = float(py) - kp_y;
        const float r2 = ddx * ddx + ddy * ddy;
        if (!(r2 < radius_limit)) {
            continue;
        }
        const int n = py * p.width + px;
        const float weighted = exp(-r2 / two_sigmaw_sq) * magnitude[n];
        const float b = angle[n] * float(kBins) / kTwoPi;
        const float b0 = floor(b - 0.5);
        const float f = b - b0 - 0.5;
        // b0 lies in [-1, 35]; the bins wrap around.
        const int bin0 = wrapBin(int(b0));
        const int bin1 = wrapBin(bin0 + 1);
        hist[bin0] += weighted * (1.0 - f);
        hist[bin1] += weighted * f;
    }

    // Six in-place passes of a circular [1 1 1] / 3 filter; bin 35 sees the
    // already smoothed bin 0.
    for (int pass = 0; pass < 6; ++pass) {
        float previous = hist[kBins - 1];
        for (int b = 0; b < kBins; ++b) {
            const float current = hist[b];
            const float next = hist[wrapBin(b + 1)];
            hist[b] = ((previous + current) + next) / 3.0;
            previous = current;
        }
    }

    float maximum = 0.0;
    for (int b = 0; b < kBins; ++b) {
        maximum = max(maximum, hist[b]);
    }
    const float threshold = 0.8 * maximum;
    int found = 0;
    for (int b = 0; b < kBins && found < kMaxOrientations; ++b) {
        const float left = hist[wrapBin(b - 1)];
        const float right = hist[wrapBin(b + 1)];
        const float centre = hist[b];
        if (centre > threshold && centre > left && centre > right) {
            const float denominator = left + right - 2.0 * centre;
            const float offset = abs(denominator) < 1e-6 ? 0.0 : -0.5 * (right - left) / denominator;
            orientations[4u * k + uint(found)] = (float(b) + offset + 0.5) * kTwoPi / float(kBins);
            ++found;
        }
    }
    for (int m = found; m < kMaxOrientations; ++m) {
        orientations[4u * k + uint(m)] = 0.0;
    }
    counts[k] = uint(found);
}
