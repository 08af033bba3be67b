#pragma once

// Compiled pipelines of one engine, cached in two levels: a family key names
// a program, a variant key one compiled form of it. Each family keeps only
// its most recently used variants, so a program compiled for many variants
// does not pile up pipelines.
//
// No lock: every use of an engine is serialised by its context mutex.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace avk2 {

template <typename Pipeline>
class PipelineLruCache {
public:
    using PipelinePtr = std::shared_ptr<Pipeline>;

    explicit PipelineLruCache(std::uint64_t capacity_per_family) : capacity(capacity_per_family) {}

    // The pipeline cached under `key`, made the most recently used; null when
    // absent (nothing changes then).
    PipelinePtr touch(const std::string& key) {
        const auto it = entries.find(key);
        if (it == entries.end()) {
            return nullptr;
        }
        recency.splice(recency.begin(), recency, it->second.second);
        return it->second.first;
    }

    // Stores `pipeline` under `key` as the most recently used entry and trims
    // the family; returns what is now stored under the key.
    PipelinePtr put(const std::string& key, PipelinePtr pipeline) {
        auto it = entries.find(key);
        if (it != entries.end()) {
            it->second.first = std::move(pipeline);
            recency.splice(recency.begin(), recency, it->second.second);
        } else {
            recency.push_front(key);
            it = entries.emplace(key, std::make_pair(std::move(pipeline), recency.begin())).first;
        }
        PipelinePtr stored = it->second.first;
        evict();
        return stored;
    }

    // Drops least recently used entries until at most `capacity` remain. Users
    // that still hold an evicted pipeline keep it alive.
    void evict() {
        while (entries.size() > capacity && !recency.empty()) {
            entries.erase(recency.back());
            recency.pop_back();
        }
    }

    std::size_t size() const { return entries.size(); }

    std::uint64_t capacity;
    std::list<std::string> recency;
    std::unordered_map<std::string, std::pair<PipelinePtr, std::list<std::string>::iterator>> entries;
};

template <typename Pipeline>
using PipelineCacheFamilies = std::unordered_map<std::string, PipelineLruCache<Pipeline>>;

// Finds the variant in its family (creating the family with
// `capacity_for_new_family` on first use) or compiles it with `factory` and
// caches the result. A failing factory leaves nothing cached.
template <typename Pipeline, typename Factory>
std::shared_ptr<Pipeline> lookupPipelineCache(PipelineCacheFamilies<Pipeline>& families,
                                              std::uint64_t capacity_for_new_family, const std::string& family_key,
                                              const std::string& variant_key, std::uint64_t& hits,
                                              std::uint64_t& misses, Factory&& factory) {
    auto family = families.find(family_key);
    if (family == families.end()) {
        family = families.emplace(family_key, PipelineLruCache<Pipeline>(capacity_for_new_family)).first;
    }
    if (std::shared_ptr<Pipeline> cached = family->second.touch(variant_key)) {
        ++hits;
        return cached;
    }
    ++misses;
    std::shared_ptr<Pipeline> compiled = factory();
    // The factory may have touched the family map; look the family up again.
    family = families.find(family_key);
    if (family == families.end()) {
        family = families.emplace(family_key, PipelineLruCache<Pipeline>(capacity_for_new_family)).first;
    }
    return family->second.put(variant_key, std::move(compiled));
}

// Number of cached variants over all families.
template <typename Pipeline>
std::uint64_t cachedVariantCount(const PipelineCacheFamilies<Pipeline>& families) {
    std::uint64_t count = 0;
    for (const auto& family : families) {
        count += family.second.size();
    }
    return count;
}

}  // namespace avk2
