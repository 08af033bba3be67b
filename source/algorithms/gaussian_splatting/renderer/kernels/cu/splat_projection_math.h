#pragma once

// Per-splat maths of the projection stage: the camera models with their
// Jacobians, the quaternion rotation, the 2D covariance and conic, the
// screen extents, the tile rectangle and the tile test, and the whole
// per-splat decision of projectForward (cull, depth, tile count, radius).
//
// Camera models (uniform slot 32): 0 pinhole (clamped Jacobian, no
// distortion), 1 frame camera (x/z, y/z with the radius limit 2), 2
// equidistant fisheye (rd = theta), 3 equisolid fisheye (rd = 2 sin(theta/2));
// models 1-3 then apply the radial, tangential and tangential-scale
// distortion and the b2 skew.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

inline constexpr std::uint32_t kTileSize = 16;
inline constexpr float kMinimumSplatDepth = 0.01F;
// 1/255 rounded up in single precision (bit pattern 0x3B808081).
inline constexpr float kMinimumAlpha = 1.0F / 255.0F;
inline constexpr float kCovarianceRescaleLimit = 1e18F;
inline constexpr float kLowPassDilation = 0.3F;
inline constexpr float kAntialiasedLowPassDilation = 0.1F;
// Depth of culled splats in sort-all mode: its bit pattern 0x7149F2CA sorts
// after every real depth.
inline constexpr float kCulledSortDepth = 1e30F;

// Pixel position and d(u, v)/d(point) as a row-major 2x3 matrix.
struct CameraProjection {
    float u;
    float v;
    float j[6];
    bool valid;
};

// The 3x4 world-to-camera transform of slots 0-11 applied to a point.
KESTRIVAN_SPLAT_HD void worldToCamera(const RenderUniforms& un, const float* p, float* out) {
    for (int r = 0; r < 3; ++r) {
        out[r] = uniformFloat(un, r) * p[0] + uniformFloat(un, 3 + r) * p[1] + uniformFloat(un, 6 + r) * p[2] +
                 uniformFloat(un, 9 + r);
    }
}

// Models 0 and 1 measure depth along the axis, the fisheyes along the ray.
KESTRIVAN_SPLAT_HD float splatDepth(std::uint32_t model, float x, float y, float z) {
    if (model == 2U || model == 3U) {
        return sqrtf(x * x + y * y + z * z);
    }
    return z;
}

// Distortion of normalised coordinates and the pixel position, chained with
// dn (the 2x3 derivative of (xn, yn) with respect to the camera point).
KESTRIVAN_SPLAT_HD CameraProjection distortAndProject(const RenderUniforms& un, float xn, float yn,
                                                      const float* dn) {
    const float fx = uniformFloat(un, slot::kFx);
    const float fy = uniformFloat(un, slot::kFy);
    const float cx = uniformFloat(un, slot::kCx);
    const float cy = uniformFloat(un, slot::kCy);
    const float k1 = uniformFloat(un, slot::kK1);
    const float k2 = uniformFloat(un, slot::kK1 + 1);
    const float k3 = uniformFloat(un, slot::kK1 + 2);
    const float k4 = uniformFloat(un, slot::kK1 + 3);
    const float p1 = uniformFloat(un, slot::kP1);
    const float p2 = uniformFloat(un, slot::kP1 + 1);
    const float p3 = uniformFloat(un, slot::kP3);
    const float p4 = uniformFloat(un, slot::kP3 + 1);
    const float b2 = uniformFloat(un, slot::kB2);

    const float s2 = xn * xn + yn * yn;
    const float radial = 1.0F + s2 * (k1 + s2 * (k2 + s2 * (k3 + s2 * k4)));
    const float d_radial = k1 + s2 * (2.0F * k2 + s2 * (3.0F * k3 + s2 * 4.0F * k4));
    const float dx = p1 * (s2 + 2.0F * xn * xn) + 2.0F * p2 * xn * yn;
    const float dy = p2 * (s2 + 2.0F * yn * yn) + 2.0F * p1 * xn * yn;
    const float g = 1.0F + p3 * s2 + p4 * s2 * s2;
    const float d_g = p3 + 2.0F * p4 * s2;
    const float xd = xn * radial + dx * g;
    const float yd = yn * radial + dy * g;

    // d(xd, yd)/d(xn, yn).
    const float ddx_dxn = 6.0F * p1 * xn + 2.0F * p2 * yn;
    const float ddx_dyn = 2.0F * p1 * yn + 2.0F * p2 * xn;
    const float ddy_dxn = 2.0F * p2 * xn + 2.0F * p1 * yn;
    const float ddy_dyn = 6.0F * p2 * yn + 2.0F * p1 * xn;
    const float xd_xn = radial + xn * d_radial * 2.0F * xn + ddx_dxn * g + dx * d_g * 2.0F * xn;
    const float xd_yn = xn * d_radial * 2.0F * yn + ddx_dyn * g + dx * d_g * 2.0F * yn;
    const float yd_xn = yn * d_radial * 2.0F * xn + ddy_dxn * g + dy * d_g * 2.0F * xn;
    const float yd_yn = radial + yn * d_radial * 2.0F * yn + ddy_dyn * g + dy * d_g * 2.0F * yn;

    const float u_xn = fx * xd_xn + b2 * yd_xn;
    const float u_yn = fx * xd_yn + b2 * yd_yn;
    const float v_xn = fy * yd_xn;
    const float v_yn = fy * yd_yn;

    CameraProjection out{};
    out.u = cx + fx * xd + b2 * yd;
    out.v = cy + fy * yd;
    for (int c = 0; c < 3; ++c) {
        out.j[c] = u_xn * dn[c] + u_yn * dn[3 + c];
        out.j[3 + c] = v_xn * dn[c] + v_yn * dn[3 + c];
    }
    bool finite = isFiniteFloat(out.u) && isFiniteFloat(out.v);
    for (int k = 0; k < 6; ++k) {
        finite = finite && isFiniteFloat(out.j[k]);
    }
    out.valid = finite;
    return out;
}

