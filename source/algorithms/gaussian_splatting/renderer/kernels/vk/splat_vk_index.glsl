// Index helpers of the splat programs. Large launches are folded into rows of
// at most 65,535 work groups, so a program rebuilds its linear index from the
// 2D grid instead of reading x alone.

uint linearInvocation() {
    return gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

// The item of programs with one group per item (tile, block of keys).
uint linearGroup() {
    return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
}
