#pragma once

// Where the Vulkan training step spends its host time, for two diagnostic
// switches read once per process: KESTRIVAN_VK_PROFILE_SYNC times the two
// waits for the device, KESTRIVAN_VK_PROFILE_DISPATCH every named stage.
// Both print a table to standard error when the process exits. The times
// are host wall-clock: recording (and, for read-backs, waiting), not the
// device's own execution time. Updated without locks: the step, their only
// user, holds the shared Vulkan context mutex.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// Exactly "1" counts as on.
bool vkProfileSwitchValueOn(const char* value);
bool vkProfileSyncEnabled();
bool vkProfileDispatchEnabled();

enum class VkSyncKind { ForwardSync, LossReadback };

struct VkSyncProfile {
    double forward_sync_seconds = 0.0;
    double loss_readback_seconds = 0.0;
    long long forward_sync_calls = 0;
    long long loss_readback_calls = 0;
    std::int64_t start = 0;
    bool forward_running = false;
    bool loss_running = false;

    ~VkSyncProfile();
};

// Both do nothing while the sync switch is off; an end without its begin
// adds nothing.
void vkSyncProfileBegin(VkSyncKind kind);
void vkSyncProfileEnd(VkSyncKind kind);

struct VkDispatchProfileRecord {
    std::uint64_t count = 0;
    double total_seconds = 0.0;
};

struct VkDispatchProfileTable {
    std::unordered_map<std::string, VkDispatchProfileRecord> records;
    ~VkDispatchProfileTable();
};

// The exit tables ("" when there is nothing to print).
std::string formatVkSyncProfile(const VkSyncProfile& profile);
std::string formatVkDispatchProfile(const std::unordered_map<std::string, VkDispatchProfileRecord>& records);

class VkDispatchProfileTimer {
public:
    explicit VkDispatchProfileTimer(const char* label);
    ~VkDispatchProfileTimer();
    VkDispatchProfileTimer(const VkDispatchProfileTimer&) = delete;
    VkDispatchProfileTimer& operator=(const VkDispatchProfileTimer&) = delete;

private:
    const char* label_;
    std::int64_t start_ = 0;
};

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
