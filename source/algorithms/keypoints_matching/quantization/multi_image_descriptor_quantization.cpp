#include "algorithms/keypoints_matching/quantization/multi_image_descriptor_quantization.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include "algorithms/keypoints_matching/quantization/diagnostic_line.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using Clock = std::chrono::steady_clock;

// The sampling seed of the training-row plan, reported with the skipped run
// so that its line carries the same reproducibility key as a trained one.
constexpr int kSamplingSeed = 2391;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void hashLittleEndian64(std::uint64_t value, std::uint64_t& hash) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFU);
    }
    hash = identityHash64(bytes, sizeof(bytes), hash);
}

}  // namespace

std::uint64_t orderedQuantizedDescriptorHash(const std::vector<QuantizedDescriptorSet>& results) {
    std::uint64_t hash = kIdentityHashStart;
    for (const QuantizedDescriptorSet& result : results) {
        hashLittleEndian64(static_cast<std::uint64_t>(static_cast<std::int64_t>(result.primary_bits)), hash);
        hashLittleEndian64(result.primary_codes.size(), hash);
        hashLittleEndian64(static_cast<std::uint64_t>(static_cast<std::int64_t>(result.additional_bits)), hash);
        hashLittleEndian64(result.additional_codes.size(), hash);
        for (const std::vector<std::uint8_t>& code : result.primary_codes) {
            hash = identityHash64(code.data(), code.size(), hash);
        }
        for (const std::vector<std::uint8_t>& code : result.additional_codes) {
            hash = identityHash64(code.data(), code.size(), hash);
        }
    }
    return hash;
}

std::vector<QuantizedDescriptorSet> quantizeMultiImageDescriptors(
    const std::vector<std::vector<Fp16DescriptorRow>>& per_image_fp16_descriptors,
    const DescriptorQuantizationConfig& config) {
    const Clock::time_point start = Clock::now();
    RASSERT(!per_image_fp16_descriptors.empty() && isSupportedDescriptorBitCount(config.bit_count) &&
                config.itq_iterations > 0 && config.training_sample_cap > 0 && config.training_per_image_cap >= 0,
            per_image_fp16_descriptors.size(), config.bit_count, config.itq_iterations, config.training_sample_cap,
            config.training_per_image_cap);

    std::vector<std::uint64_t> counts;
    counts.reserve(per_image_fp16_descriptors.size());
    std::size_t totalDescriptors = 0;
    for (const std::vector<Fp16DescriptorRow>& descriptors : per_image_fp16_descriptors) {
        RASSERT(descriptors.size() <= std::numeric_limits<std::size_t>::max() - totalDescriptors, descriptors.size(),
                totalDescriptors);
        totalDescriptors += descriptors.size();
        counts.push_back(descriptors.size());
    }

    if (totalDescriptors == 0) {
        std::ostringstream line;
        line << "[descriptor-quantization] RESULT images=" << per_image_fp16_descriptors.size()
             << " descriptors=0 model_training=skipped_empty_corpus primary_bits=" << config.bit_count
             << " seed=" << kSamplingSeed << "\n";
        writeDiagnosticLine(line.str());
        return std::vector<QuantizedDescriptorSet>(per_image_fp16_descriptors.size(),
                                                   emptyQuantizedDescriptorSet(config.bit_count));
    }

    // Only the planned rows are copied, so training cost stays bounded by the
    // sample cap however large the corpus is.
    const Clock::time_point sample_start = Clock::now();
    const DescriptorQuantizationTrainingPlan plan = planDescriptorQuantizationTrainingRows(counts, config);
    RASSERT(!plan.rows.empty(), per_image_fp16_descriptors.size(), totalDescriptors, config.training_sample_cap);
    std::vector<Fp16DescriptorRow> sample;
    sample.reserve(plan.rows.size());
    for (const DescriptorQuantizationTrainingPlanRow& row : plan.rows) {
        RASSERT(row.image_index < per_image_fp16_descriptors.size() &&
                    row.descriptor_index < per_image_fp16_descriptors.at(row.image_index).size(),
                row.image_index, row.descriptor_index, per_image_fp16_descriptors.size());
        sample.push_back(per_image_fp16_descriptors[row.image_index][row.descriptor_index]);
    }
    const double sample_ms = millisecondsSince(sample_start);

    {
        std::ostringstream line;
        line << "[descriptor-quantization] START images=" << per_image_fp16_descriptors.size()
             << " descriptors=" << totalDescriptors << " descriptor_dim=" << kSiftDescriptorDimension
             << " primary_bits=" << config.bit_count << " training_rows=" << sample.size()
             << " training_sample_cap=" << config.training_sample_cap
             << " configured_training_per_image_cap=" << config.training_per_image_cap
             << " effective_training_per_image_cap=" << plan.per_image_cap << " training_stride=" << plan.stride
             << " itq_iterations=" << config.itq_iterations
             << " itq_seed_base=1337 model_policy=shared_train_once_apply_bounded gpu_api=" << base::gpu::gpuExecutionApiName(config.gpu_api)
             << "\n";
        writeDiagnosticLine(line.str());
    }

    const Clock::time_point training_start = Clock::now();
    const DescriptorQuantizationModel model = trainDescriptorQuantizationModel(sample, config);
    const double model_training_ms = millisecondsSince(training_start);

    // Each apply prepares its own device resources: no workspace outlives
    // the call.
    const Clock::time_point apply_start = Clock::now();
    std::vector<QuantizedDescriptorSet> results;
    results.reserve(per_image_fp16_descriptors.size());
    for (const std::vector<Fp16DescriptorRow>& descriptors : per_image_fp16_descriptors) {
        results.push_back(applyDescriptorQuantizationModelImpl(descriptors, model, nullptr));
    }
    const double apply_ms = millisecondsSince(apply_start);

    const std::uint64_t ordered_hash = orderedQuantizedDescriptorHash(results);
    std::ostringstream line;
    line << "[descriptor-quantization] RESULT images=" << results.size() << " descriptors=" << totalDescriptors
         << " training_rows=" << sample.size() << " trained_rotation_blocks=" << model.rotations.size()
         << " sample_ms=" << sample_ms << " model_training_ms=" << model_training_ms
         << " itq_training_backend=" << model.itq_training_backend
         << " apply_backend=" << (model.cpu_apply ? "cpu_eigen_diagnostic" : base::gpu::gpuExecutionApiName(config.gpu_api))
         << " apply_ms=" << apply_ms << " ordered_hash=" << ordered_hash << " elapsed_ms=" << millisecondsSince(start)
         << "\n";
    writeDiagnosticLine(line.str());
    return results;
}

}  // namespace kestrivan::algorithms
