// The per-pixel maths of the depth programs: a line-by-line port of
// kernels/matching_cost.h and kernels/pixel_passes.h, which the CUDA kernels
// run and the tests hold these programs against. Keep the two in step.
//
// Before including this file a program defines its binding numbers
// (BIND_GRAY, BIND_SRC, BIND_MASKS, BIND_RAYS, BIND_DEPTH, BIND_NORMALS,
// BIND_COST; the scene is binding 0), optionally CUMVS_NATIVE and
// CUMVS_GEOMETRIC (the variant programs; the others read both from the push
// block), CUMVS_PUSH_SPLIT or CUMVS_PUSH_NEIGHBOR (the dispatch record behind
// the 80-byte block) and CUMVS_LOCAL_SCRATCH (the pixel's words in private
// memory instead of the cost buffer's scratch).
//
// No subgroup operations and no shared memory: every invocation works alone,
// and every loop has a fixed bound.

#extension GL_EXT_control_flow_attributes : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    int width;
    int height;
    int views;
    int geometric;
    float depth_min;
    float depth_max;
    int use_existing;
    uint native;
    uint masks;
    uint seed;
    uint view_capacity;
    uint reserved;
    uint word_r21;
    uint word_r12;
    uint word_t21;
    uint word_t12;
    uint word_inv_k;
    uint word_images;
    uint patch_warp;
    uint patch_checkerboard;
#if defined(CUMVS_PUSH_SPLIT) || defined(CUMVS_PUSH_NEIGHBOR)
    uint first_row;
    uint rows;
    uint color;
    uint offset;
    uint stride;
#endif
#if defined(CUMVS_PUSH_NEIGHBOR)
    uint source;
    uint phase;
#endif
} pc;

layout(std430, set = 0, binding = 0) readonly buffer SceneWords { uint scene_words[]; };
#ifdef BIND_GRAY
layout(std430, set = 0, binding = BIND_GRAY) readonly buffer GrayImages { float gray[]; };
#endif
#ifdef BIND_SRC
layout(std430, set = 0, binding = BIND_SRC) readonly buffer SourceDepths { float source_depths[]; };
#endif
#ifdef BIND_MASKS
layout(std430, set = 0, binding = BIND_MASKS) readonly buffer Masks { uint mask_words[]; };
#endif
#ifdef BIND_RAYS
layout(std430, set = 0, binding = BIND_RAYS) readonly buffer Rays { float rays[]; };
#endif
#ifdef BIND_DEPTH
layout(std430, set = 0, binding = BIND_DEPTH) buffer Depths { float depth[]; };
#endif
#ifdef BIND_NORMALS
layout(std430, set = 0, binding = BIND_NORMALS) buffer Normals { float normals[]; };
#endif
#ifdef BIND_COST
layout(std430, set = 0, binding = BIND_COST) buffer Costs { float cost[]; };
#endif

const float kInvalidCost = 3.0;
const float kMaximumPatchCost = 2.0;
// 1 / (2 * 0.2^2).
const float kColorWeight = 12.5;
const float kSpatialWeight = 0.03125;
const float kPi = 3.14159265358979323846;
const float kPlaneEpsilon = 1e-12;
const int kPatchRadius = 4;
const int kWordOwnCosts = 160;
const int kWordWeights = 180;
const int kWordSlots = 200;
const int kWordOwn = 256;
const int kWordChosen = 263;
const int kWordCandidateBits = 268;

