#version 450
#extension GL_GOOGLE_include_directive : require

// Sets the flag of each visible splat whose centre lies at (or in front of)
// the rendered depth of its pixel, within a tolerance that grows with the
// pixel depth and with the splat's extent 6 |scales|. Flags are only set.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 1) readonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 2) readonly buffer VisibleDepths { float visible_depths[]; };
layout(std430, set = 0, binding = 3) readonly buffer Depth { float depth_image[]; };
layout(std430, set = 0, binding = 4) buffer Flags { uint flag_words[]; };
layout(std430, set = 0, binding = 5) readonly buffer Transforms { float transforms[]; };

layout(push_constant) uniform Params {
    uint count;
    uint width;
    uint height;
    float tolerance;
    float radius_multiplier;
} p;

#include "splat_vk_bytes.glsl"

bool finiteF(float v) {
    return !isnan(v) && !isinf(v);
}

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    const float x = projected[i * 9u];
    const float y = projected[i * 9u + 1u];
    const float d = visible_depths[i];
    if (!finiteF(x) || !finiteF(y) || !finiteF(d) || x < 0.0 || y < 0.0 || x >= float(p.width) ||
        y >= float(p.height)) {
        return;
    }
    const uint px = min(uint(floor(x)), p.width - 1u);
    const uint py = min(uint(floor(y)), p.height - 1u);
    const float pixel_depth = depth_image[py * p.width + px];
    const uint g = ids[i];
    const vec3 s = exp(vec3(transforms[g * 10u + 7u], transforms[g * 10u + 8u], transforms[g * 10u + 9u]));
    const float extent = 6.0 * sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
    if (!(finiteF(pixel_depth) && pixel_depth > 0.0) || !finiteF(extent)) {
        return;
    }
    if (d <= pixel_depth + max((p.tolerance - 1.0) * pixel_depth, p.radius_multiplier * extent)) {
        orFlagByte(g, 1u);
    }
}
