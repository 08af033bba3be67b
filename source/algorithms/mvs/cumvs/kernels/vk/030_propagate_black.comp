#version 450
#extension GL_GOOGLE_include_directive : require

// Propagation over the black pixels (x + y even).
#define CUMVS_COLOR 0
#include "cumvs_propagate.glsl"