// Linear invocation over the folded grid (at most 65,535 groups a row).
uint cumvsInvocation() {
    return gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

bool cumvsNative() {
#ifdef CUMVS_NATIVE
    return CUMVS_NATIVE != 0;
#else
    return pc.native != 0u;
#endif
}

bool cumvsGeometric() {
#ifdef CUMVS_GEOMETRIC
    return CUMVS_GEOMETRIC != 0;
#else
    return pc.geometric == 1;
#endif
}

bool isFiniteF(float v) { return !isnan(v) && !isinf(v); }
bool isFinite2(vec2 p) { return isFiniteF(p.x) && isFiniteF(p.y); }

float sceneFloat(uint word) { return uintBitsToFloat(scene_words[word]); }

// --- Scene records ------------------------------------------------------------

struct Camera {
    uint projection;
    float fx;
    float fy;
    float cx;
    float cy;
    float b2;
    float k1;
    float k2;
    float k3;
    float k4;
    float p1;
    float p2;
    float p3;
    float p4;
};

Camera loadCamera(int view) {
    const uint b = uint(view) * 14u;
    Camera c;
    c.projection = scene_words[b];
    c.fx = sceneFloat(b + 1u);
    c.fy = sceneFloat(b + 2u);
    c.cx = sceneFloat(b + 3u);
    c.cy = sceneFloat(b + 4u);
    c.b2 = sceneFloat(b + 5u);
    c.k1 = sceneFloat(b + 6u);
    c.k2 = sceneFloat(b + 7u);
    c.k3 = sceneFloat(b + 8u);
    c.k4 = sceneFloat(b + 9u);
    c.p1 = sceneFloat(b + 10u);
    c.p2 = sceneFloat(b + 11u);
    c.p3 = sceneFloat(b + 12u);
    c.p4 = sceneFloat(b + 13u);
    return c;
}

int imageWidth(int view) { return int(scene_words[pc.word_images + uint(view) * 4u + 2u]); }
int imageHeight(int view) { return int(scene_words[pc.word_images + uint(view) * 4u + 3u]); }
uint patchWarp() { return pc.patch_warp; }
uint sceneSeed() { return pc.seed; }

float invK(int i) { return sceneFloat(pc.word_inv_k + uint(i)); }

// Row-major 3x3 of source s at a scene word, times v, plus the translation.
vec3 affineAt(uint matrix_word, uint translation_word, vec3 v) {
    const uint m = matrix_word;
    const uint t = translation_word;
    return vec3(sceneFloat(m) * v.x + sceneFloat(m + 1u) * v.y + sceneFloat(m + 2u) * v.z + sceneFloat(t),
                sceneFloat(m + 3u) * v.x + sceneFloat(m + 4u) * v.y + sceneFloat(m + 5u) * v.z + sceneFloat(t + 1u),
                sceneFloat(m + 6u) * v.x + sceneFloat(m + 7u) * v.y + sceneFloat(m + 8u) * v.z + sceneFloat(t + 2u));
}
vec3 forward(int s, vec3 v) { return affineAt(pc.word_r21 + uint(s) * 9u, pc.word_t21 + uint(s) * 3u, v); }
vec3 backward(int s, vec3 v) { return affineAt(pc.word_r12 + uint(s) * 9u, pc.word_t12 + uint(s) * 3u, v); }

bool roundToPixel(float value, out int pixel) {
    const float r = floor(value + 0.5);
    pixel = 0;
    if (!(r >= -2147483648.0 && r < 2147483648.0)) {
        return false;
    }
    pixel = int(r);
    return true;
}

// --- Per-view data --------------------------------------------------------------

uint viewBase(int view) { return uint(view) * pc.view_capacity; }

#ifdef BIND_GRAY
// Grey byte of a view at a clamped pixel.
int grayTexel(int view, int x, int y) {
    const int w = imageWidth(view);
    const int h = imageHeight(view);
    const int cx = clamp(x, 0, w - 1);
    const int cy = clamp(y, 0, h - 1);
    return int(gray[viewBase(view) + uint(cy * w + cx)] * 255.0 + 0.5);
}

float referenceIntensity(int x, int y) {
    const int w = imageWidth(0);
    const int h = imageHeight(0);
    return gray[uint(clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1))];
}

// Texture-unit bilinear filtering of 8-bit texels with normalised reads.
float sourceIntensity(int view, float u, float v) {
    const int width = imageWidth(view);
    const int height = imageHeight(view);
    float fu = u + 0.5;
    float fv = v + 0.5;
    const float max_u = float(width) - 0.5;
    const float max_v = float(height) - 0.5;
    fu = !(fu >= 0.5) ? 0.5 : (fu > max_u ? max_u : fu);
    fv = !(fv >= 0.5) ? 0.5 : (fv > max_v ? max_v : fv);
    const float s = fu - 0.5;
    const float t = fv - 0.5;
    const float fs = floor(s);
    const float ft = floor(t);
    const int x0 = int(fs);
    const int y0 = int(ft);
    const int alpha = int(floor((s - fs) * 256.0 + 0.5));
    const int beta = int(floor((t - ft) * 256.0 + 0.5));
    const int x1 = x0 + 1 < width ? x0 + 1 : width - 1;
    const int y1 = y0 + 1 < height ? y0 + 1 : height - 1;
    const int t00 = grayTexel(view, x0, y0);
    const int t10 = grayTexel(view, x1, y0);
    const int t01 = grayTexel(view, x0, y1);
    const int t11 = grayTexel(view, x1, y1);
    const int w11 = (alpha * beta + 128) >> 8;
    const int w10 = alpha - w11;
    const int w01 = beta - w11;
    const int w00 = 256 - alpha - beta + w11;
    const int sum = w00 * t00 + w10 * t10 + w01 * t01 + w11 * t11;
    return float((sum * 257 + 128) >> 8) / 65535.0;
}
#endif

bool maskAdmits(int view, int x, int y) {
#ifdef BIND_MASKS
    if (pc.masks == 0u) {
        return true;
    }
    const int w = imageWidth(view);
    const int h = imageHeight(view);
    if (x < 0 || y < 0 || x >= w || y >= h) {
        return false;
    }
    return mask_words[viewBase(view) + uint(y * w + x)] != 0u;
#else
    return true;
#endif
}

#ifdef BIND_SRC
bool sourceDepth(int view, int x, int y, out float d) {
    const int w = imageWidth(view);
    const int h = imageHeight(view);
    d = 0.0;
    if (x < 0 || y < 0 || x >= w || y >= h) {
        return false;
    }
    d = source_depths[viewBase(view) + uint(y * w + x)];
    return true;
}
#endif

