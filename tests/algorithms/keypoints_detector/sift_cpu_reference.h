#pragma once

// Plain CPU forms of what the Vulkan SIFT programs compute, written from
// their definitions one pixel, candidate, keypoint or job at a time. They are
// the references of the program tests.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sift_vk_test_support.h"

namespace sift_vk_test::cpu {

inline constexpr float kTwoPi = 6.28318530718F;

// Blur weights as the pipeline builds them: radius max(ceil(4 sigma), 1),
// Gaussian values in double, normalised by their double sum, stored as float.
inline std::vector<float> blurWeights(float sigma, int* radius) {
    *radius = std::max(static_cast<int>(std::ceil(4.0F * sigma)), 1);
    std::vector<double> raw;
    double sum = 0.0;
    for (int k = -*radius; k <= *radius; ++k) {
        const double v = std::exp(-0.5 * (k / static_cast<double>(sigma)) * (k / static_cast<double>(sigma)));
        raw.push_back(v);
        sum += v;
    }
    std::vector<float> weights;
    for (double v : raw) {
        weights.push_back(static_cast<float>(v / sum));
    }
    return weights;
}

// One blur pass with replicated borders; horizontal along rows, else along
// columns. Each term is a separate multiply and add.
inline std::vector<float> blurPass(const std::vector<float>& src, int width, int height,
                                   const std::vector<float>& weights, int radius, bool horizontal) {
    std::vector<float> dst(src.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sum = 0.0F;
            for (int k = -radius; k <= radius; ++k) {
                const int sx = horizontal ? std::clamp(x + k, 0, width - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + k, 0, height - 1);
                const float term = weights[k + radius] * src[sy * width + sx];
                sum = sum + term;
            }
            dst[y * width + x] = sum;
        }
    }
    return dst;
}

inline std::vector<float> blur(const std::vector<float>& src, int width, int height, float sigma) {
    int radius = 0;
    const std::vector<float> weights = blurWeights(sigma, &radius);
    return blurPass(blurPass(src, width, height, weights, radius, true), width, height, weights, radius, false);
}

// 3x3x3 extremum flags with non-strict comparisons and a 0.8 threshold.
inline std::vector<std::uint32_t> extremaFlags(const std::vector<float>& below, const std::vector<float>& centre,
                                               const std::vector<float>& above, int width, int height,
                                               float threshold) {
    std::vector<std::uint32_t> flags(centre.size(), 0);
    for (int y = 1; y + 1 < height; ++y) {
        for (int x = 1; x + 1 < width; ++x) {
            const float v = centre[y * width + x];
            bool is_max = v >= 0.8F * threshold;
            bool is_min = v <= -0.8F * threshold;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int n = (y + dy) * width + x + dx;
                    for (const std::vector<float>* level : {&below, &centre, &above}) {
                        if (level == &centre && dx == 0 && dy == 0) {
                            continue;
                        }
                        is_max = is_max && v >= (*level)[n];
                        is_min = is_min && v <= (*level)[n];
                    }
                }
            }
            flags[y * width + x] = (is_max || is_min) ? 1U : 0U;
        }
    }
    return flags;
}

// The Gaussian levels 0..4 of an octave, dense width x height each.
using GaussLevels = std::array<std::vector<float>, 5>;

// Difference of Gaussians k at pixel n; every k above 2 reads G4 - G3.
inline float dog(const GaussLevels& g, int k, int n) {
    const int lower = std::clamp(k, 0, 3);
    return g[lower + 1][n] - g[lower][n];
}

inline RefinedKeypointRecord rejected() { return {0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F}; }

