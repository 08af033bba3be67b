#include "algorithms/sfm/camera_insertion_selection_orders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace kestrivan::algorithms::sfm {
namespace {

std::vector<std::int32_t> imagesInOrder(const std::vector<CameraInsertionCandidate>& candidates,
                                        const auto& before, std::uint64_t shuffle_seed) {
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0U);
    std::mt19937_64 rng(shuffle_seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::sort(order.begin(), order.end(), before);
    std::vector<std::int32_t> images;
    for (const std::size_t i : order) {
        images.push_back(candidates[i].image_id);
    }
    return images;
}

TEST(CameraInsertionSelectionOrdersTest, CheapScoreOrder) {
    struct Row {
        std::int32_t image;
        CheapEvidenceScore score;
    };
    const std::vector<Row> rows = {
        {8, {1, 5, 9, 0, 0}},
        {3, {1, 5, 9, 7, 7}},    // ties 8 on the three counters: the smaller id first
        {12, {2, 1, 1, 0, 0}},   // most existing point tracks
        {5, {1, 6, 2, 0, 0}},    // more registered tracks beat more observations
        {1, {1, 5, 10, 0, 0}},   // more registered observations
        {9, {0, 50, 90, 30, 30}},
    };
    std::vector<CameraInsertionCandidate> candidates;
    std::vector<CheapEvidenceScore> scores;
    for (const Row& row : rows) {
        candidates.emplace_back().image_id = row.image;
        scores.push_back(row.score);
    }
    for (const std::uint64_t seed : {1U, 2U, 3U}) {
        EXPECT_EQ(imagesInOrder(candidates,
                                [&](std::size_t a, std::size_t b) { return cheapScoreBefore(a, b, scores, candidates); },
                                seed),
                  (std::vector<std::int32_t>{12, 5, 1, 3, 8, 9}));
    }
}

CameraInsertionCandidate withEvidence(std::int32_t image, bool valid, std::int32_t existing, std::size_t tracks,
                                      std::int32_t cells, std::int32_t anchors) {
    CameraInsertionCandidate c;
    c.image_id = image;
    c.evidence.valid = valid;
    c.evidence.existing_points = existing;
    c.evidence.tracks.resize(tracks);
    c.evidence.grid_cells = cells;
    c.evidence.anchor_cameras = anchors;
    return c;
}

TEST(CameraInsertionSelectionOrdersTest, EvidenceOrder) {
    const std::vector<CameraInsertionCandidate> candidates = {
        withEvidence(4, false, 0, 90, 36, 9),  // invalid: after every valid one despite its tracks
        withEvidence(7, true, 10, 20, 3, 9),
        withEvidence(6, true, 10, 20, 4, 1),   // more grid cells win before anchors count
        withEvidence(2, true, 11, 5, 1, 1),    // most existing points
        withEvidence(9, true, 10, 21, 1, 1),   // more tracks
        withEvidence(3, true, 10, 20, 3, 9),   // ties 7: the smaller id
        withEvidence(1, false, 0, 0, 0, 0),
    };
    for (const std::uint64_t seed : {5U, 6U, 7U}) {
        EXPECT_EQ(imagesInOrder(candidates,
                                [&](std::size_t a, std::size_t b) { return evidenceBefore(a, b, candidates); }, seed),
                  (std::vector<std::int32_t>{2, 9, 6, 3, 7, 4, 1}));
    }
}

TEST(CameraInsertionSelectionOrdersTest, BundleOrderFill) {
    // Index: 0 screened with an available initializer; 1 screened without;
    // 2 not screened; 3 screened, available, better evidence than 0; 4
    // screened, available, best evidence.
    std::vector<CameraInsertionCandidate> candidates = {
        withEvidence(10, true, 5, 10, 2, 2), withEvidence(11, true, 50, 90, 9, 9),
        withEvidence(12, true, 60, 90, 9, 9), withEvidence(13, true, 6, 10, 2, 2),
        withEvidence(14, true, 7, 10, 2, 2),
    };
    for (const std::size_t i : {0U, 1U, 3U, 4U}) {
        candidates[i].initializer_screened = true;
    }
    for (CameraInsertionCandidate& c : candidates) {
        c.initializers.resize(2);
    }
    for (const std::size_t i : {0U, 2U, 3U, 4U}) {
        candidates[i].initializers[1].available = true;
    }
    CameraInsertionSelectionConfig config;

    struct Case {
        const char* name;
        std::int32_t capacity;
        std::vector<std::size_t> start;
        std::vector<std::size_t> after_loop;
    };
    const Case cases[] = {
        {"fills by evidence until eligible ones run out", 5, {}, {4, 3, 0}},
        {"stops at the capacity", 2, {}, {4, 3}},
        {"skips what the pickers already chose", 5, {3}, {3, 4, 0}},
        {"already full", 1, {0}, {0}},
    };
    for (const Case& c : cases) {
        config.maximum_shortlisted_candidates = c.capacity;
        std::vector<std::size_t> order = c.start;
        // The caller's loop: once, then again while it appends and is short.
        std::size_t before = order.size();
        appendBestBundleCandidate(order, config, candidates);
        while (order.size() > before && static_cast<std::int32_t>(order.size()) < c.capacity) {
            before = order.size();
            appendBestBundleCandidate(order, config, candidates);
        }
        EXPECT_EQ(order, c.after_loop) << c.name;
    }

    // Nobody eligible: nothing appended.
    for (CameraInsertionCandidate& c : candidates) {
        c.initializers.clear();
    }
    config.maximum_shortlisted_candidates = 3;
    std::vector<std::size_t> order;
    appendBestBundleCandidate(order, config, candidates);
    EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
