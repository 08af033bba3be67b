// The engine's operations on its two compiled pipeline caches.

#include "base/gpu/libgpu/vulkan/engine/pipeline_lru_cache.h"

#include <iostream>

#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

template <typename Pipeline>
void printPipelineCache(const char* name, const PipelineCacheFamilies<Pipeline>& families) {
    std::cout << name << " entries total=" << cachedVariantCount(families) << std::endl;
    for (const auto& [family_key, family] : families) {
        std::cout << " - " << family_key << ": " << family.size() << std::endl;
    }
}

}  // namespace

void VulkanEngine::setPipelineCacheCapacityPerFamily(std::size_t capacity) {
    RASSERT(capacity > 0);
    if (capacity == pipeline_cache_capacity_per_family_) {
        return;
    }
    pipeline_cache_capacity_per_family_ = capacity;
    clearPipelineCaches();
}

void VulkanEngine::resetComputeCacheCounters() {
    compute_cache_hits_ = 0;
    compute_cache_misses_ = 0;
}

void VulkanEngine::resetRasterCacheCounters() {
    raster_cache_hits_ = 0;
    raster_cache_misses_ = 0;
}

std::uint64_t VulkanEngine::computeKernelCount() const {
    return cachedVariantCount(compute_kernel_cache_);
}

std::uint64_t VulkanEngine::rasterPipelineCount() const {
    return cachedVariantCount(raster_pipeline_cache_);
}

std::uint64_t VulkanEngine::cachedPipelineCount() const {
    return computeKernelCount() + rasterPipelineCount();
}

void VulkanEngine::clearComputeKernelCache() {
    compute_kernel_cache_.clear();
}

void VulkanEngine::clearRasterPipelineCache() {
    raster_pipeline_cache_.clear();
}

void VulkanEngine::clearPipelineCaches() {
    clearComputeKernelCache();
    clearRasterPipelineCache();
}

void VulkanEngine::printComputePipelineCache() const {
    printPipelineCache("compute pipeline cache", compute_kernel_cache_);
}

void VulkanEngine::printRasterPipelineCache() const {
    printPipelineCache("raster pipeline cache", raster_pipeline_cache_);
}

}  // namespace avk2
