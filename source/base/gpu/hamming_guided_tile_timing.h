#pragma once

// Stage timings of the CUDA guided tile passes, written to their diagnostic
// line when timing is switched on.

#include <chrono>
#include <ostream>

namespace kestrivan::base::gpu::cuda_detail {

using GuidedTileClock = std::chrono::steady_clock;

inline double millisecondsBetween(GuidedTileClock::time_point from, GuidedTileClock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

// Instants at which each stage of a guided tile pass ended.
struct GuidedTileStageTimes {
    GuidedTileClock::time_point start;
    GuidedTileClock::time_point alloc;
    GuidedTileClock::time_point upload;
    GuidedTileClock::time_point collect;
    GuidedTileClock::time_point active;
    GuidedTileClock::time_point match;
    GuidedTileClock::time_point readback;
};

// Writes " alloc_ms=... total_ms=..." with each stage's duration.
inline void writeGuidedTileStageTimes(std::ostream& line, const GuidedTileStageTimes& t) {
    line << " alloc_ms=" << millisecondsBetween(t.start, t.alloc)
         << " upload_ms=" << millisecondsBetween(t.alloc, t.upload)
         << " collect_ms=" << millisecondsBetween(t.upload, t.collect)
         << " active_read_ms=" << millisecondsBetween(t.collect, t.active)
         << " match_ms=" << millisecondsBetween(t.active, t.match)
         << " readback_ms=" << millisecondsBetween(t.match, t.readback)
         << " total_ms=" << millisecondsBetween(t.start, t.readback);
}

}  // namespace kestrivan::base::gpu::cuda_detail
