// Tile scan shared by the two stable-compaction programs. Each work group of
// 256 invocations is one tile of 256 consecutive input slots; the inclusive
// scan of the tile's keep bits gives every kept slot its rank inside the
// tile. The scan runs in shared memory with barriers only, so it holds for
// any subgroup size.
//
// Needs the bindings `flags` (uint) and `refined` (float, 6 per record) and
// the push-constant block `p` of StableCompactParameters.

const int kInputFlags = 0;
const int kInputRefined = 1;
const uint kTileSize = 256u;
const uint kRefinedFields = 6u;

shared int scan[kTileSize];

bool stableKeep(uint i) {
    if (p.count <= 0 || i >= uint(p.count)) {
        return false;
    }
    if (p.input_kind == kInputFlags) {
        return flags[i] != 0u;
    }
    if (p.input_kind == kInputRefined) {
        const float y = refined[kRefinedFields * i + 1u];
        const int row = int(y);  // truncation toward zero
        return refined[kRefinedFields * i + 5u] >= 0.5 && row >= 0 && row < p.height;
    }
    return false;
}

// Inclusive scan of `keep` over the tile by doubling distances 1, 2, ... 128;
// returns this invocation's entry. Every invocation of the group must call it.
int stableTileScan(bool keep) {
    const uint t = gl_LocalInvocationIndex;
    scan[t] = keep ? 1 : 0;
    barrier();
    for (uint offset = 1u; offset < kTileSize; offset <<= 1) {
        const int partner = t >= offset ? scan[t - offset] : 0;
        barrier();
        scan[t] += partner;
        barrier();
    }
    return scan[t];
}
