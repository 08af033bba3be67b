// Parts shared by the two descriptor programs: the job's sample window, the
// trilinear contributions of one sample to the 4 x 4 x 8 histogram, and the
// normalisation (L2, clip at 0.2, L2, then optionally RootSIFT).
//
// Needs the bindings `magnitude`, `angle`, `jobs` (7 floats per job) and
// `descriptors` (128 floats per job) and the push-constant block `p`, and
// GL_EXT_control_flow_attributes.
//
// The per-sample loops are unrolled: lavapipe caps the loop iterations of one
// invocation at 65,535 in total, and a serial walk over a large window with
// nested corner loops went past that and stopped early.

const uint kDescriptorSize = 128u;
const uint kJobFields = 7u;
const float kTwoPi = 6.28318530718;
const float kRadiansPerDegree = 0.0174533;
const float kWindowFactor = 3.5355339;  // 5 sqrt(2) / 2: the rotated 4 x 4 grid fits
const float kOrientationBinsPerRadian = 1.2732395;  // 8 / (2 pi)

struct DescriptorWindow {
    bool inside;
    int xi;
    int yi;
    float x;
    float y;
    float hw;  // half-width of one spatial bin, 3 sigma
    int radius;
    int side;
    float cos_t;
    float sin_t;
    float theta;
};

DescriptorWindow descriptorWindow(uint job) {
    DescriptorWindow win;
    win.x = jobs[kJobFields * job + 0u];
    win.y = jobs[kJobFields * job + 1u];
    const float sigma = jobs[kJobFields * job + 2u];
    win.theta = jobs[kJobFields * job + 3u] * kRadiansPerDegree;
    win.xi = int(win.x + 0.5);
    win.yi = int(win.y + 0.5);
    win.inside = win.xi >= 0 && win.xi < p.width && win.yi >= 0 && win.yi < p.height;
    win.hw = 3.0 * sigma + 1e-12;
    win.radius = int(floor(win.hw * kWindowFactor + 0.5));
    win.side = 2 * win.radius + 1;
    win.cos_t = cos(win.theta);
    win.sin_t = sin(win.theta);
    return win;
}

int descriptorSampleCount(DescriptorWindow win) {
    return win.inside ? win.side * win.side : 0;
}

// The histogram entries sample s adds to and the amounts, in a fixed corner
// order (row, then column, then orientation); returns how many there are.
int descriptorSample(DescriptorWindow win, int s, out uint bins[8], out float values[8]) {
    const int px = win.xi - win.radius + int(uint(s) % uint(win.side));
    const int py = win.yi - win.radius + int(uint(s) / uint(win.side));
    if (px < 1 || px > p.width - 2 || py < 1 || py > p.height - 2) {
        return 0;
    }
    const int n = py * p.width + px;
    const float mag = magnitude[n];
    if (!(mag > 0.0)) {
        return 0;
    }
    const float dx = float(px) - win.x;
    const float dy = float(py) - win.y;
    const float rx = (win.cos_t * dx + win.sin_t * dy) / win.hw;
    const float ry = (win.cos_t * dy - win.sin_t * dx) / win.hw;
    float relative = angle[n] - win.theta;
    if (relative < 0.0) {
        relative += kTwoPi;
    } else if (relative >= kTwoPi) {
        relative -= kTwoPi;
    }
    const float ob = relative * kOrientationBinsPerRadian;
    const float weight = exp(-(rx * rx + ry * ry) * 0.125);
    const float v = mag * weight;

    const float bx = floor(rx - 0.5);
    const float by = floor(ry - 0.5);
    const float o = floor(ob);
    const float fx = rx - (bx + 0.5);
    const float fy = ry - (by + 0.5);
    const float fo = ob - o;
    const int ibx = int(bx);
    const int iby = int(by);
    const int io = int(o);
    int found = 0;
    [[unroll]] for (int cy = 0; cy < 2; ++cy) {
        const int row = iby + 2 + cy;
        const float wy = cy == 0 ? 1.0 - fy : fy;
        if (row < 0 || row > 3 || !(wy > 0.0)) {
            continue;
        }
        [[unroll]] for (int cx = 0; cx < 2; ++cx) {
            const int column = ibx + 2 + cx;
            const float wx = cx == 0 ? 1.0 - fx : fx;
            if (column < 0 || column > 3 || !(wx > 0.0)) {
                continue;
            }
            [[unroll]] for (int co = 0; co < 2; ++co) {
                const float wo = co == 0 ? 1.0 - fo : fo;
                if (!(wo > 0.0)) {
                    continue;
                }
                // io lies in [0, 8]; unsigned & wraps it (no signed %).
                const int orientation = int(uint(io + co) & 7u);
                bins[found] = uint(row * 32 + column * 8 + orientation);
                values[found] = v * wx * wy * wo;
                ++found;
            }
        }
    }
    return found;
}

// Normalises one histogram and stores it as the job's descriptor. An all-zero
// histogram stays zero: every step divides by a norm plus 1e-12.
void storeNormalisedDescriptor(uint job, float h[128]) {
    float sum_sq = 0.0;
    for (uint b = 0u; b < kDescriptorSize; ++b) {
        sum_sq += h[b] * h[b];
    }
    const float inv_norm1 = 1.0 / (sqrt(sum_sq) + 1e-12);
    for (uint b = 0u; b < kDescriptorSize; ++b) {
        h[b] = h[b] * inv_norm1;
        if (h[b] > 0.2) {
            h[b] = 0.2;
        }
    }
    sum_sq = 0.0;
    for (uint b = 0u; b < kDescriptorSize; ++b) {
        sum_sq += h[b] * h[b];
    }
    const float r2 = 1.0 / (sqrt(sum_sq) + 1e-12);
    if (p.rootsift != 0) {
        float l1 = 0.0;
        for (uint b = 0u; b < kDescriptorSize; ++b) {
            l1 += r2 * h[b];
        }
        const float inv_l1 = 1.0 / (l1 + 1e-12);
        for (uint b = 0u; b < kDescriptorSize; ++b) {
            descriptors[kDescriptorSize * job + b] = sqrt(inv_l1 * (r2 * h[b]));
        }
    } else {
        for (uint b = 0u; b < kDescriptorSize; ++b) {
            descriptors[kDescriptorSize * job + b] = r2 * h[b];
        }
    }
}

void storeZeroDescriptor(uint job) {
    for (uint b = 0u; b < kDescriptorSize; ++b) {
        descriptors[kDescriptorSize * job + b] = 0.0;
    }
}
