// The first 32 words of the renderer's uniform block, pushed as 128 bytes
// (the push-constant size every Vulkan device guarantees). Words 0-11 hold
// the world-to-camera transform column by column, 13-16 fx fy cx cy, 17-20 the
// pinhole Jacobian clamps, 21-23 the camera centre; 24-31 depend on the stage
// (see each program). The camera model, its distortion, the sample grid and
// the radius divisors travel in the 15-word camera projection buffer.

layout(push_constant) uniform RenderUniformBlock {
    uint w[32];
} un;

float uf(uint i) {
    return uintBitsToFloat(un.w[i]);
}