KESTRIVAN_SPLAT_HD CameraProjection projectCameraPoint(const RenderUniforms& un, float x, float y, float z) {
    CameraProjection invalid{};
    invalid.valid = false;
    const std::uint32_t model = un.data[slot::kCameraModel];
    const float fx = uniformFloat(un, slot::kFx);
    const float fy = uniformFloat(un, slot::kFy);
    if (model == 0U) {
        CameraProjection out{};
        out.u = fx * x / z + uniformFloat(un, slot::kCx);
        out.v = fy * y / z + uniformFloat(un, slot::kCy);
        const float tx = clampFloat(x / z, uniformFloat(un, slot::kClampLowerX), uniformFloat(un, slot::kClampUpperX));
        const float ty = clampFloat(y / z, uniformFloat(un, slot::kClampLowerY), uniformFloat(un, slot::kClampUpperY));
        out.j[0] = fx / z;
        out.j[1] = 0.0F;
        out.j[2] = -fx * tx / z;
        out.j[3] = 0.0F;
        out.j[4] = fy / z;
        out.j[5] = -fy * ty / z;
        bool finite = isFiniteFloat(out.u) && isFiniteFloat(out.v);
        for (int k = 0; k < 6; ++k) {
            finite = finite && isFiniteFloat(out.j[k]);
        }
        out.valid = finite;
        return out;
    }
    if (model > 3U || !isFiniteFloat(x) || !isFiniteFloat(y) || !isFiniteFloat(z)) {
        return invalid;
    }
    float xn = 0.0F;
    float yn = 0.0F;
    float dn[6];
    const float r = hypotf(x, y);
    const bool on_axis = model == 1U || r <= fmaxf(1.0F, fabsf(z)) * 1e-6F;
    if (on_axis) {
        if (!(z > 0.0F)) {
            return invalid;
        }
        xn = x / z;
        yn = y / z;
        if (model == 1U && xn * xn + yn * yn > 4.0F) {
            return invalid;
        }
        const float iz = 1.0F / z;
        dn[0] = iz;
        dn[1] = 0.0F;
        dn[2] = -x * iz * iz;
        dn[3] = 0.0F;
        dn[4] = iz;
        dn[5] = -y * iz * iz;
    } else {
        const float rho2 = r * r + z * z;
        if (!(rho2 > 0.0F) || !isFiniteFloat(rho2)) {
            return invalid;
        }
        const float theta = atan2f(r, z);
        const float rd = model == 2U ? theta : 2.0F * sinf(0.5F * theta);
        const float drd_dtheta = model == 2U ? 1.0F : cosf(0.5F * theta);
        const float dtheta_dr = z / rho2;
        const float dtheta_dz = -r / rho2;
        const float s = rd / r;
        // d(rd / r)/dr.
        const float ds_dr = (drd_dtheta * dtheta_dr * r - rd) / (r * r);
        const float ux = x / r;
        const float uy = y / r;
        xn = x * s;
        yn = y * s;
        dn[0] = s + x * ds_dr * ux;
        dn[1] = x * ds_dr * uy;
        dn[2] = ux * drd_dtheta * dtheta_dz;
        dn[3] = y * ds_dr * ux;
        dn[4] = s + y * ds_dr * uy;
        dn[5] = uy * drd_dtheta * dtheta_dz;
    }
    return distortAndProject(un, xn, yn, dn);
}

