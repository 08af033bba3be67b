// Per-splat projection maths, the GLSL twin of the renderer's host/device
// headers (splat_projection_math.h): camera models with their Jacobians, the
// screen covariance, the force-opaque rule, extents, tile rectangle and the
// ellipse-tile test. Needs splat_vk_uniforms.glsl and a buffer `cam` holding
// the camera projection words:
//   0 model (0 pinhole, 1 frame, 2 equidistant, 3 equisolid fisheye),
//   1-4 k1-k4, 5-8 p1-p4, 9 b2, 10 sample step, 11-12 sample offsets,
//   13-14 divisors of the normalised screen radius.

const uint kTileSize = 16u;
const float kMinimumSplatDepth = 0.01;
const float kMinimumAlpha = 1.0 / 255.0;
const float kCovarianceRescaleLimit = 1e18;
const float kLowPassDilation = 0.3;
const float kAntialiasedLowPassDilation = 0.1;
const float kCulledSortDepth = 1e30;

float cf(uint i) {
    return uintBitsToFloat(cam[i]);
}

bool finiteF(float v) {
    return !isnan(v) && !isinf(v);
}

// atan2(r, z) for r >= 0 within a few ulp (Cephes' single-precision
// arctangent): the built-in atan may be off by 4096 ulp (the Vulkan bound),
// and the fisheye radius is this angle itself.
float preciseAngleFromAxis(float r, float z) {
    const float kPi = 3.14159265358979;
    if (z == 0.0) {
        return 0.5 * kPi;
    }
    float x = r / abs(z);
    float base = 0.0;
    if (x > 2.414213562373095) {
        base = 0.5 * kPi;
        x = -1.0 / x;
    } else if (x > 0.4142135623730950) {
        base = 0.25 * kPi;
        x = (x - 1.0) / (x + 1.0);
    }
    const float x2 = x * x;
    const float angle =
        base + ((((8.05374449538e-2 * x2 - 1.38776856032e-1) * x2 + 1.99777106478e-1) * x2 - 3.33329491539e-1) * x2 * x +
                x);
    return z < 0.0 ? kPi - angle : angle;
}

vec3 worldToCamera(vec3 p) {
    vec3 o;
    for (uint r = 0u; r < 3u; ++r) {
        o[r] = uf(r) * p.x + uf(3u + r) * p.y + uf(6u + r) * p.z + uf(9u + r);
    }
    return o;
}

// Models 0 and 1 measure depth along the axis, the fisheyes along the ray.
float splatDepth(uint model, vec3 p) {
    if (model == 2u || model == 3u) {
        return sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    }
    return p.z;
}

struct CameraProjection {
    float u;
    float v;
    vec3 ju;  // d u / d point
    vec3 jv;  // d v / d point
    bool valid;
};

bool projectionFinite(CameraProjection o) {
    return finiteF(o.u) && finiteF(o.v) && finiteF(o.ju.x) && finiteF(o.ju.y) && finiteF(o.ju.z) &&
           finiteF(o.jv.x) && finiteF(o.jv.y) && finiteF(o.jv.z);
}

// Distortion of normalised coordinates, then the intrinsics; dxn, dyn are the
// derivatives of (xn, yn) with respect to the camera point.
CameraProjection distortAndProject(float xn, float yn, vec3 dxn, vec3 dyn) {
    const float fx = uf(13u);
    const float fy = uf(14u);
    const float cx = uf(15u);
    const float cy = uf(16u);
    const float k1 = cf(1u);
    const float k2 = cf(2u);
    const float k3 = cf(3u);
    const float k4 = cf(4u);
    const float p1 = cf(5u);
    const float p2 = cf(6u);
    const float p3 = cf(7u);
    const float p4 = cf(8u);
    const float b2 = cf(9u);

    const float s2 = xn * xn + yn * yn;
    const float radial = 1.0 + s2 * (k1 + s2 * (k2 + s2 * (k3 + s2 * k4)));
    const float d_radial = k1 + s2 * (2.0 * k2 + s2 * (3.0 * k3 + s2 * 4.0 * k4));
    const float dx = p1 * (s2 + 2.0 * xn * xn) + 2.0 * p2 * xn * yn;
    const float dy = p2 * (s2 + 2.0 * yn * yn) + 2.0 * p1 * xn * yn;
    const float g = 1.0 + p3 * s2 + p4 * s2 * s2;
    const float d_g = p3 + 2.0 * p4 * s2;
    const float xd = xn * radial + dx * g;
    const float yd = yn * radial + dy * g;

    const float ddx_dxn = 6.0 * p1 * xn + 2.0 * p2 * yn;
    const float ddx_dyn = 2.0 * p1 * yn + 2.0 * p2 * xn;
    const float ddy_dxn = 2.0 * p2 * xn + 2.0 * p1 * yn;
    const float ddy_dyn = 6.0 * p2 * yn + 2.0 * p1 * xn;
    const float xd_xn = radial + xn * d_radial * 2.0 * xn + ddx_dxn * g + dx * d_g * 2.0 * xn;
    const float xd_yn = xn * d_radial * 2.0 * yn + ddx_dyn * g + dx * d_g * 2.0 * yn;
    const float yd_xn = yn * d_radial * 2.0 * xn + ddy_dxn * g + dy * d_g * 2.0 * xn;
    const float yd_yn = radial + yn * d_radial * 2.0 * yn + ddy_dyn * g + dy * d_g * 2.0 * yn;

    const float u_xn = fx * xd_xn + b2 * yd_xn;
    const float u_yn = fx * xd_yn + b2 * yd_yn;
    const float v_xn = fy * yd_xn;
    const float v_yn = fy * yd_yn;

    CameraProjection o;
    o.u = cx + fx * xd + b2 * yd;
    o.v = cy + fy * yd;
    o.ju = u_xn * dxn + u_yn * dyn;
    o.jv = v_xn * dxn + v_yn * dyn;
    o.valid = projectionFinite(o);
    return o;
}

