#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "algorithms/keypoints_matching/matching/hamming_batch_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_cluster_filter_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_guided_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/rassert/rassert.h"

#ifdef KESTRIVAN_HAVE_CUDA
#include "base/gpu/hamming_batch_matcher_cuda.h"
#include "base/gpu/hamming_cluster_filter_cuda.h"
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_guided_cuda.h"
#include "base/gpu/hamming_matcher_cuda.h"
#endif

namespace kestrivan::algorithms {
namespace {

thread_local BasicMatchingProfileCounters profile_counters;

std::uint64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

base::gpu::HammingMatchResult matchOnThreadBackend(const base::gpu::BinaryDescriptorView& query,
                                                   const base::gpu::BinaryDescriptorView& train,
                                                   const base::gpu::HammingMatchConfig& config) {
    if (threadUsesVulkanMatching()) {
        return matchBinaryDescriptorsVulkan(query, train, config);
    }
#ifdef KESTRIVAN_HAVE_CUDA
    return base::gpu::matchBinaryDescriptorsCuda(query, train, config);
#else
    base::gpu::HammingMatchResult result;
    result.backend = "cuda_hamming_batch_" + std::to_string(query.bit_count);
    result.error = "the CUDA back end is not part of this build";
    return result;
#endif
}

// Flattens both images and runs one dense call on the thread's back end,
// feeding the profile counters when they are on.
base::gpu::HammingMatchResult denseMatch(const ImageMatchingData& query, const ImageMatchingData& train,
                                         std::uint64_t query_count, std::uint64_t train_count, bool bidirectional,
                                         double ratio_test) {
    const bool profile = basicMatchingProfileEnabled();
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> query_bytes = flattenDescriptors(query);
    const std::vector<std::uint8_t> train_bytes = flattenDescriptors(train);
    if (profile) {
        profile_counters.flatten_calls += 2;
        profile_counters.flatten_bytes += query_bytes.size() + train_bytes.size();
        profile_counters.flatten_ns += nanosecondsSince(t0);
    }

    const base::gpu::BinaryDescriptorView query_view{query_bytes.data(), query_count, query.descriptor_bit_count,
                                                     nullptr};
    const base::gpu::BinaryDescriptorView train_view{train_bytes.data(), train_count, train.descriptor_bit_count,
                                                     nullptr};
    base::gpu::HammingMatchConfig config;
    config.ratio_test = ratio_test;
    config.bidirectional = bidirectional;
    config.max_angle_degrees = 30.0F;
    config.keep_forward_best = false;

    const auto t1 = std::chrono::steady_clock::now();
    base::gpu::HammingMatchResult gpu_result = matchOnThreadBackend(query_view, train_view, config);
    if (profile) {
        profile_counters.backend_calls += 1;
        profile_counters.backend_ns += nanosecondsSince(t1);
    }
    RASSERT(gpu_result.executed, gpu_result.error);
    return gpu_result;
}

constexpr const char* kNoCudaBuild = "the CUDA back end is not part of this build";

// The neighbour count of the cluster filter; the back ends accept no other.
constexpr std::int32_t gpu_neighbor_count = base::gpu::kClusterNeighborCount;

bool switchIsOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

base::gpu::ApproximateGridClusterMaskResult clusterMasksOnThreadBackend(
    const std::vector<base::gpu::ClusterMatchPoint>& source_points,
    const std::vector<base::gpu::ClusterMatchPoint>& target_points, const base::gpu::ApproximateGridClusterConfig& config) {
    if (threadUsesVulkanMatching()) {
        return approximateGridClusterMasksBidirectionalVulkan(source_points.data(), target_points.data(),
                                                              source_points.size(), config);
    }
#ifdef KESTRIVAN_HAVE_CUDA
    return base::gpu::approximateGridClusterMasksBidirectionalCuda(source_points.data(), target_points.data(),
                                                                   source_points.size(), config);
#else
    base::gpu::ApproximateGridClusterMaskResult result;
    result.backend = "cuda_approx_grid_cluster_k5";
    result.error = kNoCudaBuild;
    return result;
#endif
}

base::gpu::ApproximateGridClusterMaskBatchResult clusterMaskBatchOnThreadBackend(
    const std::vector<base::gpu::ApproximateGridClusterJob>& requests) {
    if (threadUsesVulkanMatching()) {
        return approximateGridClusterMasksBidirectionalBatchVulkan(requests.data(), requests.size());
    }
#ifdef KESTRIVAN_HAVE_CUDA
    return base::gpu::approximateGridClusterMasksBidirectionalBatchCuda(requests.data(), requests.size());
#else
    base::gpu::ApproximateGridClusterMaskBatchResult result;
    result.backend = "cuda_approx_grid_cluster_k5_mask_batch";
    result.error = kNoCudaBuild;
    return result;
#endif
}

base::gpu::ApproximateGridClusterCountBatchResult clusterCountBatchOnCuda(
    const std::vector<base::gpu::ApproximateGridClusterJob>& requests) {
#ifdef KESTRIVAN_HAVE_CUDA
    return base::gpu::approximateGridClusterCountsBidirectionalBatchCuda(requests.data(), requests.size());
#else
    (void)requests;
    base::gpu::ApproximateGridClusterCountBatchResult result;
    result.backend = "cuda_approx_grid_cluster_k5_batch";
    result.error = kNoCudaBuild;
    return result;
#endif
}

// The positions of both keypoints of every match; the caller has checked
// the indices.
void gatherClusterPoints(const ImageMatchingData& source, const ImageMatchingData& target,
                         const std::vector<KeypointMatch>& matches, std::vector<base::gpu::ClusterMatchPoint>& source_points,
                         std::vector<base::gpu::ClusterMatchPoint>& target_points) {
    source_points.clear();
    target_points.clear();
    source_points.reserve(matches.size());
    target_points.reserve(matches.size());
    for (const KeypointMatch& match : matches) {
        const SiftKeypoint& a = source.keypoints[static_cast<std::size_t>(match.keypoint_index_a)];
        const SiftKeypoint& b = target.keypoints[static_cast<std::size_t>(match.keypoint_index_b)];
        source_points.push_back({a.x, a.y});
        target_points.push_back({b.x, b.y});
    }
}

base::gpu::ApproximateGridClusterConfig clusterConfigFor(const ImageMatchingData& source,
                                                         const ImageMatchingData& target, std::uint64_t match_count,
                                                         const base::gpu::ApproximateClusterSettings& settings,
                                                         std::int32_t min_support) {
    base::gpu::ApproximateGridClusterConfig config;
    config.source_image_width = source.width;
    config.source_image_height = source.height;
    config.target_image_width = target.width;
    config.target_image_height = target.height;
    config.source_cell_size = clusterCellSizeFor(settings.cluster_cell_size, source.width, source.height, match_count);
    config.target_cell_size = clusterCellSizeFor(settings.cluster_cell_size, target.width, target.height, match_count);
    config.cell_radius = settings.approx_big_cluster_cell_radius;
    config.neighbor_count = gpu_neighbor_count;
    config.min_support = min_support;
    return config;
}

// Resolves the support and checks the settings the batch entries share.
std::int32_t checkedBatchClusterSupport(const base::gpu::ApproximateClusterSettings& settings) {
    const std::int32_t approx_big_cluster_cell_radius = settings.approx_big_cluster_cell_radius;
    const std::int32_t big_cluster_k = settings.big_cluster_k;
    const double big_cluster_threshold = settings.big_cluster_threshold;
    const std::int32_t gpu_min_support = resolveClusterMinSupport(settings);
    RASSERT(approx_big_cluster_cell_radius >= 0 && big_cluster_k > 0 && big_cluster_threshold > 0.0 &&
                big_cluster_threshold <= 1.0 && gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count,
            approx_big_cluster_cell_radius, big_cluster_k, big_cluster_threshold, gpu_min_support);
    return gpu_min_support;
}

// Checks a pair's image indices and match keypoint rows, and gathers its
// match positions.
void gatherCheckedPair(const std::vector<ImageMatchingData>& features, const std::pair<std::size_t, std::size_t>& pair,
                       const std::vector<KeypointMatch>& matches, std::vector<base::gpu::ClusterMatchPoint>& source_points,
                       std::vector<base::gpu::ClusterMatchPoint>& target_points) {
    RASSERT(pair.first < features.size() && pair.second < features.size(), pair.first, pair.second, features.size());
    const ImageMatchingData& source = features[pair.first];
    const ImageMatchingData& target = features[pair.second];
    for (const KeypointMatch& match : matches) {
        RASSERT(match.keypoint_index_a < source.keypoints.size() && match.keypoint_index_b < target.keypoints.size(),
                match.keypoint_index_a, match.keypoint_index_b, source.keypoints.size(), target.keypoints.size());
    }
    gatherClusterPoints(source, target, matches, source_points, target_points);
}

// The pairs of a cluster batch sent to the device, with their point arrays;
// the requests point into these arrays, so they must outlive the call.
struct ClusterBatchJobs {
    std::vector<std::size_t> pair_indices;
    std::vector<std::vector<base::gpu::ClusterMatchPoint>> source_points;
    std::vector<std::vector<base::gpu::ClusterMatchPoint>> target_points;

