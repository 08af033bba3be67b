#version 450

// A vertex stage: a program that is not a compute program.

layout(location = 0) in vec4 position;

void main() {
    gl_Position = position;
}
