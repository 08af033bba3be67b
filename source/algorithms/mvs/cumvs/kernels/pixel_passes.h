#pragma once

// The per-pixel work of every depth pass, on top of matching_cost.h: random
// initialisation, the initial multi-view cost, candidate gathering, view
// weights, adoption and refinement. The monolithic propagation, the four
// split passes and the single-source neighbour passes all run these steps;
// they differ only in where the intermediate words live (a thread-private
// array or the scratch behind the cost buffer), so their decisions agree.
//
// Scratch word map of one pixel (CUMVS_SPLIT_WORDS = 269 words):
//   0..159   cost of hypothesis slot k in source j at 20 k + j
//   160..179 cost of the pixel's own hypothesis in source j
//   180..199 weight of source j
//   200..255 hypothesis slot k at 200 + 7 k: depth at the pixel, normal, plane vector
//   256..262 the own hypothesis (depth, normal, plane vector)
//   263..267 the hypothesis chosen by propagation: depth, normal, aggregated cost
//   268      bit k set when slot k holds a candidate, as a float
// A scratch object offers float get(int word) and void set(int word, float).

#include "algorithms/mvs/cumvs/kernels/matching_cost.h"

namespace kestrivan::algorithms::mvs::cumvs::kernels {

inline constexpr int kWordOwnCosts = 160;
inline constexpr int kWordWeights = 180;
inline constexpr int kWordSlots = 200;
inline constexpr int kWordOwn = 256;
inline constexpr int kWordChosen = 263;
inline constexpr int kWordCandidateBits = 268;
inline constexpr int kCandidateDirections = 8;
inline constexpr int kRefinementHypotheses = 5;

struct Hypothesis {
    float depth;
    Vec3 normal;
    Vec3 plane;
};

// Words of one pixel in a thread's own memory (the monolithic pass).
struct LocalScratch {
    float words[CUMVS_SPLIT_WORDS];
    CUMVS_HD float get(int w) const { return words[w]; }
    CUMVS_HD void set(int w, float value) { words[w] = value; }
};

// Words of one scheduled pixel in the scratch behind the cost buffer.
struct BufferScratch {
    float* cost;
    std::uint32_t offset;
    std::uint32_t stride;
    std::uint32_t entry;
    CUMVS_HD float get(int w) const {
        return cost[static_cast<std::size_t>(offset) + static_cast<std::size_t>(w) * stride + entry];
    }
    CUMVS_HD void set(int w, float value) {
        cost[static_cast<std::size_t>(offset) + static_cast<std::size_t>(w) * stride + entry] = value;
    }
};

// Scratch entry of the pixel in column x and chunk row r.
CUMVS_HD std::uint32_t scratchEntry(int width, int chunk_row, int x) {
    return static_cast<std::uint32_t>(chunk_row) * static_cast<std::uint32_t>((width + 1) / 2) +
           static_cast<std::uint32_t>(x / 2);
}

CUMVS_HD int sourceCount(const KernelParams& p) { return p.views - 1; }

template <typename Scratch>
CUMVS_HD void storeHypothesis(Scratch& s, int word, const Hypothesis& h) {
    s.set(word, h.depth);
    s.set(word + 1, h.normal.x);
    s.set(word + 2, h.normal.y);
    s.set(word + 3, h.normal.z);
    s.set(word + 4, h.plane.x);
    s.set(word + 5, h.plane.y);
    s.set(word + 6, h.plane.z);
}

template <typename Scratch>
CUMVS_HD Hypothesis loadHypothesis(const Scratch& s, int word) {
    Hypothesis h;
    h.depth = s.get(word);
    h.normal = makeVec3(s.get(word + 1), s.get(word + 2), s.get(word + 3));
    h.plane = makeVec3(s.get(word + 4), s.get(word + 5), s.get(word + 6));
    return h;
}

// q^ of pixel (x, y): the homogeneous pixel (classic) or its stored ray.
template <typename Access>
CUMVS_HD Vec3 planeCoordinate(const Access& access, const KernelScene& scene, int x, int y) {
    return scene.native != 0U ? access.storedRay(x, y) : makeVec3(static_cast<float>(x), static_cast<float>(y), 1.0F);
}

// The hypothesis held by pixel (x, y) in z and n.
template <typename Access>
CUMVS_HD Hypothesis pixelHypothesis(const Access& access, const KernelScene& scene, const float* z, const float* n,
                                    int width, int x, int y) {
    const std::size_t p = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * width;
    Hypothesis h;
    h.depth = z[p];
    h.normal = makeVec3(n[3 * p], n[3 * p + 1], n[3 * p + 2]);
    h.plane = planeVector(scene, pixelRay(access, scene, x, y), x, y, h.depth, h.normal);
    return h;
}

// --- Initialisation -----------------------------------------------------------------

// A random depth in the range and a random normal facing the camera, unless
// use_existing keeps a positive depth.
template <typename Access>
CUMVS_HD void initializePixel(const Access& access, const KernelScene& scene, const KernelParams& p, float* z,
                              float* n, int x, int y) {
    const std::uint32_t index = static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y) *
                                                                    static_cast<std::uint32_t>(p.width);
    if (p.use_existing == 1 && z[index] > 0.0F) {
        return;
    }
    std::uint32_t state = randomStart(scene.seed, index);
    z[index] = p.depth_min + (p.depth_max - p.depth_min) * randomDraw(state);
    const Vec3 normal = randomNormal(state, pixelRay(access, scene, x, y));
    n[3 * static_cast<std::size_t>(index)] = normal.x;
    n[3 * static_cast<std::size_t>(index) + 1] = normal.y;
    n[3 * static_cast<std::size_t>(index) + 2] = normal.z;
}

