#include "algorithms/keypoints_matching/matching/class_separated_matching.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

// Whole lines in one write, so lines of concurrent callers never interleave.
void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

ImageMatchingData scalarFieldsOf(const ImageMatchingData& from) {
    ImageMatchingData to;
    to.image_index = from.image_index;
    to.width = from.width;
    to.height = from.height;
    to.descriptor_bit_count = from.descriptor_bit_count;
    to.additional_descriptor_bit_count = from.additional_descriptor_bit_count;
    return to;
}

}  // namespace

std::vector<std::vector<std::size_t>> partition(const std::vector<ImageMatchingData>& source,
                                                const std::vector<bool>& active, bool person_class,
                                                std::vector<ImageMatchingData>& destination, bool copy_descriptors) {
    RASSERT(source.size() == active.size(), source.size(), active.size());
    destination.resize(source.size());
    std::vector<std::vector<std::size_t>> row_maps(source.size());
    for (std::size_t image = 0; image < source.size(); ++image) {
        const ImageMatchingData& from = source[image];
        destination[image] = scalarFieldsOf(from);
        if (!active[image]) {
            continue;
        }
        base::validateKeypointPriorityFlags(from.semantic_flags, from.keypoints.size(),
                                            base::kKeypointPersonClassified);
        base::validateClassifiedKeypointFlags(from.semantic_flags);
        RASSERT((!copy_descriptors || from.descriptorCount() == from.keypoints.size()) &&
                    from.basic_bucket_membership_masks.empty(),
                image);
        ImageMatchingData& to = destination[image];
        std::vector<std::size_t>& rows = row_maps[image];
        for (std::size_t k = 0; k < from.keypoints.size(); ++k) {
            if (((from.semantic_flags[k] & base::kKeypointPerson) != 0U) != person_class) {
                continue;
            }
            rows.push_back(k);
            to.keypoints.push_back(from.keypoints[k]);
            if (copy_descriptors) {
                to.descriptors_binary_packed.push_back(from.descriptors_binary_packed[k]);
                if (from.additional_descriptor_bit_count > 0) {
                    to.additional_descriptors_binary_packed.push_back(from.additional_descriptors_binary_packed[k]);
                }
            }
        }
    }
    return row_maps;
}

