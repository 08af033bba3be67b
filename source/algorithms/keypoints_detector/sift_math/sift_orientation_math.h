#pragma once

// Per-pixel gradients and the orientation histogram of one keypoint: its
// sample window, the vote of one sample into two of 36 bins, the circular
// smoothing and the peak search with parabolic interpolation.

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

inline constexpr int kOrientationBins = 36;
inline constexpr int kMaximumOrientations = 4;
// Lanes of the fixed-order histogram schedule, each with its own copy.
inline constexpr int kHistogramLanes = 32;

struct Gradient {
    float magnitude;
    float angle; // radians in [0, 2 pi)
};

// Central differences inside, one-sided differences on the first and last
// column and row; y grows downwards. An image one pixel wide (or high) has
// no horizontal (vertical) neighbour, so that component is 0.
KESTRIVAN_SIFT_HD Gradient gradientAt(const float* image, int width, int height, int x, int y) {
    const float* row = image + static_cast<long long>(y) * width;
    float gx = 0.0F;
    if (width >= 2) {
        if (x == 0) {
            gx = row[1] - row[0];
        } else if (x == width - 1) {
            gx = row[width - 1] - row[width - 2];
        } else {
            gx = 0.5F * (row[x + 1] - row[x - 1]);
        }
    }
    float gy = 0.0F;
    if (height >= 2) {
        const long long w = width;
        if (y == 0) {
            gy = row[x + w] - row[x];
        } else if (y == height - 1) {
            gy = row[x] - row[x - w];
        } else {
            gy = 0.5F * (row[x + w] - row[x - w]);
        }
    }
    float angle = atan2f(gy, gx);
    if (angle < 0.0F) {
        angle += kTwoPi;
    }
    return {sqrtf(gx * gx + gy * gy), angle};
}

// The sample window of one keypoint, clipped to the image.
struct OrientationWindow {
    float kp_x, kp_y;  // position in level pixels
    float sigmaw;      // 1.5 sigma, the Gaussian weighting scale
    int radius;        // w = max(floor(3 sigmaw), 1)
    int kp_xi, kp_yi;  // rounded position
    int x_min, y_min;  // window start relative to the rounded position
    int sample_width;
    int sample_count;  // 0 when the rounded position is outside the image
};

KESTRIVAN_SIFT_HD OrientationWindow makeOrientationWindow(float x, float y, float sigma, float divisor, int width,
                                                          int height) {
    OrientationWindow win{};
    win.kp_x = x / divisor;
    win.kp_y = y / divisor;
    const float kp_sigma = sigma / divisor;
    win.kp_xi = truncToInt(win.kp_x + 0.5F);
    win.kp_yi = truncToInt(win.kp_y + 0.5F);
    win.sigmaw = 1.5F * kp_sigma;
    const int w = truncToInt(floorf(3.0F * win.sigmaw));
    win.radius = w > 1 ? w : 1;
    if (win.kp_xi >= 0 && win.kp_xi < width && win.kp_yi >= 0 && win.kp_yi < height) {
        const int r = win.radius;
        win.y_min = -r > -win.kp_yi ? -r : -win.kp_yi;
        const int y_max = r < height - 1 - win.kp_yi ? r : height - 1 - win.kp_yi;
        win.x_min = -r > -win.kp_xi ? -r : -win.kp_xi;
        const int x_max = r < width - 1 - win.kp_xi ? r : width - 1 - win.kp_xi;
        win.sample_width = x_max - win.x_min + 1;
        const long long count = static_cast<long long>(win.sample_width) * (y_max - win.y_min + 1);
        win.sample_count = count > 0 ? static_cast<int>(count) : 0;
    }
    return win;
}

// The two bins one sample adds to and what it adds.
struct OrientationVote {
    int bin0, bin1;
    float value0, value1;
};

// Sample s of the window: false when it lies outside the circle
// r^2 < w^2 + 0.6 and so does not vote. Bin i covers the angles around
// (i + 0.5) x 10 degrees; the vote is split linearly between the two nearest
// bin centres and weighted by a Gaussian of sigmaw.
KESTRIVAN_SIFT_HD bool orientationSampleVote(const OrientationWindow& win, int s, const float* magnitude,
                                             const float* angle, int width, OrientationVote& vote) {
    const int px = win.kp_xi + win.x_min + s % win.sample_width;
    const int py = win.kp_yi + win.y_min + s / win.sample_width;
    const float rx = static_cast<float>(px) - win.kp_x;
    const float ry = static_cast<float>(py) - win.kp_y;
    const float r2 = rx * rx + ry * ry;
    const float wr = static_cast<float>(win.radius);
    if (!(r2 < wr * wr + 0.6F)) {
        return false;
    }
    const long long at = static_cast<long long>(py) * width + px;
    const float weight = expf(-r2 / (2.0F * win.sigmaw * win.sigmaw));
    const float b = angle[at] * static_cast<float>(kOrientationBins) / kTwoPi;
    const float b0f = floorf(b - 0.5F);
    const int b0 = truncToInt(b0f);
    const float f = b - b0f - 0.5F;
    const float wm = weight * magnitude[at];
    vote.bin0 = positiveModulo(b0, kOrientationBins);
    vote.bin1 = positiveModulo(b0 + 1, kOrientationBins);
    vote.value0 = wm * (1.0F - f);
    vote.value1 = wm * f;
    return true;
}

// Six in-place passes of the circular [1 1 1] / 3 filter in ascending bin
// order: every bin uses the values of its neighbours from before the pass,
// except bin 35, whose right neighbour bin 0 was already updated.
KESTRIVAN_SIFT_HD void smoothOrientationHistogram(float* h) {
    for (int pass = 0; pass < 6; ++pass) {
        float previous = h[kOrientationBins - 1];
        for (int i = 0; i < kOrientationBins; ++i) {
            const float current = h[i];
            const float right = h[(i + 1) % kOrientationBins];
            h[i] = ((previous + current) + right) / 3.0F;
            previous = current;
        }
    }
}

// Up to four orientations (radians, ascending bin order) from the smoothed
// histogram: strict circular local maxima above 0.8 of the highest bin, each
// placed by a parabola through it and its neighbours. The unused entries of
// `orientations` get 0.
KESTRIVAN_SIFT_HD int findOrientationPeaks(const float* h, float* orientations) {
    float m = 0.0F;
    for (int i = 0; i < kOrientationBins; ++i) {
        m = h[i] > m ? h[i] : m;
    }
    const float threshold = 0.8F * m;
    int found = 0;
    for (int i = 0; i < kOrientationBins && found < kMaximumOrientations; ++i) {
        const float left = h[(i + kOrientationBins - 1) % kOrientationBins];
        const float right = h[(i + 1) % kOrientationBins];
        const float c = h[i];
        if (c > threshold && c > left && c > right) {
            const float curvature = left + right - 2.0F * c;
            const float offset = fabsf(curvature) < 1e-6F ? 0.0F : -0.5F * (right - left) / curvature;
            orientations[found] = (static_cast<float>(i) + offset + 0.5F) * kTwoPi / static_cast<float>(kOrientationBins);
            ++found;
        }
    }
    for (int i = found; i < kMaximumOrientations; ++i) {
        orientations[i] = 0.0F;
    }
    return found;
}

// Smoothing and peak search of a finished histogram (changed in place).
KESTRIVAN_SIFT_HD int orientationsFromHistogram(float* h, float* orientations) {
    smoothOrientationHistogram(h);
    return findOrientationPeaks(h, orientations);
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