vec3 storedRay(int x, int y) {
#ifdef BIND_RAYS
    const int w = imageWidth(0);
    const int h = imageHeight(0);
    const uint i = 3u * uint(clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1));
    return vec3(rays[i], rays[i + 1u], rays[i + 2u]);
#else
    return vec3(0.0);
#endif
}

// --- Random generator -------------------------------------------------------------

uint randomStart(uint seed, uint index) {
    const uint s = seed + index;
    return s == 0u ? 1u : s;
}

float randomDraw(inout uint s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return float(s) * 2.3283064365386963e-10;
}

vec3 randomNormal(inout uint s, vec3 ray) {
    const float theta = randomDraw(s) * kPi;
    const float phi = randomDraw(s) * (2.0 * kPi);
    vec3 n = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta));
    if (dot(n, ray) > 0.0) {
        n = -n;
    }
    return n;
}

// --- Cameras -------------------------------------------------------------------------

vec2 distortNormalized(Camera c, float xn, float yn) {
    const float r2 = xn * xn + yn * yn;
    const float radial = 1.0 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2 + c.k4 * r2 * r2 * r2 * r2;
    const float t = 1.0 + c.p3 * r2 + c.p4 * r2 * r2;
    return vec2(xn * radial + t * (c.p1 * (r2 + 2.0 * xn * xn) + 2.0 * c.p2 * xn * yn),
                yn * radial + t * (c.p2 * (r2 + 2.0 * yn * yn) + 2.0 * c.p1 * xn * yn));
}

bool projectCamera(Camera c, vec3 p, out vec2 pixel) {
    pixel = vec2(0.0);
    float xn = 0.0;
    float yn = 0.0;
    if (c.projection == 0u) {
        if (!(p.z > 0.0)) {
            return false;
        }
        xn = p.x / p.z;
        yn = p.y / p.z;
    } else {
        const float r = sqrt(p.x * p.x + p.y * p.y);
        if (r < 1e-12) {
            if (!(p.z > 0.0)) {
                return false;
            }
        } else {
            const float theta = atan(r, p.z);
            const float rho = c.projection == 1u ? theta : 2.0 * sin(0.5 * theta);
            xn = p.x * rho / r;
            yn = p.y * rho / r;
        }
    }
    const vec2 d = distortNormalized(c, xn, yn);
    pixel = vec2(c.fx * d.x + c.b2 * d.y + c.cx, c.fy * d.y + c.cy);
    return isFinite2(pixel);
}

bool invertCamera(Camera c, float u, float v, out vec3 ray) {
    ray = vec3(0.0);
    const float yd = (v - c.cy) / c.fy;
    const float xd = (u - c.cx - c.b2 * yd) / c.fx;
    float xn = xd;
    float yn = yd;
    bool converged = false;
    const float step_size = 1e-4;
    [[dont_unroll]] for (int iteration = 0; iteration < 16; ++iteration) {
        const vec2 f0 = distortNormalized(c, xn, yn);
        const float ex = f0.x - xd;
        const float ey = f0.y - yd;
        if (abs(ex) <= 5e-7 && abs(ey) <= 5e-7) {
            converged = true;
            break;
        }
        const vec2 fa = distortNormalized(c, xn + step_size, yn);
        const vec2 fb = distortNormalized(c, xn, yn + step_size);
        const float j00 = (fa.x - f0.x) / step_size;
        const float j10 = (fa.y - f0.y) / step_size;
        const float j01 = (fb.x - f0.x) / step_size;
        const float j11 = (fb.y - f0.y) / step_size;
        const float det = j00 * j11 - j01 * j10;
        if (!isFiniteF(det) || abs(det) < 1e-10) {
            return false;
        }
        xn -= (ex * j11 - j01 * ey) / det;
        yn -= (j00 * ey - ex * j10) / det;
    }
    if (!converged || !isFiniteF(xn) || !isFiniteF(yn)) {
        return false;
    }
    if (c.projection == 0u) {
        ray = vec3(xn, yn, 1.0);
        return true;
    }
    const float r = sqrt(xn * xn + yn * yn);
    float theta = r;
    if (c.projection == 2u) {
        if (r >= 2.0) {
            return false;
        }
        theta = 2.0 * asin(0.5 * r);
    }
    if (!(theta < kPi)) {
        return false;
    }
    if (r < 1e-8) {
        ray = vec3(0.0, 0.0, 1.0);
        return true;
    }
    const float s = sin(theta);
    ray = vec3(s * xn / r, s * yn / r, cos(theta));
    return true;
}

// --- Planes and carrying ------------------------------------------------------------------

vec3 classicRay(float x, float y) { return vec3(invK(0) * x + invK(2), invK(1) * y + invK(3), 1.0); }

vec3 pixelRay(int x, int y) { return cumvsNative() ? storedRay(x, y) : classicRay(float(x), float(y)); }

