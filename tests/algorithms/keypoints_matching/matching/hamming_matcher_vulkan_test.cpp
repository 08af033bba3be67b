#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_match_types.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"

namespace {

using kestrivan::algorithms::matchBinaryDescriptorsVulkan;
using kestrivan::algorithms::openVulkanHammingPairWorkspace;
using kestrivan::algorithms::packDescriptorWords;
using kestrivan::algorithms::vulkanHammingMatcherContext;
using kestrivan::algorithms::VulkanHammingWorkspaceScope;
using kestrivan::base::gpu::BinaryDescriptorView;
using kestrivan::base::gpu::HammingMatch;
using kestrivan::base::gpu::HammingMatchConfig;
using kestrivan::base::gpu::HammingMatchResult;
using vulkan_test::ScopedEnv;

struct Rows {
    int bits = 256;
    std::vector<std::uint8_t> bytes;
    std::size_t count() const { return bytes.size() / static_cast<std::size_t>(bits / 8); }
    BinaryDescriptorView view() const {
        return BinaryDescriptorView{bytes.empty() ? nullptr : bytes.data(), count(), bits, nullptr};
    }
    const std::uint8_t* row(std::size_t r) const { return bytes.data() + r * static_cast<std::size_t>(bits / 8); }
};

Rows randomRows(std::size_t count, int bits, std::mt19937& rng) {
    Rows rows{bits, std::vector<std::uint8_t>(count * static_cast<std::size_t>(bits / 8))};
    for (std::uint8_t& b : rows.bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    return rows;
}

// Copies of `source` rows with a few bits flipped, so that clear matches exist
// next to ambiguous ones; some rows are exact duplicates, which tie.
Rows perturbedRows(const Rows& source, std::size_t count, std::mt19937& rng) {
    Rows rows{source.bits, {}};
    const std::size_t row_bytes = static_cast<std::size_t>(source.bits / 8);
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t from = rng() % source.count();
        std::vector<std::uint8_t> row(source.row(from), source.row(from) + row_bytes);
        // From near copies to rows as far as random ones.
        const int flips = static_cast<int>(rng() % static_cast<unsigned>(source.bits / 2));
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % static_cast<std::size_t>(source.bits);
            row[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        rows.bytes.insert(rows.bytes.end(), row.begin(), row.end());
    }
    return rows;
}

int distance(const Rows& a, std::size_t i, const Rows& b, std::size_t j) {
    int d = 0;
    for (int k = 0; k < a.bits / 8; ++k) {
        d += __builtin_popcount(static_cast<unsigned>(a.row(i)[k] ^ b.row(j)[k]));
    }
    return d;
}

struct CpuTop2 {
    int best = -1;
    int best_distance = -1;
    std::optional<int> second_distance;
};

// Plain reference: the lowest distance, ties to the lower train row.
std::vector<CpuTop2> cpuTop2(const Rows& query, const Rows& train) {
    std::vector<CpuTop2> out(query.count());
    for (std::size_t q = 0; q < query.count(); ++q) {
        std::vector<std::pair<int, int>> entries;
        for (std::size_t t = 0; t < train.count(); ++t) {
            entries.emplace_back(distance(query, q, train, t), static_cast<int>(t));
        }
        std::sort(entries.begin(), entries.end());
        out[q].best = entries[0].second;
        out[q].best_distance = entries[0].first;
        if (entries.size() > 1) {
            out[q].second_distance = entries[1].first;
        }
    }
    return out;
}

HammingMatchResult cpuMatch(const Rows& query, const Rows& train, const HammingMatchConfig& config) {
    HammingMatchResult result;
    const std::vector<CpuTop2> forward = cpuTop2(query, train);
    const std::vector<CpuTop2> reverse = config.bidirectional ? cpuTop2(train, query) : std::vector<CpuTop2>();
    for (std::size_t q = 0; q < forward.size(); ++q) {
        const HammingMatch match{static_cast<int>(q), forward[q].best, forward[q].best_distance};
        if (config.keep_forward_best) {
            result.forward_best.push_back(match);
        }
        if (forward[q].second_distance &&
            !(static_cast<double>(*forward[q].second_distance) * config.ratio_test >
              static_cast<double>(forward[q].best_distance))) {
            continue;
        }
        if (config.bidirectional) {
            result.ratio_matches.push_back(match);
            if (reverse[static_cast<std::size_t>(forward[q].best)].best != static_cast<int>(q)) {
                continue;
            }
        }
        result.matches.push_back(match);
    }
    return result;
}

void expectSameMatches(const HammingMatchResult& gpu, const HammingMatchResult& cpu) {
    ASSERT_TRUE(gpu.executed) << gpu.error;
    EXPECT_TRUE(gpu.error.empty());
    EXPECT_EQ(gpu.candidate_count, 0U);
    EXPECT_EQ(gpu.matches, cpu.matches);
    EXPECT_EQ(gpu.ratio_matches, cpu.ratio_matches);
    EXPECT_EQ(gpu.forward_best, cpu.forward_best);
}

// lavapipe through the process's shared Vulkan context.
class VulkanHammingMatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

TEST_F(VulkanHammingMatcherTest, DenseMatchesCpuReference) {
    std::mt19937 rng(5);
    const struct {
        int bits;
        std::size_t queries;
        std::size_t trains;
        bool bidirectional;
        double ratio;
    } cases[] = {
        {128, 150, 200, false, 0.8}, {256, 257, 190, true, 0.8}, {512, 64, 300, true, 0.9},
        {256, 130, 1, false, 0.8},   {128, 1, 70, true, 1.0},    {512, 1000, 1000, true, 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits=" + std::to_string(c.bits) + " q=" + std::to_string(c.queries) +
                     " t=" + std::to_string(c.trains));
        const Rows train = randomRows(c.trains, c.bits, rng);
        const Rows query = perturbedRows(train, c.queries, rng);
        HammingMatchConfig config;
        config.ratio_test = c.ratio;
        config.bidirectional = c.bidirectional;
        config.keep_forward_best = true;
        const HammingMatchResult gpu = matchBinaryDescriptorsVulkan(query.view(), train.view(), config);
        EXPECT_EQ(gpu.backend, "vulkan_hamming_" + std::to_string(c.bits));
        const HammingMatchResult cpu = cpuMatch(query, train, config);
        if (c.queries > 1 && c.trains > 1) {
            // The fixture has both accepted and rejected queries.
            EXPECT_FALSE(cpu.matches.empty());
            EXPECT_LT(cpu.matches.size(), c.queries);
        }
        expectSameMatches(gpu, cpu);
    }
}

TEST_F(VulkanHammingMatcherTest, OneTrainRowAcceptsEveryQueryAndMutualKeepsItsBest) {
    std::mt19937 rng(6);
    const Rows train = randomRows(1, 256, rng);
    const Rows query = perturbedRows(train, 20, rng);
    HammingMatchConfig config;
    const HammingMatchResult forward = matchBinaryDescriptorsVulkan(query.view(), train.view(), config);
    ASSERT_TRUE(forward.executed) << forward.error;
    EXPECT_EQ(forward.matches.size(), 20U);

    config.bidirectional = true;
    const HammingMatchResult mutual = matchBinaryDescriptorsVulkan(query.view(), train.view(), config);
    ASSERT_TRUE(mutual.executed) << mutual.error;
    EXPECT_EQ(mutual.ratio_matches.size(), 20U);
    ASSERT_EQ(mutual.matches.size(), 1U);
    EXPECT_EQ(mutual.matches, cpuMatch(query, train, config).matches);
}

TEST_F(VulkanHammingMatcherTest, EqualDistancesGoToTheLowerRowAndFailTheRatio) {
    std::mt19937 rng(7);
    const Rows unique = randomRows(3, 128, rng);
    Rows train{128, {}};
    // Rows 1 and 2 are the same descriptor.
    for (const std::size_t from : {0U, 1U, 1U, 2U}) {
        train.bytes.insert(train.bytes.end(), unique.row(from), unique.row(from) + 16);
    }
    Rows query{128, std::vector<std::uint8_t>(unique.row(1), unique.row(1) + 16)};
    HammingMatchConfig config;
    config.keep_forward_best = true;
    config.ratio_test = 1.0;
    const HammingMatchResult result = matchBinaryDescriptorsVulkan(query.view(), train.view(), config);
    ASSERT_TRUE(result.executed) << result.error;
    ASSERT_EQ(result.forward_best.size(), 1U);
    EXPECT_EQ(result.forward_best[0], (HammingMatch{0, 1, 0}));
    EXPECT_TRUE(result.matches.empty());
}

TEST_F(VulkanHammingMatcherTest, BadBitCountsAreReportedNotThrown) {
    const Rows a{128, std::vector<std::uint8_t>(32)};
    const Rows b{256, std::vector<std::uint8_t>(32)};
    const Rows c{64, std::vector<std::uint8_t>(32)};
    const HammingMatchResult differ = matchBinaryDescriptorsVulkan(a.view(), b.view(), HammingMatchConfig{});
    EXPECT_FALSE(differ.executed);
    EXPECT_TRUE(differ.backend.empty());
    EXPECT_EQ(differ.error, "Vulkan Hamming matcher requires matching bit counts (query=128 train=256)");
    const HammingMatchResult unsupported = matchBinaryDescriptorsVulkan(c.view(), c.view(), HammingMatchConfig{});
    EXPECT_FALSE(unsupported.executed);
    EXPECT_EQ(unsupported.error,
              "Vulkan Hamming matcher only supports 128-bit, 256-bit, or 512-bit descriptors (query=64 train=64)");
}

// Rows without bytes are a caller's error, raised as a check rather than read
// through a null pointer.
TEST_F(VulkanHammingMatcherTest, RowsWithoutBytesFailTheCheck) {
    std::mt19937 rng(13);
    const Rows rows = randomRows(2, 128, rng);
    const BinaryDescriptorView missing{nullptr, 2, 128, nullptr};
    EXPECT_THROW((void)matchBinaryDescriptorsVulkan(missing, rows.view(), HammingMatchConfig{}),
                 kestrivan::base::rassert::RuntimeAssertError);
    EXPECT_THROW((void)matchBinaryDescriptorsVulkan(rows.view(), missing, HammingMatchConfig{}),
                 kestrivan::base::rassert::RuntimeAssertError);
}

TEST_F(VulkanHammingMatcherTest, EmptySideExecutes) {
    std::mt19937 rng(8);
    const Rows rows = randomRows(5, 512, rng);
    const Rows empty{512, {}};
    for (const auto& [q, t] : {std::pair{&rows, &empty}, std::pair{&empty, &rows}}) {
        const HammingMatchResult result = matchBinaryDescriptorsVulkan(q->view(), t->view(), HammingMatchConfig{});
        EXPECT_TRUE(result.executed);
        EXPECT_EQ(result.backend, "vulkan_hamming_512");
        EXPECT_TRUE(result.matches.empty());
    }
}

TEST_F(VulkanHammingMatcherTest, PairScopeIsRetainedSizedAndNotNested) {
    std::mt19937 rng(9);
    const Rows train = randomRows(300, 256, rng);
    const Rows query = perturbedRows(train, 250, rng);
    HammingMatchConfig config;
    config.bidirectional = true;
    const HammingMatchResult expected = cpuMatch(query, train, config);
    {
        VulkanHammingWorkspaceScope scope;
        openVulkanHammingPairWorkspace(scope, 1000, 256);
        ASSERT_TRUE(scope.available()) << scope.error();
        EXPECT_TRUE(scope.error().empty());

        {
            VulkanHammingWorkspaceScope nested;
            openVulkanHammingPairWorkspace(nested, 1000, 256);
            EXPECT_FALSE(nested.available());
            EXPECT_NE(nested.error().find("condition=\"!retained_dense_pair && rows>0"), std::string::npos)
                << nested.error();
            EXPECT_NE(nested.error().find("message=\"1000 256\""), std::string::npos) << nested.error();
        }
        // Closing the refused scope left the open workspace in place: the
        // capacity check below still applies.

        expectSameMatches(matchBinaryDescriptorsVulkan(query.view(), train.view(), config), expected);
        // Smaller descriptors fit the wider rows of the workspace.
        const Rows small_train = randomRows(40, 128, rng);
        const Rows small_query = perturbedRows(small_train, 30, rng);
        expectSameMatches(matchBinaryDescriptorsVulkan(small_query.view(), small_train.view(), config),
                          cpuMatch(small_query, small_train, config));

        const Rows too_many = randomRows(1001, 256, rng);
        const HammingMatchResult over = matchBinaryDescriptorsVulkan(too_many.view(), train.view(), config);
        EXPECT_FALSE(over.executed);
        EXPECT_EQ(over.backend, "vulkan_hamming_256");
        EXPECT_NE(over.error.find("condition=\"scratch.context==vk.context && n_q<=scratch.query_rows"),
                  std::string::npos)
            << over.error;
        EXPECT_TRUE(over.matches.empty());
    }
    // Closed: calls fall back to temporaries of their own size.
    const Rows big = perturbedRows(train, 1001, rng);
    expectSameMatches(matchBinaryDescriptorsVulkan(big.view(), train.view(), config), cpuMatch(big, train, config));
}

TEST_F(VulkanHammingMatcherTest, PairScopeRefusesBadSizes) {
    const struct {
        std::size_t rows;
        int bits;
    } cases[] = {{0, 256}, {2147483648ULL, 256}, {100, 200}};
    for (const auto& c : cases) {
        VulkanHammingWorkspaceScope scope;
        openVulkanHammingPairWorkspace(scope, c.rows, c.bits);
        EXPECT_FALSE(scope.available());
        EXPECT_NE(scope.error().find("rassert failed"), std::string::npos) << scope.error();
    }
    // Nothing was left behind: a valid scope opens afterwards.
    VulkanHammingWorkspaceScope scope;
    openVulkanHammingPairWorkspace(scope, 10, 128);
    EXPECT_TRUE(scope.available()) << scope.error();
}

// Each thread has its own workspace slot: a scope on one thread does not
// constrain another thread's calls.
TEST_F(VulkanHammingMatcherTest, WorkspacesAreThreadLocal) {
    std::mt19937 rng(10);
    const Rows train = randomRows(200, 128, rng);
    const Rows query = perturbedRows(train, 150, rng);
    VulkanHammingWorkspaceScope scope;
    openVulkanHammingPairWorkspace(scope, 100, 128);
    ASSERT_TRUE(scope.available()) << scope.error();
    HammingMatchResult other;
    std::thread worker([&] {
        other = matchBinaryDescriptorsVulkan(query.view(), train.view(), HammingMatchConfig{});
    });
    worker.join();
    expectSameMatches(other, cpuMatch(query, train, HammingMatchConfig{}));
    EXPECT_FALSE(matchBinaryDescriptorsVulkan(query.view(), train.view(), HammingMatchConfig{}).executed);
}

TEST_F(VulkanHammingMatcherTest, TraceLineOnlyForExactlyOne) {
    std::mt19937 rng(11);
    const Rows rows = randomRows(3, 128, rng);
    const Rows other = randomRows(4, 128, rng);
    HammingMatchConfig config;
    config.bidirectional = true;
    for (const char* value : {"1", "yes", "0"}) {
        ScopedEnv trace("KESTRIVAN_MATCHING_BACKEND_TRACE", value);
        testing::internal::CaptureStdout();
        (void)matchBinaryDescriptorsVulkan(rows.view(), other.view(), config);
        const std::string out = testing::internal::GetCapturedStdout();
        if (std::string(value) == "1") {
            EXPECT_EQ(out, "[vulkan_matcher] matchBinaryDescriptorsVulkan: q=3 t=4 bits=128 bidir=1\n");
        } else {
            EXPECT_EQ(out.find("[vulkan_matcher]"), std::string::npos) << value;
        }
    }
}

// Without a usable device every call fails with the context's reason, even
// one with an empty side. Runs in a fresh process: the shared context of this
// one may already exist.
[[noreturn]] void matchWithoutDeviceAndExit() {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "0", 1);
    const Rows empty{256, {}};
    std::mt19937 rng(12);
    const Rows rows = randomRows(4, 256, rng);
    const HammingMatchResult with_rows = matchBinaryDescriptorsVulkan(rows.view(), rows.view(), {});
    const HammingMatchResult with_empty = matchBinaryDescriptorsVulkan(empty.view(), rows.view(), {});
    VulkanHammingWorkspaceScope scope;
    openVulkanHammingPairWorkspace(scope, 10, 256);
    const bool all_failed = !with_rows.executed && !with_rows.error.empty() && !with_empty.executed &&
                            with_empty.error == with_rows.error && !scope.available() &&
                            scope.error().find("condition=\"vk.ok\"") != std::string::npos;
    std::exit(all_failed ? 0 : 1);
}

// Without a usable device every call fails with the context's reason, even
// one with an empty side. Runs in a fresh process: the shared context of this
// one may already exist.
TEST(VulkanHammingMatcherWithoutDevice, EveryCallReportsTheContextError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(matchWithoutDeviceAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(VulkanHammingPacking, WordsAreLittleEndian) {
    const std::uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0xF0, 0x00, 0x00, 0x80};
    std::uint32_t words[2] = {};
    packDescriptorWords(bytes, words, 2);
    EXPECT_EQ(words[0], 0x04030201U);
    EXPECT_EQ(words[1], 0x800000F0U);
}

}  // namespace