// --- Costs of one hypothesis ---------------------------------------------------------

// Mean of the view costs that the patch could judge (at most 2), or 2.
CUMVS_HD float meanJudgedCost(float sum, int count) {
    return count > 0 ? sum / static_cast<float>(count) : kMaximumPatchCost;
}

// The initial cost of the pixel's own hypothesis over every source.
template <typename Access>
CUMVS_HD float initialCostPixel(const Access& access, const KernelScene& scene, const KernelParams& p,
                                const float* z, const float* n, int x, int y, bool geometric) {
    const bool admitted = pixelAdmitted(access, scene, x, y, p.width, p.height);
    const Hypothesis own = pixelHypothesis(access, scene, z, n, p.width, x, y);
    float sum = 0.0F;
    int count = 0;
    for (int j = 0; j < sourceCount(p); ++j) {
        float cost = admitted ? photometricCost(access, scene, p.width, p.height, x, y, own.plane, j) : kInvalidCost;
        if (geometric) {
            cost = mixGrid(cost, geometricGrid(access, scene, p.width, p.height, x, y, own.plane, j));
        }
        if (cost <= kMaximumPatchCost) {
            sum += cost;
            ++count;
        }
    }
    return meanJudgedCost(sum, count);
}

// --- Candidates ---------------------------------------------------------------------------

CUMVS_HD int candidateSteps(int direction) { return direction < 4 ? 5 : 8; }

// Offset i of a direction: 0 up, 1 down, 2 left, 3 right at distance 5 + 2 i;
// the diagonals 4 up-left, 5 up-right, 6 down-left, 7 down-right zig-zag
// outwards. Every offset has dx + dy odd (the other colour).
CUMVS_HD void candidateOffset(int direction, int i, int& dx, int& dy) {
    const int straight = 5 + 2 * i;
    const int near_step = 5 + 2 * ((i + 1) / 2);
    const int far_step = 6 + 2 * (i / 2);
    switch (direction) {
        case 0: dx = 0; dy = -straight; break;
        case 1: dx = 0; dy = straight; break;
        case 2: dx = -straight; dy = 0; break;
        case 3: dx = straight; dy = 0; break;
        case 4: dx = -near_step; dy = -far_step; break;
        case 5: dx = far_step; dy = -near_step; break;
        case 6: dx = -far_step; dy = near_step; break;
        default: dx = near_step; dy = far_step; break;
    }
}

// The pixel of a direction with the lowest finite cost (the first of equals),
// or -1.
CUMVS_HD long long gatherCandidate(const float* c, int width, int height, int x, int y, int direction) {
    long long best = -1;
    float best_cost = 0.0F;
    for (int i = 0; i < candidateSteps(direction); ++i) {
        int dx = 0;
        int dy = 0;
        candidateOffset(direction, i, dx, dy);
        const int qx = x + dx;
        const int qy = y + dy;
        if (qx < 0 || qy < 0 || qx >= width || qy >= height) {
            continue;
        }
        const long long q = static_cast<long long>(qx) + static_cast<long long>(qy) * width;
        const float cost = c[q];
        if (!isfinite(cost)) {
            continue;
        }
        if (best < 0 || cost < best_cost) {
            best = q;
            best_cost = cost;
        }
    }
    return best;
}

