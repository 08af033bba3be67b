#pragma once

// The 128-value SIFT descriptor of one oriented keypoint: its square sample
// window, the trilinear vote of one sample into 4 x 4 spatial by 8
// orientation bins, and the L2 / clipping / RootSIFT normalisation.
// Value index = 32 row bin + 8 column bin + orientation bin.

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

inline constexpr int kDescriptorDimension = 128;

struct DescriptorWindow {
    float x, y;          // keypoint position in level pixels
    float cos_t, sin_t;  // of the keypoint orientation
    float theta;
    float hw;            // 3 sigma: one spatial bin
    int xi, yi;          // rounded position
    int radius;
    int side;            // 2 radius + 1
    long long sample_count;
    bool inside;         // rounded position inside the image
};

KESTRIVAN_SIFT_HD DescriptorWindow makeDescriptorWindow(float x, float y, float sigma, float theta, int width,
                                                        int height) {
    DescriptorWindow win{};
    win.x = x;
    win.y = y;
    win.theta = theta;
    win.cos_t = cosf(theta);
    win.sin_t = sinf(theta);
    win.xi = truncToInt(x + 0.5F);
    win.yi = truncToInt(y + 0.5F);
    win.inside = win.xi >= 0 && win.xi < width && win.yi >= 0 && win.yi < height;
    win.hw = 3.0F * sigma + 1e-12F;
    // The window covers the 4 x 4 bins rotated by any angle (sqrt 2 x 5 / 2
    // bins from the centre); the radius is not capped. A radius beyond the
    // image only adds samples that the border test drops, so it is bounded
    // by the image size to keep the sample count in range.
    const int radius = truncToInt(floorf(win.hw * 1.41421356F * 5.0F * 0.5F + 0.5F));
    const int bound = (width > height ? width : height) + 1;
    win.radius = radius < 0 ? 0 : (radius > bound ? bound : radius);
    win.side = 2 * win.radius + 1;
    win.sample_count = win.inside ? static_cast<long long>(win.side) * win.side : 0;
    return win;
}

// Up to eight bins of one sample; bin i receives value[i] x factor[i]
// (the orientation factor kept apart so that the fixed-order schedule can
// add it with one fused multiply-add).
struct DescriptorVote {
    int count;
    int bin[8];
    float value[8];
    float factor[8];
};

// Sample s of the window: the pixel counts when it is at least one pixel
// inside the image border and its gradient magnitude is positive. Its
// position in the rotated frame, in bin units, and its angle relative to
// the keypoint's orientation spread its Gaussian-weighted magnitude over the
// eight surrounding bins; corners outside the 4 x 4 grid or with a factor
// of 0 or less are skipped.
KESTRIVAN_SIFT_HD void descriptorSampleVote(const DescriptorWindow& win, long long s, const float* magnitude,
                                            const float* angle, int width, int height, DescriptorVote& vote) {
    vote.count = 0;
    const int px = win.xi - win.radius + static_cast<int>(s % win.side);
    const int py = win.yi - win.radius + static_cast<int>(s / win.side);
    if (px < 1 || px > width - 2 || py < 1 || py > height - 2) {
        return;
    }
    const long long at = static_cast<long long>(py) * width + px;
    const float mag = magnitude[at];
    if (!(mag > 0.0F)) {
        return;
    }
    const float dx = static_cast<float>(px) - win.x;
    const float dy = static_cast<float>(py) - win.y;
    const float rx = (win.cos_t * dx + win.sin_t * dy) / win.hw;
    const float ry = (win.cos_t * dy - win.sin_t * dx) / win.hw;
    float relative = angle[at] - win.theta;
    if (relative < 0.0F) {
        relative += kTwoPi;
    } else if (relative >= kTwoPi) {
        relative -= kTwoPi;
    }
    const float ob = relative * 8.0F / kTwoPi;
    const float weight = expf(-(rx * rx + ry * ry) * 0.125F);
    const float v = mag * weight;

    const float bxf = floorf(rx - 0.5F);
    const float byf = floorf(ry - 0.5F);
    const float of = floorf(ob);
    const float fx = rx - (bxf + 0.5F);
    const float fy = ry - (byf + 0.5F);
    const float fo = ob - of;
    const int bx = truncToInt(bxf);
    const int by = truncToInt(byf);
    const int o = truncToInt(of);
    for (int iy = 0; iy < 2; ++iy) {
        const int row = by + 2 + iy;
        const float wy = iy == 0 ? 1.0F - fy : fy;
        if (row < 0 || row > 3 || !(wy > 0.0F)) {
            continue;
        }
        for (int ix = 0; ix < 2; ++ix) {
            const int column = bx + 2 + ix;
            const float wx = ix == 0 ? 1.0F - fx : fx;
            if (column < 0 || column > 3 || !(wx > 0.0F)) {
                continue;
            }
            for (int io = 0; io < 2; ++io) {
                const float wo = io == 0 ? 1.0F - fo : fo;
                if (!(wo > 0.0F)) {
                    continue;
                }
                const int orientation = positiveModulo(o + io, 8);
                vote.bin[vote.count] = 32 * row + 8 * column + orientation;
                vote.value[vote.count] = v * wx * wy;
                vote.factor[vote.count] = wo;
                ++vote.count;
            }
        }
    }
}

// Normalises a finished histogram in place, in bin order 0 ... 127: unit L2
// norm, values clipped at 0.2, then either unit L2 norm again or, for
// RootSIFT, the square root of the L1-normalised values (whose squares then
// sum to 1).
KESTRIVAN_SIFT_HD void normalizeDescriptor(float* h, bool root_sift) {
    float sum1 = 0.0F;
    for (int i = 0; i < kDescriptorDimension; ++i) {
        sum1 += h[i] * h[i];
    }
    const float inv1 = 1.0F / (sqrtf(sum1) + 1e-12F);
    float sum2 = 0.0F;
    for (int i = 0; i < kDescriptorDimension; ++i) {
        float value = h[i] * inv1;
        if (value > 0.2F) {
            value = 0.2F;
        }
        h[i] = value;
        sum2 += value * value;
    }
    const float r2 = 1.0F / (sqrtf(sum2) + 1e-12F);
    if (!root_sift) {
        for (int i = 0; i < kDescriptorDimension; ++i) {
            h[i] = r2 * h[i];
        }
        return;
    }
    float l1 = 0.0F;
    for (int i = 0; i < kDescriptorDimension; ++i) {
        l1 += r2 * h[i];
    }
    const float inv_l1 = 1.0F / (l1 + 1e-12F);
    for (int i = 0; i < kDescriptorDimension; ++i) {
        h[i] = sqrtf(inv_l1 * (r2 * h[i]));
    }
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
