#version 450
#extension GL_GOOGLE_include_directive : require

// Per visible splat, the gradients of its 2D mean, conic, colour, opacity and
// densification statistic (v_combined) carried to its stored row: SH
// coefficients (dense, or factorized as the colour gradient and the basis
// values), opacity logit, densification accumulator and the ten transform
// lanes (position, quaternion through its normalisation, log scales).
//
// The screen covariance is J W R S (J W R S)^T + blur, J the Jacobian of the
// camera map at the camera point p. Its gradient reaches p twice: through
// the 2D mean and through J's own dependence on p. For the plain pinhole J
// is written out (with its clamped x/z, y/z); for the distorted and fisheye
// models the map is evaluated in hyper-dual numbers (value, e1, e2, e1 e2),
// which give J and its derivatives with respect to p exactly.
//
// Uniform words: 0-11 world-to-camera rotation (column-major) and
// translation, 13-16 fx fy cx cy, 17-20 pinhole clamps, 21-23 camera centre,
// 24 SH degree, 25 visible count, 26 anti-aliased blur, 27 skip SH when the
// colour gradient is 0, 28-29 global row range, 31 factorized SH gradients.
// Camera words: 0 model, 1-4 k1-k4, 5-6 p1 p2, 7-8 tangential scale q1 q2,
// 9 skew, 10-13 depth concentration weight, scale, target ratio, switch,
// 14 no depth gradient through the pinhole mean.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) readonly buffer Opacities { float opacity_logits[]; };
layout(std430, set = 0, binding = 2) readonly buffer GlobalIds { uint global_from_compact[]; };
layout(std430, set = 0, binding = 3) readonly buffer Combined { float v_combined[]; };
layout(std430, set = 0, binding = 4) buffer TransformGradients { float transform_gradients[]; };
layout(std430, set = 0, binding = 5) buffer CoefficientGradients { float v_coeffs[]; };
layout(std430, set = 0, binding = 6) buffer OpacityGradients { float opacity_gradients[]; };
layout(std430, set = 0, binding = 7) buffer Densification { float densification[]; };
layout(std430, set = 0, binding = 8) readonly buffer Camera { uint cam[]; };

float cf(uint i) {
    return uintBitsToFloat(cam[i]);
}

bool finiteF(float v) {
    return !isnan(v) && !isinf(v);
}

// ---- hyper-dual arithmetic: (value, d/de1, d/de2, d2/de1de2) ----

vec4 hMul(vec4 a, vec4 b) {
    return vec4(a.x * b.x, a.x * b.y + a.y * b.x, a.x * b.z + a.z * b.x, a.x * b.w + a.y * b.z + a.z * b.y + a.w * b.x);
}

// f(a) from f, f' and f'' at a.x.
vec4 hUnary(vec4 a, float f, float f1, float f2) {
    return vec4(f, f1 * a.y, f1 * a.z, f1 * a.w + f2 * a.y * a.z);
}

vec4 hInv(vec4 a) {
    const float v = 1.0 / a.x;
    return hUnary(a, v, -v * v, 2.0 * v * v * v);
}

vec4 hDiv(vec4 a, vec4 b) {
    return hMul(a, hInv(b));
}

vec4 hSqrt(vec4 a) {
    const float s = sqrt(a.x);
    return hUnary(a, s, 0.5 / s, -0.25 / (s * a.x));
}

vec4 hAtan(vec4 a) {
    const float d = 1.0 / (1.0 + a.x * a.x);
    return hUnary(a, atan(a.x), d, -2.0 * a.x * d * d);
}

vec4 hSin(vec4 a) {
    return hUnary(a, sin(a.x), cos(a.x), -sin(a.x));
}

vec4 hConst(float v) {
    return vec4(v, 0.0, 0.0, 0.0);
}

