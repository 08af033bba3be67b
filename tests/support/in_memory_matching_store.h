#pragma once

// The streamed matcher's store kept in memory, for tests and benchmarks:
// raw images are served from the caller's list, stage images and the coarse
// pairs are kept for the later stages, and the fine pairs for the caller.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/streamed_matching.h"

namespace kestrivan::test_support {

class InMemoryMatchingStore {
public:
    // `raw` must outlive the store.
    explicit InMemoryMatchingStore(const std::vector<algorithms::MatchingSourceImage>& raw) : raw_(raw) {}

    algorithms::MatchingSources sources() {
        using algorithms::MatchingDataStage;
        algorithms::MatchingSources s;
        s.raw_image = [this](std::uint64_t id) { return raw_.at(id); };
        s.stage_image_sink = [this](std::uint64_t id, algorithms::MatchingStageImages&& images) {
            std::lock_guard lock(mutex_);
            for (std::size_t stage = 0; stage < images.size(); ++stage) {
                stages_[{stage, id}] = std::move(images[stage]);
            }
        };
        s.stage_image = [this](MatchingDataStage stage, std::uint64_t id) {
            std::lock_guard lock(mutex_);
            return stages_.at({static_cast<std::size_t>(stage), id});
        };
        s.pair_sink = [this](MatchingDataStage stage, algorithms::PairwiseMatches&& matches) {
            std::lock_guard lock(mutex_);
            if (stage == MatchingDataStage::Coarse) {
                coarse_[{matches.image_index_a, matches.image_index_b}] = matches;
            } else if (stage == MatchingDataStage::Fine) {
                fine_[{matches.image_index_a, matches.image_index_b}] = std::move(matches);
            }
        };
        s.coarse_pair = [this](std::uint64_t a, std::uint64_t b) {
            std::lock_guard lock(mutex_);
            return coarse_.at({a, b});
        };
        return s;
    }

    // Sorted by (image a, image b), as the track builder reads them.
    std::vector<algorithms::PairwiseMatches> finePairs() const {
        std::vector<algorithms::PairwiseMatches> pairs;
        for (const auto& [key, pair] : fine_) {
            pairs.push_back(pair);
        }
        return pairs;
    }

private:
    const std::vector<algorithms::MatchingSourceImage>& raw_;
    std::mutex mutex_;
    std::map<std::pair<std::size_t, std::uint64_t>, algorithms::MatchingStageImage> stages_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, algorithms::PairwiseMatches> coarse_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, algorithms::PairwiseMatches> fine_;
};

}  // namespace kestrivan::test_support
