#version 450
#extension GL_GOOGLE_include_directive : require

// Flag 1 for each splat whose centre projects to a finite point inside the
// image (words 24, 25), else 0. Word 28 is the splat count.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) buffer Flags { uint flag_words[]; };
layout(std430, set = 0, binding = 2) readonly buffer Camera { uint cam[]; };

#include "splat_vk_projection.glsl"
#include "splat_vk_bytes.glsl"

void main() {
    const uint i = linearInvocation();
    if (i >= un.w[28]) {
        return;
    }
    const vec3 pc = worldToCamera(vec3(transforms[i * 10u], transforms[i * 10u + 1u], transforms[i * 10u + 2u]));
    // A point behind a pinhole would project mirrored: it is not inside.
    bool inside = !(cam[0] == 0u && !(pc.z > 0.0));
    if (inside) {
        const CameraProjection proj = projectCameraPoint(pc);
        inside = proj.valid && proj.u >= 0.0 && proj.u < float(un.w[24]) && proj.v >= 0.0 &&
                 proj.v < float(un.w[25]);
    }
    setFlagByte(i, inside ? 1u : 0u);
}