// Rotation matrix (row-major) of a quaternion (w, x, y, z), normalised first.
KESTRIVAN_SPLAT_HD void quaternionToRotation(const float* q, float* rot) {
    const float inv = 1.0F / sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const float w = q[0] * inv;
    const float x = q[1] * inv;
    const float y = q[2] * inv;
    const float z = q[3] * inv;
    rot[0] = 1.0F - 2.0F * (y * y + z * z);
    rot[1] = 2.0F * (x * y - w * z);
    rot[2] = 2.0F * (x * z + w * y);
    rot[3] = 2.0F * (x * y + w * z);
    rot[4] = 1.0F - 2.0F * (x * x + z * z);
    rot[5] = 2.0F * (y * z - w * x);
    rot[6] = 2.0F * (x * z - w * y);
    rot[7] = 2.0F * (y * z + w * x);
    rot[8] = 1.0F - 2.0F * (x * x + y * y);
}

// (xx, xy, yy) of the screen covariance.
struct Covariance2D {
    float a;
    float b;
    float c;
};

// Sigma2D = (J W R S)(J W R S)^T for a splat row (mean, quaternion, log
// scales) and its projection Jacobian; entries above 1e18 scale the whole
// matrix down so that a huge splat stays finite instead of being dropped.
KESTRIVAN_SPLAT_HD Covariance2D screenCovariance(const RenderUniforms& un, const float* transform,
                                                 const float* jacobian) {
    float rot[9];
    quaternionToRotation(transform + 3, rot);
    const float scale[3] = {expf(transform[7]), expf(transform[8]), expf(transform[9])};
    // M = W R diag(scale); W is the rotation of the view transform (column-major in slots 0-8).
    float m[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const float wr = uniformFloat(un, r) * rot[c] + uniformFloat(un, 3 + r) * rot[3 + c] +
                             uniformFloat(un, 6 + r) * rot[6 + c];
            m[3 * r + c] = wr * scale[c];
        }
    }
    float t[6];
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            t[3 * r + c] = jacobian[3 * r] * m[c] + jacobian[3 * r + 1] * m[3 + c] + jacobian[3 * r + 2] * m[6 + c];
        }
    }
    Covariance2D cov{};
    cov.a = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
    cov.b = t[0] * t[3] + t[1] * t[4] + t[2] * t[5];
    cov.c = t[3] * t[3] + t[4] * t[4] + t[5] * t[5];
    const float largest = fmaxf(fabsf(cov.a), fmaxf(fabsf(cov.b), fabsf(cov.c)));
    if (largest > kCovarianceRescaleLimit) {
        const float factor = kCovarianceRescaleLimit / largest;
        cov.a *= factor;
        cov.b *= factor;
        cov.c *= factor;
    }
    return cov;
}

KESTRIVAN_SPLAT_HD float sigmoid(float raw) {
    return 1.0F / (1.0F + expf(-raw));
}

// The force-opaque rule: slot 31 holds the negated threshold, so only a set
// sign bit (including -0 for a threshold of 0) switches it on.
KESTRIVAN_SPLAT_HD float applyForceOpaque(const RenderUniforms& un, float alpha) {
    const std::uint32_t bits = un.data[slot::kForceOpaqueOrTrustOrOutputMode];
    if ((bits & 0x80000000U) != 0U && alpha >= -floatFromBits(bits)) {
        return 1.0F;
    }
    return alpha;
}

// Half sizes of the box where alpha exp(-0.5 d^T Sigma^-1 d) >= 1/255, from a
// conic and L = ln(255 alpha); -1 when the conic is degenerate.
KESTRIVAN_SPLAT_HD void conicExtents(float conic_a, float conic_b, float conic_c, float level, float& ex,
                                     float& ey) {
    const float det = conic_a * conic_c - conic_b * conic_b;
    if (det <= 0.0F) {
        ex = -1.0F;
        ey = -1.0F;
        return;
    }
    ex = sqrtf(2.0F * level * conic_c / det);
    ey = sqrtf(2.0F * level * conic_a / det);
}

