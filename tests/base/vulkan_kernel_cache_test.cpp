#include "base/gpu/libgpu/vulkan/engine/pipeline_lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/rassert/rassert.h"
#include "kestrivan_base_tests_vk_programs.h"
#include "vulkan_kernel_context_fixture.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

// An engine that was never initialised: its caches work without a device.
// The factory counts compilations per variant key.
class KernelCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<avk2::VulkanKernel> lookup(const std::string& family, const std::string& variant) {
        return engine_->lookupComputeKernel(family, variant, [this, &variant] {
            ++compiled_[variant];
            return std::make_shared<avk2::VulkanKernel>();
        });
    }

    std::vector<std::string> cachedVariants(const std::string& family) const {
        const auto it = engine_->compute_kernel_cache_.find(family);
        if (it == engine_->compute_kernel_cache_.end()) {
            return {};
        }
        std::vector<std::string> keys(it->second.recency.begin(), it->second.recency.end());
        EXPECT_EQ(keys.size(), it->second.entries.size());
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    std::shared_ptr<avk2::VulkanEngine> engine_ = std::make_shared<avk2::VulkanEngine>();
    std::map<std::string, int> compiled_;
};

TEST_F(KernelCacheTest, LeastRecentlyUsedVariantIsEvicted) {
    struct Case {
        const char* name;
        std::vector<std::string> lookups;
        std::vector<std::string> cached;
        int compilations;
    };
    const std::vector<Case> cases = {
        {"five variants keep the last four", {"A", "B", "C", "D", "E"}, {"B", "C", "D", "E"}, 5},
        {"an evicted variant compiles again", {"A", "B", "C", "D", "E", "A"}, {"A", "C", "D", "E"}, 6},
        {"a hit refreshes its variant", {"A", "B", "C", "D", "A", "E"}, {"A", "C", "D", "E"}, 5},
        {"repeated hits compile once", {"A", "A", "A"}, {"A"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_->clearPipelineCaches();
        compiled_.clear();
        for (const std::string& variant : c.lookups) {
            ASSERT_NE(lookup("family", variant), nullptr);
        }
        EXPECT_EQ(cachedVariants("family"), c.cached);
        int compilations = 0;
        for (const auto& [variant, count] : compiled_) {
            compilations += count;
        }
        EXPECT_EQ(compilations, c.compilations);
    }
}

TEST_F(KernelCacheTest, HitReturnsTheCachedKernelAndCountsIt) {
    const auto first = lookup("family", "A");
    const auto second = lookup("family", "A");
    EXPECT_EQ(first, second);
    EXPECT_EQ(engine_->compute_cache_misses_, 1U);
    EXPECT_EQ(engine_->compute_cache_hits_, 1U);
}

TEST_F(KernelCacheTest, FamiliesHaveTheirOwnCapacity) {
    for (const char* variant : {"A", "B", "C", "D"}) {
        lookup("first", variant);
    }
    for (const char* variant : {"E", "F", "G", "H"}) {
        lookup("second", variant);
    }
    EXPECT_EQ(cachedVariants("first"), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(engine_->computeKernelCount(), 8U);
    EXPECT_EQ(engine_->cachedPipelineCount(), 8U);
}

TEST_F(KernelCacheTest, EvictedKernelStaysAliveWhileHeld) {
    engine_->setPipelineCacheCapacityPerFamily(1);
    const auto held = lookup("family", "A");
    const std::weak_ptr<avk2::VulkanKernel> watch = held;
    lookup("family", "B");
    EXPECT_EQ(cachedVariants("family"), (std::vector<std::string>{"B"}));
    EXPECT_FALSE(watch.expired());
}

TEST_F(KernelCacheTest, CapacityChanges) {
    lookup("family", "A");
    lookup("family", "B");

    engine_->setPipelineCacheCapacityPerFamily(4);
    EXPECT_EQ(engine_->computeKernelCount(), 2U) << "an unchanged capacity keeps the cache";

    engine_->setPipelineCacheCapacityPerFamily(8);
    EXPECT_EQ(engine_->computeKernelCount(), 0U);
    EXPECT_TRUE(engine_->compute_kernel_cache_.empty());
    for (const char* variant : {"A", "B", "C", "D", "E", "F"}) {
        lookup("family", variant);
    }
    EXPECT_EQ(engine_->compute_kernel_cache_.at("family").capacity, 8U);
    EXPECT_EQ(engine_->computeKernelCount(), 6U);

    try {
        engine_->setPipelineCacheCapacityPerFamily(0);
        FAIL() << "capacity 0 was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "capacity > 0");
        EXPECT_EQ(error.function(), "setPipelineCacheCapacityPerFamily");
    }
    EXPECT_EQ(engine_->pipeline_cache_capacity_per_family_, 8U);
    EXPECT_EQ(engine_->computeKernelCount(), 6U);
}

TEST_F(KernelCacheTest, FailingFactoryCachesNothing) {
    EXPECT_THROW(engine_->lookupComputeKernel("family", "A",
                                              []() -> std::shared_ptr<avk2::VulkanKernel> {
                                                  throw std::runtime_error("compilation failed");
                                              }),
                 std::runtime_error);
    ASSERT_EQ(engine_->compute_kernel_cache_.count("family"), 1U);
    EXPECT_EQ(engine_->computeKernelCount(), 0U);
    lookup("family", "A");
    EXPECT_EQ(compiled_["A"], 1);
}

TEST_F(KernelCacheTest, ClearingAndCounterResetsAreIndependent) {
    lookup("family", "A");
    lookup("family", "A");
    engine_->clearPipelineCaches();
    EXPECT_EQ(engine_->computeKernelCount(), 0U);
    EXPECT_EQ(engine_->rasterPipelineCount(), 0U);
    EXPECT_EQ(engine_->compute_cache_hits_, 1U);
    EXPECT_EQ(engine_->compute_cache_misses_, 1U);

    lookup("family", "A");
    engine_->resetComputeCacheCounters();
    EXPECT_EQ(engine_->compute_cache_hits_, 0U);
    EXPECT_EQ(engine_->compute_cache_misses_, 0U);
    EXPECT_EQ(engine_->computeKernelCount(), 1U);
}

TEST_F(KernelCacheTest, PrintedCache) {
    {
        vulkan_test::OutputCapture out(1);
        engine_->printComputePipelineCache();
        EXPECT_EQ(out.text(), "compute pipeline cache entries total=0\n");
    }
    lookup("first", "A");
    lookup("first", "B");
    vulkan_test::OutputCapture out(1);
    engine_->printComputePipelineCache();
    engine_->printRasterPipelineCache();
    EXPECT_EQ(out.text(), "compute pipeline cache entries total=2\n - first: 2\nraster pipeline cache entries total=0\n");
}

TEST(PipelineLruCacheTest, PutReplacesAndRefreshesAKey) {
    avk2::PipelineLruCache<int> cache(2);
    cache.put("A", std::make_shared<int>(1));
    cache.put("B", std::make_shared<int>(2));
    const auto replaced = cache.put("A", std::make_shared<int>(3));
    EXPECT_EQ(*replaced, 3);
    cache.put("C", std::make_shared<int>(4));
    EXPECT_EQ(cache.touch("B"), nullptr) << "B was the least recently used";
    ASSERT_NE(cache.touch("A"), nullptr);
    EXPECT_EQ(*cache.touch("A"), 3);
    EXPECT_EQ(cache.size(), 2U);
}

// Real compilations through a launching source: one per program and engine.
using KernelCompileTest = vulkan_test::PlainKernelContextTest;

TEST_F(KernelCompileTest, SourceCompilesOncePerEngine) {
    const avk2::KernelSource fill(avk2::programs::program_010_test_fill_comp);
    const auto first = fill.getKernel(engine_);
    const auto second = fill.getKernel(engine_);
    EXPECT_EQ(first, second);
    EXPECT_EQ(engine_->compute_cache_misses_, 1U);
    EXPECT_EQ(engine_->compute_cache_hits_, 1U);
    ASSERT_EQ(engine_->compute_kernel_cache_.count("010_test_fill_comp"), 1U);
    EXPECT_EQ(engine_->compute_kernel_cache_.at("010_test_fill_comp").recency.front(), "entry=main|dispatch_base=1");

    const avk2::KernelSource indexed(avk2::programs::program_010_test_fill_WITH_INDEX_1_comp);
    EXPECT_NE(indexed.getKernel(engine_), first);
    EXPECT_EQ(engine_->computeKernelCount(), 2U);
}

}  // namespace
