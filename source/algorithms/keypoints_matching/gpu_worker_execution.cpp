#include "algorithms/keypoints_matching/gpu_worker_execution.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

struct DeviceAggregate {
    std::string device_name;
    std::uint64_t workers = 0;
    std::uint64_t items = 0;
    std::uint64_t work_units = 0;
    double active_seconds = 0.0;
    double pop_wait_seconds = 0.0;
    double push_wait_seconds = 0.0;
};

}  // namespace

std::vector<base::parallel::IndexedWorkerSpec> buildGpuWorkerSpecs(const GpuWorkerExecutionConfig& config) {
    RASSERT(config.gpu_workers_per_device == 1 || config.gpu_workers_per_device == 2,
            config.gpu_workers_per_device);
    std::vector<base::parallel::IndexedWorkerSpec> specs;
    specs.reserve(config.devices.size() * config.gpu_workers_per_device);
    for (std::size_t device = 0; device < config.devices.size(); ++device) {
        RASSERT(config.devices[device].gpu_api == base::gpu::GpuExecutionApi::Cuda ||
                    config.devices[device].gpu_api == base::gpu::GpuExecutionApi::Vulkan,
                device, static_cast<std::int32_t>(config.devices[device].gpu_api),
                config.devices[device].backend_device_id);
        for (std::uint32_t worker = 0; worker < config.gpu_workers_per_device; ++worker) {
            specs.push_back({config.devices[device].name + "-worker" + std::to_string(worker), device});
        }
    }
    return specs;
}

std::vector<std::uint64_t> buildGpuWorkerWeights(const GpuWorkerExecutionConfig& config) {
    const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(config);
    std::vector<std::uint64_t> weights;
    weights.reserve(specs.size());
    for (const base::parallel::IndexedWorkerSpec& spec : specs) {
        RASSERT(spec.group_index < config.devices.size(), spec.group_index, config.devices.size());
        weights.push_back(std::max<std::uint64_t>(config.devices[spec.group_index].weight, 1U));
    }
    return weights;
}

std::string_view gpuWorkerProgressStageName(GpuWorkerProgressStage stage) {
    switch (stage) {
        case GpuWorkerProgressStage::Detection:
            return "detection";
        case GpuWorkerProgressStage::BasicMatching:
            return "basic_matching";
        case GpuWorkerProgressStage::BasicFirstMatching:
            return "basic_first_matching";
        case GpuWorkerProgressStage::BasicSupplementalMatching:
            return "basic_supplemental_matching";
        case GpuWorkerProgressStage::CoarseMatching:
            return "coarse_matching";
        case GpuWorkerProgressStage::FineMatching:
            return "fine_matching";
        case GpuWorkerProgressStage::Quantization:
            return "quantization";
    }
    return "invalid";
}

std::vector<GpuStageWorkerTelemetry> makeGpuStageTelemetry(
    std::string_view stage, const GpuWorkerExecutionConfig& config,
    const std::vector<base::parallel::IndexedWorkerTelemetry>& workers) {
    std::vector<GpuStageWorkerTelemetry> rows;
    rows.reserve(workers.size());
    for (const base::parallel::IndexedWorkerTelemetry& worker : workers) {
        RASSERT(worker.group_index < config.devices.size(), worker.group_index, config.devices.size());
        const GpuWorkerDevice& device = config.devices[worker.group_index];
        rows.push_back({std::string(stage), device.name, device.gpu_api, device.backend_device_id, worker.worker,
                        worker.completed_items, worker.completed_work_units, worker.active_seconds,
                        worker.pop_wait_seconds, worker.push_wait_seconds});
    }
    return rows;
}

std::vector<std::string> gpuStageTelemetryLogLines(std::string_view stage,
                                                   const std::vector<GpuStageWorkerTelemetry>& rows) {
    // Ordered by API first, device number second.
    std::map<std::pair<std::int32_t, std::uint64_t>, DeviceAggregate> devices;
    long double total_work_units = 0.0L;
    for (const GpuStageWorkerTelemetry& worker : rows) {
        if (worker.stage != stage) {
            continue;
        }
        DeviceAggregate& aggregate =
            devices[{static_cast<std::int32_t>(worker.gpu_api), worker.backend_device_id}];
        if (aggregate.workers == 0U) {
            aggregate.device_name = worker.device_name;
        }
        ++aggregate.workers;
        aggregate.items += worker.completed_items;
        RASSERT(worker.completed_work_units <= std::numeric_limits<std::uint64_t>::max() - aggregate.work_units,
                worker.completed_work_units, aggregate.work_units);
        aggregate.work_units += worker.completed_work_units;
        aggregate.active_seconds += worker.active_seconds;
        aggregate.pop_wait_seconds += worker.pop_wait_seconds;
        aggregate.push_wait_seconds += worker.push_wait_seconds;
        total_work_units += static_cast<long double>(worker.completed_work_units);
    }

    std::vector<std::string> lines;
    lines.reserve(devices.size());
    for (const auto& [key, aggregate] : devices) {
        const long double share = total_work_units > 0.0L
                                      ? static_cast<long double>(aggregate.work_units) * 100.0L / total_work_units
                                      : 0.0L;
        std::ostringstream line;
        line.imbue(std::locale::classic());  // logs are parsed: no digit grouping
        line << std::fixed << std::setprecision(6) << "stage=gpu_worker_summary name=" << stage
             << " gpu_api=" << base::gpu::gpuExecutionApiName(static_cast<base::gpu::GpuExecutionApi>(key.first))
             << " backend_device_id=" << key.second << " device_name=" << aggregate.device_name
             << " workers=" << aggregate.workers << " completed_items=" << aggregate.items
             << " completed_work_units=" << aggregate.work_units
             << " work_share_percent=" << static_cast<double>(share)
             << " active_seconds=" << aggregate.active_seconds
             << " pop_wait_seconds=" << aggregate.pop_wait_seconds
             << " push_wait_seconds=" << aggregate.push_wait_seconds;
        lines.push_back(line.str());
    }
    return lines;
}

}  // namespace kestrivan::algorithms