vec3 planeVector(vec3 ray, int x, int y, float d, vec3 n) {
    if (cumvsNative()) {
        const float c = d * dot(n, ray);
        if (abs(c) <= kPlaneEpsilon) {
            return vec3(0.0);
        }
        return n * (-1.0 / c);
    }
    const vec3 m = vec3(n.x * invK(0), n.y * invK(1), n.z + n.x * invK(2) + n.y * invK(3));
    const float c = d * (m.x * float(x) + m.y * float(y) + m.z);
    return m * (-1.0 / c);
}

float depthOnPlane(vec3 plane, vec3 q_hat) {
    const float den = dot(plane, q_hat);
    return den < -kPlaneEpsilon ? -1.0 / den : 0.0;
}

// H = r21 - t21 v^T, row-major.
void homography(int s, vec3 plane, out float h[9]) {
    const uint r = pc.word_r21 + uint(s) * 9u;
    const uint t = pc.word_t21 + uint(s) * 3u;
    [[dont_unroll]] for (int i = 0; i < 3; ++i) {
        const float ti = sceneFloat(t + uint(i));
        h[3 * i] = sceneFloat(r + uint(3 * i)) - ti * plane.x;
        h[3 * i + 1] = sceneFloat(r + uint(3 * i + 1)) - ti * plane.y;
        h[3 * i + 2] = sceneFloat(r + uint(3 * i + 2)) - ti * plane.z;
    }
}

vec3 applyHomography(float h[9], float x, float y) {
    return vec3(h[0] * x + h[1] * y + h[2], h[3] * x + h[4] * y + h[5], h[6] * x + h[7] * y + h[8]);
}

bool carryNative(int s, vec3 plane, vec3 ray, out vec2 pixel) {
    pixel = vec2(0.0);
    const float den = dot(plane, ray);
    if (!(den < -kPlaneEpsilon)) {
        return false;
    }
    return projectCamera(loadCamera(s + 1), forward(s, ray * (-1.0 / den)), pixel);
}

bool nativePositionAdmitted(int s, vec2 pixel) {
    const int view = s + 1;
    if (!isFinite2(pixel) || !(pixel.x >= 0.0) || !(pixel.y >= 0.0) ||
        !(pixel.x <= float(imageWidth(view)) - 1.0) || !(pixel.y <= float(imageHeight(view)) - 1.0)) {
        return false;
    }
    int mx;
    int my;
    if (!roundToPixel(pixel.x, mx) || !roundToPixel(pixel.y, my)) {
        return false;
    }
    return maskAdmits(view, mx, my);
}

bool samplingRay(int x, int y, out vec3 ray) {
    if (!cumvsNative()) {
        ray = classicRay(float(x), float(y));
        return true;
    }
    ray = storedRay(x, y);
    if (ray != vec3(0.0)) {
        return true;
    }
    return invertCamera(loadCamera(0), float(x), float(y), ray);
}

// --- Photometric cost ---------------------------------------------------------------------

bool patchSampleUsed(int dx, int dy) {
    return pc.patch_checkerboard == 0u || ((dx / 2 + dy / 2) & 1) == 0;
}

bool pixelAdmitted(int x, int y) {
    if (patchWarp() == 0u) {
        return true;
    }
    if (x < kPatchRadius || x >= pc.width - kPatchRadius || y < kPatchRadius || y >= pc.height - kPatchRadius) {
        return false;
    }
    return maskAdmits(0, x, y);
}

struct NccSums {
    float w;
    float r;
    float s;
    float rr;
    float ss;
    float rs;
};

void nccAdd(inout NccSums sums, float weight, float r, float s) {
    sums.w += weight;
    sums.r += weight * r;
    sums.s += weight * s;
    sums.rr += weight * r * r;
    sums.ss += weight * s * s;
    sums.rs += weight * r * s;
}

float nccCost(NccSums sums) {
    const float mean_r = sums.r / sums.w;
    const float mean_s = sums.s / sums.w;
    const float var_r = sums.rr / sums.w - mean_r * mean_r;
    const float var_s = sums.ss / sums.w - mean_s * mean_s;
    float ncc = -1.0;
    if (var_r > 1e-6 && var_s > 1e-6) {
        ncc = (sums.rs / sums.w - mean_r * mean_s) / sqrt(var_r * var_s);
    }
    return max(1.0 - ncc, 0.0);
}

float bilateralWeight(float r, float r0, int dx, int dy) {
    const float dr = r - r0;
    return exp(-kColorWeight * dr * dr - kSpatialWeight * float(dx * dx + dy * dy));
}