// Candidate k of pixel (x, y) into slot k, with the bit in *bits; an absent
// direction leaves a zero slot.
template <typename Access, typename Scratch>
CUMVS_HD void gatherCandidates(const Access& access, const KernelScene& scene, const KernelParams& p,
                               const float* z, const float* n, const float* c, int x, int y, Scratch& s) {
    int bits = 0;
    const Vec3 q_hat = planeCoordinate(access, scene, x, y);
    for (int k = 0; k < kCandidateDirections; ++k) {
        const long long q = gatherCandidate(c, p.width, p.height, x, y, k);
        Hypothesis h;
        h.depth = 0.0F;
        h.normal = makeVec3(0.0F, 0.0F, 0.0F);
        h.plane = h.normal;
        if (q >= 0) {
            const int qx = static_cast<int>(q % p.width);
            const int qy = static_cast<int>(q / p.width);
            h = pixelHypothesis(access, scene, z, n, p.width, qx, qy);
            h.depth = depthOnPlane(h.plane, q_hat);
            bits |= 1 << k;
        }
        storeHypothesis(s, kWordSlots + 7 * k, h);
    }
    s.set(kWordCandidateBits, static_cast<float>(bits));
}

template <typename Scratch>
CUMVS_HD int candidateBits(const Scratch& s) {
    return static_cast<int>(s.get(kWordCandidateBits));
}

// Unnormalised weight of source j: how well the candidates match there.
template <typename Scratch>
CUMVS_HD float rawViewWeight(const Scratch& s, int j) {
    float sum = 0.0F;
    for (int k = 0; k < kCandidateDirections; ++k) {
        sum += s.get(20 * k + j);
    }
    const float w = 1.0F - sum / 8.0F;
    return w > 0.0F ? w : 0.0F;
}

// Normalises words 180.. by their sum; uniform when the sum is not positive.
template <typename Scratch>
CUMVS_HD void normalizeViewWeights(Scratch& s, int sources) {
    float total = 0.0F;
    for (int j = 0; j < sources; ++j) {
        total += s.get(kWordWeights + j);
    }
    for (int j = 0; j < sources; ++j) {
        s.set(kWordWeights + j, total > 0.0F ? s.get(kWordWeights + j) / total : 1.0F / static_cast<float>(sources));
    }
}

// Sum over sources of weight times the cost words from `word`.
template <typename Scratch>
CUMVS_HD float aggregateCost(const Scratch& s, int word, int sources) {
    float sum = 0.0F;
    for (int j = 0; j < sources; ++j) {
        sum += s.get(kWordWeights + j) * s.get(word + j);
    }
    return sum;
}

// Photometric costs of a slot's plane in every source (3 when the pixel is
// not admitted).
template <typename Access, typename Scratch>
CUMVS_HD void photometricColumn(const Access& access, const KernelScene& scene, const KernelParams& p, int x, int y,
                                bool admitted, Vec3 plane, int word, Scratch& s) {
    for (int j = 0; j < sourceCount(p); ++j) {
        s.set(word + j, admitted ? photometricCost(access, scene, p.width, p.height, x, y, plane, j) : kInvalidCost);
    }
}

// Adoption: the best present candidate (first finite aggregate, later ones
// only when strictly lower) replaces the own hypothesis when its depth is in
// range and its cost strictly lower. Writes words 263..267.
template <typename Scratch>
CUMVS_HD void chooseHypothesis(Scratch& s, const KernelParams& p, const float* candidate_costs, float own_cost) {
    const int bits = candidateBits(s);
    int best = -1;
    float best_cost = 0.0F;
    for (int k = 0; k < kCandidateDirections; ++k) {
        if ((bits & (1 << k)) == 0) {
            continue;
        }
        const float cost = candidate_costs[k];
        if (best < 0 ? isfinite(cost) : cost < best_cost) {
            best = k;
            best_cost = cost;
        }
    }
    int word = kWordOwn;
    float cost = own_cost;
    if (best >= 0) {
        const float depth = s.get(kWordSlots + 7 * best);
        if (depth >= p.depth_min && depth <= p.depth_max && best_cost < own_cost) {
            word = kWordSlots + 7 * best;
            cost = best_cost;
        }
    }
    for (int i = 0; i < 4; ++i) {
        s.set(kWordChosen + i, s.get(word + i));
    }
    s.set(kWordChosen + 4, cost);
}

