#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_profile_vulkan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

VkSyncProfile& syncProfile() {
    static VkSyncProfile profile;
    return profile;
}

VkDispatchProfileTable& dispatchTable() {
    static VkDispatchProfileTable table = [] {
        VkDispatchProfileTable t;
        t.records.max_load_factor(1.0F);
        return t;
    }();
    return table;
}


}  // namespace

bool vkProfileSwitchValueOn(const char* value) {
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool vkProfileSyncEnabled() {
    static const bool on = vkProfileSwitchValueOn(std::getenv("KESTRIVAN_VK_PROFILE_SYNC"));
    return on;
}

bool vkProfileDispatchEnabled() {
    static const bool on = vkProfileSwitchValueOn(std::getenv("KESTRIVAN_VK_PROFILE_DISPATCH"));
    return on;
}

void vkSyncProfileBegin(VkSyncKind kind) {
    if (!vkProfileSyncEnabled()) {
        return;
    }
    VkSyncProfile& p = syncProfile();
    p.start = nowNanoseconds();
    (kind == VkSyncKind::ForwardSync ? p.forward_running : p.loss_running) = true;
}

void vkSyncProfileEnd(VkSyncKind kind) {
    if (!vkProfileSyncEnabled()) {
        return;
    }
    VkSyncProfile& p = syncProfile();
    bool& running = kind == VkSyncKind::ForwardSync ? p.forward_running : p.loss_running;
    if (!running) {
        return;
    }
    const double seconds = static_cast<double>(nowNanoseconds() - p.start) / 1e9;
    if (kind == VkSyncKind::ForwardSync) {
        p.forward_sync_seconds += seconds;
        ++p.forward_sync_calls;
    } else {
        p.loss_readback_seconds += seconds;
        ++p.loss_readback_calls;
    }
    running = false;
}

std::string formatVkSyncProfile(const VkSyncProfile& p) {
    if (p.forward_sync_calls == 0 && p.loss_readback_calls == 0) {
        return "";
    }
    std::string out = "\n=== VK_PROFILE_SYNC ===\n";
    char line[256];
    if (p.forward_sync_calls > 0) {
        std::snprintf(line, sizeof(line), "forward_sync:  %.2f ms total, %.4f ms/call, %lld calls\n",
                      1000.0 * p.forward_sync_seconds,
                      1000.0 * p.forward_sync_seconds / static_cast<double>(p.forward_sync_calls), p.forward_sync_calls);
        out += line;
    }
    if (p.loss_readback_calls > 0) {
        std::snprintf(line, sizeof(line), "loss_readback: %.2f ms total, %.4f ms/call, %lld calls\n",
                      1000.0 * p.loss_readback_seconds,
                      1000.0 * p.loss_readback_seconds / static_cast<double>(p.loss_readback_calls),
                      p.loss_readback_calls);
        out += line;
    }
    const double total = p.forward_sync_seconds + p.loss_readback_seconds;
    const long long calls = p.forward_sync_calls + p.loss_readback_calls;
    std::snprintf(line, sizeof(line), "total:        %.2f ms total, %.4f ms/call, %lld calls\n", 1000.0 * total,
                  1000.0 * total / static_cast<double>(calls), calls);
    out += line;
    out += "=== END VK_PROFILE_SYNC ===\n\n";
    return out;
}

std::string formatVkDispatchProfile(const std::unordered_map<std::string, VkDispatchProfileRecord>& records) {
    if (records.empty()) {
        return "";
    }
    std::vector<std::pair<std::string, VkDispatchProfileRecord>> rows(records.begin(), records.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.total_seconds > b.second.total_seconds; });
    std::string out = "\n=== VK_PROFILE_DISPATCH ===\n";
    char line[256];
    std::snprintf(line, sizeof(line), "%-40s %12s %12s %8s\n", "Name", "Total(ms)", "ms/call", "Count");
    out += line;
    out += std::string(72, '-') + "\n";
    for (const auto& [label, record] : rows) {
        std::snprintf(line, sizeof(line), "%-40s %10.2fms   %10.4fms   %6d\n", label.c_str(),
                      1000.0 * record.total_seconds,
                      1000.0 * record.total_seconds / static_cast<double>(record.count),
                      static_cast<int>(record.count));
        out += line;
    }
    out += "=== END ===\n\n";
    return out;
}

VkSyncProfile::~VkSyncProfile() {
    if (vkProfileSyncEnabled()) {
        std::fputs(formatVkSyncProfile(*this).c_str(), stderr);
    }
}

VkDispatchProfileTable::~VkDispatchProfileTable() {
    std::fputs(formatVkDispatchProfile(records).c_str(), stderr);
    records.clear();
}

VkDispatchProfileTimer::VkDispatchProfileTimer(const char* label) : label_(label) {
    if (vkProfileDispatchEnabled()) {
        start_ = nowNanoseconds();
    }
}

VkDispatchProfileTimer::~VkDispatchProfileTimer() {
    if (!vkProfileDispatchEnabled()) {
        return;
    }
    VkDispatchProfileRecord& record = dispatchTable().records[label_];
    ++record.count;
    record.total_seconds += static_cast<double>(nowNanoseconds() - start_) / 1e9;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
