#version 450
#extension GL_GOOGLE_include_directive : require

// A random depth in the problem's range and a random normal facing the
// camera per pixel; with use_existing a pixel that holds a positive depth
// keeps its depth and normal.

#define BIND_RAYS 1
#define BIND_DEPTH 2
#define BIND_NORMALS 3
#include "cumvs_common.glsl"

void main() {
    const uint i = cumvsInvocation();
    if (i >= uint(pc.width) * uint(pc.height)) {
        return;
    }
    const int x = int(i % uint(pc.width));
    const int y = int(i / uint(pc.width));
    if (pc.use_existing == 1 && depth[i] > 0.0) {
        return;
    }
    uint state = randomStart(sceneSeed(), i);
    depth[i] = pc.depth_min + (pc.depth_max - pc.depth_min) * randomDraw(state);
    const vec3 n = randomNormal(state, pixelRay(x, y));
    normals[3u * i] = n.x;
    normals[3u * i + 1u] = n.y;
    normals[3u * i + 2u] = n.z;
}
