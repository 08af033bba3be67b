#include "algorithms/keypoints_matching/descriptor_training_sample.h"

#include <cstddef>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

// The plan rows of one image: positions [begin, end) of the plan.
struct ImageRun {
    std::uint64_t image_index = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

using SelectedRows = std::vector<SelectedDescriptorTrainingRow>;

// Loaded lists are leased by what they hold on the heap, not by their size.
std::uint64_t selectedRowsBytes(const SelectedRows& rows) {
    return static_cast<std::uint64_t>(rows.capacity()) * sizeof(SelectedDescriptorTrainingRow);
}

SelectedRows loadSelectedRows(const SelectedDescriptorTrainingRowSource& source, const ImageRun& run,
                              std::span<const std::uint64_t> requested) {
    try {
        SelectedRows rows = source(run.image_index, requested);
        RASSERT(rows.size()==requested.size(), run.image_index, rows.size(), requested.size());
        for (std::size_t row = 0; row < rows.size(); ++row) {
            RASSERT(rows.at(row).descriptor_index==requested[row], run.image_index, row,
                    rows.at(row).descriptor_index, requested[row]);
        }
        return rows;
    } catch (const base::parallel::CooperativeCancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error("quantization_sample_io selected image=" + std::to_string(run.image_index) +
                                 " error=" + error.what());
    }
}

void feedLittleEndian(std::uint64_t& hash, std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
        hash ^= (value >> (8 * byte)) & 0xFFU;
        hash *= 0x100000001b3ULL;
    }
}

}  // namespace

DescriptorQuantizationTrainingSample collectDescriptorQuantizationTrainingSample(
    const std::vector<std::uint64_t>& counts, const DescriptorQuantizationTrainingPlan& plan,
    const SelectedDescriptorTrainingRowSource& source, const base::parallel::StreamedWorkerPipelineOptions& options) {
    RASSERT(!counts.empty() && source && plan.stride>0 && plan.per_image_cap>=0, counts.size(), plan.stride,
            plan.per_image_cap);

    // One run per image with selected rows; the flat list keeps the plan's
    // descriptor indices so that each run hands its part on as one span.
    std::vector<ImageRun> runs;
    std::vector<std::uint64_t> requested_indices;
    requested_indices.reserve(plan.rows.size());
    for (std::size_t position = 0; position < plan.rows.size(); ++position) {
        const DescriptorQuantizationTrainingPlanRow& row = plan.rows[position];
        RASSERT(row.image_index<counts.size() && row.descriptor_index<counts.at(row.image_index), position,
                row.image_index, row.descriptor_index, counts.size());
        if (position > 0) {
            const DescriptorQuantizationTrainingPlanRow& before = plan.rows[position - 1];
            RASSERT(before.image_index<row.image_index || (before.image_index==row.image_index && before.descriptor_index<row.descriptor_index),
                    position, before.image_index, before.descriptor_index, row.image_index, row.descriptor_index);
        }
        if (runs.empty() || runs.back().image_index != row.image_index) {
            runs.push_back({row.image_index, position, position});
        }
        runs.back().end = position + 1;
        requested_indices.push_back(row.descriptor_index);
    }

    DescriptorQuantizationTrainingSample sample;
    sample.rows.reserve(plan.rows.size());
    sample.represented_images = runs.size();
    if (runs.empty()) {
        return sample;
    }

    const std::vector<base::parallel::IndexedWorkerSpec> specs{{"selected-descriptor-forward", 0}};
    const std::vector<std::uint64_t> owners(runs.size(), 0U);
    sample.telemetry = base::parallel::runStreamedWorkerPipeline(
        runs.size(), specs, owners, options,
        [&](std::uint64_t item) {
            const ImageRun& run = runs[item];
            const std::span<const std::uint64_t> requested(requested_indices.data() + run.begin, run.end - run.begin);
            return loadSelectedRows(source, run, requested);
        },
        [](std::uint64_t) { return [](SelectedRows&& rows) { return std::move(rows); }; },
        [&sample](std::uint64_t, SelectedRows&& rows) {
            for (const SelectedDescriptorTrainingRow& row : rows) {
                sample.rows.push_back(row.descriptor);
            }
        },
        selectedRowsBytes, selectedRowsBytes, selectedRowsBytes);

    const base::parallel::StreamedWorkerPipelineTelemetry& telemetry = sample.telemetry;
    std::ostringstream line;
    line << "stage=quantization_sample_io policy=exact_selected_original_rows seed=2391 represented_images="
         << runs.size() << " rows=" << sample.rows.size() << " io_threads_hint=" << options.io_threads
         << " effective_io_threads=" << telemetry.io_threads << " maximum_in_flight=" << telemetry.maximum_in_flight
         << " accounted_payload_peak_bytes=" << telemetry.peak_in_flight_bytes
         << " io_payload_bytes=" << telemetry.source_bytes
         << " io_wall_active_seconds=" << telemetry.io_active_seconds
         << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
         << " sink_active=" << telemetry.consumer_active_seconds
         << " sink_pop_wait=" << telemetry.consumer_pop_wait_seconds
         << " sink_push_wait=" << telemetry.worker_push_wait_seconds
         << " sample_capacity_bytes=" << static_cast<std::uint64_t>(sample.rows.capacity()) * sizeof(Fp16DescriptorRow)
         << " row_order=canonical_image_row callbacks=provisional_until_join\n";
    std::cout << line.str() << std::flush;
    return sample;
}

std::uint64_t descriptorTrainingSampleFingerprint(const DescriptorQuantizationTrainingPlan& plan,
                                                  const std::vector<Fp16DescriptorRow>& rows) {
    RASSERT(plan.rows.size()==rows.size(), plan.rows.size(), rows.size());
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    feedLittleEndian(hash, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        feedLittleEndian(hash, plan.rows[i].image_index);
        feedLittleEndian(hash, plan.rows[i].descriptor_index);
        for (const std::uint16_t value : rows[i]) {
            hash ^= value & 0xFFU;
            hash *= 0x100000001b3ULL;
            hash ^= (value >> 8U) & 0xFFU;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

}  // namespace kestrivan::algorithms