CameraProjection projectCameraPoint(vec3 p) {
    CameraProjection invalid;
    invalid.u = 0.0;
    invalid.v = 0.0;
    invalid.ju = vec3(0.0);
    invalid.jv = vec3(0.0);
    invalid.valid = false;
    const uint model = cam[0];
    const float x = p.x;
    const float y = p.y;
    const float z = p.z;
    const float fx = uf(13u);
    const float fy = uf(14u);
    if (model == 0u) {
        CameraProjection o;
        o.u = fx * x / z + uf(15u);
        o.v = fy * y / z + uf(16u);
        const float tx = clamp(x / z, uf(19u), uf(17u));
        const float ty = clamp(y / z, uf(20u), uf(18u));
        o.ju = vec3(fx / z, 0.0, -fx * tx / z);
        o.jv = vec3(0.0, fy / z, -fy * ty / z);
        o.valid = projectionFinite(o);
        return o;
    }
    if (model > 3u || !finiteF(x) || !finiteF(y) || !finiteF(z)) {
        return invalid;
    }
    float xn;
    float yn;
    vec3 dxn;
    vec3 dyn;
    const float r = sqrt(x * x + y * y);
    const bool on_axis = model == 1u || r <= max(1.0, abs(z)) * 1e-6;
    if (on_axis) {
        if (!(z > 0.0)) {
            return invalid;
        }
        xn = x / z;
        yn = y / z;
        if (model == 1u && xn * xn + yn * yn > 4.0) {
            return invalid;
        }
        const float iz = 1.0 / z;
        dxn = vec3(iz, 0.0, -x * iz * iz);
        dyn = vec3(0.0, iz, -y * iz * iz);
    } else {
        const float rho2 = r * r + z * z;
        if (!(rho2 > 0.0) || !finiteF(rho2)) {
            return invalid;
        }
        const float theta = preciseAngleFromAxis(r, z);
        // Sine and cosine of theta / 2 from the half-angle identities: the
        // built-in sin and cos may be off by 2^-11 (the Vulkan bound), far
        // more than the host maths they must agree with. Each branch takes
        // the well-conditioned root and derives the other from
        // sin(theta) = r / rho = 2 sin(theta / 2) cos(theta / 2).
        const float rho = sqrt(rho2);
        float half_sin;
        float half_cos;
        if (z >= 0.0) {
            half_cos = sqrt(0.5 * (1.0 + z / rho));
            half_sin = r / (2.0 * rho * half_cos);
        } else {
            half_sin = sqrt(0.5 * (1.0 - z / rho));
            half_cos = r / (2.0 * rho * half_sin);
        }
        const float rd = model == 2u ? theta : 2.0 * half_sin;
        const float drd_dtheta = model == 2u ? 1.0 : half_cos;
        const float dtheta_dr = z / rho2;
        const float dtheta_dz = -r / rho2;
        const float s = rd / r;
        const float ds_dr = (drd_dtheta * dtheta_dr * r - rd) / (r * r);
        const float ux = x / r;
        const float uy = y / r;
        xn = x * s;
        yn = y * s;
        dxn = vec3(s + x * ds_dr * ux, x * ds_dr * uy, ux * drd_dtheta * dtheta_dz);
        dyn = vec3(y * ds_dr * ux, s + y * ds_dr * uy, uy * drd_dtheta * dtheta_dz);
    }
    return distortAndProject(xn, yn, dxn, dyn);
}

// Rotation matrix rows of a quaternion (w, x, y, z), normalised first.
void quaternionToRotation(vec4 q, out vec3 row0, out vec3 row1, out vec3 row2) {
    const float inv = 1.0 / sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    const float w = q.x * inv;
    const float x = q.y * inv;
    const float y = q.z * inv;
    const float z = q.w * inv;
    row0 = vec3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y));
    row1 = vec3(2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x));
    row2 = vec3(2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y));
}

// (xx, xy, yy) of J W R S (J W R S)^T; entries above 1e18 scale the whole
// matrix down so that a huge splat stays finite.
vec3 screenCovariance(vec4 q, vec3 log_scale, vec3 ju, vec3 jv) {
    vec3 rot[3];
    quaternionToRotation(q, rot[0], rot[1], rot[2]);
    const vec3 scale = vec3(exp(log_scale.x), exp(log_scale.y), exp(log_scale.z));
    vec3 m[3];
    for (uint r = 0u; r < 3u; ++r) {
        for (uint c = 0u; c < 3u; ++c) {
            const float wr = uf(r) * rot[0][c] + uf(3u + r) * rot[1][c] + uf(6u + r) * rot[2][c];
            m[r][c] = wr * scale[c];
        }
    }
    vec3 t0;
    vec3 t1;
    for (uint c = 0u; c < 3u; ++c) {
        t0[c] = ju.x * m[0][c] + ju.y * m[1][c] + ju.z * m[2][c];
        t1[c] = jv.x * m[0][c] + jv.y * m[1][c] + jv.z * m[2][c];
    }
    vec3 cov = vec3(t0.x * t0.x + t0.y * t0.y + t0.z * t0.z, t0.x * t1.x + t0.y * t1.y + t0.z * t1.z,
                    t1.x * t1.x + t1.y * t1.y + t1.z * t1.z);
    const float largest = max(abs(cov.x), max(abs(cov.y), abs(cov.z)));
    if (largest > kCovarianceRescaleLimit) {
        cov *= kCovarianceRescaleLimit / largest;
    }
    return cov;
}

float sigmoid(float raw) {
    return 1.0 / (1.0 + exp(-raw));
}

// Word 31 holds the negated force-opaque threshold: only a set sign bit
// (including -0 for a threshold of 0) switches the rule on.
float applyForceOpaque(float alpha) {
    const uint bits = un.w[31];
    if ((bits & 0x80000000u) != 0u && alpha >= -uintBitsToFloat(bits)) {
        return 1.0;
    }
    return alpha;
}

// Half sizes of the box where alpha exp(-0.5 d^T Sigma^-1 d) >= 1/255; -1
// when the conic is degenerate.
vec2 conicExtents(float a, float b, float c, float level) {
    const float det = a * c - b * b;
    if (det <= 0.0) {
        return vec2(-1.0);
    }
    return vec2(sqrt(2.0 * level * c / det), sqrt(2.0 * level * a / det));
}

// Tiles [x0, x1) x [y0, y1) of the rendered grid.
uvec4 tileRectangle(float u, float v, float ex, float ey, uint tiles_x, uint tiles_y) {
    const float tile = float(kTileSize);
    const float tx = float(tiles_x);
    const float ty = float(tiles_y);
    return uvec4(uint(clamp(u / tile - ex / tile, 0.0, tx)), uint(clamp(u / tile + ex / tile + 1.0, 0.0, tx)),
                 uint(clamp(v / tile - ey / tile, 0.0, ty)), uint(clamp(v / tile + ey / tile + 1.0, 0.0, ty)));
}

bool tileIntersectsEllipse(float cx, float cy, float a, float b, float c, float level, uint tx, uint ty) {
    const float x0 = float(tx * kTileSize);
    const float x1 = x0 + float(kTileSize);
    const float y0 = float(ty * kTileSize);
    const float y1 = y0 + float(kTileSize);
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
    const float sx = (a * edge_x * dx + b * edge_x * dy) / (a * edge_x * edge_x);
    const float sy = (b * edge_y * dx + c * edge_y * dy) / (c * edge_y * edge_y);
    const float tx_probe = !inside_y ? clamp(sx, 0.0, 1.0) : 0.0;
    const float ty_probe = !inside_x ? clamp(sy, 0.0, 1.0) : 0.0;
    const float ex = kx + edge_x * tx_probe - cx;
    const float ey = ky + edge_y * ty_probe - cy;
    return 0.5 * (a * ex * ex + c * ey * ey) + b * ex * ey <= level;
}

// Centre, extents and conic on the rendered grid of sample step d and
// offsets (ox, oy): u' = (u - ox - 0.5)/d + 0.5, extents e/d (+1 when
// dilated), conic d^2.
struct GridEllipse {
    float u;
    float v;
    float ex;
    float ey;
    float a;
    float b;
    float c;
};

GridEllipse mapToRenderedGrid(uint step, uint ox, uint oy, float u, float v, vec2 e, float a, float b, float c) {
    const uint d = step == 0u ? 1u : step;
    const float df = float(d);
    const float widen = d > 1u ? 1.0 : 0.0;
    GridEllipse g;
    g.u = (u - float(ox) - 0.5) / df + 0.5;
    g.v = (v - float(oy) - 0.5) / df + 0.5;
    g.ex = e.x / df + widen;
    g.ey = e.y / df + widen;
    const float d2 = df * df;
    g.a = a * d2;
    g.b = b * d2;
    g.c = c * d2;
    return g;
}

// Tiles of the rectangle that pass the tile test; the rectangle is clamped
// to the tile grid, so the loop never runs past the grid's tiles.
uint countTileHits(GridEllipse g, float level, uvec4 rect) {
    uint count = 0u;
    for (uint ty = rect.z; ty < rect.w; ++ty) {
        for (uint tx = rect.x; tx < rect.y; ++tx) {
            if (tileIntersectsEllipse(g.u, g.v, g.a, g.b, g.c, level, tx, ty)) {
                ++count;
            }
        }
    }
    return count;
}
