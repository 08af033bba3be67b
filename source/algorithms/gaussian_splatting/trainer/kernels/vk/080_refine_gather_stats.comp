#version 450
#extension GL_GOOGLE_include_directive : require

// Folds one view into the running refine statistics: the densification
// gradient and the screen radius keep their maximum over the views, the
// visibility counts the views that saw the splat.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Gradient { float gradient[]; };
layout(std430, set = 0, binding = 1) readonly buffer Visibility { float visibility[]; };
layout(std430, set = 0, binding = 2) readonly buffer Radius { float radius[]; };
layout(std430, set = 0, binding = 3) buffer MaxGradient { float max_gradient[]; };
layout(std430, set = 0, binding = 4) buffer VisibleViews { float visible_views[]; };
layout(std430, set = 0, binding = 5) buffer MaxRadius { float max_radius[]; };

layout(push_constant) uniform Params {
    uint count;
    uint unused0;
    uint unused1;
    uint unused2;
} p;

void main() {
    const uint i = linearInvocation();
    if (i < p.count) {
        max_gradient[i] = max(gradient[i], max_gradient[i]);
        visible_views[i] += visibility[i];
        max_radius[i] = max(radius[i], max_radius[i]);
    }
}