#ifdef BIND_GRAY
// One sample loop for every warp, so that each call site inlines one copy:
// the positions are those of matching_cost.h (affine from three anchors,
// native Legacy carried per sample, classic Legacy from the sample row's
// centre and the x derivative there), accumulated in the same order.
float photometricCost(int x, int y, vec3 plane, int s) {
    const int view = s + 1;
    const float fx = float(x);
    const float fy = float(y);
    const float r0 = referenceIntensity(x, y);
    const bool affine = patchWarp() != 0u;
    const bool native = cumvsNative();
    vec2 anchor0 = vec2(0.0);
    vec2 du = vec2(0.0);
    vec2 dv = vec2(0.0);
    float h[9];
    for (int i = 0; i < 9; ++i) {
        h[i] = 0.0;
    }
    if (!native) {
        homography(s, plane, h);
    }
    if (affine) {
        vec2 anchor[3];
        const int ax[3] = int[3](x, x + kPatchRadius, x);
        const int ay[3] = int[3](y, y, y - kPatchRadius);
        [[dont_unroll]] for (int a = 0; a < 3; ++a) {
            if (native) {
                vec3 ray;
                vec2 pixel;
                if (!samplingRay(ax[a], ay[a], ray) || !carryNative(s, plane, ray, pixel)) {
                    return kInvalidCost;
                }
                anchor[a] = pixel;
            } else {
                const vec3 q_hat = vec3(float(ax[a]), float(ay[a]), 1.0);
                if (!(dot(plane, q_hat) < -kPlaneEpsilon)) {
                    return kInvalidCost;
                }
                const vec3 p = applyHomography(h, q_hat.x, q_hat.y);
                if (!(p.z > 0.0)) {
                    return kInvalidCost;
                }
                anchor[a] = vec2(p.x / p.z, p.y / p.z);
            }
        }
        if (native && !nativePositionAdmitted(s, anchor[0])) {
            return kInvalidCost;
        }
        if (!isFinite2(anchor[0]) || !isFinite2(anchor[1]) || !isFinite2(anchor[2])) {
            return kInvalidCost;
        }
        anchor0 = anchor[0];
        du = (anchor[1] - anchor[0]) * 0.25;
        dv = (anchor[2] - anchor[0]) * 0.25;
    } else if (native) {
        vec2 centre;
        vec3 centre_ray;
        if (!samplingRay(x, y, centre_ray) || !carryNative(s, plane, centre_ray, centre) ||
            !nativePositionAdmitted(s, centre)) {
            return kInvalidCost;
        }
    } else {
        const vec3 c = applyHomography(h, fx, fy);
        if (!(c.x >= 0.0) || !(c.x < c.z * float(imageWidth(view))) || !(c.y >= 0.0) ||
            !(c.y < c.z * float(imageHeight(view)))) {
            return kInvalidCost;
        }
    }
    NccSums sums = NccSums(0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    [[dont_unroll]] for (int i = 0; i < 25; ++i) {
        const int dx = 2 * (i % 5) - kPatchRadius;
        const int dy = 2 * (i / 5) - kPatchRadius;
        if (!patchSampleUsed(dx, dy)) {
            continue;
        }
        vec2 position;
        if (affine) {
            position = vec2(anchor0.x + float(dx) * du.x - float(dy) * dv.x, anchor0.y + float(dx) * du.y - float(dy) * dv.y);
        } else if (native) {
            const int qx = x + dx;
            const int qy = y + dy;
            if (qx < 0 || qy < 0 || qx >= pc.width || qy >= pc.height) {
                return kInvalidCost;
            }
            vec3 ray;
            if (!samplingRay(qx, qy, ray) || !carryNative(s, plane, ray, position)) {
                return kInvalidCost;
            }
        } else {
            const vec3 row = applyHomography(h, fx, fy + float(dy));
            const float w2 = row.z * row.z;
            const float row_du = (h[0] * row.z - h[6] * row.x) / w2;
            const float row_dv = (h[3] * row.z - h[6] * row.y) / w2;
            position = vec2(row.x / row.z + float(dx) * row_du, row.y / row.z + float(dx) * row_dv);
        }
        const float r = referenceIntensity(x + dx, y + dy);
        nccAdd(sums, bilateralWeight(r, r0, dx, dy), r, sourceIntensity(view, position.x, position.y));
    }
    return nccCost(sums);
}
#endif

// --- Geometric consistency -----------------------------------------------------------------

#ifdef BIND_SRC
bool reprojectionError(int s, float qx, float qy, vec2 pixel, out float error) {
    error = 0.0;
    int sx;
    int sy;
    if (!isFinite2(pixel) || !roundToPixel(pixel.x, sx) || !roundToPixel(pixel.y, sy)) {
        return false;
    }
    float ds;
    if (!sourceDepth(s + 1, sx, sy, ds) || !(ds > 0.0)) {
        return false;
    }
    vec2 back;
    if (cumvsNative()) {
        vec3 ray;
        if (!invertCamera(loadCamera(s + 1), pixel.x, pixel.y, ray)) {
            return false;
        }
        if (!projectCamera(loadCamera(0), backward(s, ray * ds), back)) {
            return false;
        }
    } else {
        const vec3 p = backward(s, vec3(pixel.x * ds, pixel.y * ds, ds));
        back = vec2(p.x / p.z, p.y / p.z);
    }
    const float ex = qx - back.x;
    const float ey = qy - back.y;
    error = sqrt(ex * ex + ey * ey);
    return isFiniteF(error);
}

float geometricSingle(int x, int y, float d, vec3 plane, int s) {
    const float fx = float(x);
    const float fy = float(y);
    vec2 pixel;
    if (cumvsNative()) {
        if (!carryNative(s, plane, storedRay(x, y), pixel) || !nativePositionAdmitted(s, pixel)) {
            return kInvalidCost;
        }
    } else {
        const vec3 p = forward(s, vec3(d * fx, d * fy, d));
        if (!(p.z > 0.0)) {
            return kInvalidCost;
        }
        pixel = vec2(p.x / p.z, p.y / p.z);
    }
    float error;
    if (!reprojectionError(s, fx, fy, pixel, error)) {
        return kInvalidCost;
    }
    return min(error, 5.0) * 0.2;
}

float geometricGrid(int x, int y, vec3 plane, int s) {
    float h[9];
    if (!cumvsNative()) {
        homography(s, plane, h);
    }
    float sum = 0.0;
    int count = 0;
    [[dont_unroll]] for (int gy = -2; gy <= 2; gy += 2) {
        [[dont_unroll]] for (int gx = -2; gx <= 2; gx += 2) {
            const int qx = x + gx;
            const int qy = y + gy;
            vec2 pixel;
            if (cumvsNative()) {
                if (qx < 0 || qy < 0 || qx >= pc.width || qy >= pc.height ||
                    !carryNative(s, plane, storedRay(qx, qy), pixel) || !nativePositionAdmitted(s, pixel)) {
                    continue;
                }
            } else {
                const vec3 p = applyHomography(h, float(qx), float(qy));
                pixel = vec2(p.x / p.z, p.y / p.z);
            }
            float error;
            if (reprojectionError(s, float(qx), float(qy), pixel, error)) {
                sum += error;
                ++count;
            }
        }
    }
    if (count == 0) {
        return 5.0;
    }
    return min(sum / float(count), 5.0) * 0.2;
}
#endif

float mixSingle(float photometric, float geometric) { return 0.5 * photometric + 0.5 * geometric; }

float mixGrid(float photometric, float geometric) {
    return photometric > kMaximumPatchCost ? kInvalidCost : 0.5 * photometric + 0.5 * geometric;
}

// --- Pixel words -----------------------------------------------------------------------------

#ifdef CUMVS_LOCAL_SCRATCH
float g_words[269];
float sget(int w) { return g_words[w]; }
void sset(int w, float v) { g_words[w] = v; }
#elif defined(BIND_COST) && (defined(CUMVS_PUSH_SPLIT) || defined(CUMVS_PUSH_NEIGHBOR))
uint g_entry;
float sget(int w) { return cost[pc.offset + uint(w) * pc.stride + g_entry]; }
void sset(int w, float v) { cost[pc.offset + uint(w) * pc.stride + g_entry] = v; }
#endif

int sourceCount() { return pc.views - 1; }
uint pixelIndex(int x, int y) { return uint(x) + uint(y) * uint(pc.width); }

struct Hypothesis {
    float depth;
    vec3 normal;
    vec3 plane;
};

#if defined(BIND_DEPTH) && defined(BIND_NORMALS)
Hypothesis pixelHypothesis(int x, int y) {
    const uint p = pixelIndex(x, y);
    Hypothesis h;
    h.depth = depth[p];
    h.normal = vec3(normals[3u * p], normals[3u * p + 1u], normals[3u * p + 2u]);
    h.plane = planeVector(pixelRay(x, y), x, y, h.depth, h.normal);
    return h;
}
#endif

float meanJudgedCost(float sum, int count) { return count > 0 ? sum / float(count) : kMaximumPatchCost; }

vec3 planeCoordinate(int x, int y) { return cumvsNative() ? storedRay(x, y) : vec3(float(x), float(y), 1.0); }

int candidateSteps(int direction) { return direction < 4 ? 5 : 8; }

ivec2 candidateOffset(int direction, int i) {
    const int straight = 5 + 2 * i;
    const int near_step = 5 + 2 * ((i + 1) / 2);
    const int far_step = 6 + 2 * (i / 2);
    if (direction == 0) return ivec2(0, -straight);
    if (direction == 1) return ivec2(0, straight);
    if (direction == 2) return ivec2(-straight, 0);
    if (direction == 3) return ivec2(straight, 0);
    if (direction == 4) return ivec2(-near_step, -far_step);
    if (direction == 5) return ivec2(far_step, -near_step);
    if (direction == 6) return ivec2(-far_step, near_step);
    return ivec2(near_step, far_step);
}

#if defined(BIND_COST) && (defined(CUMVS_LOCAL_SCRATCH) || defined(CUMVS_PUSH_SPLIT) || defined(CUMVS_PUSH_NEIGHBOR))
void storeHypothesis(int word, Hypothesis h) {
    sset(word, h.depth);
    sset(word + 1, h.normal.x);
    sset(word + 2, h.normal.y);
    sset(word + 3, h.normal.z);
    sset(word + 4, h.plane.x);
    sset(word + 5, h.plane.y);
    sset(word + 6, h.plane.z);
}

Hypothesis loadHypothesis(int word) {
    Hypothesis h;
    h.depth = sget(word);
    h.normal = vec3(sget(word + 1), sget(word + 2), sget(word + 3));
    h.plane = vec3(sget(word + 4), sget(word + 5), sget(word + 6));
    return h;
}

int candidateBits() { return int(sget(kWordCandidateBits)); }

// Lowest finite cost of a direction (the first of equals), or -1.
int gatherCandidate(int x, int y, int direction) {
    int best = -1;
    float best_cost = 0.0;
    [[dont_unroll]] for (int i = 0; i < 8; ++i) {
        if (i >= candidateSteps(direction)) {
            break;
        }
        const ivec2 o = candidateOffset(direction, i);
        const int qx = x + o.x;
        const int qy = y + o.y;
        if (qx < 0 || qy < 0 || qx >= pc.width || qy >= pc.height) {
            continue;
        }
        const int q = qx + qy * pc.width;
        const float c = cost[q];
        if (!isFiniteF(c)) {
            continue;
        }
        if (best < 0 || c < best_cost) {
            best = q;
            best_cost = c;
        }
    }
    return best;
}

#if defined(BIND_DEPTH) && defined(BIND_NORMALS)
void gatherCandidates(int x, int y) {
    int bits = 0;
    const vec3 q_hat = planeCoordinate(x, y);
    [[dont_unroll]] for (int k = 0; k < 8; ++k) {
        const int q = gatherCandidate(x, y, k);
        Hypothesis h = Hypothesis(0.0, vec3(0.0), vec3(0.0));
        if (q >= 0) {
            h = pixelHypothesis(q % pc.width, q / pc.width);
            h.depth = depthOnPlane(h.plane, q_hat);
            bits |= 1 << k;
        }
        storeHypothesis(kWordSlots + 7 * k, h);
    }
    sset(kWordCandidateBits, float(bits));
}
#endif

float rawViewWeight(int j) {
    float sum = 0.0;
    [[dont_unroll]] for (int k = 0; k < 8; ++k) {
        sum += sget(20 * k + j);
    }
    return max(1.0 - sum / 8.0, 0.0);
}

void normalizeViewWeights(int sources) {
    float total = 0.0;
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sources) break;
        total += sget(kWordWeights + j);
    }
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sources) break;
        sset(kWordWeights + j, total > 0.0 ? sget(kWordWeights + j) / total : 1.0 / float(sources));
    }
}

