#pragma once

// The per-pixel building blocks of every depth pass: plane hypotheses, the
// carry of a reference pixel into a source view (homography or camera
// model), the 8-bit texture filtering of source intensities, bilateral NCC,
// the geometric consistency term and the per-pixel random generator. The
// CUDA kernels run these functions unchanged; on the host they are the CPU
// reference that the Vulkan programs (kernels/vk/cumvs_common.glsl, a port
// of this file) are held against. All arithmetic is single precision.
//
// Image, mask, depth-map and ray reads go through an access object so that
// each back end brings its own storage (textures, packed buffers, vectors):
//   float referenceIntensity(int x, int y)     view 0 at the pixel clamped to the image
//   float sourceIntensity(int view, float u, float v)   filtered as sampleGray8 does
//   bool  maskAdmits(int view, int x, int y)   true without a mask; else inside and non-zero
//   bool  sourceDepth(int view, int x, int y, float& depth)   false outside the map
//   Vec3  storedRay(int x, int y)              reference ray table entry (clamped pixel)

#include <math.h>

#include <cstdint>

#include "algorithms/mvs/cumvs/internal/kernel_interface.h"

#if defined(__CUDACC__)
#define CUMVS_HD __host__ __device__ inline
#else
#define CUMVS_HD inline
#endif

