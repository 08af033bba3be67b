// The quantiser's training sample read row by row from a store, and its
// fingerprint.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/descriptor_training_sample.h"
#include "algorithms/keypoints_matching/matching/runtime_check_condition.h"
#include "base/parallel/exception_dispatcher.h"

namespace {

using kestrivan::algorithms::collectDescriptorQuantizationTrainingSample;
using kestrivan::algorithms::descriptorTrainingSampleFingerprint;
using kestrivan::algorithms::DescriptorQuantizationTrainingPlan;
using kestrivan::algorithms::DescriptorQuantizationTrainingPlanRow;
using kestrivan::algorithms::DescriptorQuantizationTrainingSample;
using kestrivan::algorithms::Fp16DescriptorRow;
using kestrivan::algorithms::SelectedDescriptorTrainingRow;
using kestrivan::algorithms::SelectedDescriptorTrainingRowSource;
using kestrivan::base::parallel::CooperativeCancellationError;
using kestrivan::base::parallel::StreamedWorkerPipelineOptions;
using matching_test::runtimeCheckCondition;

// A stored row whose values name its image and row, so order is visible.
Fp16DescriptorRow storedRow(std::uint64_t image, std::uint64_t row) {
    Fp16DescriptorRow values{};
    for (std::size_t d = 0; d < values.size(); ++d) {
        values[d] = static_cast<std::uint16_t>(image * 1000U + row * 10U + d);
    }
    return values;
}

// An in-memory store that answers every request exactly (capacity equal to
// size) and records the requests it saw.
class FakeRowStore {
public:
    SelectedDescriptorTrainingRowSource source() {
        return [this](std::uint64_t image, std::span<const std::uint64_t> requested) {
            {
                std::lock_guard lock(mutex_);
                calls_[image].push_back(std::vector<std::uint64_t>(requested.begin(), requested.end()));
            }
            std::vector<SelectedDescriptorTrainingRow> rows;
            rows.reserve(requested.size());
            for (const std::uint64_t index : requested) {
                rows.push_back({index, storedRow(image, index)});
            }
            return rows;
        };
    }

    std::map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> calls_;
};

DescriptorQuantizationTrainingPlan planOf(std::vector<DescriptorQuantizationTrainingPlanRow> rows) {
    DescriptorQuantizationTrainingPlan plan;
    plan.rows = std::move(rows);
    return plan;
}

StreamedWorkerPipelineOptions options(std::uint64_t io_threads) {
    StreamedWorkerPipelineOptions result;
    result.io_threads = io_threads;
    result.maximum_in_flight = 2;
    return result;
}

TEST(DescriptorTrainingSample, EmptyPlanReadsNothingAndLogsNothing) {
    FakeRowStore store;
    testing::internal::CaptureStdout();
    const DescriptorQuantizationTrainingSample sample =
        collectDescriptorQuantizationTrainingSample({4, 2}, planOf({}), store.source(), options(3));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(sample.rows.empty());
    EXPECT_EQ(sample.represented_images, 0U);
    EXPECT_TRUE(sample.telemetry.workers.empty());
    EXPECT_EQ(sample.telemetry.io_threads, 0U);
    EXPECT_EQ(sample.telemetry.source_bytes, 0U);
    EXPECT_EQ(sample.telemetry.peak_in_flight_bytes, 0U);
    EXPECT_TRUE(store.calls().empty());
    EXPECT_EQ(out.find("stage=quantization_sample_io"), std::string::npos);
}

// Image 1 has no selected rows and is never asked; every other image is
// asked once for exactly its selected rows; the rows come back in plan order.
TEST(DescriptorTrainingSample, OneRequestPerImageAndRowsInPlanOrder) {
    const DescriptorQuantizationTrainingPlan plan =
        planOf({{0, 1}, {0, 3}, {2, 0}, {2, 2}, {2, 3}, {3, 1}});
    FakeRowStore store;
    testing::internal::CaptureStdout();
    const DescriptorQuantizationTrainingSample sample =
        collectDescriptorQuantizationTrainingSample({5, 7, 4, 3}, plan, store.source(), options(2));
    const std::string out = testing::internal::GetCapturedStdout();

    const std::map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> expected_calls{
        {0, {{1, 3}}}, {2, {{0, 2, 3}}}, {3, {{1}}}};
    EXPECT_EQ(store.calls(), expected_calls);
    ASSERT_EQ(sample.rows.size(), plan.rows.size());
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        EXPECT_EQ(sample.rows[i], storedRow(plan.rows[i].image_index, plan.rows[i].descriptor_index)) << i;
    }
    EXPECT_EQ(sample.represented_images, 3U);
    ASSERT_EQ(sample.telemetry.workers.size(), 1U);
    EXPECT_EQ(sample.telemetry.workers[0].name, "selected-descriptor-forward");
    EXPECT_EQ(sample.telemetry.workers[0].completed_items, 3U);
    // Every loaded list is counted by its reserved rows of 264 bytes.
    EXPECT_EQ(sample.telemetry.source_bytes, 6U * 264U);

