#version 450

// Sums the chunk correlations in chunk order: correlation[e] = sum over
// c = 0 .. chunk_count - 1 of partial[c * dim * dim + e], without fused
// operations, so the whole correlation is a fixed sequence of separately
// rounded float additions.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Partials {
    float partials[];
};
layout(std430, set = 0, binding = 1) writeonly buffer Correlation {
    float correlation[];
};

layout(push_constant) uniform Params {
    uint rows;  // not read here
    uint dim;
    uint chunk_count;
} params;

void main() {
    const uint element = gl_GlobalInvocationID.x;
    const uint elements = params.dim * params.dim;
    if (element >= elements) {
        return;
    }
    precise float acc = 0.0;
    for (uint c = 0u; c < params.chunk_count; ++c) {
        acc = acc + partials[c * elements + element];
    }
    correlation[element] = acc;
}
