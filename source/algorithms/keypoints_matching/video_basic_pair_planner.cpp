#include "algorithms/keypoints_matching/video_basic_pair_planner.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using ImagePairKey = std::pair<std::uint64_t, std::uint64_t>;

// Representatives at ranks 0, s, 2s, ... of the stream (ranks in capture
// order); every frame goes to the nearer of the representatives at or before
// it and after it, a tie to the earlier one. Frames past the last
// representative belong to it.
void planStream(const std::vector<ImageVideoMetadata>& metadata, std::vector<std::uint64_t> frames,
                std::uint64_t stride, std::vector<bool>& first_round, VideoAwareBasicInitialPlan& plan,
                std::uint64_t& assigned) {
    std::sort(frames.begin(), frames.end(), [&](std::uint64_t lhs, std::uint64_t rhs) {
        const std::uint64_t lhs_ordinal = metadata[lhs].capture_ordinal;
        const std::uint64_t rhs_ordinal = metadata[rhs].capture_ordinal;
        return lhs_ordinal != rhs_ordinal ? lhs_ordinal < rhs_ordinal : lhs < rhs;
    });
    for (std::size_t rank = 1; rank < frames.size(); ++rank) {
        const std::uint64_t previous = frames[rank - 1];
        const std::uint64_t current = frames[rank];
        RASSERT(metadata.at(previous).capture_ordinal != metadata.at(current).capture_ordinal, previous, current,
                metadata.at(current).capture_ordinal, metadata.at(current).stream_id);
    }

    const std::uint64_t g = frames.size();
    for (std::uint64_t rank = 0; rank < g; rank += stride) {
        first_round[frames[rank]] = true;
    }
    for (std::uint64_t i = 0; i < g; ++i) {
        const std::uint64_t m = (i / stride) * stride;
        const std::uint64_t o = m + stride;
        const std::uint64_t representative = (o < g && o - i < i - m) ? o : m;
        plan.neighborhood_by_representative[frames[representative]].push_back(frames[i]);
        ++assigned;
        const std::uint64_t last = std::min(i + stride, g - 1U);
        for (std::uint64_t j = i + 1U; j <= last; ++j) {
            plan.local_pairs.push_back(normalizedPair(frames[i], frames[j]));
        }
    }
}

template <typename Keep>
void keepPairs(std::vector<ImagePairKey>& pairs, Keep keep) {
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [&](const ImagePairKey& pair) { return !keep(pair); }),
                pairs.end());
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> normalizedPair(std::uint64_t a, std::uint64_t b) {
    RASSERT(a != b, a, b);
    return a < b ? ImagePairKey{a, b} : ImagePairKey{b, a};
}