float aggregateCost(int word, int sources) {
    float sum = 0.0;
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sources) break;
        sum += sget(kWordWeights + j) * sget(word + j);
    }
    return sum;
}

#ifdef BIND_GRAY
void photometricColumn(int x, int y, bool admitted, vec3 plane, int word) {
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sourceCount()) break;
        sset(word + j, admitted ? photometricCost(x, y, plane, j) : kInvalidCost);
    }
}
#endif

void chooseHypothesis(float candidate_costs[8], float own_cost) {
    const int bits = candidateBits();
    int best = -1;
    float best_cost = 0.0;
    [[dont_unroll]] for (int k = 0; k < 8; ++k) {
        if ((bits & (1 << k)) == 0) {
            continue;
        }
        const float c = candidate_costs[k];
        if (best < 0 ? isFiniteF(c) : c < best_cost) {
            best = k;
            best_cost = c;
        }
    }
    int word = kWordOwn;
    float chosen_cost = own_cost;
    if (best >= 0) {
        const float d = sget(kWordSlots + 7 * best);
        if (d >= pc.depth_min && d <= pc.depth_max && best_cost < own_cost) {
            word = kWordSlots + 7 * best;
            chosen_cost = best_cost;
        }
    }
    [[dont_unroll]] for (int i = 0; i < 4; ++i) {
        sset(kWordChosen + i, sget(word + i));
    }
    sset(kWordChosen + 4, chosen_cost);
}

