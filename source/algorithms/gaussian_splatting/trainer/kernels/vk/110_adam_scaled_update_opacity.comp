#version 450
#extension GL_GOOGLE_include_directive : require

// Adam on the opacity logits with float moments, one invocation per row; the
// bias corrections 1 / (1 - beta^t) are formed here in single precision.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) buffer TensorIn { float tensor_in[]; };
layout(std430, set = 0, binding = 1) readonly buffer Grad { float grad[]; };
layout(std430, set = 0, binding = 2) buffer M1In { float m1_in[]; };
layout(std430, set = 0, binding = 3) buffer M2In { float m2_in[]; };
layout(std430, set = 0, binding = 4) buffer TensorOut { float tensor_out[]; };
layout(std430, set = 0, binding = 5) buffer M1Out { float m1_out[]; };
layout(std430, set = 0, binding = 6) buffer M2Out { float m2_out[]; };

layout(push_constant) uniform Params {
    uint rows;
    float lr;
    float beta1;
    float beta2;
    float epsilon;
    uint step;
    uint unused;
    float one_minus_beta1;
    float one_minus_beta2;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.rows) {
        return;
    }
    const float t = float(p.step);
    const float bc1 = 1.0 / (1.0 - pow(p.beta1, t));
    const float bc2 = 1.0 / (1.0 - pow(p.beta2, t));
    const float g = grad[i];
    const float m = p.beta1 * m1_in[i] + p.one_minus_beta1 * g;
    const float v = p.beta2 * m2_in[i] + p.one_minus_beta2 * g * g;
    const float x = tensor_in[i] - p.lr * (m * bc1) / (sqrt(v * bc2) + p.epsilon);
    m1_out[i] = m;
    m2_out[i] = v;
    tensor_out[i] = x;
}