    void add(const std::vector<ImageMatchingData>& features, const ImageIndexPairs& pairs, std::size_t pair_index,
             const std::vector<KeypointMatch>& matches) {
        pair_indices.push_back(pair_index);
        source_points.emplace_back();
        target_points.emplace_back();
        gatherCheckedPair(features, pairs[pair_index], matches, source_points.back(), target_points.back());
    }

    std::vector<base::gpu::ApproximateGridClusterJob> requests(const std::vector<ImageMatchingData>& features,
                                                               const ImageIndexPairs& pairs,
                                                               const base::gpu::ApproximateClusterSettings& settings,
                                                               std::int32_t min_support) const {
        std::vector<base::gpu::ApproximateGridClusterJob> result;
        result.reserve(pair_indices.size());
        for (std::size_t job = 0; job < pair_indices.size(); ++job) {
            const std::pair<std::size_t, std::size_t>& pair = pairs[pair_indices[job]];
            base::gpu::ApproximateGridClusterJob request;
            request.source_match_points = source_points[job].data();
            request.target_match_points = target_points[job].data();
            request.match_count = source_points[job].size();
            request.config = clusterConfigFor(features[pair.first], features[pair.second], request.match_count,
                                              settings, min_support);
            result.push_back(request);
        }
        return result;
    }
};

}  // namespace

std::vector<KeypointMatch> matchUnguidedHamming(const ImageMatchingData& query, const ImageMatchingData& train,
                                                bool bidirectional, double ratio_test) {
    const std::size_t query_count = query.descriptorCount();
    const std::size_t train_count = train.descriptorCount();
    RASSERT(query_count > 0U, query_count);
    RASSERT(train_count > 0U, train_count);
    RASSERT(query.descriptor_bit_count == train.descriptor_bit_count, query.descriptor_bit_count,
            train.descriptor_bit_count);
    const base::gpu::HammingMatchResult gpu_result =
        denseMatch(query, train, query_count, train_count, bidirectional, ratio_test);
    return toKeypointMatches(gpu_result.matches);
}

BasicMatchSets matchUnguidedHammingBasicSets(const ImageMatchingData& query, const ImageMatchingData& train,
                                             double ratio_test) {
    const std::size_t query_count = query.descriptorCount();
    const std::size_t train_count = train.descriptorCount();
    RASSERT(query_count > 0U && train_count > 0U && query.descriptor_bit_count == train.descriptor_bit_count,
            query_count, train_count, query.descriptor_bit_count, train.descriptor_bit_count);
    const base::gpu::HammingMatchResult gpu_result =
        denseMatch(query, train, query_count, train_count, true, ratio_test);
    RASSERT(train_count <= std::numeric_limits<std::uint64_t>::max() / 2U &&
                query_count <= std::numeric_limits<std::uint64_t>::max() / (2U * train_count),
            query_count, train_count);
    BasicMatchSets sets;
    sets.ratio_matches = toKeypointMatches(gpu_result.ratio_matches);
    sets.reciprocal_matches = toKeypointMatches(gpu_result.matches);
    sets.directional_candidate_count =
        2U * static_cast<std::uint64_t>(query_count) * static_cast<std::uint64_t>(train_count);
    return sets;
}

std::vector<BasicMatchSets> matchUnguidedHammingBasicBatch(const std::vector<ImageMatchingData>& features,
                                                           const ImageIndexPairs& pairs, bool masked_candidates,
                                                           double ratio_test) {
    if (pairs.empty()) {
        return {};
    }
    // The Vulkan batch needs a mask per row: without candidate restriction
    // each pair replays the dense matcher.
    if (threadUsesVulkanMatching() && !masked_candidates) {
        std::cout << ("[basic-matching-batch] backend=vulkan implementation=dense_semantic_serial_pair_replay "
                      "pair_count=" +
                      std::to_string(pairs.size()) + "\n")
                  << std::flush;
        std::vector<BasicMatchSets> output;
        output.reserve(pairs.size());
        std::size_t empty_pairs = 0;
        for (const std::pair<std::size_t, std::size_t>& pair : pairs) {
            RASSERT(pair.first < features.size() && pair.second < features.size(), pair.first, pair.second,
                    features.size());
            const ImageMatchingData& query = features[pair.first];
            const ImageMatchingData& train = features[pair.second];
            if (query.descriptorCount() != 0U && train.descriptorCount() != 0U) {
                output.push_back(matchUnguidedHammingBasicSets(query, train, ratio_test));
            } else {
                output.emplace_back();
                ++empty_pairs;
            }
        }
        std::cout << ("[basic-matching-batch] backend=vulkan empty_endpoint_pairs=" + std::to_string(empty_pairs) +
                      " empty_jobs_preserved=1\n")
                  << std::flush;
        return output;
    }

    RASSERT(!features.empty(), features.size());
    const bool profile = basicMatchingProfileEnabled();
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<std::vector<std::uint8_t>> flattened(features.size());
    std::vector<base::gpu::BinaryDescriptorView> views;
    views.reserve(features.size());
    std::uint64_t descriptor_bytes = 0;
    for (std::size_t image_index = 0; image_index < features.size(); ++image_index) {
        const ImageMatchingData& feature = features[image_index];
        flattened[image_index] = flattenDescriptors(feature);
        RASSERT(!masked_candidates || feature.basic_bucket_membership_masks.size() == feature.descriptorCount(),
                image_index, masked_candidates, feature.basic_bucket_membership_masks.size(),
                feature.descriptorCount());
        RASSERT(flattened.at(image_index).size() <= std::numeric_limits<std::size_t>::max() - descriptor_bytes,
                image_index, flattened.at(image_index).size(), descriptor_bytes);
        descriptor_bytes += flattened[image_index].size();
        views.push_back(base::gpu::BinaryDescriptorView{
            flattened[image_index].data(), feature.descriptorCount(), feature.descriptor_bit_count,
            masked_candidates ? feature.basic_bucket_membership_masks.data() : nullptr});
    }

    // A pair touching an image without descriptors has nothing to compare:
    // its answer is empty and it is never sent, so a featureless photo
    // cannot fail the whole list. Without any pair left there is nothing to
    // plan (and no mask to build a signature from).
    std::vector<bool> pair_has_rows(pairs.size(), false);
    bool any_pair_has_rows = false;
    for (std::size_t pair_index = 0; pair_index < pairs.size(); ++pair_index) {
        const std::pair<std::size_t, std::size_t>& pair = pairs[pair_index];
        RASSERT(pair.first < views.size() && pair.second < views.size(), pair.first, pair.second, views.size());
        pair_has_rows[pair_index] = views[pair.first].descriptor_count > 0U && views[pair.second].descriptor_count > 0U;
        any_pair_has_rows = any_pair_has_rows || pair_has_rows[pair_index];
    }
    if (!any_pair_has_rows) {
        return std::vector<BasicMatchSets>(pairs.size());
    }

    std::vector<std::map<std::uint64_t, std::uint64_t>> histograms;
    std::vector<std::uint64_t> signatures;
    std::uint64_t maximum_candidate_ranges = 0;
    std::uint64_t maximum_candidate_indices = 0;
    if (masked_candidates) {
        histograms.resize(features.size());
        for (std::size_t image_index = 0; image_index < features.size(); ++image_index) {
            for (const std::uint64_t mask : features[image_index].basic_bucket_membership_masks) {
                ++histograms[image_index][mask];
            }
            for (const auto& [mask, count] : histograms[image_index]) {
                signatures.push_back(mask);
            }
        }
        std::sort(signatures.begin(), signatures.end());
        signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
        RASSERT(!signatures.empty() && signatures.size() <= 128U &&
                    features.size() <= std::numeric_limits<std::size_t>::max() / signatures.size(),
                signatures.size(), features.size());
        maximum_candidate_ranges = features.size() * signatures.size();
        for (const std::map<std::uint64_t, std::uint64_t>& histogram : histograms) {
            for (const std::uint64_t signature : signatures) {
                for (const auto& [mask, train_count] : histogram) {
                    if ((signature & mask) == 0U) {
                        continue;
                    }
                    RASSERT(train_count <= std::numeric_limits<std::size_t>::max() - maximum_candidate_indices,
                            train_count, maximum_candidate_indices);
                    maximum_candidate_indices += train_count;
                }
            }
        }
    }
    if (profile) {
        profile_counters.flatten_calls += features.size();
        profile_counters.flatten_bytes += descriptor_bytes;
        profile_counters.flatten_ns += nanosecondsSince(t0);
    }

    // Capacities of every chunk, before the first is matched.
    std::uint64_t maximum_query_rows = 0;
    std::uint64_t maximum_descriptor_bytes = descriptor_bytes;
    std::uint64_t forward_query_rows = 0;
    const std::size_t row_bytes = static_cast<std::size_t>(features[0].descriptor_bit_count) / 8U;
    for (std::size_t begin = 0; begin < pairs.size(); begin += kBasicBatchPairsPerChunk) {
        const std::size_t end = std::min(pairs.size(), begin + kBasicBatchPairsPerChunk);
        std::size_t chunk_forward_rows = 0;
        std::size_t chunk_reverse_rows = 0;
        std::size_t chunk_compact_rows = 0;
        for (std::size_t pair_index = begin; pair_index < end; ++pair_index) {
            const std::pair<std::size_t, std::size_t>& pair = pairs[pair_index];
            RASSERT(pair.first < views.size() && pair.second < views.size(), pair.first, pair.second, views.size());
            const std::size_t query_rows = views[pair.first].descriptor_count;
            const std::size_t train_rows = views[pair.second].descriptor_count;
            const std::size_t compact_rows = std::min(query_rows, train_rows);
            RASSERT(query_rows <= std::numeric_limits<std::size_t>::max() - chunk_forward_rows &&
                        train_rows <= std::numeric_limits<std::size_t>::max() - chunk_reverse_rows &&
                        compact_rows <= std::numeric_limits<std::size_t>::max() - chunk_compact_rows,
                    query_rows, train_rows, compact_rows);
            chunk_forward_rows += query_rows;
            chunk_reverse_rows += train_rows;
            chunk_compact_rows += compact_rows;
        }
        RASSERT(chunk_forward_rows <= std::numeric_limits<std::uint64_t>::max() - forward_query_rows &&
                    chunk_reverse_rows <= std::numeric_limits<std::size_t>::max() - chunk_forward_rows,
                chunk_forward_rows, chunk_reverse_rows, forward_query_rows);
        forward_query_rows += chunk_forward_rows;
        maximum_query_rows = std::max<std::uint64_t>(
            {maximum_query_rows, chunk_compact_rows, chunk_forward_rows + chunk_reverse_rows});
        RASSERT(chunk_compact_rows <= std::numeric_limits<std::size_t>::max() / row_bytes &&
                    chunk_compact_rows * row_bytes <= std::numeric_limits<std::size_t>::max() - descriptor_bytes,
                chunk_compact_rows, row_bytes, descriptor_bytes);
        maximum_descriptor_bytes =
            std::max<std::uint64_t>(maximum_descriptor_bytes, descriptor_bytes + chunk_compact_rows * row_bytes);
    }
    const std::size_t maximum_jobs = std::min(pairs.size(), kBasicBatchPairsPerChunk);

    const bool vulkan = threadUsesVulkanMatching();
    bool retained_outer_workspace = false;
    std::unique_ptr<VulkanMaskedHammingBatchWorkspace> vulkan_workspace;
#ifdef KESTRIVAN_HAVE_CUDA
    std::unique_ptr<base::gpu::CudaHammingBatchWorkspace> owned_cuda_workspace;
#endif
    if (vulkan) {
        std::uint64_t descriptor_rows = 0;
        for (const base::gpu::BinaryDescriptorView& view : views) {
            RASSERT(view.descriptor_count <= std::numeric_limits<std::size_t>::max() - descriptor_rows,
                    descriptor_rows, view.descriptor_count);
            descriptor_rows += view.descriptor_count;
        }
        vulkan_workspace = std::make_unique<VulkanMaskedHammingBatchWorkspace>(
            descriptor_bytes, descriptor_rows, maximum_query_rows, maximum_candidate_indices, views.size(),
            maximum_candidate_ranges, maximum_jobs);
        RASSERT(vulkan_workspace->available(), descriptor_bytes, descriptor_rows, maximum_query_rows,
                maximum_candidate_indices, maximum_candidate_ranges, vulkan_workspace->error());
        RASSERT(vulkan_workspace->prepareDescriptorPlan( views.data(), views.size()), views.size(), descriptor_bytes,
                maximum_candidate_indices, vulkan_workspace->error());
    } else {
#ifdef KESTRIVAN_HAVE_CUDA
        base::gpu::CudaHammingBatchWorkspace* cuda_workspace = nullptr;
        if (!masked_candidates && base::gpu::CudaHammingBatchWorkspace::current() != nullptr) {
            cuda_workspace = base::gpu::CudaHammingBatchWorkspace::current();
            retained_outer_workspace = true;
        } else {
            owned_cuda_workspace = std::make_unique<base::gpu::CudaHammingBatchWorkspace>(
                maximum_descriptor_bytes, maximum_query_rows, maximum_candidate_indices, maximum_candidate_ranges);
            cuda_workspace = owned_cuda_workspace.get();
        }
        RASSERT(cuda_workspace->available() && cuda_workspace->supports(maximum_descriptor_bytes,maximum_query_rows,maximum_candidate_indices,maximum_candidate_ranges),
                maximum_descriptor_bytes, maximum_query_rows, cuda_workspace->error());
        if (masked_candidates) {
            const bool descriptor_plan_prepared = cuda_workspace->prepareDescriptorPlan(views.data(), views.size());
            RASSERT(descriptor_plan_prepared, views.size(), descriptor_bytes, maximum_candidate_indices,
                    cuda_workspace->error());
        }
#else
        const bool cuda_back_end_built = false;
        RASSERT(cuda_back_end_built, kNoCudaBuild);
#endif
    }

    std::ostringstream line;
    line << "[basic-matching-batch] backend=" << (vulkan ? "vulkan" : "cuda") << " implementation="
         << (masked_candidates ? "direct_masked_bounded_preallocated_chunks" : "bounded_preallocated_chunks")
         << " pair_count=" << pairs.size() << " pairs_per_chunk=" << kBasicBatchPairsPerChunk
         << " descriptor_sets=" << views.size() << " descriptor_bytes=" << descriptor_bytes
         << " maximum_descriptor_bytes=" << maximum_descriptor_bytes << " maximum_query_rows=" << maximum_query_rows
         << " forward_query_rows=" << forward_query_rows << " data_dependent_compact_reverse_possible=1"
         << " retained_outer_workspace=" << (retained_outer_workspace ? 1 : 0) << "\n";
    std::cout << line.str() << std::flush;

    // Comparisons of one masked direction: every (query mask, train mask)
    // pair of rows whose masks meet.
    const auto masked_direction_count = [&](std::size_t first, std::size_t second) {
        std::uint64_t one_direction = 0;
        for (const auto& [a, query_count] : histograms[first]) {
            for (const auto& [b, train_count] : histograms[second]) {
                if ((a & b) == 0U) {
                    continue;
                }
                RASSERT(query_count == 0U || train_count <= std::numeric_limits<std::uint64_t>::max() / query_count,
                        first, second, a, b, query_count, train_count);
                const std::uint64_t product = query_count * train_count;
                const std::uint64_t count = one_direction;
                RASSERT(product <= std::numeric_limits<std::uint64_t>::max() - count, first, second, product, count);
                one_direction += product;
            }
        }
        return one_direction;
    };

    const auto t1 = std::chrono::steady_clock::now();
    base::gpu::HammingMatchConfig config;
    config.ratio_test = ratio_test;
    config.bidirectional = true;
    config.max_angle_degrees = 30.0F;
    config.keep_forward_best = false;
    std::vector<BasicMatchSets> output;
    output.reserve(pairs.size());
    std::uint64_t backend_calls = 0;
    for (std::size_t begin = 0; begin < pairs.size(); begin += kBasicBatchPairsPerChunk) {
        const std::size_t end = std::min(pairs.size(), begin + kBasicBatchPairsPerChunk);
        std::vector<base::gpu::HammingBatchJob> jobs;
        std::vector<std::size_t> job_pairs;
        for (std::size_t pair_index = begin; pair_index < end; ++pair_index) {
            if (pair_has_rows[pair_index]) {
                jobs.push_back(base::gpu::HammingBatchJob{pairs[pair_index].first, pairs[pair_index].second});
                job_pairs.push_back(pair_index);
            }
        }
        std::vector<BasicMatchSets> chunk_output(end - begin);
        if (!jobs.empty()) {
            base::gpu::HammingBatchResult batch;
            if (threadUsesVulkanMatching()) {
                batch = matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), jobs.data(), jobs.size(),
                                                               config);
            } else {
#ifdef KESTRIVAN_HAVE_CUDA
                batch = base::gpu::matchBinaryDescriptorBatchCuda(views.data(), views.size(), jobs.data(), jobs.size(),
                                                                  config);
#else
                batch.error = kNoCudaBuild;
#endif
            }
            ++backend_calls;
            RASSERT(batch.executed && batch.jobs.size() == jobs.size(), batch.executed, batch.jobs.size(),
                    jobs.size(), batch.error);
            for (std::size_t job_index = 0; job_index < jobs.size(); ++job_index) {
                const base::gpu::HammingBatchJobResult& job = batch.jobs[job_index];
                const std::pair<std::size_t, std::size_t>& pair = pairs[job_pairs[job_index]];
                BasicMatchSets& sets = chunk_output[job_pairs[job_index] - begin];
                sets.ratio_matches = toKeypointMatches(job.ratio_matches);
                sets.reciprocal_matches = toKeypointMatches(job.matches);
                if (masked_candidates) {
                    const std::uint64_t one_direction = masked_direction_count(pair.first, pair.second);
                    RASSERT(one_direction <= std::numeric_limits<std::uint64_t>::max() / 2U, pair.first, pair.second,
                            one_direction);
                    sets.directional_candidate_count = 2U * one_direction;
                } else {
                    RASSERT(job.candidate_count <= std::numeric_limits<std::uint64_t>::max() / 2U,
                            job.candidate_count);
                    sets.directional_candidate_count = 2U * job.candidate_count;
                }
            }
        }
        for (BasicMatchSets& sets : chunk_output) {
            output.push_back(std::move(sets));
        }
    }
    if (profile) {
        profile_counters.backend_calls += backend_calls;
        profile_counters.backend_ns += nanosecondsSince(t1);
    }
    RASSERT(output.size() == pairs.size(), output.size(), pairs.size());
    return output;
}

