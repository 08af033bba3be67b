#pragma once

// Sub-pixel refinement of one extremum candidate: Newton steps on the
// quadratic model of the difference of Gaussians in (x, y, scale), with the
// contrast, edge and offset tests of SIFT.

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

// The Gaussian levels 0 ... 4 of one octave, dense width x height images.
struct GaussianOctaveLevels {
    const float* level[5];
};

// D_k(p) = G_{k+1}(p) - G_k(p) for k = 0, 1, 2 and G4(p) - G3(p) for any other
// k: level 5 of the octave is never read, so for flag level 2 the upper scale
// neighbour is D3, the centre level itself.
KESTRIVAN_SIFT_HD float refineDog(const GaussianOctaveLevels& g, int k, long long at) {
    if (k >= 0 && k <= 2) {
        return g.level[k + 1][at] - g.level[k][at];
    }
    return g.level[4][at] - g.level[3][at];
}

KESTRIVAN_SIFT_HD kernel_contract::RefinedKeypointRecord rejectedRecord() {
    return {0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F};
}

// The derivatives of the DoG at one integer position and the offset of the
// quadratic model's extremum from it.
struct RefineStep {
    float v;
    float dx, dy, ds;
    float dxx, dyy, dss, dxy, dxs, dys;
    float ox, oy, os;
};

// False when the Hessian is singular (|det| < 1e-10).
KESTRIVAN_SIFT_HD bool refineEvaluate(const GaussianOctaveLevels& g, int width, int layer, int x, int y,
                                      RefineStep& s) {
    const int kc = layer + 1;
    const int kd = layer;
    const int ku = layer + 2;
    const long long at = static_cast<long long>(y) * width + x;
    const long long w = width;
    const float v = refineDog(g, kc, at);
    const float right = refineDog(g, kc, at + 1);
    const float left = refineDog(g, kc, at - 1);
    const float below = refineDog(g, kc, at + w);
    const float above = refineDog(g, kc, at - w);
    const float up = refineDog(g, ku, at);
    const float down = refineDog(g, kd, at);
    s.v = v;
    s.dx = 0.5F * (right - left);
    s.dy = 0.5F * (below - above);
    s.ds = 0.5F * (up - down);
    s.dxx = right + left - 2.0F * v;
    s.dyy = below + above - 2.0F * v;
    s.dss = up + down - 2.0F * v;
    s.dxy = 0.25F * (refineDog(g, kc, at + w + 1) + refineDog(g, kc, at - w - 1) - refineDog(g, kc, at + w - 1) -
                     refineDog(g, kc, at - w + 1));
    s.dxs = 0.25F * (refineDog(g, ku, at + 1) + refineDog(g, kd, at - 1) - refineDog(g, ku, at - 1) -
                     refineDog(g, kd, at + 1));
    s.dys = 0.25F * (refineDog(g, ku, at + w) + refineDog(g, kd, at - w) - refineDog(g, ku, at - w) -
                     refineDog(g, kd, at + w));
    // Cofactors of the symmetric Hessian [[dxx dxy dxs] [dxy dyy dys] [dxs dys dss]].
    const float c00 = s.dyy * s.dss - s.dys * s.dys;
    const float c01 = s.dxs * s.dys - s.dxy * s.dss;
    const float c02 = s.dxy * s.dys - s.dyy * s.dxs;
    const float c11 = s.dxx * s.dss - s.dxs * s.dxs;
    const float c12 = s.dxy * s.dxs - s.dxx * s.dys;
    const float c22 = s.dxx * s.dyy - s.dxy * s.dxy;
    const float det = s.dxx * c00 + s.dxy * c01 + s.dxs * c02;
    if (!(fabsf(det) >= 1e-10F)) {
        return false;
    }
    const float inv = 1.0F / det;
    s.ox = -(c00 * s.dx + c01 * s.dy + c02 * s.ds) * inv;
    s.oy = -(c01 * s.dx + c11 * s.dy + c12 * s.ds) * inv;
    s.os = -(c02 * s.dx + c12 * s.dy + c22 * s.ds) * inv;
    return true;
}

// Refines the candidate (x, y) of flag level `layer`. Coordinates are scaled
// by `scale` (2^octave) into input-image pixels; sigma0 is the scale of flag
// level 0. Rejected candidates come back as {0, 0, -1, 0, 0, 0}.
KESTRIVAN_SIFT_HD kernel_contract::RefinedKeypointRecord refineCandidate(const GaussianOctaveLevels& g, int width,
                                                                         int height, int x, int y, int layer,
                                                                         float scale, float sigma0, float edge_ratio,
                                                                         float contrast_threshold) {
    if (x < 1 || y < 1 || x + 1 >= width || y + 1 >= height) {
        return rejectedRecord();
    }
    RefineStep s{};
    int moves = 0;
    bool evaluate = true;
    while (true) {
        if (evaluate) {
            if (x < 1 || x > width - 2 || y < 1 || y > height - 2) {
                return rejectedRecord();
            }
            if (!refineEvaluate(g, width, layer, x, y, s)) {
                return rejectedRecord();
            }
        }
        int step_x = 0;
        if (s.ox > 0.6F && x < width - 2) {
            step_x = 1;
        } else if (s.ox < -0.6F && x > 1) {
            step_x = -1;
        }
        int step_y = 0;
        if (s.oy > 0.6F && y < height - 2) {
            step_y = 1;
        } else if (s.oy < -0.6F && y > 1) {
            step_y = -1;
        }
        if (step_x == 0 && step_y == 0) {
            break;
        }
        x += step_x;
        y += step_y;
        ++moves;
        if (moves >= 5) {
            // The fifth move ends the search without a new evaluation: the
            // finish keeps the model of the previous position but takes the
            // centre value of the new one.
            s.v = refineDog(g, layer + 1, static_cast<long long>(y) * width + x);
            break;
        }
    }

    const float contrast = s.v + 0.5F * (s.dx * s.ox + s.dy * s.oy + s.ds * s.os);
    const float det2 = s.dxx * s.dyy - s.dxy * s.dxy;
    const float trace = s.dxx + s.dyy;
    const float edge = det2 == 0.0F ? -1.0F : (trace * trace) / det2;
    const float edge_limit = ((edge_ratio + 1.0F) * (edge_ratio + 1.0F)) / edge_ratio;
    // Written as "keep when" so that any NaN rejects.
    const bool keep = fabsf(contrast) > contrast_threshold && edge >= 0.0F && edge < edge_limit &&
                      fabsf(s.ox) < 1.5F && fabsf(s.oy) < 1.5F && fabsf(s.os) < 1.5F;
    if (!keep) {
        return rejectedRecord();
    }
    const float xf = static_cast<float>(x) + s.ox;
    const float yf = static_cast<float>(y) + s.oy;
    const float sf = static_cast<float>(layer) + s.os;
    const bool inside = xf >= 0.0F && xf <= static_cast<float>(width - 1) && yf >= 0.0F &&
                        yf <= static_cast<float>(height - 1) && sf >= -1.0F && sf <= 4.0F;
    if (!inside) {
        return rejectedRecord();
    }
    return {xf * scale, yf * scale, sigma0 * exp2f(sf / 3.0F) * scale, static_cast<float>(layer), contrast, 1.0F};
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