void buildRefinements(int x, int y) {
    const float d = sget(kWordChosen);
    const vec3 n = vec3(sget(kWordChosen + 1), sget(kWordChosen + 2), sget(kWordChosen + 3));
    const vec3 ray = pixelRay(x, y);
    uint state = randomStart(sceneSeed(), pixelIndex(x, y));
    const float d_rand = pc.depth_min + (pc.depth_max - pc.depth_min) * randomDraw(state);
    float d_pert = d + randomDraw(state) * (2.0 * 0.02 * d) - 0.02 * d;
    d_pert = d_pert < pc.depth_min ? pc.depth_min : (d_pert > pc.depth_max ? pc.depth_max : d_pert);
    const vec3 n_rand = randomNormal(state, ray);
    const float theta = acos(n.z) + randomDraw(state) * 0.0628318563 - 0.0314159282;
    const float phi = atan(n.y, n.x) + randomDraw(state) * 0.0628318563 - 0.0314159282;
    vec3 n_pert = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta));
    if (!(dot(n_pert, ray) <= 0.0)) {
        n_pert = n;
    }
    const float depths[5] = float[5](d_rand, d, d_rand, d, d_pert);
    const vec3 ns[5] = vec3[5](n, n_rand, n_rand, n_pert, n);
    [[dont_unroll]] for (int h = 0; h < 5; ++h) {
        Hypothesis hyp;
        hyp.depth = depths[h];
        hyp.normal = ns[h];
        hyp.plane = planeVector(ray, x, y, hyp.depth, hyp.normal);
        storeHypothesis(kWordSlots + 7 * h, hyp);
    }
}