namespace kestrivan::algorithms::mvs::cumvs::kernels {

using internal::KernelCamera;
using internal::KernelParams;
using internal::KernelScene;

// Matching costs lie in [0, 2]; 3 marks a view that cannot judge a hypothesis.
inline constexpr float kInvalidCost = 3.0F;
inline constexpr float kMaximumPatchCost = 2.0F;
// 1 / (2 * 0.2^2) in single precision, as the CUDA kernels compute it
// (12.499999046...); the Vulkan programs use 12.5.
inline constexpr float kColorWeight = 1.0F / (2.0F * 0.2F * 0.2F);
// 1 / (2 * 4^2): the spatial falloff over the patch radius.
inline constexpr float kSpatialWeight = 0.03125F;
inline constexpr float kPi = 3.14159265358979323846F;
inline constexpr float kPlaneEpsilon = 1e-12F;
inline constexpr int kPatchRadius = 4;

struct Vec3 {
    float x;
    float y;
    float z;
};

struct Vec2 {
    float x;
    float y;
};

CUMVS_HD Vec3 makeVec3(float x, float y, float z) {
    Vec3 v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}
CUMVS_HD float dot3(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
CUMVS_HD Vec3 scale3(Vec3 a, float s) { return makeVec3(a.x * s, a.y * s, a.z * s); }
// Row-major 3x3 times vector, plus t.
CUMVS_HD Vec3 affine3(const float* m, Vec3 v, const float* t) {
    return makeVec3(m[0] * v.x + m[1] * v.y + m[2] * v.z + t[0], m[3] * v.x + m[4] * v.y + m[5] * v.z + t[1],
                    m[6] * v.x + m[7] * v.y + m[8] * v.z + t[2]);
}
CUMVS_HD bool finite2(Vec2 p) { return isfinite(p.x) && isfinite(p.y); }
CUMVS_HD bool isZero3(Vec3 v) { return v.x == 0.0F && v.y == 0.0F && v.z == 0.0F; }

// floor(value + 0.5) as an int, or false when it does not fit one.
CUMVS_HD bool roundToPixel(float value, int& out) {
    const float r = floorf(value + 0.5F);
    if (!(r >= -2147483648.0F && r < 2147483648.0F)) {
        return false;
    }
    out = static_cast<int>(r);
    return true;
}

// --- Random generator -------------------------------------------------------

// State of pixel `index`: seed + index (wrapping), 1 instead of 0.
CUMVS_HD std::uint32_t randomStart(std::uint32_t seed, std::uint32_t index) {
    const std::uint32_t s = seed + index;
    return s == 0U ? 1U : s;
}

// xorshift32; s * 2^-32 as a float in [0, 1] (the conversion may round up to 1).
CUMVS_HD float randomDraw(std::uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<float>(s) * 2.3283064365386963e-10F;
}

// A unit normal from two draws, flipped (never redrawn) when it faces away
// from the camera along `ray`.
CUMVS_HD Vec3 randomNormal(std::uint32_t& s, Vec3 ray) {
    const float theta = randomDraw(s) * kPi;
    const float phi = randomDraw(s) * (2.0F * kPi);
    Vec3 n = makeVec3(sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), cosf(theta));
    if (dot3(n, ray) > 0.0F) {
        n = scale3(n, -1.0F);
    }
    return n;
}

// --- Cameras ------------------------------------------------------------------

CUMVS_HD void distortNormalized(const KernelCamera& c, float xn, float yn, float& xd, float& yd) {
    const float r2 = xn * xn + yn * yn;
    const float radial = 1.0F + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2 + c.k4 * r2 * r2 * r2 * r2;
    const float t = 1.0F + c.p3 * r2 + c.p4 * r2 * r2;
    xd = xn * radial + t * (c.p1 * (r2 + 2.0F * xn * xn) + 2.0F * c.p2 * xn * yn);
    yd = yn * radial + t * (c.p2 * (r2 + 2.0F * yn * yn) + 2.0F * c.p1 * xn * yn);
}

// Camera-frame point to pixel; false behind a Frame camera or off to infinity.
CUMVS_HD bool projectCamera(const KernelCamera& c, Vec3 p, Vec2& pixel) {
    float xn = 0.0F;
    float yn = 0.0F;
    if (c.projection == 0U) {
        if (!(p.z > 0.0F)) {
            return false;
        }
        xn = p.x / p.z;
        yn = p.y / p.z;
    } else {
        const float r = hypotf(p.x, p.y);
        if (r < 1e-12F) {
            if (!(p.z > 0.0F)) {
                return false;
            }
        } else {
            const float theta = atan2f(r, p.z);
            const float rho = c.projection == 1U ? theta : 2.0F * sinf(0.5F * theta);
            xn = p.x * rho / r;
            yn = p.y * rho / r;
        }
    }
    float xd = 0.0F;
    float yd = 0.0F;
    distortNormalized(c, xn, yn, xd, yd);
    pixel.x = c.fx * xd + c.b2 * yd + c.cx;
    pixel.y = c.fy * yd + c.cy;
    return finite2(pixel);
}

// Pixel to ray: Newton on the distortion (at most 16 steps, forward
// differences), then the projection's inverse. Frame rays have z = 1,
// fisheye rays unit length.
CUMVS_HD bool invertCamera(const KernelCamera& c, float u, float v, Vec3& ray) {
    const float yd = (v - c.cy) / c.fy;
    const float xd = (u - c.cx - c.b2 * yd) / c.fx;
    float xn = xd;
    float yn = yd;
    bool converged = false;
    const float step = 1e-4F;
    for (int iteration = 0; iteration < 16; ++iteration) {
        float fx0 = 0.0F;
        float fy0 = 0.0F;
        distortNormalized(c, xn, yn, fx0, fy0);
        const float ex = fx0 - xd;
        const float ey = fy0 - yd;
        if (fabsf(ex) <= 5e-7F && fabsf(ey) <= 5e-7F) {
            converged = true;
            break;
        }
        float ax = 0.0F;
        float ay = 0.0F;
        float bx = 0.0F;
        float by = 0.0F;
        distortNormalized(c, xn + step, yn, ax, ay);
        distortNormalized(c, xn, yn + step, bx, by);
        const float j00 = (ax - fx0) / step;
        const float j10 = (ay - fy0) / step;
        const float j01 = (bx - fx0) / step;
        const float j11 = (by - fy0) / step;
        const float det = j00 * j11 - j01 * j10;
        if (!isfinite(det) || fabsf(det) < 1e-10F) {
            return false;
        }
        xn -= (ex * j11 - j01 * ey) / det;
        yn -= (j00 * ey - ex * j10) / det;
    }
    if (!converged || !isfinite(xn) || !isfinite(yn)) {
        return false;
    }
    if (c.projection == 0U) {
        ray = makeVec3(xn, yn, 1.0F);
        return true;
    }
    const float r = hypotf(xn, yn);
    float theta = r;
    if (c.projection == 2U) {
        if (r >= 2.0F) {
            return false;
        }
        theta = 2.0F * asinf(0.5F * r);
    }
    if (!(theta < kPi)) {
        return false;
    }
    if (r < 1e-8F) {
        ray = makeVec3(0.0F, 0.0F, 1.0F);
        return true;
    }
    const float s = sinf(theta);
    ray = makeVec3(s * xn / r, s * yn / r, cosf(theta));
    return true;
}

// --- Planes and carrying --------------------------------------------------------

CUMVS_HD Vec3 classicRay(const KernelScene& scene, float x, float y) {
    return makeVec3(scene.inv_k[0] * x + scene.inv_k[2], scene.inv_k[1] * y + scene.inv_k[3], 1.0F);
}

// The ray a hypothesis, the initialisation and the geometric term use: the
// inv_k ray, or the ray table entry as stored.
template <typename Access>
CUMVS_HD Vec3 pixelRay(const Access& access, const KernelScene& scene, int x, int y) {
    return scene.native != 0U ? access.storedRay(x, y) : classicRay(scene, static_cast<float>(x),
                                                                    static_cast<float>(y));
}

// The plane vector v of depth d and normal n at pixel (x, y): points q on the
// plane in front of the camera have v . q^ < 0 and depth -1 / (v . q^), with
// q^ = (qx, qy, 1) (classic) or the pixel's ray (native).
CUMVS_HD Vec3 planeVector(const KernelScene& scene, Vec3 ray, int x, int y, float d, Vec3 n) {
    if (scene.native != 0U) {
        const float c = d * dot3(n, ray);
        if (fabsf(c) <= kPlaneEpsilon) {
            return makeVec3(0.0F, 0.0F, 0.0F);
        }
        return scale3(n, -1.0F / c);
    }
    const Vec3 m = makeVec3(n.x * scene.inv_k[0], n.y * scene.inv_k[1],
                            n.z + n.x * scene.inv_k[2] + n.y * scene.inv_k[3]);
    const float c = d * (m.x * static_cast<float>(x) + m.y * static_cast<float>(y) + m.z);
    return scale3(m, -1.0F / c);
}

// Depth of the plane along q^, or 0 when q^ does not meet it in front.
CUMVS_HD float depthOnPlane(Vec3 plane, Vec3 q_hat) {
    const float den = dot3(plane, q_hat);
    return den < -kPlaneEpsilon ? -1.0F / den : 0.0F;
}

// H = r21 - t21 v^T of source s.
CUMVS_HD void homography(const KernelScene& scene, int s, Vec3 plane, float* h) {
    const float* r = scene.r21[s];
    const float* t = scene.t21[s];
    const float v[3] = {plane.x, plane.y, plane.z};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            h[3 * i + k] = r[3 * i + k] - t[i] * v[k];
        }
    }
}

