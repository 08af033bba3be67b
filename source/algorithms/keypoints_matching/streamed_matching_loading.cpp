// The loads of the streamed matching pipelines and the byte measures of
// their payloads. Loads run on I/O threads, concurrently for different items;
// everything here reads shared inputs only.

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::streamed {
namespace {

template <typename T>
std::uint64_t usedBytes(const std::vector<T>& values) {
    return static_cast<std::uint64_t>(values.size()) * sizeof(T);
}

template <typename T>
std::uint64_t reservedBytes(const std::vector<T>& values) {
    return static_cast<std::uint64_t>(values.capacity()) * sizeof(T);
}

std::uint64_t reservedBytes(const std::vector<std::vector<std::uint8_t>>& codes) {
    std::uint64_t total = static_cast<std::uint64_t>(codes.capacity()) * sizeof(std::vector<std::uint8_t>);
    for (const std::vector<std::uint8_t>& code : codes) {
        total += code.capacity();
    }
    return total;
}

std::uint64_t reservedBytes(const std::vector<std::vector<std::uint64_t>>& tables) {
    std::uint64_t total = static_cast<std::uint64_t>(tables.capacity()) * sizeof(std::vector<std::uint64_t>);
    for (const std::vector<std::uint64_t>& table : tables) {
        total += reservedBytes(table);
    }
    return total;
}

// The heap bytes an ImageMatchingData owns, not counting the record itself.
std::uint64_t ownedBytes(const ImageMatchingData& data) {
    return reservedBytes(data.keypoints) + reservedBytes(data.semantic_flags) +
           reservedBytes(data.basic_bucket_membership_masks) + reservedBytes(data.descriptors_binary_packed) +
           reservedBytes(data.additional_descriptors_binary_packed);
}

std::uint64_t ownedBytes(const std::vector<ImageMatchingData>& images) {
    std::uint64_t total = reservedBytes(images);
    for (const ImageMatchingData& image : images) {
        total += ownedBytes(image);
    }
    return total;
}

// One keypoint row and one packed code per keypoint, plus the flags in use.
std::uint64_t ioBytes(const ImageMatchingData& data) {
    const std::uint64_t code_bytes =
        data.descriptor_bit_count > 0 ? static_cast<std::uint64_t>(data.descriptor_bit_count) / 8U : 0U;
    return static_cast<std::uint64_t>(data.keypoints.size()) * (sizeof(SiftKeypoint) + code_bytes) +
           usedBytes(data.semantic_flags);
}

}  // namespace

std::uint64_t ioPayloadBytes(const MatchingSourceImage& image) {
    return usedBytes(image.keypoints) + usedBytes(image.descriptors) + usedBytes(image.semantic_flags);
}

std::uint64_t payloadSize(const MatchingSourceImage& image) {
    return reservedBytes(image.keypoints) + reservedBytes(image.descriptors) + reservedBytes(image.semantic_flags);
}

std::uint64_t payloadSize(const MatchingStageImages& images) {
    std::uint64_t total = 0;
    for (const MatchingStageImage& image : images) {
        total += ownedBytes(image.features) + reservedBytes(image.detector_rows);
    }
    return total;
}

std::uint64_t payloadSize(const std::vector<PairwiseMatches>& matches) {
    std::uint64_t total = reservedBytes(matches);
    for (const PairwiseMatches& pair : matches) {
        total += reservedBytes(pair.matches);
    }
    return total;
}

MatchingSourceImage loadSourceImage(SourceImageRun run, const std::vector<std::uint64_t>& ids,
                                    const MatchingSources& sources, std::uint64_t item) {
    const std::uint64_t id = ids.at(item);
    try {
        return sources.raw_image(id);
    } catch (const base::parallel::CooperativeCancellationError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string prefix = run == SourceImageRun::QuantizationSample ? "quantization_sample_io raw image="
                                                                              : "quantization_apply image=";
        throw std::runtime_error(prefix + std::to_string(id) + " error=" + error.what());
    }
}

MatchingSourceImage forwardSourceImage(MatchingSourceImage&& image) {
    return std::move(image);
}

std::uint64_t ioPayloadBytes(const LoadedBatch& batch) {
    std::uint64_t total = 0;
    for (const ImageMatchingData& image : batch.images) {
        total += ioBytes(image);
    }
    for (const ImageMatchingData& guide : batch.guides) {
        total += ioBytes(guide);
    }
    for (const PairwiseMatches& pair : batch.guide_matches) {
        total += usedBytes(pair.matches);
    }
    return total;
}

std::uint64_t payloadSize(const LoadedBatch& batch) {
    return reservedBytes(batch.ids) + ownedBytes(batch.images) + ownedBytes(batch.guides) + reservedBytes(batch.rows) +
           reservedBytes(batch.guide_positions) + reservedBytes(batch.pairs) + payloadSize(batch.guide_matches);
}

MatchingStageImage loadCheckedStageImage(const PairBatchLoadInputs& inputs, std::size_t stage_index,
                                         std::uint64_t id) {
    const std::size_t index = stage_index;
    const StreamedStageCounts& stage_counts = *inputs.stage_counts;
    const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes = *inputs.sizes;
    const std::vector<std::uint64_t>& counts = *inputs.counts;
    // Widened so that the stored signed bit count compares without a sign change.
    const std::array<std::int64_t, kMatchingDataStageCount> bits{inputs.bits[0], inputs.bits[1], inputs.bits[2]};
    // A stage beyond the three fails before the store is asked.
    (void)stage_counts.at(index);

    MatchingStageImage image = inputs.sources->stage_image(static_cast<MatchingDataStage>(index), id);
    RASSERT(image.features.image_index==id && image.features.keypoints.size()==stage_counts.at(index).at(id) && image.detector_rows.size()==image.features.keypoints.size() && image.features.descriptors_binary_packed.size()==image.features.keypoints.size() && image.features.descriptor_bit_count==bits.at(index),
            id, stage_index);
    if (!inputs.prepared) {
        return image;
    }
    // Stage images of an earlier run: they must fit this run's images and
    // name distinct stored rows, or the renumbered matches would point at
    // the wrong keypoints.
    RASSERT(image.features.width==sizes.at(id).first && image.features.height==sizes.at(id).second && image.features.descriptorCount()==image.detector_rows.size(),
            id, stage_index);
    std::vector<std::uint64_t> sorted = image.detector_rows;
    std::sort(sorted.begin(), sorted.end());
    RASSERT((sorted.empty() || sorted.back()<counts.at(id)) && std::adjacent_find(sorted.begin(),sorted.end())==sorted.end(),
            id, stage_index);
    return image;
}

LoadedBatch loadPairBatch(const PairBatchLoadInputs& inputs, std::uint64_t batch) {
    const std::vector<ImagePair>& stage_pairs = *inputs.pairs;
    const std::vector<std::uint64_t>& counts = *inputs.counts;
    const bool fine = inputs.stage == MatchingDataStage::Fine;
    constexpr std::uint64_t kNotInGuide = std::numeric_limits<std::uint64_t>::max();

    RASSERT(inputs.pairs_per_batch > 0U, inputs.pairs_per_batch);
    LoadedBatch loaded;
    const std::uint64_t pair_count = stage_pairs.size();
    // first + pairs_per_batch cannot wrap for any batch the pipeline issues;
    // the guard keeps a stray index from wrapping into a valid range.
    const std::uint64_t first = batch > pair_count / inputs.pairs_per_batch ? pair_count : batch * inputs.pairs_per_batch;
    const std::uint64_t last = std::min(pair_count, first + std::min(inputs.pairs_per_batch, pair_count - first));
    if (first >= last) {
        return loaded;
    }

    std::set<std::uint64_t> distinct;
    for (std::uint64_t position = first; position < last; ++position) {
        distinct.insert(stage_pairs[position].first);
        distinct.insert(stage_pairs[position].second);
    }
    std::map<std::uint64_t, std::uint64_t> local;
    loaded.ids.reserve(distinct.size());
    loaded.images.reserve(distinct.size());
    loaded.rows.reserve(distinct.size());
    if (fine) {
        loaded.guides.reserve(distinct.size());
        loaded.guide_positions.reserve(distinct.size());
    }
    for (const std::uint64_t id : distinct) {
        local[id] = loaded.ids.size();
        loaded.ids.push_back(id);
        MatchingStageImage image = loadCheckedStageImage(inputs, static_cast<std::size_t>(inputs.stage), id);
        loaded.images.push_back(std::move(image.features));
        loaded.rows.push_back(std::move(image.detector_rows));
        if (fine) {
            MatchingStageImage guide =
                loadCheckedStageImage(inputs, static_cast<std::size_t>(MatchingDataStage::Coarse), id);
            std::vector<std::uint64_t> positions(counts.at(id), kNotInGuide);
            for (std::uint64_t j = 0; j < guide.detector_rows.size(); ++j) {
                positions.at(guide.detector_rows[j]) = j;
            }
            loaded.guide_positions.push_back(std::move(positions));
            loaded.guides.push_back(std::move(guide.features));
        }
    }

    loaded.pairs.reserve(last - first);
    if (fine) {
        loaded.guide_matches.reserve(last - first);
    }
    for (std::uint64_t position = first; position < last; ++position) {
        const std::uint64_t a = stage_pairs[position].first;
        const std::uint64_t b = stage_pairs[position].second;
        loaded.pairs.emplace_back(local.at(a), local.at(b));
        if (!fine) {
            continue;
        }
        PairwiseMatches guide_pair = inputs.sources->coarse_pair(a, b);
        guide_pair.image_index_a = local.at(a);
        guide_pair.image_index_b = local.at(b);
        const std::vector<std::uint64_t>& positions_a = loaded.guide_positions.at(local.at(a));
        const std::vector<std::uint64_t>& positions_b = loaded.guide_positions.at(local.at(b));
        for (KeypointMatch& match : guide_pair.matches) {
            match.keypoint_index_a = positions_a.at(match.keypoint_index_a);
            match.keypoint_index_b = positions_b.at(match.keypoint_index_b);
            RASSERT(match.keypoint_index_a<loaded.guides.at(local.at(a)).keypoints.size() && match.keypoint_index_b<loaded.guides.at(local.at(b)).keypoints.size(),
                    a, b);
        }
        loaded.guide_matches.push_back(std::move(guide_pair));
    }
    return loaded;
}

}  // namespace kestrivan::algorithms::streamed