    const std::string head =
        "stage=quantization_sample_io policy=exact_selected_original_rows seed=2391 represented_images=3 rows=6 "
        "io_threads_hint=2 effective_io_threads=2 maximum_in_flight=2 accounted_payload_peak_bytes=";
    ASSERT_NE(out.find(head), std::string::npos) << out;
    EXPECT_NE(out.find(" io_payload_bytes=1584 io_wall_active_seconds="), std::string::npos) << out;
    EXPECT_NE(out.find(" sample_capacity_bytes=1536 row_order=canonical_image_row callbacks=provisional_until_join\n"),
              std::string::npos)
        << out;
}

TEST(DescriptorTrainingSample, AllRowsOfOneImageMakeOneRequest) {
    FakeRowStore store;
    testing::internal::CaptureStdout();
    const DescriptorQuantizationTrainingSample sample = collectDescriptorQuantizationTrainingSample(
        {2, 6}, planOf({{1, 0}, {1, 2}, {1, 5}}), store.source(), options(4));
    testing::internal::GetCapturedStdout();
    const std::map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> expected_calls{{1, {{0, 2, 5}}}};
    EXPECT_EQ(store.calls(), expected_calls);
    EXPECT_EQ(sample.rows.size(), 3U);
    EXPECT_EQ(sample.represented_images, 1U);
}

TEST(DescriptorTrainingSample, BadPlansAndArgumentsFailBeforeAnyRead) {
    const std::string order =
        "before.image_index<row.image_index || (before.image_index==row.image_index && "
        "before.descriptor_index<row.descriptor_index)";
    const std::string bounds = "row.image_index<counts.size() && row.descriptor_index<counts.at(row.image_index)";
    const std::string arguments = "!counts.empty() && source && plan.stride>0 && plan.per_image_cap>=0";
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::vector<DescriptorQuantizationTrainingPlanRow> rows;
        int stride;
        int per_image_cap;
        bool with_source;
        std::string condition;
    };
    const std::vector<Case> cases{
        {"equal neighbours", {4, 4}, {{0, 1}, {0, 1}}, 1, 0, true, order},
        {"descending row", {4, 4}, {{0, 2}, {0, 1}}, 1, 0, true, order},
        {"descending image", {4, 4}, {{1, 0}, {0, 3}}, 1, 0, true, order},
        {"image outside counts", {4, 4}, {{0, 1}, {2, 0}}, 1, 0, true, bounds},
        {"row at the image's count", {4, 2}, {{1, 2}}, 1, 0, true, bounds},
        // Out of bounds and out of order at once: the bounds check comes first.
        {"bounds before order", {4, 2}, {{1, 1}, {0, 9}}, 1, 0, true, bounds},
        {"no counts", {}, {}, 1, 0, true, arguments},
        {"no source", {4}, {}, 1, 0, false, arguments},
        {"stride 0", {4}, {}, 0, 0, true, arguments},
        {"negative per-image cap", {4}, {}, 1, -1, true, arguments},
    };
    for (const Case& c : cases) {
        FakeRowStore store;
        DescriptorQuantizationTrainingPlan plan = planOf(c.rows);
        plan.stride = c.stride;
        plan.per_image_cap = c.per_image_cap;
        const SelectedDescriptorTrainingRowSource source = c.with_source ? store.source() : nullptr;
        EXPECT_EQ(runtimeCheckCondition(
                      [&] { collectDescriptorQuantizationTrainingSample(c.counts, plan, source, options(1)); }),
                  c.condition)
            << c.name;
        EXPECT_TRUE(store.calls().empty()) << c.name;
    }
}

// What the store returns for one image decides the failure: the message
// names the image and carries the store's or the check's own text.
TEST(DescriptorTrainingSample, StoreFailuresAreWrappedWithTheImage) {
    const DescriptorQuantizationTrainingPlan plan = planOf({{0, 0}, {2, 1}, {2, 3}});
    const std::vector<std::uint64_t> counts{1, 1, 4};
    struct Case {
        const char* name;
        std::function<std::vector<SelectedDescriptorTrainingRow>(std::span<const std::uint64_t>)> image_two;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {"store error",
         [](std::span<const std::uint64_t>) -> std::vector<SelectedDescriptorTrainingRow> {
             throw std::runtime_error("disk gone");
         },
         "quantization_sample_io selected image=2 error=disk gone"},
        {"empty store error",
         [](std::span<const std::uint64_t>) -> std::vector<SelectedDescriptorTrainingRow> {
             throw std::runtime_error("");
         },
         "quantization_sample_io selected image=2 error="},
        {"one row short",
         [](std::span<const std::uint64_t>) {
             return std::vector<SelectedDescriptorTrainingRow>{{1, storedRow(2, 1)}};
         },
         "quantization_sample_io selected image=2 error=rassert failed"},
        {"rows swapped",
         [](std::span<const std::uint64_t>) {
             return std::vector<SelectedDescriptorTrainingRow>{{3, storedRow(2, 3)}, {1, storedRow(2, 1)}};
         },
         "quantization_sample_io selected image=2 error=rassert failed"},
    };
    for (const Case& c : cases) {
        const SelectedDescriptorTrainingRowSource source = [&](std::uint64_t image,
                                                               std::span<const std::uint64_t> requested) {
            if (image == 2) {
                return c.image_two(requested);
            }
            return std::vector<SelectedDescriptorTrainingRow>{{0, storedRow(image, 0)}};
        };
        try {
            collectDescriptorQuantizationTrainingSample(counts, plan, source, options(2));
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(c.message_start, 0), 0U) << c.name << ": " << message;
            if (c.message_start.ends_with("error=") || c.message_start.ends_with("gone")) {
                EXPECT_EQ(message, c.message_start) << c.name;
            }
        }
    }
    // The wrapped check keeps the failed condition in its text.
    const SelectedDescriptorTrainingRowSource short_source = [](std::uint64_t image, std::span<const std::uint64_t>) {
        return std::vector<SelectedDescriptorTrainingRow>{{image == 2 ? 1U : 0U, storedRow(image, 1)}};
    };
    try {
        collectDescriptorQuantizationTrainingSample(counts, plan, short_source, options(1));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("condition=\"rows.size()==requested.size()\""), std::string::npos)
            << error.what();
    }
}