#if defined(BIND_DEPTH) && defined(BIND_NORMALS)
void finishRefinement(float refinement_costs[5], int x, int y) {
    int word = kWordChosen;
    float best = sget(kWordChosen + 4);
    [[dont_unroll]] for (int h = 0; h < 5; ++h) {
        if (refinement_costs[h] < best) {
            best = refinement_costs[h];
            word = kWordSlots + 7 * h;
        }
    }
    const uint p = pixelIndex(x, y);
    depth[p] = sget(word);
    normals[3u * p] = sget(word + 1);
    normals[3u * p + 1u] = sget(word + 2);
    normals[3u * p + 2u] = sget(word + 3);
    cost[p] = best;
}
#endif

#ifdef BIND_SRC
float candidateCost(int x, int y, bool admitted, int k) {
    const Hypothesis h = loadHypothesis(kWordSlots + 7 * k);
    float sum = 0.0;
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sourceCount()) break;
        float v = sget(20 * k + j);
        if (cumvsGeometric()) {
            v = admitted ? mixSingle(v, geometricSingle(x, y, h.depth, h.plane, j)) : kInvalidCost;
        }
        sum += sget(kWordWeights + j) * v;
    }
    return sum;
}

float gridCost(int x, int y, int cost_word, vec3 plane) {
    float sum = 0.0;
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sourceCount()) break;
        float v = sget(cost_word + j);
        if (cumvsGeometric()) {
            v = mixGrid(v, geometricGrid(x, y, plane, j));
        }
        sum += sget(kWordWeights + j) * v;
    }
    return sum;
}
#else
// Without source depth maps no pass mixes in a geometric term.
float candidateCost(int x, int y, bool admitted, int k) { return aggregateCost(20 * k, sourceCount()); }
float gridCost(int x, int y, int cost_word, vec3 plane) { return aggregateCost(cost_word, sourceCount()); }
#endif

#if defined(BIND_GRAY) && defined(BIND_DEPTH) && defined(BIND_NORMALS)
void photoPropagationPixel(int x, int y) {
    const bool admitted = pixelAdmitted(x, y);
    const int sources = sourceCount();
    gatherCandidates(x, y);
    const int bits = candidateBits();
    [[dont_unroll]] for (int k = 0; k < 8; ++k) {
        if ((bits & (1 << k)) != 0) {
            photometricColumn(x, y, admitted, loadHypothesis(kWordSlots + 7 * k).plane, 20 * k);
        } else {
            [[dont_unroll]] for (int j = 0; j < 20; ++j) {
                if (j >= sources) break;
                sset(20 * k + j, kInvalidCost);
            }
        }
    }
    [[dont_unroll]] for (int j = 0; j < 20; ++j) {
        if (j >= sources) break;
        sset(kWordWeights + j, rawViewWeight(j));
    }
    normalizeViewWeights(sources);
    const Hypothesis own = pixelHypothesis(x, y);
    storeHypothesis(kWordOwn, own);
    photometricColumn(x, y, admitted, own.plane, kWordOwnCosts);
}
#endif

void geometryPropagationPixel(int x, int y) {
    const bool admitted = pixelAdmitted(x, y);
    const int bits = candidateBits();
    float costs[8];
    [[dont_unroll]] for (int k = 0; k < 8; ++k) {
        costs[k] = (bits & (1 << k)) != 0 ? candidateCost(x, y, admitted, k) : kInvalidCost;
    }
    const float own = gridCost(x, y, kWordOwnCosts, loadHypothesis(kWordOwn).plane);
    chooseHypothesis(costs, own);
}

#ifdef BIND_GRAY
void photoRefinementPixel(int x, int y) {
    const bool admitted = pixelAdmitted(x, y);
    buildRefinements(x, y);
    [[dont_unroll]] for (int h = 0; h < 5; ++h) {
        photometricColumn(x, y, admitted, loadHypothesis(kWordSlots + 7 * h).plane, 20 * h);
    }
}
#endif

#if defined(BIND_DEPTH) && defined(BIND_NORMALS)
void geometryRefinementPixel(int x, int y) {
    float costs[5];
    [[dont_unroll]] for (int h = 0; h < 5; ++h) {
        costs[h] = gridCost(x, y, 20 * h, loadHypothesis(kWordSlots + 7 * h).plane);
    }
    finishRefinement(costs, x, y);
}
#endif
#endif

// Pixel of checkerboard entry i of a chunk: row i / half-width, column from
// the colour. False when the entry has no pixel.
bool checkerboardEntryPixel(uint i, uint first_row, uint rows, uint color, out int x, out int y) {
    const uint half_width = uint((pc.width + 1) / 2);
    x = 0;
    y = 0;
    const uint gy = i / half_width;
    const uint gx = i - gy * half_width;
    if (gy >= rows) {
        return false;
    }
    y = int(first_row + gy);
    x = int(2u * gx) + ((y & 1) ^ int(color));
    return y < pc.height && x < pc.width;
}