// Sub-pixel refinement of one candidate (quadratic fit, up to five moves).
inline RefinedKeypointRecord refine(const GaussLevels& g, int width, int height, PackedCandidate c, int layer,
                                    float scale, float base_sigma, float edge_ratio, float contrast_threshold) {
    int x = c.x;
    int y = c.y;
    if (x < 1 || y < 1 || x + 1 >= width || y + 1 >= height) {
        return rejected();
    }
    const int kc = layer + 1;
    const int kd = layer;
    const int ku = layer + 2;
    auto D = [&](int k, int xx, int yy) { return dog(g, k, yy * width + xx); };
    float v = 0, dx = 0, dy = 0, ds = 0, dxx = 0, dyy = 0, dss = 0, dxy = 0, dxs = 0, dys = 0;
    float ox = 0, oy = 0, os = 0;
    int moves = 0;
    for (;;) {
        if (x < 1 || x > width - 2 || y < 1 || y > height - 2) {
            return rejected();
        }
        v = D(kc, x, y);
        dx = 0.5F * (D(kc, x + 1, y) - D(kc, x - 1, y));
        dy = 0.5F * (D(kc, x, y + 1) - D(kc, x, y - 1));
        ds = 0.5F * (D(ku, x, y) - D(kd, x, y));
        dxx = D(kc, x + 1, y) + D(kc, x - 1, y) - 2.0F * v;
        dyy = D(kc, x, y + 1) + D(kc, x, y - 1) - 2.0F * v;
        dss = D(ku, x, y) + D(kd, x, y) - 2.0F * v;
        dxy = 0.25F * (D(kc, x + 1, y + 1) + D(kc, x - 1, y - 1) - D(kc, x - 1, y + 1) - D(kc, x + 1, y - 1));
        dxs = 0.25F * (D(ku, x + 1, y) + D(kd, x - 1, y) - D(ku, x - 1, y) - D(kd, x + 1, y));
        dys = 0.25F * (D(ku, x, y + 1) + D(kd, x, y - 1) - D(ku, x, y - 1) - D(kd, x, y + 1));
        // Solve H o = -g by Cramer's rule (an independent route to the inverse).
        const float det = dxx * (dyy * dss - dys * dys) - dxy * (dxy * dss - dys * dxs) +
                          dxs * (dxy * dys - dyy * dxs);
        if (std::fabs(det) < 1e-10F) {
            return rejected();
        }
        const double H[3][3] = {{dxx, dxy, dxs}, {dxy, dyy, dys}, {dxs, dys, dss}};
        const double rhs[3] = {-dx, -dy, -ds};
        auto det3 = [](const double m[3][3]) {
            return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                   m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        };
        const double d = det3(H);
        double o[3];
        for (int col = 0; col < 3; ++col) {
            double m[3][3];
            for (int r = 0; r < 3; ++r) {
                for (int cc = 0; cc < 3; ++cc) {
                    m[r][cc] = cc == col ? rhs[r] : H[r][cc];
                }
            }
            o[col] = det3(m) / d;
        }
        ox = static_cast<float>(o[0]);
        oy = static_cast<float>(o[1]);
        os = static_cast<float>(o[2]);
        int sx = 0;
        if (ox > 0.6F && x < width - 2) {
            sx = 1;
        } else if (ox < -0.6F && x > 1) {
            sx = -1;
        }
        int sy = 0;
        if (oy > 0.6F && y < height - 2) {
            sy = 1;
        } else if (oy < -0.6F && y > 1) {
            sy = -1;
        }
        if (sx == 0 && sy == 0) {
            break;
        }
        x += sx;
        y += sy;
        if (++moves >= 5) {
            v = D(kc, x, y);
            break;
        }
    }
    const float contrast = v + 0.5F * (dx * ox + dy * oy + ds * os);
    const float det2 = dxx * dyy - dxy * dxy;
    const float edge = det2 == 0.0F ? -1.0F : (dxx + dyy) * (dxx + dyy) / det2;
    const float limit = (edge_ratio + 1.0F) * (edge_ratio + 1.0F) / edge_ratio;
    if (!(std::fabs(contrast) > contrast_threshold) || !(edge >= 0.0F) || !(edge < limit) ||
        !(std::fabs(ox) < 1.5F) || !(std::fabs(oy) < 1.5F) || !(std::fabs(os) < 1.5F)) {
        return rejected();
    }
    const float xf = static_cast<float>(x) + ox;
    const float yf = static_cast<float>(y) + oy;
    const float sf = static_cast<float>(layer) + os;
    if (!(xf >= 0.0F && xf <= static_cast<float>(width - 1) && yf >= 0.0F &&
          yf <= static_cast<float>(height - 1) && sf >= -1.0F && sf <= 4.0F)) {
        return rejected();
    }
    return {xf * scale, yf * scale, base_sigma * std::exp2(sf / 3.0F) * scale, static_cast<float>(layer), contrast,
            1.0F};
}

