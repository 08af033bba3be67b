#include "algorithms/sfm/camera_insertion_candidate_scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "algorithms/sfm/camera_insertion_initializers.h"
#include "algorithms/sfm/camera_insertion_selection_orders.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

const CameraInsertionInitializer* firstInitializer(const CameraInsertionCandidate& candidate,
                                                   CameraInsertionInitializerKind kind) {
    const auto found = std::find_if(candidate.initializers.begin(), candidate.initializers.end(),
                                     [kind](const CameraInsertionInitializer& i) { return i.kind == kind; });
    return found == candidate.initializers.end() ? nullptr : &*found;
}

bool shortlistFull(const std::vector<std::size_t>& bundle_order, const CameraInsertionSelectionConfig& config) {
    return static_cast<long long>(bundle_order.size()) >= static_cast<long long>(config.maximum_shortlisted_candidates);
}

bool alreadyShortlisted(const std::vector<std::size_t>& bundle_order, std::size_t index) {
    return std::find(bundle_order.begin(), bundle_order.end(), index) != bundle_order.end();
}

double p95OrInfinity(double value) {
    return std::isfinite(value) ? value : std::numeric_limits<double>::infinity();
}

// Candidate a (with bearing initializer ia) before b (ib).
bool bearingBefore(std::size_t a,
                   const CameraInsertionInitializer& ia,
                   std::size_t b,
                   const CameraInsertionInitializer& ib,
                   const std::vector<CameraInsertionCandidate>& candidates) {
    // Shares cluster / anchors compared exactly, without division.
    const std::int64_t share_a = static_cast<std::int64_t>(ia.rotation_cluster) * ib.anchors;
    const std::int64_t share_b = static_cast<std::int64_t>(ib.rotation_cluster) * ia.anchors;
    if (share_a != share_b) {
        return share_a > share_b;
    }
    if (ia.rotation_cluster != ib.rotation_cluster) {
        return ia.rotation_cluster > ib.rotation_cluster;
    }
    if (ia.support != ib.support) {
        return ia.support > ib.support;
    }
    const double pa = p95OrInfinity(ia.line_p95);
    const double pb = p95OrInfinity(ib.line_p95);
    if (pa != pb) {
        return pa < pb;
    }
    return evidenceBefore(a, b, candidates);
}

bool metricBefore(std::size_t a,
                  const CameraInsertionInitializer& ia,
                  std::size_t b,
                  const CameraInsertionInitializer& ib,
                  const std::vector<CameraInsertionCandidate>& candidates) {
    if (ia.support != ib.support) {
        return ia.support > ib.support;
    }
    if (ia.input_tracks != ib.input_tracks) {
        return ia.input_tracks > ib.input_tracks;
    }
    return evidenceBefore(a, b, candidates);
}

}  // namespace

void runCameraInsertionInitializerJob(std::size_t job,
                                      const std::vector<std::size_t>& initializer_jobs,
                                      CameraInsertionSelectionResult& result,
                                      const std::vector<RegisteredCamera>& registered,
                                      const CameraInsertionCalibrationState& calibrations,
                                      const CameraInsertionInitializerConfig& config) {
    RASSERT(job < initializer_jobs.size(), job, initializer_jobs.size());
    const std::size_t candidate_index = initializer_jobs[job];
    RASSERT(candidate_index < result.candidates.size(), candidate_index, result.candidates.size());
    CameraInsertionCandidate& candidate = result.candidates[candidate_index];
    candidate.initializers = generateCameraInsertionInitializers(candidate.evidence, registered, calibrations, config);
}

void appendBestBearingCandidate(std::vector<std::size_t>& bundle_order,
                                const CameraInsertionSelectionConfig& config,
                                const std::vector<CameraInsertionCandidate>& candidates) {
    if (shortlistFull(bundle_order, config)) {
        return;
    }
    const std::int32_t rank_bound =
        std::min(config.maximum_initializer_candidates, config.primary_initializer_candidate_count);
    const CameraInsertionInitializer* best_initializer = nullptr;
    std::size_t best = 0;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const CameraInsertionCandidate& candidate = candidates[index];
        if (!candidate.initializer_screened || candidate.initializer_screen_rank < 0 ||
            candidate.initializer_screen_rank >= rank_bound) {
            continue;
        }
        const CameraInsertionInitializer* bearing =
            firstInitializer(candidate, CameraInsertionInitializerKind::MultiEdgeBearing);
        if (bearing == nullptr || !bearing->available || bearing->anchors < 1 ||
            alreadyShortlisted(bundle_order, index)) {
            continue;
        }
        if (best_initializer == nullptr || bearingBefore(index, *bearing, best, *best_initializer, candidates)) {
            best = index;
            best_initializer = bearing;
        }
    }
    if (best_initializer != nullptr) {
        bundle_order.push_back(best);
    }
}

void appendBestMetricPnpCandidate(std::vector<std::size_t>& bundle_order,
                                  const CameraInsertionSelectionConfig& config,
                                  const std::vector<CameraInsertionCandidate>& candidates) {
    if (shortlistFull(bundle_order, config)) {
        return;
    }
    const CameraInsertionInitializer* best_initializer = nullptr;
    std::size_t best = 0;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const CameraInsertionCandidate& candidate = candidates[index];
        if (!candidate.initializer_screened) {
            continue;
        }
        const CameraInsertionInitializer* metric = firstInitializer(candidate, CameraInsertionInitializerKind::MetricPnp);
        if (metric == nullptr || !metric->available || alreadyShortlisted(bundle_order, index)) {
            continue;
        }
        if (best_initializer == nullptr || metricBefore(index, *metric, best, *best_initializer, candidates)) {
            best = index;
            best_initializer = metric;
        }
    }
    if (best_initializer != nullptr) {
        bundle_order.push_back(best);
    }
}

}  // namespace kestrivan::algorithms::sfm
