// The quantisation worker of the streamed matching driver: on its GPU worker
// thread it quantises each image's descriptors once and cuts the image's
// three stage images out of the same codes, each under its stage's keypoint
// budget, people first when the configuration asks for it.

#include <memory>
#include <syncstream>
#include <iostream>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/matching.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::streamed {
namespace {

// Sets the thread's GPU execution API and puts the previous one back.
class ThreadApiScope {
public:
    explicit ThreadApiScope(base::gpu::GpuExecutionApi api) : previous_(setThreadGpuExecutionApi(api)) {}
    ~ThreadApiScope() { restoreThreadGpuExecutionApi(previous_); }
    ThreadApiScope(const ThreadApiScope&) = delete;
    ThreadApiScope& operator=(const ThreadApiScope&) = delete;

private:
    base::gpu::GpuExecutionApi previous_;
};

// What one worker thread holds from its start to its end; members are
// released in reverse order: workspace, thread API, worker context.
struct Resources {
    GpuWorkerContext context;
    ThreadApiScope api;
    std::unique_ptr<DescriptorQuantizationApplyWorkspace> quantizer;

    Resources(const GpuWorkerDevice& device, const DescriptorQuantizationModel* model, std::uint64_t rows)
        : context(makeGpuWorkerContext(device)), api(device.gpu_api) {
        if (model != nullptr) {
            // Sized once for the largest image of the run, reused for all.
            quantizer = std::make_unique<DescriptorQuantizationApplyWorkspace>(*model, rows, device.gpu_api);
        }
        RASSERT(model!=nullptr || rows==0U, rows);
    }
};

MatchingStageImages buildStageImages(const QuantizationWorkerInputs& inputs, const Resources& resources,
                                     std::uint64_t item, MatchingSourceImage&& image) {
    const std::vector<std::uint64_t>& counts = *inputs.counts;
    const std::array<std::int32_t, kMatchingDataStageCount>& bits = inputs.bits;
    const std::uint32_t required = inputs.config->priority_required_flags;
    const std::uint64_t id = inputs.ids->at(item);
    RASSERT(image.keypoints.size()==counts.at(id) && image.descriptors.size()==counts.at(id), id);

    const std::size_t row_count = image.keypoints.size();
    const std::span<const std::uint32_t> flags(image.semantic_flags);
    if (required != 0U) {
        base::validateKeypointPriorityFlags(flags, row_count, required);
    }
    if (inputs.config->matcher.same_class) {
        base::validateClassifiedKeypointFlags(flags, row_count);
    }

    const QuantizedDescriptorSet packed = resources.quantizer != nullptr
                                              ? resources.quantizer->apply(image.descriptors)
                                              : emptyQuantizedDescriptorSet(inputs.quantizer_bit_count);
    const std::pair<std::int32_t, std::int32_t> size = inputs.sizes->at(id);

    MatchingStageImages stages;
    for (std::size_t stage = 0; stage < kMatchingDataStageCount; ++stage) {
        if (inputs.coarse_stage_only && stage != static_cast<std::size_t>(MatchingDataStage::Coarse)) {
            continue;
        }
        MatchingStageImage& out = stages[stage];
        ImageMatchingData& features = out.features;
        features.image_index = id;
        features.width = size.first;
        features.height = size.second;
        out.detector_rows = selectMatchingStageKeypointIndices(image.keypoints, size.first, size.second,
                                                               inputs.budgets.at(stage), required, flags);
        const std::vector<std::uint64_t>& rows = out.detector_rows;

        if (required != 0U) {
            std::uint64_t person_selected = 0;
            for (const std::uint64_t row : rows) {
                if ((image.semantic_flags.at(row) & required) == required) {
                    person_selected += 1;
                }
            }
            // One whole line even when several workers log at once.
            std::osyncstream(std::cout) << "stage=matching_people_first_quota image=" << id
                                        << " matching_stage=" << stage << " budget=" << inputs.budgets.at(stage)
                                        << " person_selected=" << person_selected
                                        << " background_selected=" << (rows.size() - person_selected)
                                        << " policy=person_then_background_same_spatial_selector seed=2391\n";
        }

        // A stage narrower than the primary code takes the additional one
        // (the 128-bit basic code of a 256-bit quantiser).
        const bool additional = bits.at(stage) != packed.primary_bits;
        RASSERT(!additional || bits.at(stage)==packed.additional_bits, bits.at(stage), packed.primary_bits,
                packed.additional_bits);
        const std::vector<std::vector<std::uint8_t>>& codes = additional ? packed.additional_codes : packed.primary_codes;

        features.keypoints.reserve(rows.size());
        features.descriptors_binary_packed.reserve(rows.size());
        if (!image.semantic_flags.empty()) {
            features.semantic_flags.reserve(rows.size());
        }
        for (const std::uint64_t row : rows) {
            features.keypoints.push_back(image.keypoints[row]);
            RASSERT(row < codes.size(), id, stage, row, codes.size());
            features.descriptors_binary_packed.push_back(codes[row]);
            if (!image.semantic_flags.empty()) {
                features.semantic_flags.push_back(image.semantic_flags.at(row));
            }
        }
        features.descriptor_bit_count = bits.at(stage);
    }
    // The raw rows go now rather than when the pipeline drops the payload.
    image = MatchingSourceImage{};
    return stages;
}

}  // namespace

QuantizationWorkerStep makeQuantizationWorker(const QuantizationWorkerInputs& inputs, std::size_t worker) {
    const GpuWorkerDevice& device = inputs.workers->devices.at(inputs.specs->at(worker).group_index);
    // Shared so that the step stays copyable; the pipeline drops its only
    // copy on this worker thread, which releases the device resources there.
    auto resources = std::make_shared<const Resources>(device, inputs.model, inputs.maximum_rows);
    return [inputs, resources](std::uint64_t item, MatchingSourceImage&& image) {
        return buildStageImages(inputs, *resources, item, std::move(image));
    };
}

}  // namespace kestrivan::algorithms::streamed