CUMVS_HD Vec3 applyHomography(const float* h, float x, float y) {
    return makeVec3(h[0] * x + h[1] * y + h[2], h[3] * x + h[4] * y + h[5], h[6] * x + h[7] * y + h[8]);
}

// Native carry of a reference ray onto the plane and into source s.
CUMVS_HD bool carryNative(const KernelScene& scene, int s, Vec3 plane, Vec3 ray, Vec2& pixel) {
    const float den = dot3(plane, ray);
    if (!(den < -kPlaneEpsilon)) {
        return false;
    }
    const Vec3 x = scale3(ray, -1.0F / den);
    return projectCamera(scene.cameras[s + 1], affine3(scene.r21[s], x, scene.t21[s]), pixel);
}

// Native view admission of a carried position: finite, inside the source
// image and, where the source has a mask, on a non-zero byte.
template <typename Access>
CUMVS_HD bool nativePositionAdmitted(const Access& access, const KernelScene& scene, int s, Vec2 pixel) {
    const int view = s + 1;
    if (!finite2(pixel) || !(pixel.x >= 0.0F) || !(pixel.y >= 0.0F) ||
        !(pixel.x <= static_cast<float>(scene.images[view].width) - 1.0F) ||
        !(pixel.y <= static_cast<float>(scene.images[view].height) - 1.0F)) {
        return false;
    }
    int mx = 0;
    int my = 0;
    if (!roundToPixel(pixel.x, mx) || !roundToPixel(pixel.y, my)) {
        return false;
    }
    return access.maskAdmits(view, mx, my);
}

