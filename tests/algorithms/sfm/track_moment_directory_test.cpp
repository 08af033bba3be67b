#include "algorithms/sfm/track_moment_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

struct Failure {
    std::string condition;
    std::string message;
    std::uint64_t code = 0;
};

std::optional<Failure> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return Failure{error.condition(), error.message(), error.code()};
    }
    return std::nullopt;
}

TEST(TrackMomentDirectory, DenseFactoryChecksCountThenEveryValue) {
    const struct {
        const char* name;
        std::vector<std::int32_t> moments;
        std::int32_t count;
        const char* condition;  // "" when the directory is built
        const char* message;
        std::uint64_t code;
    } cases[] = {
        {"every legal value", {-1, 0, 1, 2}, 3, "", "", 0},
        {"count 0", {}, 0, "count > 0", "0", 83500561302102638ULL},
        {"negative count", {0}, -2, "count > 0", "-2", 83500561302102638ULL},
        {"value at count", {0, 3, -2}, 3, "value >= -1 && value < count", "3 3", 20100561302102645ULL},
        {"value below -1", {0, -2, 3}, 3, "value >= -1 && value < count", "-2 3", 20100561302102645ULL},
    };
    for (const auto& c : cases) {
        const std::optional<Failure> failure = failureOf([&] { TrackMomentDirectory::dense(c.moments, c.count); });
        if (std::string(c.condition).empty()) {
            EXPECT_FALSE(failure) << c.name;
            continue;
        }
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->condition, c.condition) << c.name;
        EXPECT_EQ(failure->message, c.message) << c.name;
        EXPECT_EQ(failure->code, c.code) << c.name;
    }
}

TEST(TrackMomentDirectory, SortedFactoryChecksCountThenEveryEntry) {
    using Entry = TrackMomentDirectory::Entry;
    const char* entryCondition =
        "entry.track_id < std::numeric_limits<std::size_t>::max() && entry.moment >= 0 && entry.moment < count && "
        "(row == 0U || entries.at(row - 1U).track_id < entry.track_id)";
    const struct {
        const char* name;
        std::vector<Entry> entries;
        std::int32_t count;
        const char* condition;
        const char* message;
    } cases[] = {
        {"ascending", {{2, 0}, {7, 1}}, 2, "", ""},
        {"count 0", {}, 0, "count > 0", "0"},
        {"moment at count", {{2, 0}, {7, 2}}, 2, entryCondition, "1 7 2 2"},
        {"negative moment", {{2, -1}}, 2, entryCondition, "0 2 -1 2"},
        {"repeated id", {{2, 0}, {2, 1}}, 2, entryCondition, "1 2 1 2"},
        {"descending id", {{5, 0}, {4, 1}}, 2, entryCondition, "1 4 1 2"},
        {"largest id", {{SIZE_MAX, 0}}, 2, entryCondition, "0 18446744073709551615 0 2"},
    };
    for (const auto& c : cases) {
        const std::optional<Failure> failure = failureOf([&] { TrackMomentDirectory::sorted(c.entries, c.count); });
        if (std::string(c.condition).empty()) {
            EXPECT_FALSE(failure) << c.name;
            continue;
        }
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->condition, c.condition) << c.name;
        EXPECT_EQ(failure->message, c.message) << c.name;
    }
}

TEST(TrackMomentDirectory, AnswersBothFormsAndRefusesIdsBeyondTheExtent) {
    const TrackMomentDirectory dense = TrackMomentDirectory::dense({0, -1, 2, 1}, 3);
    const TrackMomentDirectory sorted = TrackMomentDirectory::sorted({{2, 1}, {7, 0}}, 4);
    const TrackMomentDirectory empty = TrackMomentDirectory::dense({}, 1);
    const TrackMomentDirectory none;
    const struct {
        const char* name;
        const TrackMomentDirectory& directory;
        std::size_t extent;
        std::int32_t count;
        std::vector<std::int32_t> moments;  // by id, below the extent
    } cases[] = {
        {"dense", dense, 4, 3, {0, -1, 2, 1}},
        {"sorted", sorted, 8, 4, {-1, -1, 1, -1, -1, -1, -1, 0}},
        {"empty dense", empty, 0, 1, {}},
        {"default", none, 0, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.directory.originalIdExtent(), c.extent) << c.name;
        EXPECT_EQ(c.directory.momentCount(), c.count) << c.name;
        for (std::size_t id = 0; id < c.moments.size(); ++id) {
            EXPECT_EQ(c.directory.momentForTrack(id), c.moments[id]) << c.name << " id " << id;
        }
        const std::optional<Failure> failure = failureOf([&] { c.directory.momentForTrack(c.extent); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->condition, "storage_ && original_id < storage_->extent") << c.name;
        EXPECT_EQ(failure->message, std::to_string(c.extent) + " " + std::to_string(c.extent)) << c.name;
        EXPECT_EQ(failure->code, 24600561302102684ULL) << c.name;
    }
}

TEST(TrackMomentDirectory, CopiesShareTheStorageAndOutliveTheOriginal) {
    std::optional<TrackMomentDirectory> original = TrackMomentDirectory::sorted({{3, 2}, {9, 0}}, 3);
    const TrackMomentDirectory copy = *original;
    original.reset();
    EXPECT_EQ(copy.originalIdExtent(), 10U);
    EXPECT_EQ(copy.momentCount(), 3);
    EXPECT_EQ(copy.momentForTrack(3), 2);
    EXPECT_EQ(copy.momentForTrack(9), 0);
    EXPECT_EQ(copy.momentForTrack(4), -1);
}

TEST(TrackMomentDirectory, ReportsStorageKindRowsAndReservedPayload) {
    std::vector<std::int32_t> moments{0, -1, 1};
    moments.reserve(16);
    const TrackMomentDirectory dense = TrackMomentDirectory::dense(std::move(moments), 2);
    EXPECT_EQ(dense.storageKind(), TrackMomentDirectory::Kind::Dense);
    EXPECT_EQ(dense.storedRows(), 3U);
    // The factory keeps the caller's reservation, so the payload is what was reserved.
    EXPECT_EQ(dense.payloadCapacityBytes(), 16U * sizeof(std::int32_t));

    std::vector<TrackMomentDirectory::Entry> entries{{4, 1}, {9, 0}};
    entries.reserve(5);
    const TrackMomentDirectory sorted = TrackMomentDirectory::sorted(std::move(entries), 2);
    EXPECT_EQ(sorted.storageKind(), TrackMomentDirectory::Kind::Sorted);
    EXPECT_EQ(sorted.storedRows(), 2U);
    EXPECT_EQ(sorted.payloadCapacityBytes(), 5U * sizeof(TrackMomentDirectory::Entry));

    const TrackMomentDirectory none;
    EXPECT_EQ(none.storedRows(), 0U);
    EXPECT_EQ(none.payloadCapacityBytes(), 0U);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