// Gradient magnitude and angle in [0, 2 pi) of a dense image.
inline void gradients(const std::vector<float>& image, int width, int height, std::vector<float>* magnitude,
                      std::vector<float>* angle) {
    magnitude->assign(image.size(), 0.0F);
    angle->assign(image.size(), 0.0F);
    auto I = [&](int x, int y) { return image[y * width + x]; };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float gx = 0.0F;
            if (width > 1) {
                gx = x == 0 ? I(1, y) - I(0, y)
                     : x == width - 1 ? I(width - 1, y) - I(width - 2, y)
                                      : 0.5F * (I(x + 1, y) - I(x - 1, y));
            }
            float gy = 0.0F;
            if (height > 1) {
                gy = y == 0 ? I(x, 1) - I(x, 0)
                     : y == height - 1 ? I(x, height - 1) - I(x, height - 2)
                                       : 0.5F * (I(x, y + 1) - I(x, y - 1));
            }
            (*magnitude)[y * width + x] = std::sqrt(gx * gx + gy * gy);
            float a = std::atan2(gy, gx);
            if (a < 0.0F) {
                a += kTwoPi;
            }
            (*angle)[y * width + x] = a;
        }
    }
}

struct Orientations {
    std::uint32_t count = 0;
    std::array<float, 4> values{};
};

// Orientation histogram of one keypoint (x, y, sigma in level pixels).
inline Orientations orientations(const std::vector<float>& magnitude, const std::vector<float>& angle, int width,
                                 int height, float kx, float ky, float sigma) {
    Orientations result;
    const int xi = static_cast<int>(kx + 0.5F);
    const int yi = static_cast<int>(ky + 0.5F);
    const float sigmaw = 1.5F * sigma;
    const int radius = std::max(static_cast<int>(std::floor(3.0F * sigmaw)), 1);
    std::array<float, 36> hist{};
    if (xi >= 0 && xi < width && yi >= 0 && yi < height) {
        for (int py = std::max(yi - radius, 0); py <= std::min(yi + radius, height - 1); ++py) {
            for (int px = std::max(xi - radius, 0); px <= std::min(xi + radius, width - 1); ++px) {
                const float ddx = static_cast<float>(px) - kx;
                const float ddy = static_cast<float>(py) - ky;
                const float r2 = ddx * ddx + ddy * ddy;
                if (!(r2 < static_cast<float>(radius * radius) + 0.6F)) {
                    continue;
                }
                const float weighted = std::exp(-r2 / (2.0F * sigmaw * sigmaw)) * magnitude[py * width + px];
                const float b = angle[py * width + px] * 36.0F / kTwoPi;
                const float b0 = std::floor(b - 0.5F);
                const float f = b - b0 - 0.5F;
                const int bin0 = ((static_cast<int>(b0) % 36) + 36) % 36;
                hist[bin0] += weighted * (1.0F - f);
                hist[(bin0 + 1) % 36] += weighted * f;
            }
        }
    }
    for (int pass = 0; pass < 6; ++pass) {
        const std::array<float, 36> old = hist;
        for (int b = 0; b < 36; ++b) {
            const float right = b == 35 ? hist[0] : old[b + 1];
            hist[b] = ((old[(b + 35) % 36] + old[b]) + right) / 3.0F;
        }
    }
    float maximum = 0.0F;
    for (float h : hist) {
        maximum = std::max(maximum, h);
    }
    for (int b = 0; b < 36 && result.count < 4; ++b) {
        const float l = hist[(b + 35) % 36];
        const float r = hist[(b + 1) % 36];
        const float c = hist[b];
        if (c > 0.8F * maximum && c > l && c > r) {
            const float denominator = l + r - 2.0F * c;
            const float offset = std::fabs(denominator) < 1e-6F ? 0.0F : -0.5F * (r - l) / denominator;
            result.values[result.count++] = (static_cast<float>(b) + offset + 0.5F) * kTwoPi / 36.0F;
        }
    }
    return result;
}

