#version 450
#extension GL_GOOGLE_include_directive : require
// Masked Hamming top-2 of 128-bit rows.
#define WORDS 4u
#include "025_match_hamming_masked.glsl"