// The five refinement hypotheses of the chosen one into slots 0..4: six
// draws from the pixel's generator, in a fixed order.
template <typename Access, typename Scratch>
CUMVS_HD void buildRefinements(const Access& access, const KernelScene& scene, const KernelParams& p, int x, int y,
                               Scratch& s) {
    const float d = s.get(kWordChosen);
    const Vec3 n = makeVec3(s.get(kWordChosen + 1), s.get(kWordChosen + 2), s.get(kWordChosen + 3));
    const Vec3 ray = pixelRay(access, scene, x, y);
    std::uint32_t state = randomStart(scene.seed, static_cast<std::uint32_t>(x) +
                                                      static_cast<std::uint32_t>(y) *
                                                          static_cast<std::uint32_t>(p.width));
    const float d_rand = p.depth_min + (p.depth_max - p.depth_min) * randomDraw(state);
    float d_pert = d + randomDraw(state) * (2.0F * 0.02F * d) - 0.02F * d;
    d_pert = d_pert < p.depth_min ? p.depth_min : (d_pert > p.depth_max ? p.depth_max : d_pert);
    const Vec3 n_rand = randomNormal(state, ray);
    const float theta = acosf(n.z) + randomDraw(state) * 0.0628318563F - 0.0314159282F;
    const float phi = atan2f(n.y, n.x) + randomDraw(state) * 0.0628318563F - 0.0314159282F;
    Vec3 n_pert = makeVec3(sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), cosf(theta));
    if (!(dot3(n_pert, ray) <= 0.0F)) {
        n_pert = n;
    }
    const float depths[kRefinementHypotheses] = {d_rand, d, d_rand, d, d_pert};
    const Vec3 normals[kRefinementHypotheses] = {n, n_rand, n_rand, n_pert, n};
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        Hypothesis hyp;
        hyp.depth = depths[h];
        hyp.normal = normals[h];
        hyp.plane = planeVector(scene, ray, x, y, hyp.depth, hyp.normal);
        storeHypothesis(s, kWordSlots + 7 * h, hyp);
    }
}

// The best refinement (strictly lower than the chosen cost, the first of
// equals) or the chosen hypothesis into z, n and c.
template <typename Scratch>
CUMVS_HD void finishRefinement(const Scratch& s, const KernelParams& p, const float* refinement_costs, float* z,
                               float* n, float* c, int x, int y) {
    int word = kWordChosen;
    float cost = s.get(kWordChosen + 4);
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        if (refinement_costs[h] < cost) {
            cost = refinement_costs[h];
            word = kWordSlots + 7 * h;
        }
    }
    const std::size_t index = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * p.width;
    z[index] = s.get(word);
    n[3 * index] = s.get(word + 1);
    n[3 * index + 1] = s.get(word + 2);
    n[3 * index + 2] = s.get(word + 3);
    c[index] = cost;
}

// --- Split passes (also the monolithic propagation, on a local scratch) ------------

template <typename Access, typename Scratch>
CUMVS_HD void photoPropagationPixel(const Access& access, const KernelScene& scene, const KernelParams& p,
                                    const float* z, const float* n, const float* c, int x, int y, Scratch& s) {
    const bool admitted = pixelAdmitted(access, scene, x, y, p.width, p.height);
    const int sources = sourceCount(p);
    gatherCandidates(access, scene, p, z, n, c, x, y, s);
    const int bits = candidateBits(s);
    for (int k = 0; k < kCandidateDirections; ++k) {
        if ((bits & (1 << k)) != 0) {
            photometricColumn(access, scene, p, x, y, admitted, loadHypothesis(s, kWordSlots + 7 * k).plane, 20 * k, s);
        } else {
            for (int j = 0; j < sources; ++j) {
                s.set(20 * k + j, kInvalidCost);
            }
        }
    }
    for (int j = 0; j < sources; ++j) {
        s.set(kWordWeights + j, rawViewWeight(s, j));
    }
    normalizeViewWeights(s, sources);
    const Hypothesis own = pixelHypothesis(access, scene, z, n, p.width, x, y);
    storeHypothesis(s, kWordOwn, own);
    photometricColumn(access, scene, p, x, y, admitted, own.plane, kWordOwnCosts, s);
}