// Tiles [x0, x1) x [y0, y1) of the rendered grid.
struct TileRect {
    std::uint32_t x0;
    std::uint32_t x1;
    std::uint32_t y0;
    std::uint32_t y1;
};

KESTRIVAN_SPLAT_HD TileRect tileRectangle(float u, float v, float ex, float ey, std::uint32_t tiles_x,
                                          std::uint32_t tiles_y) {
    const float tile = static_cast<float>(kTileSize);
    const float tx = static_cast<float>(tiles_x);
    const float ty = static_cast<float>(tiles_y);
    TileRect rect{};
    rect.x0 = static_cast<std::uint32_t>(clampFloat(u / tile - ex / tile, 0.0F, tx));
    rect.x1 = static_cast<std::uint32_t>(clampFloat(u / tile + ex / tile + 1.0F, 0.0F, tx));
    rect.y0 = static_cast<std::uint32_t>(clampFloat(v / tile - ey / tile, 0.0F, ty));
    rect.y1 = static_cast<std::uint32_t>(clampFloat(v / tile + ey / tile + 1.0F, 0.0F, ty));
    return rect;
}

// Whether the ellipse {0.5 (A e.x^2 + C e.y^2) + B e.x e.y <= L} around c
// reaches the 16x16 box of tile (tx, ty): the centre inside the closed box
// passes; otherwise the point of the nearest box edges closest to the centre
// along the conic's metric is probed.
KESTRIVAN_SPLAT_HD bool tileIntersectsEllipse(float cx, float cy, float conic_a, float conic_b, float conic_c,
                                              float level, std::uint32_t tx, std::uint32_t ty) {
    const float x0 = static_cast<float>(tx * kTileSize);
    const float x1 = x0 + static_cast<float>(kTileSize);
    const float y0 = static_cast<float>(ty * kTileSize);
    const float y1 = y0 + static_cast<float>(kTileSize);
    const bool inside_x = cx >= x0 && cx <= x1;
    const bool inside_y = cy >= y0 && cy <= y1;
    if (inside_x && inside_y) {
        return true;
    }
    const float kx = cx < x0 ? x0 : x1;
    const float ky = cy < y0 ? y0 : y1;
    const float edge_x = cx < x0 ? (x1 - x0) : -(x1 - x0);
    const float edge_y = cy < y0 ? (y1 - y0) : -(y1 - y0);
    const float dx = cx - kx;
    const float dy = cy - ky;
    const float sx = (conic_a * edge_x * dx + conic_b * edge_x * dy) / (conic_a * edge_x * edge_x);
    const float sy = (conic_b * edge_y * dx + conic_c * edge_y * dy) / (conic_c * edge_y * edge_y);
    const float tx_probe = !inside_y ? clampFloat(sx, 0.0F, 1.0F) : 0.0F;
    const float ty_probe = !inside_x ? clampFloat(sy, 0.0F, 1.0F) : 0.0F;
    const float ex = kx + edge_x * tx_probe - cx;
    const float ey = ky + edge_y * ty_probe - cy;
    return 0.5F * (conic_a * ex * ex + conic_c * ey * ey) + conic_b * ex * ey <= level;
}

// A splat's centre, conic and extents mapped onto the rendered (dilated)
// grid: u' = (u - ox - 0.5)/d + 0.5, extents e/d (+1 when dilated), conic d^2.
struct GridEllipse {
    float u;
    float v;
    float ex;
    float ey;
    float conic_a;
    float conic_b;
    float conic_c;
};

KESTRIVAN_SPLAT_HD GridEllipse mapToRenderedGrid(const RenderUniforms& un, float u, float v, float ex, float ey,
                                                 float conic_a, float conic_b, float conic_c) {
    const std::uint32_t d = uniformDilation(un);
    const float df = static_cast<float>(d);
    const float widen = d > 1U ? 1.0F : 0.0F;
    GridEllipse g{};
    g.u = (u - static_cast<float>(un.data[slot::kDilationOffsetX]) - 0.5F) / df + 0.5F;
    g.v = (v - static_cast<float>(un.data[slot::kDilationOffsetY]) - 0.5F) / df + 0.5F;
    g.ex = ex / df + widen;
    g.ey = ey / df + widen;
    const float d2 = df * df;
    g.conic_a = conic_a * d2;
    g.conic_b = conic_b * d2;
    g.conic_c = conic_c * d2;
    return g;
}