std::vector<BasicMatchSets> matchUnguidedHammingBasicBucketBatch(const std::vector<ImageMatchingData>& features,
                                                                 const ImageIndexPairs& pairs, double ratio_test) {
    if (pairs.empty()) {
        return {};
    }
    RASSERT(!features.empty(), features.size());
    return matchUnguidedHammingBasicBatch(features, pairs, true, ratio_test);
}

std::vector<KeypointMatch> matchGuidedHamming(
    const ImageMatchingData& query_fine, const ImageMatchingData& train_fine,
    const std::vector<base::gpu::CudaGuidedHammingPrediction>& forward_predictions,
    const std::vector<base::gpu::CudaGuidedHammingPrediction>* reverse_predictions, bool bidirectional,
    double ratio_test, double max_angle_degrees, GuidedHammingDiagnostics* diagnostics) {
    const std::size_t query_count = query_fine.descriptorCount();
    const std::size_t train_count = train_fine.descriptorCount();
    RASSERT(query_count > 0U, query_count);
    RASSERT(train_count > 0U, train_count);
    RASSERT(query_fine.descriptor_bit_count == train_fine.descriptor_bit_count, query_fine.descriptor_bit_count,
            train_fine.descriptor_bit_count);
    RASSERT(forward_predictions.size() == query_count, forward_predictions.size(), query_count);

    const std::vector<std::uint8_t> query_bytes = flattenDescriptors(query_fine);
    const std::vector<std::uint8_t> train_bytes = flattenDescriptors(train_fine);
    const base::gpu::BinaryDescriptorView query_view{query_bytes.data(), query_count, query_fine.descriptor_bit_count,
                                                     nullptr};
    const base::gpu::BinaryDescriptorView train_view{train_bytes.data(), train_count, train_fine.descriptor_bit_count,
                                                     nullptr};
    const auto keypointsOf = [](const ImageMatchingData& image) {
        std::vector<base::gpu::CudaKeypoint> keypoints;
        keypoints.reserve(image.keypoints.size());
        for (const SiftKeypoint& keypoint : image.keypoints) {
            keypoints.push_back({keypoint.x, keypoint.y, keypoint.scale, keypoint.orientation});
        }
        return keypoints;
    };
    const std::vector<base::gpu::CudaKeypoint> train_keypoints = keypointsOf(train_fine);
    const base::gpu::CudaGuidedHammingPredictionView forward_view{forward_predictions.data(),
                                                                  forward_predictions.size()};
    const base::gpu::CudaKeypointView train_keypoint_view{train_keypoints.data(), train_keypoints.size()};

    std::vector<base::gpu::CudaGuidedHammingPrediction> default_reverse;
    std::vector<base::gpu::CudaKeypoint> query_keypoints;
    base::gpu::CudaGuidedHammingPredictionView reverse_view;
    base::gpu::CudaKeypointView query_keypoint_view;
    if (bidirectional) {
        if (reverse_predictions != nullptr) {
            RASSERT(reverse_predictions->size() == train_count, reverse_predictions->size(), train_count);
            reverse_view = {reverse_predictions->data(), reverse_predictions->size()};
        } else {
            // The whole query image and every scale; the orientation test
            // still applies, against 0 degrees.
            default_reverse.assign(train_count, base::gpu::CudaGuidedHammingPrediction{0.0F, 0.0F, 1e9F, 0.0F, 0.0F, 1e9F});
            reverse_view = {default_reverse.data(), default_reverse.size()};
        }
        query_keypoints = keypointsOf(query_fine);
        query_keypoint_view = {query_keypoints.data(), query_keypoints.size()};
    }

    base::gpu::HammingMatchConfig config;
    config.ratio_test = ratio_test;
    config.bidirectional = bidirectional;
    config.max_angle_degrees = static_cast<float>(max_angle_degrees);
    config.keep_forward_best = false;

    const auto start = std::chrono::steady_clock::now();
    base::gpu::HammingMatchResult gpu_result;
    if (threadUsesVulkanMatching()) {
        gpu_result = matchBinaryDescriptorsGuidedTilesVulkan(query_view, train_view, forward_view, train_keypoint_view,
                                                             bidirectional ? &reverse_view : nullptr,
                                                             bidirectional ? &query_keypoint_view : nullptr, config);
    } else {
#ifdef KESTRIVAN_HAVE_CUDA
        gpu_result = base::gpu::matchBinaryDescriptorsGuidedTilesCuda(
            query_view, train_view, forward_view, train_keypoint_view, bidirectional ? &reverse_view : nullptr,
            bidirectional ? &query_keypoint_view : nullptr, config);
#else
        gpu_result.backend = "cuda_guided_hamming_" + std::to_string(query_fine.descriptor_bit_count);
        gpu_result.error = kNoCudaBuild;
#endif
    }
    const std::uint64_t elapsed = nanosecondsSince(start);
    if (diagnostics != nullptr) {
        *diagnostics = GuidedHammingDiagnostics{gpu_result.candidate_count, elapsed, 1U};
    }
    RASSERT(gpu_result.executed, gpu_result.error, query_count, train_count);
    return toKeypointMatches(gpu_result.matches);
}