std::uint64_t allPairCount(std::uint64_t count) {
    if (count < 2U) {
        return 0;
    }
    RASSERT(count - 1U <= std::numeric_limits<std::size_t>::max() / count, count);
    return count * (count - 1U) / 2U;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> allPairs(const std::vector<std::uint64_t>& images) {
    std::vector<ImagePairKey> pairs;
    pairs.reserve(allPairCount(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        for (std::size_t j = i + 1U; j < images.size(); ++j) {
            pairs.emplace_back(images[i], images[j]);
        }
    }
    return pairs;
}

VideoAwareBasicInitialPlan planVideoAwareBasicInitialPairs(const std::vector<ImageVideoMetadata>& metadata,
                                                           std::uint64_t coverage) {
    RASSERT(!metadata.empty(), coverage);
    VideoAwareBasicInitialPlan plan;
    plan.image_count = metadata.size();
    plan.stride = std::max<std::uint64_t>(coverage / 4U, 1U);
    plan.neighborhood_by_representative.assign(metadata.size(), {});

    // Ordered by identifier so the plan does not depend on the image order of streams.
    std::map<std::string, std::vector<std::uint64_t>> streams;
    for (std::uint64_t image = 0; image < metadata.size(); ++image) {
        if (!metadata[image].stream_id.empty()) {
            streams[metadata[image].stream_id].push_back(image);
            ++plan.video_frame_count;
        }
    }
    plan.video_stream_count = streams.size();

    if (streams.empty() || plan.stride == 1U) {
        plan.first_round_images.resize(metadata.size());
        for (std::uint64_t image = 0; image < metadata.size(); ++image) {
            plan.first_round_images[image] = image;
        }
        plan.first_round_pairs = allPairs(plan.first_round_images);
        return plan;
    }

    plan.thinning_applied = true;
    std::vector<bool> first_round(metadata.size(), false);
    for (std::uint64_t image = 0; image < metadata.size(); ++image) {
        first_round[image] = metadata[image].stream_id.empty();
    }
    std::uint64_t assigned = 0;
    for (auto& [stream_id, frames] : streams) {
        planStream(metadata, std::move(frames), plan.stride, first_round, plan, assigned);
    }
    RASSERT(assigned == plan.video_frame_count, assigned, plan.video_frame_count);

    for (std::uint64_t image = 0; image < metadata.size(); ++image) {
        if (first_round[image]) {
            plan.first_round_images.push_back(image);
        }
    }
    plan.first_round_pairs = allPairs(plan.first_round_images);
    std::sort(plan.local_pairs.begin(), plan.local_pairs.end());
    plan.local_pairs.erase(std::unique(plan.local_pairs.begin(), plan.local_pairs.end()), plan.local_pairs.end());
    return plan;
}

VideoAwareBasicSupplementalPlan planVideoAwareBasicSupplementalPairs(
    const VideoAwareBasicInitialPlan& initial, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& seeds) {
    RASSERT(initial.image_count > 0U && initial.neighborhood_by_representative.size() == initial.image_count,
            initial.image_count, initial.neighborhood_by_representative.size());
    VideoAwareBasicSupplementalPlan result;
    if (!initial.thinning_applied) {
        return result;
    }

    const std::set<ImagePairKey> first_round(initial.first_round_pairs.begin(), initial.first_round_pairs.end());
    std::set<ImagePairKey> candidates;
    for (const ImagePairKey& pair : initial.local_pairs) {
        RASSERT(pair.first < pair.second && pair.second < initial.image_count, pair.first, pair.second,
                initial.image_count);
        if (first_round.contains(pair)) {
            ++result.duplicate_or_first_round_pairs;
        } else if (candidates.insert(pair).second) {
            ++result.local_unique_pairs;
        } else {
            ++result.duplicate_or_first_round_pairs;
        }
    }

    result.seed_pairs = seeds.size();
    for (const ImagePairKey& seed : seeds) {
        RASSERT(seed.first < initial.image_count && seed.second < initial.image_count && seed.first != seed.second,
                seed.first, seed.second, initial.image_count);
        std::vector<std::uint64_t> left = initial.neighborhood_by_representative[seed.first];
        std::vector<std::uint64_t> right = initial.neighborhood_by_representative[seed.second];
        if (left.empty() && right.empty()) {
            continue;  // two still images: their pair is first-round already
        }
        if (left.empty()) {
            left.push_back(seed.first);
        }
        if (right.empty()) {
            right.push_back(seed.second);
        }
        RASSERT(left.size() <= std::numeric_limits<std::size_t>::max() / right.size(), left.size(), right.size());
        const std::uint64_t cartesianCount = left.size() * right.size();
        RASSERT(result.cartesian_candidates <= std::numeric_limits<std::size_t>::max() - cartesianCount,
                result.cartesian_candidates, cartesianCount);
        result.cartesian_candidates += cartesianCount;
        for (const std::uint64_t x : left) {
            for (const std::uint64_t y : right) {
                if (x == y) {
                    ++result.duplicate_or_first_round_pairs;
                    continue;
                }
                const ImagePairKey q = normalizedPair(x, y);
                if (first_round.contains(q)) {
                    ++result.duplicate_or_first_round_pairs;
                } else if (candidates.insert(q).second) {
                    ++result.expanded_unique_pairs;
                } else {
                    ++result.duplicate_or_first_round_pairs;
                }
            }
        }
    }

    result.pairs.assign(candidates.begin(), candidates.end());
    RASSERT(result.local_unique_pairs + result.expanded_unique_pairs == result.pairs.size(),
            result.local_unique_pairs, result.expanded_unique_pairs, result.pairs.size());
    return result;
}

void applyExactPairPartitions(VideoAwareBasicInitialPlan* plan, const std::vector<std::uint32_t>& partitionIds) {
    RASSERT(plan != nullptr && partitionIds.size() == plan->image_count, plan != nullptr, partitionIds.size(),
            plan != nullptr ? plan->image_count : 0U);
    const auto samePartition = [&](const ImagePairKey& pair) {
        RASSERT(pair.first < partitionIds.size() && pair.second < partitionIds.size(), pair.first, pair.second,
                partitionIds.size());
        return partitionIds[pair.first] == partitionIds[pair.second];
    };
    keepPairs(plan->first_round_pairs, samePartition);
    keepPairs(plan->local_pairs, samePartition);

    RASSERT(plan->neighborhood_by_representative.size() == partitionIds.size(),
            plan->neighborhood_by_representative.size(), partitionIds.size());
    for (std::uint64_t representative = 0; representative < partitionIds.size(); ++representative) {
        std::vector<std::uint64_t>& members = plan->neighborhood_by_representative[representative];
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [&](std::uint64_t member) {
                                         return !samePartition({representative, member});
                                     }),
                      members.end());
    }
}

std::uint64_t completePairCountWithinPartitions(const std::vector<std::uint32_t>& partitionIds) {
    std::map<std::uint32_t, std::uint64_t> images_per_partition;
    for (const std::uint32_t id : partitionIds) {
        ++images_per_partition[id];
    }
    std::uint64_t result = 0;
    for (const auto& [id, count] : images_per_partition) {
        const std::uint64_t pairs = allPairCount(count);
        RASSERT(pairs <= std::numeric_limits<std::size_t>::max() - result, id, pairs, result);
        result += pairs;
    }
    return result;
}

}  // namespace kestrivan::algorithms
