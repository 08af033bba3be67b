#version 450

// Fills a buffer with a pushed value; the variant adds the element index so
// the two programs differ in code as well as in name.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) writeonly buffer Output {
    uint values[];
};

layout(push_constant) uniform Params {
    uint count;
    uint value;
} params;

#ifndef WITH_INDEX
#define WITH_INDEX 0
#endif

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= params.count) {
        return;
    }
#if WITH_INDEX
    values[i] = params.value + i;
#else
    values[i] = params.value;
#endif
}