std::int32_t resolveClusterMinSupport(const base::gpu::ApproximateClusterSettings& settings) {
    if (settings.gpu_min_support > 0) {
        return settings.gpu_min_support;
    }
    // Outside (0, 1] (NaN too) the conversion below could overflow; the
    // entries refuse such a threshold in any case.
    if (!(settings.big_cluster_threshold > 0.0 && settings.big_cluster_threshold <= 1.0)) {
        return 0;
    }
    const auto support = static_cast<std::int32_t>(std::ceil(5.0 * settings.big_cluster_threshold));
    return std::max(support, 1);
}

std::int32_t clusterCellSizeFor(std::int32_t cluster_cell_size, std::int32_t width, std::int32_t height,
                                std::uint64_t match_count) {
    if (cluster_cell_size > 0) {
        return cluster_cell_size;
    }
    // The cell area at which evenly spread matches would put 20 in each cell.
    const double area = std::max(static_cast<double>(width) * static_cast<double>(height), 1.0);
    const double s = area * 20.0 / static_cast<double>(std::max<std::uint64_t>(match_count, 1U));
    if (!(s > 1.0)) {
        return 8;
    }
    const double edge = std::min(std::sqrt(s), static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return std::max<std::int32_t>(8, static_cast<std::int32_t>(std::lround(edge)));
}

std::vector<KeypointMatch> filterApproximateClustersCuda(const ImageMatchingData& source,
                                                         const ImageMatchingData& target,
                                                         const std::vector<KeypointMatch>& input_matches,
                                                         const base::gpu::ApproximateClusterSettings& settings) {
    if (input_matches.empty()) {
        return {};
    }
    for (std::size_t i = 0; i < input_matches.size(); ++i) {
        RASSERT(input_matches[i].keypoint_index_a < source.keypoints.size(), i, input_matches[i].keypoint_index_a,
                source.keypoints.size());
        RASSERT(input_matches[i].keypoint_index_b < target.keypoints.size(), i, input_matches[i].keypoint_index_b,
                target.keypoints.size());
    }
    const std::int32_t approx_big_cluster_cell_radius = settings.approx_big_cluster_cell_radius;
    const std::int32_t big_cluster_k = settings.big_cluster_k;
    const double big_cluster_threshold = settings.big_cluster_threshold;
    RASSERT(source.width > 0, source.width);
    RASSERT(source.height > 0, source.height);
    RASSERT(target.width > 0, target.width);
    RASSERT(target.height > 0, target.height);
    RASSERT(approx_big_cluster_cell_radius >= 0, approx_big_cluster_cell_radius);
    RASSERT(big_cluster_k > 0, big_cluster_k);
    RASSERT(big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0, big_cluster_threshold);
    const std::int32_t gpu_min_support = resolveClusterMinSupport(settings);
    RASSERT(gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count, gpu_min_support);

    const std::size_t M = input_matches.size();
    const base::gpu::ApproximateGridClusterConfig config =
        clusterConfigFor(source, target, M, settings, gpu_min_support);
    std::vector<base::gpu::ClusterMatchPoint> source_points;
    std::vector<base::gpu::ClusterMatchPoint> target_points;
    gatherClusterPoints(source, target, input_matches, source_points, target_points);

    const base::gpu::ApproximateGridClusterMaskResult gpu_result =
        clusterMasksOnThreadBackend(source_points, target_points, config);
    RASSERT(gpu_result.executed, gpu_result.error);
    RASSERT(gpu_result.forward_mask.size() == M, gpu_result.forward_mask.size(), M);
    RASSERT(gpu_result.reverse_mask.size() == M, gpu_result.reverse_mask.size(), M);
    std::vector<KeypointMatch> kept;
    for (std::size_t i = 0; i < M; ++i) {
        if (gpu_result.forward_mask[i] != 0U || gpu_result.reverse_mask[i] != 0U) {
            kept.push_back(input_matches[i]);
        }
    }
    return kept;
}

std::vector<std::vector<KeypointMatch>> filterApproximateClustersBatch(
    const std::vector<ImageMatchingData>& features, const ImageIndexPairs& pairs,
    const std::vector<std::vector<KeypointMatch>>& input_matches, std::int32_t min_verified,
    const base::gpu::ApproximateClusterSettings& settings) {
    RASSERT(pairs.size() == input_matches.size() && min_verified > 0, pairs.size(), input_matches.size(),
            min_verified);
    std::vector<std::vector<KeypointMatch>> result = input_matches;
    const std::int32_t min_support = checkedBatchClusterSupport(settings);
    const auto start = std::chrono::steady_clock::now();

    ClusterBatchJobs jobs;
    for (std::size_t pair_index = 0; pair_index < pairs.size(); ++pair_index) {
        // Compared unsigned: a count as large as 2^31 must not wrap to "small".
        if (input_matches[pair_index].size() < static_cast<std::size_t>(min_verified)) {
            continue;
        }
        jobs.add(features, pairs, pair_index, input_matches[pair_index]);
    }
    const std::vector<std::size_t>& gpu_pairs = jobs.pair_indices;
    if (gpu_pairs.empty()) {
        return result;
    }

    const std::vector<base::gpu::ApproximateGridClusterJob> requests =
        jobs.requests(features, pairs, settings, min_support);
    const base::gpu::ApproximateGridClusterMaskBatchResult gpu_result = clusterMaskBatchOnThreadBackend(requests);
    RASSERT(gpu_result.executed && gpu_result.kept_masks.size() == requests.size(), gpu_result.executed,
            gpu_result.kept_masks.size(), requests.size(), gpu_result.error);

    std::uint64_t input_total = 0;
    std::uint64_t output_total = 0;
    for (std::size_t job = 0; job < gpu_pairs.size(); ++job) {
        const std::vector<KeypointMatch>& matches = input_matches[gpu_pairs[job]];
        const std::vector<std::uint32_t>& keep_mask = gpu_result.kept_masks[job];
        RASSERT(keep_mask.size() == matches.size(), gpu_pairs[job], keep_mask.size(), matches.size());
        std::vector<KeypointMatch>& kept = result[gpu_pairs[job]];
        kept.clear();
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (keep_mask[i] != 0U) {
                kept.push_back(matches[i]);
            }
        }
        input_total += matches.size();
        output_total += kept.size();
    }

    if (switchIsOn("KESTRIVAN_COARSE_CLUSTER_BATCH_VERIFY_SERIAL")) {
        for (const std::size_t pair_index : gpu_pairs) {
            const std::pair<std::size_t, std::size_t>& pair = pairs[pair_index];
            const std::vector<KeypointMatch> serial = filterApproximateClustersCuda(
                features[pair.first], features[pair.second], input_matches[pair_index], settings);
            const std::vector<KeypointMatch>& batched = result[pair_index];
            RASSERT(serial.size() == batched.size(), pair_index, serial.size(), batched.size());
            for (std::size_t match_index = 0; match_index < serial.size(); ++match_index) {
                RASSERT(serial.at(match_index).keypoint_index_a == batched.at(match_index).keypoint_index_a &&
                            serial.at(match_index).keypoint_index_b == batched.at(match_index).keypoint_index_b &&
                            serial.at(match_index).distance == batched.at(match_index).distance,
                        pair_index, match_index);
            }
        }
        std::ostringstream pass;
        pass << "[coarse-cluster-filter-batch-verify] result=PASS pair_count=" << pairs.size() << "\n";
        std::cout << pass.str() << std::flush;
    }

    std::ostringstream line;
    line << "[coarse-cluster-filter-batch] backend=" << (threadUsesVulkanMatching() ? "vulkan" : "cuda")
         << " pair_count=" << pairs.size() << " gpu_jobs=" << gpu_pairs.size()
         << " direct_small_jobs=" << (pairs.size() - gpu_pairs.size()) << " input_matches=" << input_total
         << " output_matches=" << output_total << " elapsed_ms=" << millisecondsSince(start)
         << " semantics=forward_or_reverse_k5_mask\n";
    std::cout << line.str() << std::flush;
    return result;
}