// Distorted and fisheye models: the pixel of camera point (x, y, z); false
// when the point fails the model's requirements.
bool cameraMap(uint model, vec4 x, vec4 y, vec4 z, out vec4 u, out vec4 v) {
    u = vec4(0.0);
    v = vec4(0.0);
    vec4 xn;
    vec4 yn;
    const float rho = sqrt(x.x * x.x + y.x * y.x);
    if (model == 1u || rho <= 1e-6 * max(1.0, abs(z.x))) {
        if (!(z.x > 0.0)) {
            return false;
        }
        xn = hDiv(x, z);
        yn = hDiv(y, z);
        if (model == 1u && xn.x * xn.x + yn.x * yn.x > 4.0) {
            return false;
        }
    } else {
        const vec4 rho2 = hMul(x, x) + hMul(y, y);
        const float length2 = rho2.x + z.x * z.x;
        if (!(length2 > 0.0) || !finiteF(length2)) {
            return false;
        }
        const vec4 r = hSqrt(rho2);
        const vec4 len = hSqrt(rho2 + hMul(z, z));
        // atan2(r, z) = 2 atan(r / (|p| + z)), well defined off the axis.
        const vec4 theta = 2.0 * hAtan(hDiv(r, len + z));
        const vec4 rd = model == 2u ? theta : 2.0 * hSin(0.5 * theta);
        const vec4 s = hDiv(rd, r);
        xn = hMul(x, s);
        yn = hMul(y, s);
    }
    const vec4 s2 = hMul(xn, xn) + hMul(yn, yn);
    const vec4 s4 = hMul(s2, s2);
    const vec4 radial = hConst(1.0) + cf(1u) * s2 + cf(2u) * s4 + cf(3u) * hMul(s4, s2) + cf(4u) * hMul(s4, s4);
    const vec4 xy = hMul(xn, yn);
    const vec4 tx = cf(5u) * (s2 + 2.0 * hMul(xn, xn)) + 2.0 * cf(6u) * xy;
    const vec4 ty = 2.0 * cf(5u) * xy + cf(6u) * (s2 + 2.0 * hMul(yn, yn));
    const vec4 g = hConst(1.0) + cf(7u) * s2 + cf(8u) * s4;
    const vec4 xd = hMul(xn, radial) + hMul(tx, g);
    const vec4 yd = hMul(yn, radial) + hMul(ty, g);
    u = hConst(uf(15u)) + uf(13u) * xd + cf(9u) * yd;
    v = hConst(uf(16u)) + uf(14u) * yd;
    return finiteF(u.x) && finiteF(v.x);
}

const float kShC[16] = float[16](0.282094806432724, 0.48860248923301697, 0.5462742447853088, 1.0925484895706177,
                                 0.946174681186676, 0.31539157032966614, 0.5900436043739319, 1.4453057050704956,
                                 0.4570457935333252, 2.285228967666626, 1.8658816814422607, 1.1195290088653564,
                                 0.0, 0.0, 0.0, 0.0);

float shBasis(uint k, vec3 d) {
    const float x = d.x;
    const float y = d.y;
    const float z = d.z;
    switch (k) {
        case 0u: return kShC[0];
        case 1u: return -kShC[1] * y;
        case 2u: return kShC[1] * z;
        case 3u: return -kShC[1] * x;
        case 4u: return kShC[2] * 2.0 * x * y;
        case 5u: return -kShC[3] * z * y;
        case 6u: return kShC[4] * z * z - kShC[5];
        case 7u: return -kShC[3] * z * x;
        case 8u: return kShC[2] * (x * x - y * y);
        case 9u: return -kShC[6] * (x * 2.0 * x * y + y * (x * x - y * y));
        case 10u: return kShC[7] * z * 2.0 * x * y;
        case 11u: return (kShC[8] - kShC[9] * z * z) * y;
        case 12u: return z * (kShC[10] * z * z - kShC[11]);
        case 13u: return (kShC[8] - kShC[9] * z * z) * x;
        case 14u: return kShC[7] * z * (x * x - y * y);
        default: return -kShC[6] * (x * (x * x - y * y) - y * 2.0 * x * y);
    }
}

// Rotation matrix of a unit quaternion (w, x, y, z), element [row][column].
mat3 rotationOf(vec4 q) {
    const float w = q.x, x = q.y, y = q.z, z = q.w;
    // GLSL matrices are column-major: build from columns.
    return mat3(vec3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y)),
                vec3(2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x)),
                vec3(2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)));
}

