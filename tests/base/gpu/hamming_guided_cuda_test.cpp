#include <gtest/gtest.h>

// The CUDA guided matcher exists only in builds with the CUDA back end.
#if KESTRIVAN_HAVE_CUDA

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_guided_cuda.h"
#include "base/gpu/hamming_guided_cuda_passes.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"

#include "hamming_cuda_test_support.h"

namespace {

using namespace kestrivan::base::gpu;
using kestrivan::base::gpu::cuda_test::checkFailure;
using kestrivan::base::gpu::cuda_test::noDeviceReason;

// Rows, one prediction per row and one keypoint per row.
struct Side {
    int bits = 256;
    std::vector<std::uint8_t> bytes;
    std::vector<CudaGuidedHammingPrediction> predictions;
    std::vector<CudaKeypoint> keypoints;

    explicit Side(std::size_t rows, int bit_count = 256) : bits(bit_count) {
        bytes.resize(rows * static_cast<std::size_t>(bits / 8));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 29U + 3U);
        }
        for (std::size_t r = 0; r < rows; ++r) {
            predictions.push_back({static_cast<float>(r), 0.0F, 4.0F, 0.0F, 0.0F, 10.0F});
            keypoints.push_back({static_cast<float>(r), 0.0F, 1.0F, 0.0F});
        }
    }
    std::size_t rows() const { return keypoints.size(); }
    BinaryDescriptorView view() const { return {bytes.empty() ? nullptr : bytes.data(), rows(), bits, nullptr}; }
    CudaGuidedHammingPredictionView predictionView() const { return {predictions.data(), rows()}; }
    CudaKeypointView keypointView() const { return {keypoints.data(), rows()}; }
};

TEST(GuidedHammingCudaChecks, BadInputsFailTheirChecks) {
    const Side query(3);
    const Side train(5);
    const Side other_bits(5, 128);
    HammingMatchConfig config;
    HammingMatchConfig bad_ratio;
    bad_ratio.ratio_test = 0.0;
    HammingMatchConfig bad_angle;
    bad_angle.max_angle_degrees = -1.0F;
    HammingMatchConfig nan_angle;
    nan_angle.max_angle_degrees = std::numeric_limits<float>::quiet_NaN();
    HammingMatchConfig bidirectional;
    bidirectional.bidirectional = true;
    const CudaGuidedHammingPredictionView wrong_count{query.predictions.data(), 2};
    const CudaGuidedHammingPredictionView null_predictions{nullptr, 3};
    const CudaKeypointView null_keypoints{nullptr, 5};
    const CudaGuidedHammingPredictionView reverse = train.predictionView();
    const CudaKeypointView reverse_keypoints = query.keypointView();
    const CudaGuidedHammingPredictionView reverse_short{train.predictions.data(), 4};

    const auto match = [&](const Side& q, const Side& t, const CudaGuidedHammingPredictionView& p,
                           const CudaKeypointView& k, const CudaGuidedHammingPredictionView* rp,
                           const CudaKeypointView* rk, const HammingMatchConfig& c) {
        return [&q, &t, p, k, rp, rk, &c] {
            (void)matchBinaryDescriptorsGuidedTilesCuda(q.view(), t.view(), p, k, rp, rk, c);
        };
    };
    const struct {
        const char* name;
        std::function<void()> call;
        const char* condition;
        const char* message;
    } cases[] = {
        {"bit counts differ", match(query, other_bits, query.predictionView(), other_bits.keypointView(), nullptr,
                                    nullptr, config),
         "query.bit_count == train.bit_count", "CUDA guided tile Hamming query/train bit counts differ"},
        {"ratio", match(query, train, query.predictionView(), train.keypointView(), nullptr, nullptr, bad_ratio),
         "config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test)",
         "CUDA guided tile Hamming ratio test is invalid"},
        {"negative angle",
         match(query, train, query.predictionView(), train.keypointView(), nullptr, nullptr, bad_angle),
         "config.max_angle_degrees >= 0.0f && std::isfinite(config.max_angle_degrees)",
         "CUDA guided tile angle tolerance is invalid"},
        {"NaN angle", match(query, train, query.predictionView(), train.keypointView(), nullptr, nullptr, nan_angle),
         "config.max_angle_degrees >= 0.0f && std::isfinite(config.max_angle_degrees)",
         "CUDA guided tile angle tolerance is invalid"},
        {"prediction count", match(query, train, wrong_count, train.keypointView(), nullptr, nullptr, config),
         "predictions.query_count == expected_query_count", "CUDA guided prediction query count mismatch"},
        {"null predictions", match(query, train, null_predictions, train.keypointView(), nullptr, nullptr, config),
         "predictions.predictions != nullptr", "CUDA guided predictions are null"},
        {"keypoint count", match(query, train, query.predictionView(), query.keypointView(), nullptr, nullptr, config),
         "keypoints.count == expected_count", "CUDA guided keypoint count mismatch"},
        {"null keypoints", match(query, train, query.predictionView(), null_keypoints, nullptr, nullptr, config),
         "keypoints.keypoints != nullptr", "CUDA guided keypoints are null"},
        {"reverse missing",
         match(query, train, query.predictionView(), train.keypointView(), &reverse, nullptr, bidirectional),
         "reverse_predictions != nullptr && query_keypoints_for_reverse != nullptr",
         "CUDA guided tile reverse inputs are required"},
        {"reverse count", match(query, train, query.predictionView(), train.keypointView(), &reverse_short,
                                &reverse_keypoints, bidirectional),
         "predictions.query_count == expected_query_count", "CUDA guided prediction query count mismatch"},
    };
    for (const auto& c : cases) {
        const std::string text = checkFailure(c.call);
        EXPECT_NE(text.find(std::string("condition=\"") + c.condition + "\""), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(std::string("message=\"") + c.message + "\""), std::string::npos) << c.name << ": " << text;
    }
    // Without bidirectional the reverse inputs are not looked at.
    EXPECT_EQ(checkFailure(match(query, train, query.predictionView(), train.keypointView(), &reverse_short, nullptr,
                                 config)).find("reverse"),
              std::string::npos);
    // No keypoints expected: a null pointer is fine; predictions must always
    // come with a pointer.
    EXPECT_NO_THROW(validateKeypointView(CudaKeypointView{nullptr, 0}, 0));
    EXPECT_NE(checkFailure([] { validatePredictionView(CudaGuidedHammingPredictionView{nullptr, 0}, 0); })
                  .find("CUDA guided predictions are null"),
              std::string::npos);
}