std::vector<std::int32_t> scoreApproximateClustersBatchCuda(const std::vector<ImageMatchingData>& features,
                                                            const ImageIndexPairs& pairs,
                                                            const std::vector<BasicMatchSets>& match_sets,
                                                            std::int32_t min_verified,
                                                            const base::gpu::ApproximateClusterSettings& settings) {
    RASSERT(pairs.size() == match_sets.size() && min_verified > 0, pairs.size(), match_sets.size(), min_verified);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int32_t> scores(pairs.size(), 0);

    if (threadUsesVulkanMatching()) {
        std::vector<std::vector<KeypointMatch>> lists;
        lists.reserve(match_sets.size());
        for (const BasicMatchSets& sets : match_sets) {
            lists.push_back(sets.reciprocal_matches);
        }
        const std::vector<std::vector<KeypointMatch>> filtered =
            filterApproximateClustersBatch(features, pairs, lists, min_verified, settings);
        RASSERT(filtered.size() == scores.size(), filtered.size(), scores.size());
        for (std::size_t index = 0; index < filtered.size(); ++index) {
            RASSERT(filtered.at(index).size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), index,
                    filtered.at(index).size());
            scores[index] = static_cast<std::int32_t>(filtered[index].size());
        }
        return scores;
    }

    const std::int32_t min_support = checkedBatchClusterSupport(settings);
    ClusterBatchJobs jobs;
    for (std::size_t pair_index = 0; pair_index < pairs.size(); ++pair_index) {
        const std::vector<KeypointMatch>& reciprocal = match_sets[pair_index].reciprocal_matches;
        if (reciprocal.size() < static_cast<std::size_t>(min_verified)) {
            scores[pair_index] = static_cast<std::int32_t>(reciprocal.size());
            continue;
        }
        jobs.add(features, pairs, pair_index, reciprocal);
    }
    const std::vector<std::size_t>& gpu_pairs = jobs.pair_indices;
    if (gpu_pairs.empty()) {
        return scores;
    }

    const std::vector<base::gpu::ApproximateGridClusterJob> requests =
        jobs.requests(features, pairs, settings, min_support);
    const base::gpu::ApproximateGridClusterCountBatchResult result = clusterCountBatchOnCuda(requests);
    RASSERT(result.executed && result.kept_counts.size() == requests.size(), result.executed,
            result.kept_counts.size(), requests.size(), result.error);
    for (std::size_t request_index = 0; request_index < requests.size(); ++request_index) {
        RASSERT(result.kept_counts.at(request_index) <= static_cast<std::uint32_t>( std::numeric_limits<int>::max()),
                request_index, result.kept_counts.at(request_index));
        scores[gpu_pairs[request_index]] = static_cast<std::int32_t>(result.kept_counts[request_index]);
    }

    if (switchIsOn("KESTRIVAN_BASIC_CLUSTER_BATCH_VERIFY_SERIAL")) {
        for (std::size_t pair_index = 0; pair_index < pairs.size(); ++pair_index) {
            const std::vector<KeypointMatch>& reciprocal = match_sets[pair_index].reciprocal_matches;
            std::int32_t serial_score = static_cast<std::int32_t>(reciprocal.size());
            if (reciprocal.size() >= static_cast<std::size_t>(min_verified)) {
                const std::pair<std::size_t, std::size_t>& pair = pairs[pair_index];
                serial_score = static_cast<std::int32_t>(
                    filterApproximateClustersCuda(features[pair.first], features[pair.second], reciprocal, settings)
                        .size());
            }
            RASSERT(serial_score == scores.at(pair_index), pair_index, serial_score, scores.at(pair_index));
        }
        std::ostringstream pass;
        pass << "[basic-cluster-score-batch-verify] result=PASS pair_count=" << pairs.size() << "\n";
        std::cout << pass.str() << std::flush;
    }

    std::size_t total_reciprocal_matches = 0;
    std::uint64_t total_kept = 0;
    for (std::size_t pair_index = 0; pair_index < pairs.size(); ++pair_index) {
        const std::size_t pair_matches = match_sets[pair_index].reciprocal_matches.size();
        RASSERT(pair_matches <= std::numeric_limits<std::size_t>::max() - total_reciprocal_matches &&
                    scores.at(pair_index) >= 0 &&
                    static_cast<std::uint64_t>(scores.at(pair_index)) <=
                        std::numeric_limits<std::uint64_t>::max() - total_kept,
                pair_index, pair_matches, scores.at(pair_index));
        total_reciprocal_matches += pair_matches;
        total_kept += static_cast<std::uint64_t>(scores[pair_index]);
    }

    std::ostringstream line;
    line << "[basic-cluster-score-batch] backend=cuda pair_count=" << pairs.size() << " gpu_jobs=" << requests.size()
         << " direct_small_jobs=" << (pairs.size() - requests.size())
         << " reciprocal_matches=" << total_reciprocal_matches << " kept_union=" << total_kept
         << " cell_radius=" << settings.approx_big_cluster_cell_radius << " min_support=" << min_support
         << " elapsed_ms=" << millisecondsSince(start) << " semantics=forward_or_reverse_k5_count\n";
    std::cout << line.str() << std::flush;
    return scores;
}

