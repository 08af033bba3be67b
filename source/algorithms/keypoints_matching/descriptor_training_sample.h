#pragma once

// The quantiser's training sample of a run over stored features: the exact
// descriptor rows of the training plan, streamed image by image from the
// caller's store so that no image's descriptors are held longer than needed,
// and a diagnostic fingerprint that lets two runs be compared row for row.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace kestrivan::algorithms {

// One row the store returns for a requested descriptor index: the index
// followed by the 128 half-precision values of that row.
struct SelectedDescriptorTrainingRow {
    std::uint64_t descriptor_index = 0;
    Fp16DescriptorRow descriptor{};
};
static_assert(sizeof(SelectedDescriptorTrainingRow) == 264, "one training row is 8 + 256 bytes");

// Returns exactly one row per requested index, in the requested order.
// Called from I/O threads, possibly for several images at once.
using SelectedDescriptorTrainingRowSource = std::function<std::vector<SelectedDescriptorTrainingRow>(
    std::uint64_t image_index, std::span<const std::uint64_t> requested)>;

struct DescriptorQuantizationTrainingSample {
    std::vector<Fp16DescriptorRow> rows;  // in the plan's order
    base::parallel::StreamedWorkerPipelineTelemetry telemetry;  // zero when nothing streamed
    std::uint64_t represented_images = 0;
};

DescriptorQuantizationTrainingSample collectDescriptorQuantizationTrainingSample(
    const std::vector<std::uint64_t>& counts, const DescriptorQuantizationTrainingPlan& plan,
    const SelectedDescriptorTrainingRowSource& source, const base::parallel::StreamedWorkerPipelineOptions& options);

// FNV-1a 64 over the row count, then per row its image index, descriptor
// index and 256 descriptor bytes (little-endian).
std::uint64_t descriptorTrainingSampleFingerprint(const DescriptorQuantizationTrainingPlan& plan,
                                                  const std::vector<Fp16DescriptorRow>& rows);

}  // namespace kestrivan::algorithms