// Sum over entries of G (x) dR/dq_i for the unit quaternion, i = w, x, y, z.
vec4 rotationGradient(mat3 g, vec4 q) {
    const float w = q.x, x = q.y, y = q.z, z = q.w;
    // g[c][r] is the gradient of R[r][c].
    const float g00 = g[0][0], g01 = g[1][0], g02 = g[2][0];
    const float g10 = g[0][1], g11 = g[1][1], g12 = g[2][1];
    const float g20 = g[0][2], g21 = g[1][2], g22 = g[2][2];
    const float dw = 2.0 * (-z * g01 + y * g02 + z * g10 - x * g12 - y * g20 + x * g21);
    const float dx = 2.0 * (y * g01 + z * g02 + y * g10 - 2.0 * x * g11 - w * g12 + z * g20 + w * g21 - 2.0 * x * g22);
    const float dy = 2.0 * (-2.0 * y * g00 + x * g01 + w * g02 + x * g10 + z * g12 - w * g20 + z * g21 - 2.0 * y * g22);
    const float dz = 2.0 * (-2.0 * z * g00 - w * g01 + x * g02 + w * g10 - 2.0 * z * g11 + y * g12 + x * g20 + y * g21);
    return vec4(dw, dx, dy, dz);
}

void addIfFinite(uint index, float value) {
    if (finiteF(value)) {
        transform_gradients[index] += value;
    }
}

