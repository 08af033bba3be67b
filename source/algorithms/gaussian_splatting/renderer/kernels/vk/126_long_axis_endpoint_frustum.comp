#version 450
#extension GL_GOOGLE_include_directive : require

// Bit flags of the two ends of each splat's longest axis (half length word
// 27 x its scale) that project inside the image, shrunk by the margin word 29
// x min(width, height): bit 0 the negative end, bit 1 the positive end. Word
// 28 is the splat count, 24 and 25 the image size.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) buffer Flags { uint flag_words[]; };
layout(std430, set = 0, binding = 2) readonly buffer Camera { uint cam[]; };

#include "splat_vk_projection.glsl"
#include "splat_vk_bytes.glsl"

bool endpointInside(vec3 world, float margin) {
    const vec3 pc = worldToCamera(world);
    // A point behind a pinhole would project mirrored: it is not inside.
    if (cam[0] == 0u && !(pc.z > 0.0)) {
        return false;
    }
    const CameraProjection proj = projectCameraPoint(pc);
    return proj.valid && proj.u >= margin && proj.u < float(un.w[24]) - margin && proj.v >= margin &&
           proj.v < float(un.w[25]) - margin;
}

void main() {
    const uint i = linearInvocation();
    if (i >= un.w[28]) {
        return;
    }
    setFlagByte(i, 0u);
    const uint base = i * 10u;
    const vec3 mean = vec3(transforms[base], transforms[base + 1u], transforms[base + 2u]);
    const vec4 q = vec4(transforms[base + 3u], transforms[base + 4u], transforms[base + 5u], transforms[base + 6u]);
    const float norm2 = dot(q, q);
    if (!(norm2 > 0.0) || !finiteF(norm2)) {
        return;
    }
    const vec3 log_scale = vec3(transforms[base + 7u], transforms[base + 8u], transforms[base + 9u]);
    uint axis = 0u;
    if (log_scale.y > log_scale[axis]) {
        axis = 1u;
    }
    if (log_scale.z > log_scale[axis]) {
        axis = 2u;
    }
    const float half_length = uf(27u) * exp(log_scale[axis]);
    if (!(half_length >= 0.0) || !finiteF(half_length)) {
        return;
    }
    vec3 rot[3];
    quaternionToRotation(q, rot[0], rot[1], rot[2]);
    // Column `axis` of the rotation is the axis in world coordinates.
    const vec3 direction = vec3(rot[0][axis], rot[1][axis], rot[2][axis]);
    const float margin = uf(29u) * float(min(un.w[24], un.w[25]));
    uint bits = 0u;
    if (endpointInside(mean - direction * half_length, margin)) {
        bits |= 1u;
    }
    if (endpointInside(mean + direction * half_length, margin)) {
        bits |= 2u;
    }
    setFlagByte(i, bits);
}