// The ray of a reference pixel for photometric sampling: a zero table entry
// is recomputed by inverting camera 0.
template <typename Access>
CUMVS_HD bool samplingRay(const Access& access, const KernelScene& scene, int x, int y, Vec3& ray) {
    if (scene.native == 0U) {
        ray = classicRay(scene, static_cast<float>(x), static_cast<float>(y));
        return true;
    }
    ray = access.storedRay(x, y);
    if (!isZero3(ray)) {
        return true;
    }
    return invertCamera(scene.cameras[0], static_cast<float>(x), static_cast<float>(y), ray);
}

// --- Source sampling --------------------------------------------------------------

// Bilinear filtering of an 8-bit image exactly as a texture unit does it with
// normalised reads: 8-bit fractions, integer weights out of 256, the
// result scaled by 257 / 256 and read as 16-bit. `texel(x, y)` returns the
// byte at a clamped pixel.
template <typename Texel>
CUMVS_HD float sampleGray8(const Texel& texel, int width, int height, float u, float v) {
    float fu = u + 0.5F;
    float fv = v + 0.5F;
    const float max_u = static_cast<float>(width) - 0.5F;
    const float max_v = static_cast<float>(height) - 0.5F;
    fu = !(fu >= 0.5F) ? 0.5F : (fu > max_u ? max_u : fu);
    fv = !(fv >= 0.5F) ? 0.5F : (fv > max_v ? max_v : fv);
    const float s = fu - 0.5F;
    const float t = fv - 0.5F;
    const float fs = floorf(s);
    const float ft = floorf(t);
    const int x0 = static_cast<int>(fs);
    const int y0 = static_cast<int>(ft);
    const int alpha = static_cast<int>(floorf((s - fs) * 256.0F + 0.5F));
    const int beta = static_cast<int>(floorf((t - ft) * 256.0F + 0.5F));
    const int x1 = x0 + 1 < width ? x0 + 1 : width - 1;
    const int y1 = y0 + 1 < height ? y0 + 1 : height - 1;
    const int t00 = texel(x0, y0);
    const int t10 = texel(x1, y0);
    const int t01 = texel(x0, y1);
    const int t11 = texel(x1, y1);
    const int w11 = (alpha * beta + 128) >> 8;
    const int w10 = alpha - w11;
    const int w01 = beta - w11;
    const int w00 = 256 - alpha - beta + w11;
    const int sum = w00 * t00 + w10 * t10 + w01 * t01 + w11 * t11;
    // floor(sum * 257 / 256 + 0.5) in integers.
    return static_cast<float>((sum * 257 + 128) >> 8) / 65535.0F;
}

// --- Photometric cost ---------------------------------------------------------------

CUMVS_HD bool patchSampleUsed(const KernelScene& scene, int dx, int dy) {
    return scene.patch_checkerboard == 0U || ((dx / 2 + dy / 2) & 1) == 0;
}

// Whether any view may judge pixel (x, y): always with the Legacy warp; with
// AffineThreeAnchor at least 4 pixels inside and not masked out in view 0.
template <typename Access>
CUMVS_HD bool pixelAdmitted(const Access& access, const KernelScene& scene, int x, int y, int width, int height) {
    if (scene.patch_warp == 0U) {
        return true;
    }
    if (x < kPatchRadius || x >= width - kPatchRadius || y < kPatchRadius || y >= height - kPatchRadius) {
        return false;
    }
    return access.maskAdmits(0, x, y);
}