void main() {
    const uint i = linearInvocation();
    const uint visible = un.w[25];
    if (i >= visible) {
        return;
    }
    const uint r = global_from_compact[i];
    const uint begin = un.w[28];
    const uint end = un.w[29];
    if (end > 0u && (r < begin || r >= end)) {
        return;
    }
    const uint row = end > 0u ? r - begin : r;
    float grad[10];
    bool all_zero = true;
    for (uint k = 0u; k < 10u; ++k) {
        grad[k] = v_combined[10u * i + k];
        if (grad[k] != 0.0 || isnan(grad[k])) {
            all_zero = false;
        }
    }
    const bool depth_concentration = cam[13] != 0u && cf(10u) > 0.0;
    if (all_zero && !depth_concentration) {
        return;
    }
    const uint tb = 10u * r;
    const vec3 position = vec3(transforms[tb], transforms[tb + 1u], transforms[tb + 2u]);
    const vec3 centre = vec3(uf(21u), uf(22u), uf(23u));

    // SH coefficients.
    const vec3 d_colour = vec3(grad[5], grad[6], grad[7]);
    if (!(un.w[27] != 0u && d_colour == vec3(0.0))) {
        const vec3 dir = position - centre;
        const vec3 view = dir / sqrt(max(dot(dir, dir), 1e-20));
        const uint degree = un.w[24];
        const uint count = (degree + 1u) * (degree + 1u);
        if (un.w[31] != 0u) {
            const uint b = row * (count + 2u);
            v_coeffs[b] += d_colour.x;
            v_coeffs[b + 1u] += d_colour.y;
            v_coeffs[b + 2u] += d_colour.z;
            for (uint k = 1u; k < count; ++k) {
                v_coeffs[b + 2u + k] = shBasis(k, view);
            }
        } else {
            const uint b = row * count * 3u;
            for (uint k = 0u; k < count; ++k) {
                const float y = shBasis(k, view);
                v_coeffs[b + 3u * k] += y * d_colour.x;
                v_coeffs[b + 3u * k + 1u] += y * d_colour.y;
                v_coeffs[b + 3u * k + 2u] += y * d_colour.z;
            }
        }
    }

    // Forward quantities.
    mat3 w_rot;  // world-to-camera rotation
    for (uint c = 0u; c < 3u; ++c) {
        w_rot[c] = vec3(uf(3u * c), uf(3u * c + 1u), uf(3u * c + 2u));
    }
    const vec3 p = w_rot * position + vec3(uf(9u), uf(10u), uf(11u));
    const vec3 log_scale = vec3(transforms[tb + 7u], transforms[tb + 8u], transforms[tb + 9u]);
    const vec3 s = exp(log_scale);
    const vec4 q_raw = vec4(transforms[tb + 3u], transforms[tb + 4u], transforms[tb + 5u], transforms[tb + 6u]);
    const float q_norm2 = clamp(dot(q_raw, q_raw), 1e-30, 1e30);
    const float q_norm = sqrt(q_norm2);
    const vec4 q = q_raw / q_norm;
    const mat3 rot = rotationOf(q);
    const mat3 m = w_rot * rot * mat3(vec3(s.x, 0.0, 0.0), vec3(0.0, s.y, 0.0), vec3(0.0, 0.0, s.z));

    // Camera map: mean Jacobian jm, covariance Jacobian j (rows u, v) and the
    // derivatives of j with respect to p: dj[k] = dJ/dp_k (rows u, v).
    const uint model = cam[0];
    vec3 jm_u, jm_v, j_u, j_v;
    vec3 dj_u[3];
    vec3 dj_v[3];
    bool valid = true;
    const float fx = uf(13u);
    const float fy = uf(14u);
    if (model == 0u) {
        const float z = p.z;
        const float ratio_x = p.x / z;
        const float ratio_y = p.y / z;
        const float tx = clamp(ratio_x, uf(19u), uf(17u));
        const float ty = clamp(ratio_y, uf(20u), uf(18u));
        const bool free_x = tx == ratio_x;
        const bool free_y = ty == ratio_y;
        jm_u = vec3(fx / z, 0.0, cam[14] != 0u ? 0.0 : -fx * p.x / (z * z));
        jm_v = vec3(0.0, fy / z, cam[14] != 0u ? 0.0 : -fy * p.y / (z * z));
        j_u = vec3(fx / z, 0.0, -fx * tx / z);
        j_v = vec3(0.0, fy / z, -fy * ty / z);
        const float iz2 = 1.0 / (z * z);
        dj_u[0] = vec3(0.0, 0.0, free_x ? -fx * iz2 : 0.0);
        dj_u[1] = vec3(0.0);
        dj_u[2] = vec3(-fx * iz2, 0.0, free_x ? 2.0 * fx * p.x * iz2 / z : fx * tx * iz2);
        dj_v[0] = vec3(0.0);
        dj_v[1] = vec3(0.0, 0.0, free_y ? -fy * iz2 : 0.0);
        dj_v[2] = vec3(0.0, -fy * iz2, free_y ? 2.0 * fy * p.y * iz2 / z : fy * ty * iz2);
        valid = finiteF(p.x / z) && finiteF(p.y / z) && finiteF(fx / z);
    } else if (model <= 3u) {
        for (uint a = 0u; a < 3u && valid; ++a) {
            for (uint b = a; b < 3u; ++b) {
                vec4 coord[3];
                for (uint k = 0u; k < 3u; ++k) {
                    coord[k] = vec4(p[k], k == a ? 1.0 : 0.0, k == b ? 1.0 : 0.0, 0.0);
                }
                vec4 u;
                vec4 v;
                if (!cameraMap(model, coord[0], coord[1], coord[2], u, v)) {
                    valid = false;
                    break;
                }
                if (a == b) {
                    j_u[a] = u.y;
                    j_v[a] = v.y;
                }
                dj_u[b][a] = u.w;
                dj_u[a][b] = u.w;
                dj_v[b][a] = v.w;
                dj_v[a][b] = v.w;
            }
        }
        jm_u = j_u;
        jm_v = j_v;
    } else {
        valid = false;
    }
    if (valid) {
        for (uint k = 0u; k < 3u; ++k) {
            valid = valid && finiteF(j_u[k]) && finiteF(j_v[k]);
        }
    }
    if (!valid) {
        return;
    }

    // Screen covariance and conic, as the forward projection forms them.
    const vec3 t_u = j_u * m;  // row u of T = J M
    const vec3 t_v = j_v * m;
    vec3 cov = vec3(dot(t_u, t_u), dot(t_u, t_v), dot(t_v, t_v));
    const float largest = max(abs(cov.x), max(abs(cov.y), abs(cov.z)));
    if (largest > 1e18) {
        cov *= 1e18 / largest;
    }
    const bool antialiased = un.w[26] != 0u;
    const float blur = antialiased ? 0.1 : 0.3;
    const float a_blur = cov.x + blur;
    const float c_blur = cov.z + blur;
    const float det = a_blur * c_blur - cov.y * cov.y;
    float kappa = 1.0;
    if (antialiased) {
        kappa = sqrt(max(cov.x * cov.z - cov.y * cov.y, 0.0) / det);
    }

    // Opacity and densification.
    const float sig = 1.0 / (1.0 + exp(-opacity_logits[r]));
    opacity_gradients[row] += kappa * grad[8] * sig * (1.0 - sig);
    densification[row] += finiteF(grad[9]) ? clamp(grad[9], 0.0, 1e32) : 0.0;

    // dL/dSigma = -K G K with K the conic and G the conic gradient (b halved).
    vec3 d_sigma = vec3(0.0);  // xx, xy, yy of the symmetric gradient
    if (det > 0.0) {
        const mat2 k = mat2(c_blur / det, -cov.y / det, -cov.y / det, a_blur / det);
        const mat2 g = mat2(grad[2], 0.5 * grad[3], 0.5 * grad[3], grad[4]);
        const mat2 ds = -(k * g * k);
        d_sigma = vec3(ds[0][0], ds[1][0], ds[1][1]);
    }
    // Sigma = T T^T: dL/dT = 2 dSigma T.
    const vec3 d_tu = 2.0 * (d_sigma.x * t_u + d_sigma.y * t_v);
    const vec3 d_tv = 2.0 * (d_sigma.y * t_u + d_sigma.z * t_v);
    // T = J M: dL/dJ = dT M^T, dL/dM = J^T dT.
    const vec3 d_ju = m * d_tu;
    const vec3 d_jv = m * d_tv;
    mat3 d_m;  // column c, row r: dL/dM[r][c]
    for (uint c = 0u; c < 3u; ++c) {
        d_m[c] = j_u * d_tu[c] + j_v * d_tv[c];
    }
    // Camera point: through the mean and through J.
    vec3 d_p = jm_u * grad[0] + jm_v * grad[1];
    for (uint k = 0u; k < 3u; ++k) {
        d_p[k] += dot(d_ju, dj_u[k]) + dot(d_jv, dj_v[k]);
    }
    const vec3 d_position = transpose(w_rot) * d_p;
    // M = W R S.
    const mat3 d_rs = transpose(w_rot) * d_m;
    mat3 d_rot;
    vec3 d_log_scale;
    for (uint c = 0u; c < 3u; ++c) {
        d_rot[c] = d_rs[c] * s[c];
        d_log_scale[c] = s[c] * dot(d_rs[c], rot[c]);
    }
    const vec4 g_unit = rotationGradient(d_rot, q);
    const vec4 d_quaternion = (q_norm2 * g_unit - q_raw * dot(q_raw, g_unit)) / (q_norm2 * q_norm);

    // Depth concentration: d/d log s of (weight / visible) log(1 + E).
    if (depth_concentration) {
        const vec3 axis = (model == 2u || model == 3u) ? normalize(position - centre) : vec3(uf(2u), uf(5u), uf(8u));
        const float tau = max(cf(11u), 1e-8);
        const float target = max(cf(12u), 0.0);
        vec3 e;
        for (uint c = 0u; c < 3u; ++c) {
            const float a = dot(axis, rot[c]);
            e[c] = a * a * s[c] * s[c] / (tau * tau);
        }
        const float excess = e.x + e.y + e.z - target * target;
        if (excess > 0.0 && finiteF(excess)) {
            d_log_scale += (cf(10u) / float(visible)) * 2.0 / (1.0 + excess) * e;
        }
    }

    const uint ob = 10u * row;
    addIfFinite(ob, d_position.x);
    addIfFinite(ob + 1u, d_position.y);
    addIfFinite(ob + 2u, d_position.z);
    addIfFinite(ob + 3u, d_quaternion.x);
    addIfFinite(ob + 4u, d_quaternion.y);
    addIfFinite(ob + 5u, d_quaternion.z);
    addIfFinite(ob + 6u, d_quaternion.w);
    addIfFinite(ob + 7u, d_log_scale.x);
    addIfFinite(ob + 8u, d_log_scale.y);
    addIfFinite(ob + 9u, d_log_scale.z);
}
