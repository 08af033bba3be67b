#version 450
#extension GL_GOOGLE_include_directive : require

// Propagation over the red pixels (x + y odd).
#define CUMVS_COLOR 1
#include "cumvs_propagate.glsl"