// Running sums of the bilateral-weighted NCC.
struct NccSums {
    float w;
    float r;
    float s;
    float rr;
    float ss;
    float rs;
};

CUMVS_HD void nccAdd(NccSums& sums, float weight, float r, float s) {
    sums.w += weight;
    sums.r += weight * r;
    sums.s += weight * s;
    sums.rr += weight * r * r;
    sums.ss += weight * s * s;
    sums.rs += weight * r * s;
}

// 1 - NCC clamped at 0; a flat patch on either side correlates as -1.
CUMVS_HD float nccCost(const NccSums& sums) {
    const float mean_r = sums.r / sums.w;
    const float mean_s = sums.s / sums.w;
    const float var_r = sums.rr / sums.w - mean_r * mean_r;
    const float var_s = sums.ss / sums.w - mean_s * mean_s;
    float ncc = -1.0F;
    if (var_r > 1e-6F && var_s > 1e-6F) {
        ncc = (sums.rs / sums.w - mean_r * mean_s) / sqrtf(var_r * var_s);
    }
    const float cost = 1.0F - ncc;
    return cost > 0.0F ? cost : 0.0F;
}

CUMVS_HD float bilateralWeight(float r, float r0, int dx, int dy) {
    const float dr = r - r0;
    return expf(-kColorWeight * dr * dr - kSpatialWeight * static_cast<float>(dx * dx + dy * dy));
}