// Descriptor job: x, y, sigma in level pixels, orientation in degrees.
struct Job {
    float x;
    float y;
    float sigma;
    float degrees;
    float response;
    float zero;
    float one;
};
static_assert(sizeof(Job) == 28);

// 4 x 4 x 8 descriptor with L2, 0.2 clip, L2 and optional RootSIFT; samples
// added in window order.
inline std::array<float, 128> descriptor(const std::vector<float>& magnitude, const std::vector<float>& angle,
                                         int width, int height, const Job& job, bool rootsift) {
    std::array<float, 128> out{};
    const int xi = static_cast<int>(job.x + 0.5F);
    const int yi = static_cast<int>(job.y + 0.5F);
    if (xi < 0 || xi >= width || yi < 0 || yi >= height) {
        return out;
    }
    const float theta = job.degrees * 0.0174533F;
    const float hw = 3.0F * job.sigma + 1e-12F;
    const int radius = static_cast<int>(std::floor(hw * 3.5355339F + 0.5F));
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    std::array<float, 128> h{};
    for (int py = yi - radius; py <= yi + radius; ++py) {
        for (int px = xi - radius; px <= xi + radius; ++px) {
            if (px < 1 || px > width - 2 || py < 1 || py > height - 2) {
                continue;
            }
            const float mag = magnitude[py * width + px];
            if (!(mag > 0.0F)) {
                continue;
            }
            const float dx = static_cast<float>(px) - job.x;
            const float dy = static_cast<float>(py) - job.y;
            const float rx = (c * dx + s * dy) / hw;
            const float ry = (c * dy - s * dx) / hw;
            float rel = angle[py * width + px] - theta;
            if (rel < 0.0F) {
                rel += kTwoPi;
            } else if (rel >= kTwoPi) {
                rel -= kTwoPi;
            }
            const float ob = rel * 1.2732395F;
            const float v = mag * std::exp(-(rx * rx + ry * ry) * 0.125F);
            const float bx = std::floor(rx - 0.5F);
            const float by = std::floor(ry - 0.5F);
            const float o = std::floor(ob);
            const float fx = rx - (bx + 0.5F);
            const float fy = ry - (by + 0.5F);
            const float fo = ob - o;
            for (int cy = 0; cy < 2; ++cy) {
                const int row = static_cast<int>(by) + 2 + cy;
                const float wy = cy == 0 ? 1.0F - fy : fy;
                for (int cx = 0; cx < 2; ++cx) {
                    const int col = static_cast<int>(bx) + 2 + cx;
                    const float wx = cx == 0 ? 1.0F - fx : fx;
                    for (int co = 0; co < 2; ++co) {
                        const float wo = co == 0 ? 1.0F - fo : fo;
                        if (row < 0 || row > 3 || col < 0 || col > 3 || !(wx > 0.0F) || !(wy > 0.0F) ||
                            !(wo > 0.0F)) {
                            continue;
                        }
                        const int ori = ((static_cast<int>(o) + co) % 8 + 8) % 8;
                        h[row * 32 + col * 8 + ori] += v * wx * wy * wo;
                    }
                }
            }
        }
    }
    float ss = 0.0F;
    for (float v : h) {
        ss += v * v;
    }
    const float n1 = 1.0F / (std::sqrt(ss) + 1e-12F);
    for (float& v : h) {
        v = std::min(v * n1, 0.2F);
    }
    ss = 0.0F;
    for (float v : h) {
        ss += v * v;
    }
    const float r2 = 1.0F / (std::sqrt(ss) + 1e-12F);
    float l1 = 0.0F;
    for (float v : h) {
        l1 += r2 * v;
    }
    for (int b = 0; b < 128; ++b) {
        out[b] = rootsift ? std::sqrt((1.0F / (l1 + 1e-12F)) * (r2 * h[b])) : r2 * h[b];
    }
    return out;
}

}  // namespace sift_vk_test::cpu