std::vector<PairwiseMatches> matchSeparatedClasses(ClassMatchingStage stage,
                                                   const std::vector<ImageMatchingData>& features,
                                                   const ClassMatchingPairs& pairs,
                                                   std::int32_t minimum_pair_support,
                                                   const ClassMatchingCallback& match,
                                                   const std::vector<ImageMatchingData>& guidance_features,
                                                   const std::vector<PairwiseMatches>& guidance_matches) {
    RASSERT(minimum_pair_support > 0 && match &&
                (stage == ClassMatchingStage::Basic || stage == ClassMatchingStage::Coarse ||
                 stage == ClassMatchingStage::Fine) &&
                (stage != ClassMatchingStage::Basic || std::is_sorted(pairs.begin(), pairs.end())),
            minimum_pair_support, pairs.size());
    if (pairs.empty()) {
        return {};
    }
    const auto stage_value = static_cast<std::int32_t>(stage);

    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> pair_rows;
    std::vector<bool> active(features.size(), false);
    std::vector<PairwiseMatches> union_records(pairs.size());
    std::vector<bool> output(pairs.size(), false);
    for (std::size_t position = 0; position < pairs.size(); ++position) {
        const auto [a, b] = pairs[position];
        const bool inserted = pair_rows.emplace(pairs[position], position).second;
        RASSERT(a < b && b < features.size() && inserted, a, b, features.size());
        active[a] = true;
        active[b] = true;
        PairwiseMatches& out = union_records[position];
        out.image_index_a = static_cast<std::size_t>(a);
        out.image_index_b = static_cast<std::size_t>(b);
        if (stage == ClassMatchingStage::Basic) {
            out.selection_score = 0;
            output[position] = !features[a].keypoints.empty() && !features[b].keypoints.empty();
        }
    }

    for (const bool person_class : {true, false}) {
        ClassMatchingPass pass;
        const std::vector<std::vector<std::size_t>> row_maps =
            partition(features, active, person_class, pass.features, true);
        const bool any_pair = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
            return !row_maps[pair.first].empty() && !row_maps[pair.second].empty();
        });
        if (!any_pair) {
            continue;
        }

        if (stage == ClassMatchingStage::Fine) {
            const std::vector<std::vector<std::size_t>> guidance_row_maps =
                partition(guidance_features, active, person_class, pass.guidance_features, false);
            std::vector<std::vector<std::size_t>> inverse(guidance_features.size());
            for (std::size_t image = 0; image < guidance_features.size(); ++image) {
                if (!active[image]) {
                    continue;
                }
                inverse[image].assign(guidance_features[image].keypoints.size(), kMissingRow);
                for (std::size_t k = 0; k < guidance_row_maps[image].size(); ++k) {
                    inverse[image].at(guidance_row_maps[image][k]) = k;
                }
            }
            for (const PairwiseMatches& guidance : guidance_matches) {
                if (pair_rows.find({guidance.image_index_a, guidance.image_index_b}) == pair_rows.end()) {
                    continue;
                }
                PairwiseMatches restricted;
                restricted.image_index_a = guidance.image_index_a;
                restricted.image_index_b = guidance.image_index_b;
                for (const KeypointMatch& entry : guidance.matches) {
                    const std::size_t ai = inverse.at(guidance.image_index_a).at(entry.keypoint_index_a);
                    const std::size_t bi = inverse.at(guidance.image_index_b).at(entry.keypoint_index_b);
                    RASSERT((ai == kMissingRow) == (bi == kMissingRow), guidance.image_index_a,
                            guidance.image_index_b, entry.keypoint_index_a, entry.keypoint_index_b);
                    if (ai == kMissingRow) {
                        continue;
                    }
                    KeypointMatch moved = entry;
                    moved.keypoint_index_a = ai;
                    moved.keypoint_index_b = bi;
                    restricted.matches.push_back(moved);
                }
                if (!restricted.matches.empty()) {
                    pass.guidance_matches.push_back(std::move(restricted));
                }
            }
        }

        const std::vector<PairwiseMatches> pass_result = match(pass);
        std::vector<bool> seen(pairs.size(), false);
        std::uint64_t pass_matches = 0;
        for (const PairwiseMatches& result : pass_result) {
            const auto found = pair_rows.find({result.image_index_a, result.image_index_b});
            RASSERT(found != pair_rows.end() && !seen.at(found->second), result.image_index_a,
                    result.image_index_b);
            seen[found->second] = true;
            output[found->second] = true;
            PairwiseMatches& out = union_records[found->second];
            const std::vector<std::size_t>& rows_a = row_maps.at(result.image_index_a);
            const std::vector<std::size_t>& rows_b = row_maps.at(result.image_index_b);
            for (const KeypointMatch& entry : result.matches) {
                KeypointMatch joined = entry;
                joined.keypoint_index_a = rows_a.at(entry.keypoint_index_a);
                joined.keypoint_index_b = rows_b.at(entry.keypoint_index_b);
                out.matches.push_back(joined);
            }
            pass_matches += result.matches.size();
            if (stage == ClassMatchingStage::Basic) {
                RASSERT(result.selection_score >= 0 &&
                            result.selection_score <= std::numeric_limits<int>::max() - out.selection_score,
                        result.selection_score, out.selection_score);
                out.selection_score += result.selection_score;
            }
        }

        std::ostringstream line;
        line << "stage=same_class_pass matching_stage=" << stage_value
             << " class=" << (person_class ? "person" : "background") << " logical_pairs=" << pairs.size()
             << " matches=" << pass_matches << " acceptance=deferred_until_union seed=2391\n";
        writeLine(line.str());
    }

    const auto key = [](const KeypointMatch& m) { return std::make_tuple(m.keypoint_index_a, m.keypoint_index_b); };
    std::vector<PairwiseMatches> joined;
    std::size_t accepted_pairs = 0;
    for (std::size_t position = 0; position < pairs.size(); ++position) {
        if (!output[position]) {
            continue;
        }
        PairwiseMatches& out = union_records[position];
        std::sort(out.matches.begin(), out.matches.end(),
                  [&](const KeypointMatch& a, const KeypointMatch& b) { return key(a) < key(b); });
        RASSERT(std::adjacent_find(out.matches.begin(), out.matches.end(),
                                   [&](const auto& a, const auto& b) { return key(a) == key(b); }) ==
                    out.matches.end(),
                position);
        out.accepted = out.matches.size() >= static_cast<std::size_t>(minimum_pair_support);
        if (stage == ClassMatchingStage::Fine && !out.accepted) {
            continue;
        }
        accepted_pairs += out.accepted ? 1U : 0U;
        joined.push_back(out);
    }

    std::ostringstream line;
    line << "stage=same_class_union matching_stage=" << stage_value << " logical_pairs=" << pairs.size()
         << " output_pairs=" << joined.size() << " accepted_pairs=" << accepted_pairs
         << " min_pair_support=" << minimum_pair_support << " threshold_scope=union\n";
    writeLine(line.str());
    return joined;
}

}  // namespace kestrivan::algorithms
