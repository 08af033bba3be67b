#version 450

// Interface fixture for shader reflection: buffers with every access
// qualifier, an arrayed storage image array, a push-constant block, a binding
// that is declared but never used, and a binding reached only through a
// called function.

layout(local_size_x = 8, local_size_y = 4, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Input {
    uint count_in;
    float values_in[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Output {
    float values_out[];
};

layout(std430, set = 0, binding = 2) buffer Scratch {
    uint counter;
};

layout(set = 0, binding = 3, r32f) uniform image2DArray layers[2];

layout(std430, set = 0, binding = 4) buffer Unused {
    uint unused_values[];
};

layout(std430, set = 1, binding = 0) buffer Helper {
    uint helper_hits;
};

layout(set = 1, binding = 1, rgba8) uniform readonly image2D flat_image;

layout(push_constant) uniform Params {
    uint count;
    float scale;
    vec4 bias;
    uvec2 size;
} params;

void touchHelper() {
    atomicAdd(helper_hits, 1u);
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= params.count || i >= count_in) {
        return;
    }
    const float v = values_in[i] * params.scale + params.bias.x;
    values_out[i] = v + imageLoad(layers[1], ivec3(0, 0, 0)).x;
    imageStore(layers[0], ivec3(int(i), 0, 0), vec4(v));
    atomicAdd(counter, 1u);
    if (v < 0.0) {
        touchHelper();
    }
}