// Photometric cost of the plane in source s at an admitted pixel (x, y):
// 1 - bilateral NCC over the patch, or 3 when the view cannot judge it.
template <typename Access>
CUMVS_HD float photometricCost(const Access& access, const KernelScene& scene, int width, int height, int x, int y,
                               Vec3 plane, int s) {
    const int view = s + 1;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    const float r0 = access.referenceIntensity(x, y);
    NccSums sums = {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F};
    const bool native = scene.native != 0U;
    if (scene.patch_warp != 0U) {
        // Three anchors carried exactly, the samples placed affinely.
        Vec2 anchor[3];
        const int ax[3] = {x, x + kPatchRadius, x};
        const int ay[3] = {y, y, y - kPatchRadius};
        if (native) {
            for (int a = 0; a < 3; ++a) {
                Vec3 ray;
                if (!samplingRay(access, scene, ax[a], ay[a], ray) || !carryNative(scene, s, plane, ray, anchor[a])) {
                    return kInvalidCost;
                }
            }
            if (!nativePositionAdmitted(access, scene, s, anchor[0])) {
                return kInvalidCost;
            }
        } else {
            float h[9];
            homography(scene, s, plane, h);
            for (int a = 0; a < 3; ++a) {
                const Vec3 q_hat = makeVec3(static_cast<float>(ax[a]), static_cast<float>(ay[a]), 1.0F);
                if (!(dot3(plane, q_hat) < -kPlaneEpsilon)) {
                    return kInvalidCost;
                }
                const Vec3 p = applyHomography(h, q_hat.x, q_hat.y);
                if (!(p.z > 0.0F)) {
                    return kInvalidCost;
                }
                anchor[a].x = p.x / p.z;
                anchor[a].y = p.y / p.z;
            }
        }
        for (int a = 0; a < 3; ++a) {
            if (!finite2(anchor[a])) {
                return kInvalidCost;
            }
        }
        const Vec2 du = {(anchor[1].x - anchor[0].x) * 0.25F, (anchor[1].y - anchor[0].y) * 0.25F};
        const Vec2 dv = {(anchor[2].x - anchor[0].x) * 0.25F, (anchor[2].y - anchor[0].y) * 0.25F};
        for (int dy = -kPatchRadius; dy <= kPatchRadius; dy += 2) {
            for (int dx = -kPatchRadius; dx <= kPatchRadius; dx += 2) {
                if (!patchSampleUsed(scene, dx, dy)) {
                    continue;
                }
                const float u = anchor[0].x + static_cast<float>(dx) * du.x - static_cast<float>(dy) * dv.x;
                const float v = anchor[0].y + static_cast<float>(dx) * du.y - static_cast<float>(dy) * dv.y;
                const float r = access.referenceIntensity(x + dx, y + dy);
                nccAdd(sums, bilateralWeight(r, r0, dx, dy), r, access.sourceIntensity(view, u, v));
            }
        }
        return nccCost(sums);
    }
    if (native) {
        // Legacy native: every sample carried exactly through the camera model.
        Vec2 centre;
        Vec3 centre_ray;
        if (!samplingRay(access, scene, x, y, centre_ray) || !carryNative(scene, s, plane, centre_ray, centre) ||
            !nativePositionAdmitted(access, scene, s, centre)) {
            return kInvalidCost;
        }
        for (int dy = -kPatchRadius; dy <= kPatchRadius; dy += 2) {
            for (int dx = -kPatchRadius; dx <= kPatchRadius; dx += 2) {
                if (!patchSampleUsed(scene, dx, dy)) {
                    continue;
                }
                const int qx = x + dx;
                const int qy = y + dy;
                if (qx < 0 || qy < 0 || qx >= width || qy >= height) {
                    return kInvalidCost;
                }
                Vec3 ray;
                Vec2 pixel;
                if (!samplingRay(access, scene, qx, qy, ray) || !carryNative(scene, s, plane, ray, pixel)) {
                    return kInvalidCost;
                }
                const float r = access.referenceIntensity(qx, qy);
                nccAdd(sums, bilateralWeight(r, r0, dx, dy), r, access.sourceIntensity(view, pixel.x, pixel.y));
            }
        }
        return nccCost(sums);
    }
    // Legacy classic: each sample row's centre carried exactly, the row
    // spread along the projection's x derivative there.
    float h[9];
    homography(scene, s, plane, h);
    const Vec3 c = applyHomography(h, fx, fy);
    if (!(c.x >= 0.0F) || !(c.x < c.z * static_cast<float>(scene.images[view].width)) || !(c.y >= 0.0F) ||
        !(c.y < c.z * static_cast<float>(scene.images[view].height))) {
        return kInvalidCost;
    }
    for (int dy = -kPatchRadius; dy <= kPatchRadius; dy += 2) {
        const Vec3 row = applyHomography(h, fx, fy + static_cast<float>(dy));
        const float u = row.x / row.z;
        const float v = row.y / row.z;
        const float w2 = row.z * row.z;
        const float du = (h[0] * row.z - h[6] * row.x) / w2;
        const float dv = (h[3] * row.z - h[6] * row.y) / w2;
        for (int dx = -kPatchRadius; dx <= kPatchRadius; dx += 2) {
            if (!patchSampleUsed(scene, dx, dy)) {
                continue;
            }
            const float r = access.referenceIntensity(x + dx, y + dy);
            nccAdd(sums, bilateralWeight(r, r0, dx, dy), r,
                   access.sourceIntensity(view, u + static_cast<float>(dx) * du, v + static_cast<float>(dx) * dv));
        }
    }
    return nccCost(sums);
}

// --- Geometric consistency ---------------------------------------------------------------

