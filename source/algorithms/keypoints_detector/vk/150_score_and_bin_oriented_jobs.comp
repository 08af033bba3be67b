#version 450
#extension GL_GOOGLE_include_directive : require

// One job slot per keypoint orientation (slot 4k + m): position, scale,
// orientation and response, the 8 x 8 spatial bin and the 64-bit priority
// key as two words (high: bin, scale code, response code; low: x, y).
// Ascending keys are preferred: larger scales and stronger responses get
// smaller codes. Slots beyond a keypoint's orientation count stay untouched.

layout(local_size_x = 128) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Keypoints { float keypoints[]; };  // x, y, sigma, response
layout(std430, set = 0, binding = 1) readonly buffer Counts { uint counts[]; };
layout(std430, set = 0, binding = 2) readonly buffer Orientations { float orientations[]; };
layout(std430, set = 0, binding = 3) writeonly buffer JobX { float job_x[]; };
layout(std430, set = 0, binding = 4) writeonly buffer JobY { float job_y[]; };
layout(std430, set = 0, binding = 5) writeonly buffer JobSigma { float job_sigma[]; };
layout(std430, set = 0, binding = 6) writeonly buffer JobAngle { float job_angle[]; };
layout(std430, set = 0, binding = 7) writeonly buffer JobResponse { float job_response[]; };
layout(std430, set = 0, binding = 8) writeonly buffer JobBin { uint job_bin[]; };
layout(std430, set = 0, binding = 9) writeonly buffer JobPriorityHigh { uint job_priority_high[]; };
layout(std430, set = 0, binding = 10) writeonly buffer JobPriorityLow { uint job_priority_low[]; };

layout(push_constant) uniform Params {
    int count;
    int width;
    int height;
    int unused;
} p;

void main() {
    if (p.count <= 0 || p.width <= 0 || p.height <= 0) {
        return;
    }
    const uint slots = 4u * uint(p.count);
    const uint step = siftInvocationCount();
    for (uint j = siftLinearInvocation(); j < slots; j += step) {
        const uint k = j / 4u;
        const uint m = j % 4u;
        if (m >= counts[k]) {
            continue;
        }
        const float x = keypoints[4u * k + 0u];
        const float y = keypoints[4u * k + 1u];
        const float sigma = keypoints[4u * k + 2u];
        const float response = keypoints[4u * k + 3u];
        job_x[j] = x;
        job_y[j] = y;
        job_sigma[j] = sigma;
        job_angle[j] = orientations[4u * k + m];
        job_response[j] = response;

        const int column = clamp(int(8.0 * x / float(p.width)), 0, 7);
        const int row = clamp(int(8.0 * y / float(p.height)), 0, 7);
        const uint bin = uint(column + 8 * row);
        job_bin[j] = bin;
        const uint sigma_code = uint(max(0.0, 255.0 - min(32.0 * sigma, 255.0)));
        const uint response_code = uint(max(0.0, 255.0 - min(1000.0 * abs(response), 255.0)));
        const uint xq = uint(clamp(x, 0.0, 65535.0));
        const uint yq = uint(clamp(y, 0.0, 65535.0));
        job_priority_high[j] = ((bin & 0xFFFFu) << 16) | ((sigma_code & 0xFFu) << 8) | (response_code & 0xFFu);
        job_priority_low[j] = ((xq & 0xFFFFu) << 16) | (yq & 0xFFFFu);
    }
}
