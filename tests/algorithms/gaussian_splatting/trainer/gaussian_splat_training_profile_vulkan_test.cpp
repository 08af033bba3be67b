// The exit tables of the Vulkan training profiling switches: only "1" turns
// a switch on, rows are sorted by total time, and the sync table prints
// nothing when nothing was measured.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_profile_vulkan.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

TEST(VulkanTrainingProfile, OnlyExactlyOneTurnsASwitchOn) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"yes", false}, {"true", false}, {"1 ", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(vkProfileSwitchValueOn(c.value), c.on) << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(VulkanTrainingProfile, DispatchTableSortsByTotalAndAveragesPerCall) {
    std::unordered_map<std::string, VkDispatchProfileRecord> records;
    records["imageLossForward"] = {3U, 0.0015 + 0.0025 + 0.0020};
    records["forwardRender"] = {2U, 0.010};
    const std::string table = formatVkDispatchProfile(records);
    const std::string expected =
        "\n=== VK_PROFILE_DISPATCH ===\n"
        "Name                                        Total(ms)      ms/call    Count\n" +
        std::string(72, '-') +
        "\n"
        "forwardRender                                 10.00ms       5.0000ms        2\n"
        "imageLossForward                               6.00ms       2.0000ms        3\n"
        "=== END ===\n\n";
    EXPECT_EQ(table, expected);
    EXPECT_EQ(formatVkDispatchProfile({}), "");
}

TEST(VulkanTrainingProfile, SyncTableListsOnlyMeasuredWaits) {
    VkSyncProfile none;
    EXPECT_EQ(formatVkSyncProfile(none), "");
    VkSyncProfile forward;
    forward.forward_sync_seconds = 0.004;
    forward.forward_sync_calls = 2;
    EXPECT_EQ(formatVkSyncProfile(forward),
              "\n=== VK_PROFILE_SYNC ===\n"
              "forward_sync:  4.00 ms total, 2.0000 ms/call, 2 calls\n"
              "total:        4.00 ms total, 2.0000 ms/call, 2 calls\n"
              "=== END VK_PROFILE_SYNC ===\n\n");
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
