#version 450
#extension GL_GOOGLE_include_directive : require

// Adam on the 10-float transform rows with float moments, one invocation per
// element: f = lr x scale[column]; m = b1 m + (1 - b1) g; v = b2 v + (1 - b2) g^2;
// x -= f (m bc1) / (sqrt(v bc2) + eps). In and out buffers may be the same.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) buffer TensorIn { float tensor_in[]; };
layout(std430, set = 0, binding = 1) readonly buffer Grad { float grad[]; };
layout(std430, set = 0, binding = 2) buffer M1In { float m1_in[]; };
layout(std430, set = 0, binding = 3) buffer M2In { float m2_in[]; };
layout(std430, set = 0, binding = 4) readonly buffer Scale { float scale[]; };
layout(std430, set = 0, binding = 5) buffer TensorOut { float tensor_out[]; };
layout(std430, set = 0, binding = 6) buffer M1Out { float m1_out[]; };
layout(std430, set = 0, binding = 7) buffer M2Out { float m2_out[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint width;
    float lr;
    float beta1;
    float beta2;
    float epsilon;
    float bias_correction1;
    float bias_correction2;
    float one_minus_beta1;
    float one_minus_beta2;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.rows * p.width) {
        return;
    }
    const float g = grad[i];
    const float m = p.beta1 * m1_in[i] + p.one_minus_beta1 * g;
    const float v = p.beta2 * m2_in[i] + p.one_minus_beta2 * g * g;
    const float f = p.lr * scale[i % p.width];
    const float x = tensor_in[i] - f * (m * p.bias_correction1) / (sqrt(v * p.bias_correction2) + p.epsilon);
    m1_out[i] = m;
    m2_out[i] = v;
    tensor_out[i] = x;
}