TEST(DescriptorTrainingSample, CancellationFromTheStorePassesThroughUnwrapped) {
    const SelectedDescriptorTrainingRowSource source = [](std::uint64_t,
                                                          std::span<const std::uint64_t>) -> std::vector<SelectedDescriptorTrainingRow> {
        throw CooperativeCancellationError();
    };
    EXPECT_THROW(collectDescriptorQuantizationTrainingSample({3}, planOf({{0, 0}, {0, 2}}), source, options(1)),
                 CooperativeCancellationError);
}

// FNV-1a 64 written out over the bytes that make up a sample.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

void appendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::vector<std::uint8_t> sampleBytes(const DescriptorQuantizationTrainingPlan& plan,
                                      const std::vector<Fp16DescriptorRow>& rows) {
    std::vector<std::uint8_t> bytes;
    appendLittleEndian(bytes, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        appendLittleEndian(bytes, plan.rows[i].image_index);
        appendLittleEndian(bytes, plan.rows[i].descriptor_index);
        for (const std::uint16_t value : rows[i]) {
            bytes.push_back(static_cast<std::uint8_t>(value & 0xFFU));
            bytes.push_back(static_cast<std::uint8_t>(value >> 8U));
        }
    }
    return bytes;
}

TEST(DescriptorTrainingSampleFingerprint, IsFnv1aOverCountIndicesAndValues) {
    const DescriptorQuantizationTrainingPlan plan = planOf({{0, 5}, {3, 0x0102030405060708ULL}});
    std::vector<Fp16DescriptorRow> rows{storedRow(0, 5), storedRow(3, 1)};
    rows[1][127] = 0xABCD;  // low and high byte differ: byte order shows
    EXPECT_EQ(descriptorTrainingSampleFingerprint(plan, rows), fnv1a(sampleBytes(plan, rows)));

    // Spare capacity is not part of the sample.
    std::vector<Fp16DescriptorRow> roomy;
    roomy.reserve(64);
    roomy = rows;
    roomy.reserve(64);
    EXPECT_EQ(descriptorTrainingSampleFingerprint(plan, roomy), descriptorTrainingSampleFingerprint(plan, rows));

    // An empty sample hashes its count alone: eight zero bytes.
    EXPECT_EQ(descriptorTrainingSampleFingerprint(planOf({}), {}), fnv1a(std::vector<std::uint8_t>(8, 0)));

    EXPECT_EQ(runtimeCheckCondition([&] { descriptorTrainingSampleFingerprint(plan, {rows[0]}); }),
              "plan.rows.size()==rows.size()");
}

TEST(DescriptorTrainingSampleFingerprint, EveryPartOfEveryRowCounts) {
    const DescriptorQuantizationTrainingPlan plan = planOf({{0, 5}, {3, 1}});
    const std::vector<Fp16DescriptorRow> rows{storedRow(0, 5), storedRow(3, 1)};
    const std::uint64_t base = descriptorTrainingSampleFingerprint(plan, rows);
    struct Change {
        const char* name;
        std::function<void(DescriptorQuantizationTrainingPlan&, std::vector<Fp16DescriptorRow>&)> apply;
    };
    const std::vector<Change> changes{
        {"image index", [](auto& p, auto&) { p.rows[1].image_index = 4; }},
        {"descriptor index", [](auto& p, auto&) { p.rows[0].descriptor_index = 6; }},
        {"first value low byte", [](auto&, auto& r) { r[0][0] ^= 0x0001U; }},
        {"last value high byte", [](auto&, auto& r) { r[1][127] ^= 0x0100U; }},
        {"rows swapped", [](auto& p, auto& r) { std::swap(p.rows[0], p.rows[1]); std::swap(r[0], r[1]); }},
    };
    for (const Change& change : changes) {
        DescriptorQuantizationTrainingPlan changed_plan = plan;
        std::vector<Fp16DescriptorRow> changed_rows = rows;
        change.apply(changed_plan, changed_rows);
        EXPECT_NE(descriptorTrainingSampleFingerprint(changed_plan, changed_rows), base) << change.name;
    }
}

}  // namespace
