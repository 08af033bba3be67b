#pragma once

// Verified reads of the match packs of one matching stage: no pair reaches a
// caller from a pack whose bytes differ from what the match bundle recorded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/match_bundle.h"
#include "project/project_domain/match_pair.h"
#include "project/project_format/asset_location.h"

namespace kestrivan::store {

// The largest match pack either verified read accepts; a pack is hashed
// twice in full, so its size is bounded.
inline constexpr std::uint64_t kMaximumPhysicalShardBytes = 33554432;

struct StageMatchReadStats {
    std::uint64_t packs = 0;            // packs whose pairs were all delivered
    std::uint64_t pairs = 0;            // pairs handed to the visitor
    std::uint64_t peakPairMatches = 0;  // largest match count of one delivered pair
    std::uint64_t matches = 0;          // sum of the delivered match counts
    std::uint64_t hashedBytes = 0;      // bytes of completed pack proofs
    std::uint64_t matchBytes = 0;       // 8 per delivered match
    std::filesystem::path currentPack;  // the pack being proven or read
};

class StageMatchReader {
public:
    // Hands every pair of every pack of `stage` (bundle order, then index
    // order) to `visitor`, each pack proven (size and SHA-256) before its
    // pairs are read and proven again after all packs were read. The pairs
    // are final only when this returns true; a visitor returning false stops
    // the walk with operation_canceled. Errors (generic): EINVAL, ENOENT (no
    // pack of the stage), EOVERFLOW, EBADMSG, EIO or the open's errno,
    // ECANCELED.
    static bool visitVerifiedPairs(const domain::MatchBundle& bundle, std::string_view stage,
                                   domain::AssetLocationKind location, const AssetReadContext& context,
                                   const std::function<bool(domain::MatchPair&&)>& visitor,
                                   StageMatchReadStats& stats, std::error_code& ec,
                                   const std::function<bool()>& canceled);
};

} // namespace kestrivan::store