TEST(GuidedHammingCuda, EmptySideExecutesWithoutDevice) {
    const Side rows(4, 512);
    const Side none(0, 512);
    HammingMatchConfig config;
    config.bidirectional = true;
    const CudaGuidedHammingPredictionView none_predictions{rows.predictions.data(), 0};
    for (const bool empty_query : {true, false}) {
        const Side& query = empty_query ? none : rows;
        const Side& train = empty_query ? rows : none;
        const CudaGuidedHammingPredictionView forward = empty_query ? none_predictions : query.predictionView();
        const CudaGuidedHammingPredictionView reverse = empty_query ? train.predictionView() : none_predictions;
        const CudaKeypointView train_keypoints = train.keypointView();
        const CudaKeypointView query_keypoints = query.keypointView();
        const HammingMatchResult result = matchBinaryDescriptorsGuidedTilesCuda(
            query.view(), train.view(), forward, train_keypoints, &reverse, &query_keypoints, config);
        EXPECT_TRUE(result.executed);
        EXPECT_EQ(result.backend, "cuda_hamming_guided_match_512");
        EXPECT_TRUE(result.error.empty());
        EXPECT_EQ(result.candidate_count, 0U);
        EXPECT_TRUE(result.matches.empty());
    }
}

TEST(GuidedHammingCuda, NoDeviceIsReportedNotThrown) {
    const std::string reason = noDeviceReason();
    if (reason.empty()) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    const Side query(20);
    const Side train(30);
    HammingMatchConfig config;
    config.bidirectional = true;
    const CudaGuidedHammingPredictionView reverse = train.predictionView();
    const CudaKeypointView reverse_keypoints = query.keypointView();
    const HammingMatchResult result =
        matchBinaryDescriptorsGuidedTilesCuda(query.view(), train.view(), query.predictionView(),
                                              train.keypointView(), &reverse, &reverse_keypoints, config);
    EXPECT_FALSE(result.executed);
    EXPECT_EQ(result.backend, "cuda_hamming_guided_match_256");
    EXPECT_EQ(result.error, reason);
    EXPECT_EQ(result.candidate_count, 0U);
    EXPECT_TRUE(result.matches.empty());

    // The direction runner: a missing output is named before the device is
    // looked at; the count is cleared before the device check fails.
    std::string error;
    std::uint64_t candidates = 99;
    EXPECT_FALSE(runGuidedTileTop2Direction(query.bytes.data(), 20, train.bytes.data(), 30, 256,
                                            query.predictions.data(), 30.0F, train.keypoints.data(), nullptr,
                                            &candidates, &error));
    EXPECT_EQ(error, "guided tile output pointer is null");
    EXPECT_EQ(candidates, 99U);
    std::vector<Top2Match> output;
    EXPECT_FALSE(runGuidedTileTop2Direction(query.bytes.data(), 20, train.bytes.data(), 70000, 256,
                                            query.predictions.data(), 30.0F, train.keypoints.data(), &output,
                                            &candidates, &error));
    EXPECT_EQ(error, reason);
    EXPECT_EQ(candidates, 0U);

    const CudaHammingAllocationStats after = captureCudaHammingAllocationStats();
    EXPECT_EQ(after.current_bytes, before.current_bytes);
    EXPECT_EQ(after.allocation_calls, before.allocation_calls);
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
