#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"

#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

struct ItqTrainingAccelerator::Impl {
    std::string backend_name = "unavailable";
    std::string unavailable_reason;
    std::int32_t block_dimension = 0;
    std::unique_ptr<VulkanItqTraining> vulkan_training;
};

ItqTrainingAccelerator::ItqTrainingAccelerator(base::gpu::GpuExecutionApi api, const float* projected_row_major,
                                               std::int32_t row_count, std::int32_t block_dimension)
    : impl_(std::make_unique<Impl>()) {
    RASSERT(projected_row_major != nullptr);
    RASSERT(row_count > 0 && block_dimension > 0, row_count, block_dimension);
    impl_->block_dimension = block_dimension;
    switch (api) {
        case base::gpu::GpuExecutionApi::Cuda:
            impl_->unavailable_reason = "CUDA ITQ training accelerator is not compiled";
            return;
        case base::gpu::GpuExecutionApi::Vulkan:
            impl_->vulkan_training =
                std::make_unique<VulkanItqTraining>(projected_row_major, row_count, block_dimension);
            impl_->backend_name = "vulkan_itq_tiled_ordered512";
            return;
    }
    RASSERT(false, "invalid GPU API for ITQ training acceleration");
}

ItqTrainingAccelerator::~ItqTrainingAccelerator() = default;

bool ItqTrainingAccelerator::available() const { return impl_->vulkan_training != nullptr; }

const std::string& ItqTrainingAccelerator::backendName() const { return impl_->backend_name; }

const std::string& ItqTrainingAccelerator::unavailableReason() const { return impl_->unavailable_reason; }

bool ItqTrainingAccelerator::computeCorrelation(const float* rotation_row_major, std::int32_t block_dimension,
                                                std::vector<float>* correlation_row_major) {
    RASSERT(rotation_row_major != nullptr && correlation_row_major != nullptr);
    RASSERT(block_dimension == impl_->block_dimension, block_dimension, impl_->block_dimension);
    if (!impl_->vulkan_training) {
        return false;
    }
    impl_->vulkan_training->correlation(rotation_row_major, *correlation_row_major);
    return true;
}

}  // namespace kestrivan::algorithms
