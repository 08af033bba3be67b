#version 450
#extension GL_GOOGLE_include_directive : require

// Cull and project every splat: depth, tiles touched on the rendered grid and
// the normalised screen radius. Visible splats are counted; in compact mode
// (word 29 = 0) their ids and depths are appended, in sort-all mode the depth
// is written in place. Uniform words: 24, 25 camera image size, 26, 27 tiles
// of the rendered grid, 28 splat count, 29 sort-all, 30 anti-aliasing, 31 the
// negated force-opaque threshold.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) readonly buffer Opacities { float raw_opacities[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Depths { float depths[]; };
layout(std430, set = 0, binding = 4) buffer Visible { uint visible_count[]; };
layout(std430, set = 0, binding = 5) writeonly buffer TileCounts { uint tile_counts[]; };
layout(std430, set = 0, binding = 6) buffer Total { uint total_tiles[]; };
layout(std430, set = 0, binding = 7) writeonly buffer Radii { float radii[]; };
layout(std430, set = 0, binding = 8) readonly buffer Camera { uint cam[]; };

#include "splat_vk_projection.glsl"

void main() {
    const uint i = linearInvocation();
    if (i >= un.w[28]) {
        return;
    }
    const uint base = i * 10u;
    const vec3 mean = vec3(transforms[base], transforms[base + 1u], transforms[base + 2u]);
    const vec4 q = vec4(transforms[base + 3u], transforms[base + 4u], transforms[base + 5u], transforms[base + 6u]);
    const vec3 log_scale = vec3(transforms[base + 7u], transforms[base + 8u], transforms[base + 9u]);

    const vec3 pc = worldToCamera(mean);
    const uint model = cam[0];
    const float depth = splatDepth(model, pc);
    if (!(depth >= kMinimumSplatDepth) || !finiteF(depth)) {
        return;
    }
    const CameraProjection proj = projectCameraPoint(pc);
    if (!proj.valid) {
        return;
    }
    const vec3 cov = screenCovariance(q, log_scale, proj.ju, proj.jv);
    const bool antialiased = un.w[30] != 0u;
    const float eps = antialiased ? kAntialiasedLowPassDilation : kLowPassDilation;
    const float a = cov.x + eps;
    const float c = cov.z + eps;
    const float det = a * c - cov.y * cov.y;
    float compensation = 1.0;
    if (antialiased) {
        compensation = sqrt(max(cov.x * cov.z - cov.y * cov.y, 0.0) / det);
    }
    const float alpha = applyForceOpaque(sigmoid(raw_opacities[i])) * compensation;
    if (!(alpha >= kMinimumAlpha)) {
        return;
    }
    const float level = log(255.0 * alpha);
    if (det <= 0.0) {
        return;
    }
    const float conic_a = c / det;
    const float conic_b = -cov.y / det;
    const float conic_c = a / det;
    const vec2 e = conicExtents(conic_a, conic_b, conic_c, level);
    if (!(e.x >= 0.0) || !(e.y >= 0.0)) {
        return;
    }
    const float width = float(un.w[24]);
    const float height = float(un.w[25]);
    if (proj.u + e.x <= 0.0 || proj.u - e.x >= width || proj.v + e.y <= 0.0 || proj.v - e.y >= height) {
        return;
    }
    const GridEllipse g = mapToRenderedGrid(cam[10], cam[11], cam[12], proj.u, proj.v, e, conic_a, conic_b, conic_c);
    const uvec4 rect = tileRectangle(g.u, g.v, g.ex, g.ey, un.w[26], un.w[27]);
    const uint tile_count = countTileHits(g, level, rect);

    tile_counts[i] = tile_count;
    const uint previous_total = atomicAdd(total_tiles[0], tile_count);
    if (previous_total + tile_count < previous_total) {
        atomicExchange(total_tiles[1], 1u);
    }
    const uint ref_w = cam[13] != 0u ? cam[13] : un.w[24];
    const uint ref_h = cam[14] != 0u ? cam[14] : un.w[25];
    radii[i] = max(e.x / float(ref_w), e.y / float(ref_h));
    const uint slot = atomicAdd(visible_count[0], 1u);
    if (un.w[29] != 0u) {
        depths[i] = depth;
    } else {
        ids[slot] = i;
        depths[slot] = depth;
    }
}