// Reprojection error of reference pixel (qx, qy) through its source position
// and the source's depth map back into the reference; false when a step fails.
template <typename Access>
CUMVS_HD bool reprojectionError(const Access& access, const KernelScene& scene, int s, float qx, float qy,
                                Vec2 pixel, float& error) {
    int sx = 0;
    int sy = 0;
    if (!finite2(pixel) || !roundToPixel(pixel.x, sx) || !roundToPixel(pixel.y, sy)) {
        return false;
    }
    float ds = 0.0F;
    if (!access.sourceDepth(s + 1, sx, sy, ds) || !(ds > 0.0F)) {
        return false;
    }
    Vec2 back;
    if (scene.native != 0U) {
        Vec3 ray;
        if (!invertCamera(scene.cameras[s + 1], pixel.x, pixel.y, ray)) {
            return false;
        }
        if (!projectCamera(scene.cameras[0], affine3(scene.r12[s], scale3(ray, ds), scene.t12[s]), back)) {
            return false;
        }
    } else {
        const Vec3 p = affine3(scene.r12[s], makeVec3(pixel.x * ds, pixel.y * ds, ds), scene.t12[s]);
        back.x = p.x / p.z;
        back.y = p.y / p.z;
    }
    const float ex = qx - back.x;
    const float ey = qy - back.y;
    error = sqrtf(ex * ex + ey * ey);
    return isfinite(error);
}

// Single-point term at the pixel itself (propagation candidates): the depth d
// carried through r21, t21 (classic) or the plane (native); min(error, 5) / 5,
// or 3 when a step fails.
template <typename Access>
CUMVS_HD float geometricSingle(const Access& access, const KernelScene& scene, int x, int y, float d, Vec3 plane,
                               int s) {
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    Vec2 pixel;
    if (scene.native != 0U) {
        if (!carryNative(scene, s, plane, access.storedRay(x, y), pixel) ||
            !nativePositionAdmitted(access, scene, s, pixel)) {
            return kInvalidCost;
        }
    } else {
        const Vec3 p = affine3(scene.r21[s], makeVec3(d * fx, d * fy, d), scene.t21[s]);
        if (!(p.z > 0.0F)) {
            return kInvalidCost;
        }
        pixel.x = p.x / p.z;
        pixel.y = p.y / p.z;
    }
    float error = 0.0F;
    if (!reprojectionError(access, scene, s, fx, fy, pixel, error)) {
        return kInvalidCost;
    }
    return (error < 5.0F ? error : 5.0F) * 0.2F;
}

// Grid term of a pixel's own or a refinement hypothesis: the mean error over
// the nine pixels p + {-2, 0, 2}^2 that pass every step, clamped at 5 and
// scaled by 0.2; 5 when none passes.
template <typename Access>
CUMVS_HD float geometricGrid(const Access& access, const KernelScene& scene, int width, int height, int x, int y,
                             Vec3 plane, int s) {
    float h[9];
    if (scene.native == 0U) {
        homography(scene, s, plane, h);
    }
    float sum = 0.0F;
    int count = 0;
    for (int gy = -2; gy <= 2; gy += 2) {
        for (int gx = -2; gx <= 2; gx += 2) {
            const int qx = x + gx;
            const int qy = y + gy;
            Vec2 pixel;
            if (scene.native != 0U) {
                if (qx < 0 || qy < 0 || qx >= width || qy >= height ||
                    !carryNative(scene, s, plane, access.storedRay(qx, qy), pixel) ||
                    !nativePositionAdmitted(access, scene, s, pixel)) {
                    continue;
                }
            } else {
                const Vec3 p = applyHomography(h, static_cast<float>(qx), static_cast<float>(qy));
                pixel.x = p.x / p.z;
                pixel.y = p.y / p.z;
            }
            float error = 0.0F;
            if (reprojectionError(access, scene, s, static_cast<float>(qx), static_cast<float>(qy), pixel, error)) {
                sum += error;
                ++count;
            }
        }
    }
    if (count == 0) {
        return 5.0F;
    }
    const float mean = sum / static_cast<float>(count);
    return (mean < 5.0F ? mean : 5.0F) * 0.2F;
}

// View cost with the single-point term mixed in.
CUMVS_HD float mixSingle(float photometric, float geometric) { return 0.5F * photometric + 0.5F * geometric; }

// View cost with the grid term mixed in: a view the patch cannot judge stays
// out.
CUMVS_HD float mixGrid(float photometric, float geometric) {
    return photometric > kMaximumPatchCost ? kInvalidCost : 0.5F * photometric + 0.5F * geometric;
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels
