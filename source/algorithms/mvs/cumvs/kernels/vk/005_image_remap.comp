#version 450

// The image remap, one invocation per target pixel in 16 x 16 workgroups: a
// port of kernels/image_remap.h (see there for the rules). The 128-byte
// RemapUniform is the push block.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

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

layout(push_constant) uniform Push {
    Camera source;
    Camera target;
    uint source_width;
    uint source_height;
    uint target_width;
    uint target_height;
} pc;

layout(std430, binding = 0) readonly buffer SourceRgb { uint source_rgb[]; };
layout(std430, binding = 1) readonly buffer SourceValid { uint source_valid[]; };
layout(std430, binding = 2) writeonly buffer TargetRgb { uint target_rgb[]; };
layout(std430, binding = 3) writeonly buffer TargetValid { uint target_valid[]; };

const float kPi = 3.14159265358979323846;

vec2 distortNormalized(Camera c, float xn, float yn) {
    const float r2 = xn * xn + yn * yn;
    const float radial = 1.0 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2 + c.k4 * r2 * r2 * r2 * r2;
    const float t = 1.0 + c.p3 * r2 + c.p4 * r2 * r2;
    return vec2(xn * radial + t * (c.p1 * (r2 + 2.0 * xn * xn) + 2.0 * c.p2 * xn * yn),
                yn * radial + t * (c.p2 * (r2 + 2.0 * yn * yn) + 2.0 * c.p1 * xn * yn));
}

float channel(uint packed, uint shift) { return float((packed >> shift) & 0xFFu); }

bool remapPixel(int x, int y, out uint rgb) {
    rgb = 0u;
    const float xn = (float(x) - pc.target.cx) / pc.target.fx;
    const float yn = (float(y) - pc.target.cy) / pc.target.fy;
    const float r = sqrt(xn * xn + yn * yn);
    if ((pc.source.projection == 1u && !(r < kPi)) || (pc.source.projection == 2u && !(r < 2.0))) {
        return false;
    }
    const vec2 d = distortNormalized(pc.source, xn, yn);
    const float sx = pc.source.fx * d.x + pc.source.b2 * d.y + pc.source.cx;
    const float sy = pc.source.fy * d.y + pc.source.cy;
    const int w = int(pc.source_width);
    const int h = int(pc.source_height);
    if (isinf(sx) || isnan(sx) || isinf(sy) || isnan(sy) || sx < 0.0 || sy < 0.0 || sx > float(w - 1) ||
        sy > float(h - 1)) {
        return false;
    }
    const int nx = clamp(int(floor(sx + 0.5)), 0, w - 1);
    const int ny = clamp(int(floor(sy + 0.5)), 0, h - 1);
    if (source_valid[ny * w + nx] == 0u) {
        return false;
    }
    const int x0 = int(floor(sx));
    const int y0 = int(floor(sy));
    const int x1 = min(x0 + 1, w - 1);
    const int y1 = min(y0 + 1, h - 1);
    const float a = sx - float(x0);
    const float b = sy - float(y0);
    const uint p00 = source_rgb[y0 * w + x0];
    const uint p10 = source_rgb[y0 * w + x1];
    const uint p01 = source_rgb[y1 * w + x0];
    const uint p11 = source_rgb[y1 * w + x1];
    for (uint c = 0u; c < 3u; ++c) {
        const uint shift = 8u * c;
        const float value = (1.0 - b) * ((1.0 - a) * channel(p00, shift) + a * channel(p10, shift)) +
                            b * ((1.0 - a) * channel(p01, shift) + a * channel(p11, shift));
        rgb |= uint(clamp(floor(value + 0.5), 0.0, 255.0)) << shift;
    }
    return true;
}

void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const int y = int(gl_GlobalInvocationID.y);
    if (x >= int(pc.target_width) || y >= int(pc.target_height)) {
        return;
    }
    uint rgb;
    const bool valid = remapPixel(x, y, rgb);
    const uint i = uint(y) * pc.target_width + uint(x);
    target_rgb[i] = valid ? rgb : 0u;
    target_valid[i] = valid ? 1u : 0u;
}
