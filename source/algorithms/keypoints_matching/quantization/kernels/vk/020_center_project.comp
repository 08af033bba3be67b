#version 460
// Centre and project: projected(row, c) = sum over t < dim, ascending, of
// (descriptors(row, t) - mean(t)) * components_t(t, c), for every element of
// the rows x bits projection. components_t holds the model's components
// transposed (coefficient t of component c at t * bits + c).
//
// One invocation per element; the 1D index is folded over two dispatch
// dimensions (groups beyond 65535 continue in y).

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Descriptors { float descriptors[]; };
layout(std430, set = 0, binding = 1) readonly buffer Mean { float mean_values[]; };
layout(std430, set = 0, binding = 2) readonly buffer ComponentsT { float components_t[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Projected { float projected[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint dim;
    uint bits;
} params;

void main() {
    const uint index = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
    if (index >= params.rows * params.bits) {
        return;
    }
    const uint row = index / params.bits;
    const uint c = index - row * params.bits;
    const uint base = row * params.dim;
    float acc = 0.0;
    for (uint t = 0u; t < params.dim; ++t) {
        acc += (descriptors[base + t] - mean_values[t]) * components_t[t * params.bits + c];
    }
    projected[index] = acc;
}
