// Index helpers shared by the SIFT programs. Large launches are folded into
// rows of work groups (at most 65,535 groups per row), so every program
// rebuilds its linear index from the 2D grid instead of reading x alone.

// Linear invocation index over the whole folded grid.
uint siftLinearInvocation() {
    return gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

// Number of invocations in the grid: the step of element loops.
uint siftInvocationCount() {
    return gl_NumWorkGroups.x * gl_NumWorkGroups.y * gl_WorkGroupSize.x;
}

// Linear work-group index: the item of programs with one group per item.
uint siftLinearGroup() {
    return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
}