// Candidate aggregate with the single-point term mixed in on the fly.
template <typename Access, typename Scratch>
CUMVS_HD float candidateCost(const Access& access, const KernelScene& scene, const KernelParams& p, int x, int y,
                             bool admitted, const Scratch& s, int k) {
    const Hypothesis h = loadHypothesis(s, kWordSlots + 7 * k);
    float sum = 0.0F;
    for (int j = 0; j < sourceCount(p); ++j) {
        float v = s.get(20 * k + j);
        if (p.geometric == 1) {
            v = admitted ? mixSingle(v, geometricSingle(access, scene, x, y, h.depth, h.plane, j)) : kInvalidCost;
        }
        sum += s.get(kWordWeights + j) * v;
    }
    return sum;
}

// Aggregate of a hypothesis slot with the grid term mixed in on the fly.
template <typename Access, typename Scratch>
CUMVS_HD float gridCost(const Access& access, const KernelScene& scene, const KernelParams& p, int x, int y,
                        const Scratch& s, int cost_word, Vec3 plane) {
    float sum = 0.0F;
    for (int j = 0; j < sourceCount(p); ++j) {
        float v = s.get(cost_word + j);
        if (p.geometric == 1) {
            v = mixGrid(v, geometricGrid(access, scene, p.width, p.height, x, y, plane, j));
        }
        sum += s.get(kWordWeights + j) * v;
    }
    return sum;
}

template <typename Access, typename Scratch>
CUMVS_HD void geometryPropagationPixel(const Access& access, const KernelScene& scene, const KernelParams& p, int x,
                                       int y, Scratch& s) {
    const bool admitted = pixelAdmitted(access, scene, x, y, p.width, p.height);
    const int bits = candidateBits(s);
    float costs[kCandidateDirections];
    for (int k = 0; k < kCandidateDirections; ++k) {
        costs[k] = (bits & (1 << k)) != 0 ? candidateCost(access, scene, p, x, y, admitted, s, k) : kInvalidCost;
    }
    const float own = gridCost(access, scene, p, x, y, s, kWordOwnCosts, loadHypothesis(s, kWordOwn).plane);
    chooseHypothesis(s, p, costs, own);
}

template <typename Access, typename Scratch>
CUMVS_HD void photoRefinementPixel(const Access& access, const KernelScene& scene, const KernelParams& p, int x,
                                   int y, Scratch& s) {
    const bool admitted = pixelAdmitted(access, scene, x, y, p.width, p.height);
    buildRefinements(access, scene, p, x, y, s);
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        photometricColumn(access, scene, p, x, y, admitted, loadHypothesis(s, kWordSlots + 7 * h).plane, 20 * h, s);
    }
}

template <typename Access, typename Scratch>
CUMVS_HD void geometryRefinementPixel(const Access& access, const KernelScene& scene, const KernelParams& p, int x,
                                      int y, const Scratch& s, float* z, float* n, float* c) {
    float costs[kRefinementHypotheses];
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        costs[h] = gridCost(access, scene, p, x, y, s, 20 * h, loadHypothesis(s, kWordSlots + 7 * h).plane);
    }
    finishRefinement(s, p, costs, z, n, c, x, y);
}

// The whole per-pixel step of one colour: the four split passes back to back
// on the thread's own words.
template <typename Access>
CUMVS_HD void propagatePixel(const Access& access, const KernelScene& scene, const KernelParams& p, float* z,
                             float* n, float* c, int x, int y) {
    LocalScratch s;
    photoPropagationPixel(access, scene, p, z, n, c, x, y, s);
    geometryPropagationPixel(access, scene, p, x, y, s);
    photoRefinementPixel(access, scene, p, x, y, s);
    geometryRefinementPixel(access, scene, p, x, y, s, z, n, c);
}

// --- Single-source neighbour passes --------------------------------------------------------

template <typename Access, typename Scratch>
CUMVS_HD void neighborPreparePixel(const Access& access, const KernelScene& scene, const KernelParams& p,
                                   const float* z, const float* n, const float* c, int x, int y, int phase,
                                   Scratch& s) {
    const Hypothesis own = pixelHypothesis(access, scene, z, n, p.width, x, y);
    if (phase == 0) {
        storeHypothesis(s, kWordSlots, own);
        return;
    }
    gatherCandidates(access, scene, p, z, n, c, x, y, s);
    storeHypothesis(s, kWordOwn, own);
}