// Tiles of the rectangle that pass the tile test, x fastest.
KESTRIVAN_SPLAT_HD std::uint32_t countTileHits(const GridEllipse& g, float level, const TileRect& rect) {
    std::uint32_t count = 0;
    for (std::uint32_t ty = rect.y0; ty < rect.y1; ++ty) {
        for (std::uint32_t tx = rect.x0; tx < rect.x1; ++tx) {
            if (tileIntersectsEllipse(g.u, g.v, g.conic_a, g.conic_b, g.conic_c, level, tx, ty)) {
                ++count;
            }
        }
    }
    return count;
}

// Outcome of projectForward for one splat.
struct ForwardProjection {
    bool visible;
    float depth;
    std::uint32_t tile_count;
    float normalized_radius;
};

// The per-splat body of projectForward: transform is the 10-float row (mean,
// quaternion w x y z, log scales).
KESTRIVAN_SPLAT_HD ForwardProjection projectSplatForward(const RenderUniforms& un, const float* transform,
                                                         float raw_opacity) {
    ForwardProjection out{};
    out.visible = false;
    float p[3];
    worldToCamera(un, transform, p);
    const std::uint32_t model = un.data[slot::kCameraModel];
    const float depth = splatDepth(model, p[0], p[1], p[2]);
    if (!(depth >= kMinimumSplatDepth) || !isFiniteFloat(depth)) {
        return out;
    }
    const CameraProjection proj = projectCameraPoint(un, p[0], p[1], p[2]);
    if (!proj.valid) {
        return out;
    }
    const Covariance2D cov = screenCovariance(un, transform, proj.j);
    const bool antialiased = un.data[slot::kAntialiasOrVisibleOrBackgroundB] != 0U;
    const float eps = antialiased ? kAntialiasedLowPassDilation : kLowPassDilation;
    const float a = cov.a + eps;
    const float c = cov.c + eps;
    const float det = a * c - cov.b * cov.b;
    float compensation = 1.0F;
    if (antialiased) {
        compensation = sqrtf(fmaxf(cov.a * cov.c - cov.b * cov.b, 0.0F) / det);
    }
    float alpha = applyForceOpaque(un, sigmoid(raw_opacity)) * compensation;
    if (!(alpha >= kMinimumAlpha)) {
        return out;
    }
    const float level = logf(255.0F * alpha);
    if (det <= 0.0F) {
        return out;
    }
    const float conic_a = c / det;
    const float conic_b = -cov.b / det;
    const float conic_c = a / det;
    float ex = 0.0F;
    float ey = 0.0F;
    conicExtents(conic_a, conic_b, conic_c, level, ex, ey);
    if (!(ex >= 0.0F) || !(ey >= 0.0F)) {
        return out;
    }
    const float width = static_cast<float>(un.data[slot::kImageWidth]);
    const float height = static_cast<float>(un.data[slot::kImageHeight]);
    if (proj.u + ex <= 0.0F || proj.u - ex >= width || proj.v + ey <= 0.0F || proj.v - ey >= height) {
        return out;
    }
    const GridEllipse g = mapToRenderedGrid(un, proj.u, proj.v, ex, ey, conic_a, conic_b, conic_c);
    const TileRect rect = tileRectangle(g.u, g.v, g.ex, g.ey, un.data[slot::kTilesX], un.data[slot::kTilesY]);
    out.visible = true;
    out.depth = depth;
    out.tile_count = countTileHits(g, level, rect);
    const std::uint32_t ref_w =
        un.data[slot::kRadiusReferenceWidth] != 0U ? un.data[slot::kRadiusReferenceWidth] : un.data[slot::kImageWidth];
    const std::uint32_t ref_h = un.data[slot::kRadiusReferenceHeight] != 0U ? un.data[slot::kRadiusReferenceHeight]
                                                                            : un.data[slot::kImageHeight];
    out.normalized_radius = fmaxf(ex / static_cast<float>(ref_w), ey / static_cast<float>(ref_h));
    return out;
}

// The running intersection total is a 32-bit counter; an addition that wraps
// means the render has 2^32 or more intersections, which no 32-bit prefix sum
// or tile mapping can address.
KESTRIVAN_SPLAT_HD bool tileTotalWraps(std::uint32_t previous_total, std::uint32_t count) {
    return previous_total + count < previous_total;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
