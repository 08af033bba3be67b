// Shared part of the two image-loss programs: the 128-byte push block, the
// separable 11-tap SSIM window (sigma 1.5) and the per-pixel reads of the
// prediction (with the optional frozen affine brightness correction) and of
// the packed RGBA8 target (optionally composited over the background).

layout(push_constant) uniform Params {
    uint height;
    uint width;
    uint loss_channels;
    float l1_weight;
    float ssim_weight;
    float background_r;
    float background_g;
    float background_b;
    uint composite_background;
    uint weight_by_target_alpha;
    uint pred_channels;
    uint alpha_loss;
    uint begin_row;
    uint end_row;
    float affine_multiplier;  // > 0: correction active
    float affine_offset;
    uvec4 rect_a;  // forward objective, backward loss centre: begin x, begin y, end x, end y
    uvec4 rect_b;  // backward prediction rectangle
    uvec4 unused0;
    uvec4 unused1;
} p;

const float kSsimC1 = 0.0001;
const float kSsimC2 = 0.0009;
const float kWindow[11] = float[11](0.0010283803567290306, 0.007598758675158024, 0.036000773310661316,
                                    0.1093606948852539, 0.21300554275512695, 0.2660117447376251,
                                    0.21300554275512695, 0.1093606948852539, 0.036000773310661316,
                                    0.007598758675158024, 0.0010283803567290306);

float backgroundChannel(uint c) {
    return c == 0u ? p.background_r : (c == 1u ? p.background_g : p.background_b);
}

bool inImage(int x, int y) {
    return x >= 0 && y >= 0 && x < int(p.width) && y < int(p.height);
}

bool inRect(int x, int y, uvec4 rect) {
    return x >= int(rect.x) && y >= int(rect.y) && x < int(rect.z) && y < int(rect.w);
}

float targetAlpha(uint word) {
    return float(word >> 24) * (1.0 / 255.0);
}

// Colour c of the target, composited over the background when asked.
float targetColour(uint word, uint c) {
    const float t = float((word >> (8u * c)) & 0xFFu) * (1.0 / 255.0);
    return p.composite_background != 0u ? t + (1.0 - targetAlpha(word)) * backgroundChannel(c) : t;
}

bool affineActive() {
    return p.affine_multiplier > 0.0;
}

float correctedPrediction(float value) {
    return affineActive() ? clamp(p.affine_multiplier * value + p.affine_offset, 0.0, 1.0) : value;
}

float signOf(float value) {
    return value > 0.0 ? 1.0 : (value < 0.0 ? -1.0 : 0.0);
}

// The tile of this group and its channel; false when the group has none.
bool lossTile(out uint channel, out int tile_x0, out int tile_y0) {
    const uint tiles_x = (p.width + 15u) / 16u;
    const uint rows = p.end_row - p.begin_row;
    const uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    channel = g / (tiles_x * rows);
    const uint r = g % (tiles_x * rows);
    tile_x0 = int(16u * (r % tiles_x));
    tile_y0 = int(16u * (p.begin_row + r / tiles_x));
    return channel < p.loss_channels;
}