std::vector<std::uint8_t> flattenDescriptors(const ImageMatchingData& image) {
    const std::size_t count = image.descriptorCount();
    const std::size_t row_bytes = static_cast<std::size_t>(image.descriptor_bit_count) / 8U;
    RASSERT(row_bytes > 0U && count <= std::numeric_limits<std::size_t>::max() / row_bytes, count, row_bytes,
            image.descriptor_bit_count);
    std::vector<std::uint8_t> bytes(count * row_bytes, 0U);
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<std::uint8_t>& block = image.descriptors_binary_packed[i];
        RASSERT(block.size() == row_bytes, i, block.size(), row_bytes);
        std::memcpy(bytes.data() + i * row_bytes, block.data(), row_bytes);
    }
    return bytes;
}

std::vector<KeypointMatch> toKeypointMatches(const std::vector<base::gpu::HammingMatch>& matches) {
    std::vector<KeypointMatch> out;
    out.reserve(matches.size());
    for (const base::gpu::HammingMatch& match : matches) {
        KeypointMatch entry;
        entry.keypoint_index_a = static_cast<std::uint64_t>(match.query_index);
        entry.keypoint_index_b = static_cast<std::uint64_t>(match.train_index);
        entry.distance = static_cast<float>(match.distance);
        entry.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::NaturalMatch, 1.0,
                                                kNoSemanticEvidenceGroup};
        out.push_back(entry);
    }
    return out;
}

bool basicMatchingProfileEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KESTRIVAN_BASIC_MATCHING_PROFILE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void resetBasicMatchingProfileCounters() {
    profile_counters = BasicMatchingProfileCounters{};
}

BasicMatchingProfileCounters basicMatchingProfileCounters() {
    return profile_counters;
}

}  // namespace kestrivan::algorithms