template <typename Access, typename Scratch>
CUMVS_HD void neighborPhotoPixel(const Access& access, const KernelScene& scene, const KernelParams& p, int x, int y,
                                 int phase, int j, Scratch& s) {
    const bool admitted = pixelAdmitted(access, scene, x, y, p.width, p.height);
    if (phase == 0) {
        s.set(j, admitted ? photometricCost(access, scene, p.width, p.height, x, y,
                                            loadHypothesis(s, kWordSlots).plane, j)
                          : kInvalidCost);
        return;
    }
    if (phase == 1) {
        const int bits = candidateBits(s);
        for (int k = 0; k < kCandidateDirections; ++k) {
            float cost = kInvalidCost;
            if ((bits & (1 << k)) != 0 && admitted) {
                cost = photometricCost(access, scene, p.width, p.height, x, y,
                                       loadHypothesis(s, kWordSlots + 7 * k).plane, j);
            }
            s.set(20 * k + j, cost);
        }
        s.set(kWordOwnCosts + j, admitted ? photometricCost(access, scene, p.width, p.height, x, y,
                                                            loadHypothesis(s, kWordOwn).plane, j)
                                          : kInvalidCost);
        s.set(kWordWeights + j, rawViewWeight(s, j));
        return;
    }
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        s.set(20 * h + j, admitted ? photometricCost(access, scene, p.width, p.height, x, y,
                                                     loadHypothesis(s, kWordSlots + 7 * h).plane, j)
                                   : kInvalidCost);
    }
}

template <typename Access, typename Scratch>
CUMVS_HD void neighborGeometryPixel(const Access& access, const KernelScene& scene, const KernelParams& p, int x,
                                    int y, int phase, int j, Scratch& s) {
    if (phase == 0) {
        s.set(j, mixGrid(s.get(j), geometricGrid(access, scene, p.width, p.height, x, y,
                                                 loadHypothesis(s, kWordSlots).plane, j)));
        return;
    }
    if (phase == 1) {
        const bool admitted = pixelAdmitted(access, scene, x, y, p.width, p.height);
        const int bits = candidateBits(s);
        for (int k = 0; k < kCandidateDirections; ++k) {
            if ((bits & (1 << k)) == 0) {
                continue;
            }
            const Hypothesis h = loadHypothesis(s, kWordSlots + 7 * k);
            s.set(20 * k + j, admitted ? mixSingle(s.get(20 * k + j),
                                                   geometricSingle(access, scene, x, y, h.depth, h.plane, j))
                                       : kInvalidCost);
        }
        s.set(kWordOwnCosts + j, mixGrid(s.get(kWordOwnCosts + j),
                                         geometricGrid(access, scene, p.width, p.height, x, y,
                                                       loadHypothesis(s, kWordOwn).plane, j)));
        return;
    }
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        s.set(20 * h + j, mixGrid(s.get(20 * h + j), geometricGrid(access, scene, p.width, p.height, x, y,
                                                                   loadHypothesis(s, kWordSlots + 7 * h).plane, j)));
    }
}

template <typename Access, typename Scratch>
CUMVS_HD void neighborFinishPixel(const Access& access, const KernelScene& scene, const KernelParams& p, float* z,
                                  float* n, float* c, int x, int y, int phase, Scratch& s) {
    const int sources = sourceCount(p);
    const std::size_t index = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * p.width;
    if (phase == 0) {
        float sum = 0.0F;
        int count = 0;
        for (int j = 0; j < sources; ++j) {
            const float cost = s.get(j);
            if (cost <= kMaximumPatchCost) {
                sum += cost;
                ++count;
            }
        }
        c[index] = meanJudgedCost(sum, count);
        return;
    }
    if (phase == 1) {
        normalizeViewWeights(s, sources);
        float costs[kCandidateDirections];
        for (int k = 0; k < kCandidateDirections; ++k) {
            costs[k] = aggregateCost(s, 20 * k, sources);
        }
        chooseHypothesis(s, p, costs, aggregateCost(s, kWordOwnCosts, sources));
        buildRefinements(access, scene, p, x, y, s);
        return;
    }
    float costs[kRefinementHypotheses];
    for (int h = 0; h < kRefinementHypotheses; ++h) {
        costs[h] = aggregateCost(s, 20 * h, sources);
    }
    finishRefinement(s, p, costs, z, n, c, x, y);
}

// Pixel of thread (gx, gy) of a checkerboard pass, or false when the thread
// has none.
CUMVS_HD bool checkerboardPixel(const KernelParams& p, std::uint32_t first_row, std::uint32_t rows,
                                std::uint32_t color, int gx, int gy, int& x, int& y) {
    if (gy >= static_cast<int>(rows)) {
        return false;
    }
    y = static_cast<int>(first_row) + gy;
    x = 2 * gx + ((y & 1) ^ static_cast<int>(color));
    return y < p.height && x < p.width;
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels
