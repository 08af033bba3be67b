#include <gtest/gtest.h>

// The CUDA matcher exists only in builds with the CUDA back end.
#if KESTRIVAN_HAVE_CUDA

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"

#include "hamming_cuda_test_support.h"

namespace {

using namespace kestrivan::base::gpu;
using kestrivan::base::gpu::cuda_test::checkFailure;
using kestrivan::base::gpu::cuda_test::noDeviceReason;
using kestrivan::base::gpu::cuda_test::isNoDeviceText;

struct Rows {
    std::vector<std::uint8_t> bytes;
    BinaryDescriptorView view(int bits) const {
        return BinaryDescriptorView{bytes.data(), bytes.size() / static_cast<std::size_t>(bits / 8), bits, nullptr};
    }
};

Rows makeRows(std::size_t rows, int bits) {
    Rows r;
    r.bytes.resize(rows * static_cast<std::size_t>(bits / 8));
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        r.bytes[i] = static_cast<std::uint8_t>(i * 37U + 11U);
    }
    return r;
}

TEST(HammingMatcherCudaChecks, BadInputsFailTheirChecks) {
    const Rows rows = makeRows(3, 256);
    const BinaryDescriptorView good = rows.view(256);
    BinaryDescriptorView bad_bits = good;
    bad_bits.bit_count = 200;
    BinaryDescriptorView null_bytes = good;
    null_bytes.packed_bytes = nullptr;
    const BinaryDescriptorView other_bits = makeRows(3, 128).view(128);
    HammingMatchConfig config;
    HammingMatchConfig bad_ratio;
    bad_ratio.ratio_test = 1.5;

    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"rowBytes", [] { (void)rowBytes(100); }, "unsupported CUDA Hamming descriptor bit count"},
        {"bits", [&] { (void)matchBinaryDescriptorsCuda(bad_bits, good, config); },
         "CUDA Hamming descriptor bit count is unsupported"},
        {"null bytes", [&] { (void)matchBinaryDescriptorsCuda(good, null_bytes, config); },
         "CUDA Hamming descriptor bytes are null"},
        {"bit counts differ", [&] { (void)matchBinaryDescriptorsCuda(good, other_bits, config); },
         "CUDA Hamming query/train bit counts differ"},
        {"ratio", [&] { (void)matchBinaryDescriptorsCuda(good, good, bad_ratio); },
         "CUDA Hamming ratio test is invalid"},
        {"guided bit counts differ",
         [&] { (void)matchBinaryDescriptorCandidatesCuda(good, other_bits, HammingCandidateView{}, nullptr, config); },
         "CUDA guided Hamming query/train bit counts differ"},
        {"guided ratio",
         [&] { (void)matchBinaryDescriptorCandidatesCuda(good, good, HammingCandidateView{}, nullptr, bad_ratio); },
         "CUDA guided Hamming ratio test is invalid"},
        {"candidate query count",
         [&] { (void)matchBinaryDescriptorCandidatesCuda(good, good, HammingCandidateView{}, nullptr, config); },
         "CUDA Hamming candidate query count mismatch"},
    };
    for (const auto& c : cases) {
        const std::string text = checkFailure(c.call);
        EXPECT_NE(text.find(std::string("message=\"") + c.message + "\""), std::string::npos) << c.name << ": " << text;
    }
}

TEST(HammingMatcherCudaChecks, CandidateViewChecksInOrder) {
    const std::uint64_t offsets[3] = {0, 1, 2};
    const struct {
        HammingCandidateView view;
        std::size_t queries;
        std::size_t trains;
        const char* message;
    } cases[] = {
        // The count is compared before any pointer is looked at.
        {{nullptr, nullptr, 3, 0}, 2, 4, "CUDA Hamming candidate query count mismatch"},
        {{nullptr, nullptr, 2, 0}, 2, 4, "CUDA Hamming candidate offsets are null"},
        {{offsets, nullptr, 2, 2}, 2, 4, "CUDA Hamming candidate train indices are null"},
        {{offsets, nullptr, 2, 0}, 2, 2147483648ULL, "CUDA Hamming candidate train count does not fit int indices"},
    };
    for (const auto& c : cases) {
        const std::string text = checkFailure([&] { validateCandidateView(c.view, c.queries, c.trains); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // No query rows: null offsets are fine.
    EXPECT_NO_THROW(validateCandidateView(HammingCandidateView{}, 0, 4));
    // Zero rows may come without bytes; one row may not.
    EXPECT_NO_THROW(validateDescriptorView(BinaryDescriptorView{nullptr, 0, 512, nullptr}));
    EXPECT_NE(checkFailure([] { validateDescriptorView(BinaryDescriptorView{nullptr, 1, 512, nullptr}); })
                  .find("CUDA Hamming descriptor bytes are null"),
              std::string::npos);
    HammingCandidateView reverse_missing{offsets, nullptr, 2, 0};
    HammingMatchConfig bidirectional;
    bidirectional.bidirectional = true;
    const Rows rows = makeRows(2, 128);
    EXPECT_NE(checkFailure([&] {
                  (void)matchBinaryDescriptorCandidatesCuda(rows.view(128), rows.view(128), reverse_missing, nullptr,
                                                            bidirectional);
              }).find("CUDA guided Hamming reverse candidates are required"),
              std::string::npos);
}

// An empty side needs no device at all.
TEST(HammingMatcherCuda, EmptySideExecutesWithoutDevice) {
    const Rows rows = makeRows(4, 512);
    const BinaryDescriptorView empty{nullptr, 0, 512, nullptr};
    HammingMatchConfig config;
    config.bidirectional = true;
    config.keep_forward_best = true;
    for (const auto& [query, train] : {std::pair{rows.view(512), empty}, std::pair{empty, rows.view(512)}}) {
        const HammingMatchResult dense = matchBinaryDescriptorsCuda(query, train, config);
        EXPECT_TRUE(dense.executed);
        EXPECT_EQ(dense.backend, "cuda_hamming_batch_512");
        EXPECT_TRUE(dense.error.empty());
        EXPECT_TRUE(dense.matches.empty());
    }
    const std::uint64_t offsets[5] = {0, 0, 0, 0, 0};
    const HammingCandidateView forward{offsets, nullptr, 4, 0};
    const HammingCandidateView reverse{nullptr, nullptr, 0, 0};
    const HammingMatchResult guided = matchBinaryDescriptorCandidatesCuda(rows.view(512), empty, forward, &reverse, config);
    EXPECT_TRUE(guided.executed);
    EXPECT_EQ(guided.backend, "cuda_hamming_guided_match_512");
}

TEST(HammingMatcherCuda, NoDeviceIsReportedNotThrown) {
    const std::string reason = noDeviceReason();
    if (reason.empty()) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    EXPECT_TRUE(isNoDeviceText(reason)) << reason;
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();

    const Rows rows = makeRows(5, 256);
    HammingMatchConfig config;
    config.bidirectional = true;
    const HammingMatchResult dense = matchBinaryDescriptorsCuda(rows.view(256), rows.view(256), config);
    EXPECT_FALSE(dense.executed);
    EXPECT_EQ(dense.backend, "cuda_hamming_batch_256");
    EXPECT_EQ(dense.error, reason);
    EXPECT_TRUE(dense.matches.empty());
    EXPECT_TRUE(dense.ratio_matches.empty());

    const std::uint64_t offsets[6] = {0, 1, 2, 3, 4, 5};
    const std::int32_t indices[5] = {0, 1, 2, 3, 4};
    const HammingCandidateView view{offsets, indices, 5, 5};
    const HammingMatchResult guided = matchBinaryDescriptorCandidatesCuda(rows.view(256), rows.view(256), view, &view, config);
    EXPECT_FALSE(guided.executed);
    EXPECT_EQ(guided.backend, "cuda_hamming_guided_match_256");
    EXPECT_EQ(guided.candidate_count, 5U);
    EXPECT_EQ(guided.error, reason);

    const CudaHammingAllocationStats after = captureCudaHammingAllocationStats();
    EXPECT_EQ(after.current_bytes, before.current_bytes);
    EXPECT_EQ(after.allocation_calls, before.allocation_calls);
}

TEST(CudaHammingPairWorkspace, RefusesBadDimensionsBeforeTheDevice) {
    const struct {
        std::uint64_t rows;
        int bits;
    } cases[] = {{0, 256}, {2147483648ULL, 256}, {1000, 300}, {1000, 64}};
    for (const auto& c : cases) {
        CudaHammingPairWorkspace workspace(c.rows, c.bits);
        EXPECT_FALSE(workspace.available());
        EXPECT_EQ(workspace.error(), "Invalid CUDA dense pair maximum dimensions") << c.rows << " " << c.bits;
        EXPECT_EQ(registeredDensePairBuffers(), nullptr);
    }
}

TEST(CudaHammingPairWorkspace, WithoutDeviceStaysUnregistered) {
    const std::string reason = noDeviceReason();
    if (reason.empty()) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    {
        CudaHammingPairWorkspace workspace(1000, 256);
        EXPECT_FALSE(workspace.available());
        EXPECT_EQ(workspace.error(), reason);
        EXPECT_EQ(registeredDensePairBuffers(), nullptr);
        // A failed scope does not block a later one from trying again.
        CudaHammingPairWorkspace second(1000, 256);
        EXPECT_EQ(second.error(), reason);
    }
    const CudaHammingAllocationStats after = captureCudaHammingAllocationStats();
    EXPECT_EQ(after.current_bytes, before.current_bytes);
    EXPECT_EQ(after.peak_bytes, before.peak_bytes);
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
